// AES (FIPS-197) with 128, 192 and 256-bit keys.
//
// Schedules are plain records that may be copied, wiped and laid out one
// after another.  The decryption schedule holds the round keys of the
// equivalent inverse cipher, so it is built from the key, not from an
// encryption schedule.  When the processor has AES instructions the block
// functions use them; both paths produce identical bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct aes_encrypt_ctx {
  uint32_t rk[60];  // round keys as big-endian words, 4 per round
  int32_t rounds;   // 10, 12 or 14
};

struct aes_decrypt_ctx {
  uint32_t rk[60];  // equivalent inverse cipher round keys, first round first
  int32_t rounds;
};

// key_len is 16, 24 or 32 (bytes) or 128, 192 or 256 (bits).
// Returns 0, or 1 for any other length (the schedule is then left unchanged).
int aes_set_encrypt_key(const uint8_t* key, int key_len, aes_encrypt_ctx* ctx);
int aes_set_decrypt_key(const uint8_t* key, int key_len, aes_decrypt_ctx* ctx);

// One 16-byte block; in and out may be the same buffer.
void aes_encrypt_block(const uint8_t in[16], uint8_t out[16], const aes_encrypt_ctx* ctx);
void aes_decrypt_block(const uint8_t in[16], uint8_t out[16], const aes_decrypt_ctx* ctx);

// ECB over `blocks` consecutive 16-byte blocks; in and out may be the same buffer.
void aes_encrypt_ecb(const uint8_t* in, uint8_t* out, size_t blocks, const aes_encrypt_ctx* ctx);
void aes_decrypt_ecb(const uint8_t* in, uint8_t* out, size_t blocks, const aes_decrypt_ctx* ctx);
