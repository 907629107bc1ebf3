// Blowfish (Schneier, 1993).  The key is used as in the standard; the two
// 32-bit halves of a block are the two words in memory, read as
// little-endian words (so each half is byte-reversed against the
// standard's vectors).
#pragma once

#include <cstddef>
#include <cstdint>

struct blowfish_ctx {
  uint32_t p[18];
  uint32_t s[4][256];
};

// Key bytes are used cyclically; lengths above 72 are cut to 72.
void blowfish_set_key(blowfish_ctx* ctx, int key_len, const uint8_t* key);
// In place on the block's two words.
void blowfish_encrypt_block(uint32_t block[2], const blowfish_ctx* ctx);
void blowfish_decrypt_block(uint32_t block[2], const blowfish_ctx* ctx);
// n independent 8-byte blocks in place (ECB), several at once.
void blowfish_encrypt_blocks(const blowfish_ctx* ctx, uint8_t* blocks, size_t n);
void blowfish_decrypt_blocks(const blowfish_ctx* ctx, uint8_t* blocks, size_t n);
// CBC decryption of n blocks in place, every stored block first XORed with
// `mask` (the block's 8 bytes as a little-endian word, as `iv`):
// block i becomes D(c[i] ^ mask) ^ (i ? c[i - 1] ^ mask : iv).
void blowfish_cbc_decrypt(const blowfish_ctx* ctx, uint8_t* blocks, size_t n, uint64_t iv, uint64_t mask);
// Whether blowfish_cbc_decrypt keeps its blocks in registers here (x86-64
// with BMI1, processor paths allowed); elsewhere many blocks at once through
// blowfish_decrypt_blocks are faster.
bool blowfish_cbc_in_registers();
