// SM4 (GB/T 32907): 128-bit key, 128-bit block, 32 rounds; ECB only.
#pragma once

#include <cstdint>

struct sm4_context {
  uint8_t key[16];
  uint32_t rk_enc[32];  // encryption round keys
  uint32_t rk_dec[32];  // the same in reverse order
};

// Zeroes the context, takes the first 16 bytes of the key text as the key
// (a shorter text, up to its terminating zero, leaves the rest zero) and
// expands both round-key orders.
void sm4_init(sm4_context* ctx, const char* key_text);
// Expands both round-key orders from ctx->key.
void sm4_set_key(sm4_context* ctx);
// Key expansion; order 0 leaves rk in encryption order, 1 reverses it.
void sm4_expand_key(const uint8_t key[16], uint32_t rk[32], int order);
// 32 rounds and the final reverse transform; with reversed keys it decrypts.
void sm4_crypt_block(const uint8_t in[16], uint8_t out[16], const uint32_t rk[32]);

void sm4_encrypt_block(const uint8_t in[16], uint8_t out[16], const sm4_context* ctx);
void sm4_decrypt_block(const uint8_t in[16], uint8_t out[16], const sm4_context* ctx);
// ECB over count 16-byte blocks (in may equal out); count <= 0 does nothing.
void sm4_encrypt_blocks(const uint8_t* in, uint8_t* out, int count, const sm4_context* ctx);
void sm4_decrypt_blocks(const uint8_t* in, uint8_t* out, int count, const sm4_context* ctx);
