// DES (FIPS 46-3) and three-key Triple DES in EDE order.
//
// Blocks are 8 bytes handed over as two 32-bit words in memory; the byte
// order of the 8 bytes is that of the standard.  Parity bits are ignored.
#pragma once

#include <cstddef>
#include <cstdint>

struct des_ctx {
  uint8_t k[16][8];  // per round: the 48 subkey bits as eight 6-bit groups
};

// Builds the 16 round subkeys from 8 key bytes.  Returns 0, or -2 when the
// key is one of the weak or semi-weak keys (the schedule is built anyway).
int des_set_key(const uint8_t key[8], des_ctx* ctx);

// One block in place; direction 1 encrypts, 0 decrypts.
void des_ecb_block(uint32_t block[2], const des_ctx* ctx, int direction);

// The 16 rounds without the initial and final permutations, on the two
// permuted halves (left, right); leaves the pre-output halves (R16, L16).
void des_crypt_rounds(uint32_t lr[2], const des_ctx* ctx, int direction);

// Triple DES on one block in place: encrypt with 1, decrypt with 2, encrypt
// with 3 (and the inverse), one initial and one final permutation.
void des3_encrypt_block(uint32_t block[2], const des_ctx* k1, const des_ctx* k2, const des_ctx* k3);
void des3_decrypt_block(uint32_t block[2], const des_ctx* k1, const des_ctx* k2, const des_ctx* k3);
void des3_ecb_block(const uint8_t in[8], uint8_t out[8], const des_ctx* k1, const des_ctx* k2, const des_ctx* k3,
                    int direction);
// n independent 8-byte blocks in place (ECB), several at once; direction as
// above.
void des_ecb_blocks(uint8_t* blocks, size_t n, const des_ctx* ctx, int direction);
void des3_ecb_blocks(uint8_t* blocks, size_t n, const des_ctx* k1, const des_ctx* k2, const des_ctx* k3, int direction);
