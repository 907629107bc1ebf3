// Twofish (Schneier et al., 1998) with 128, 192 and 256-bit keys; key and
// block bytes are read as little-endian words, as the published test
// vectors expect.
#pragma once

#include <cstddef>
#include <cstdint>

struct twofish_ctx {
  uint32_t k[40];      // whitening and round subkeys
  uint32_t s[4][256];  // key-dependent S-boxes with the MDS columns folded in
  int32_t key_bits;
};

// key_bits is 128, 192 or 256; returns 0, or 1 for another length.
int twofish_set_key(twofish_ctx* ctx, const uint8_t* key, int key_bits);
void twofish_encrypt_block(const twofish_ctx* ctx, const uint8_t in[16], uint8_t out[16]);
void twofish_decrypt_block(const twofish_ctx* ctx, const uint8_t in[16], uint8_t out[16]);
// n blocks of 16 bytes (in may equal out), several at a time.
void twofish_encrypt_blocks(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n);
void twofish_decrypt_blocks(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n);
