// CAST-128 (RFC 2144) with keys up to 128 bits; blocks as two big-endian halves.
#pragma once

#include <cstddef>
#include <cstdint>

struct cast5_ctx {
  uint32_t km[16];    // masking subkeys
  uint8_t kr[16];     // rotation subkeys (5 bits)
  int32_t short_key;  // 1 for keys of 80 bits or less: 12 rounds
};

// Key lengths above 16 are cut to 16; shorter keys are padded with zeros.
void cast5_set_key(cast5_ctx* ctx, int key_len, const uint8_t* key);
// The rounds on the two halves (left, right) in place.
void cast5_encrypt_block(uint32_t data[2], const cast5_ctx* ctx);
void cast5_decrypt_block(uint32_t data[2], const cast5_ctx* ctx);
// Loads the two big-endian halves, runs one direction (1 encrypt, 0
// decrypt) and stores them big-endian; in may equal out.
void cast5_ecb_block(const uint8_t in[8], uint8_t out[8], const cast5_ctx* ctx, int direction);
// n independent 8-byte blocks in place (ECB, big-endian halves), several at once.
void cast5_encrypt_blocks(const cast5_ctx* ctx, uint8_t* blocks, size_t n);
void cast5_decrypt_blocks(const cast5_ctx* ctx, uint8_t* blocks, size_t n);
// CBC decryption of n blocks in place, every stored block first XORed with
// `mask` (the block's 8 bytes as a little-endian word, as `iv`):
// block i becomes D(c[i] ^ mask) ^ (i ? c[i - 1] ^ mask : iv).
void cast5_cbc_decrypt(const cast5_ctx* ctx, uint8_t* blocks, size_t n, uint64_t iv, uint64_t mask);
// Whether cast5_cbc_decrypt keeps the blocks of this key (16 rounds) in
// registers here (x86-64 with BMI1, processor paths allowed); elsewhere many
// blocks at once through cast5_decrypt_blocks are faster.
bool cast5_cbc_in_registers(const cast5_ctx* ctx);
