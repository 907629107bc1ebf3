// Serpent (Anderson, Biham, Knudsen) with keys up to 256 bits.  Key and
// block bytes are read as little-endian words, as in the NESSIE vectors.
#pragma once

#include <cstdint>

struct serpent_ctx {
  uint32_t k[132];   // 33 round keys of four words
  uint32_t kd[132];  // the same, some words complemented, for the vector decryption
};

// The first key_len/4 key words form the prekey (key_len in bytes, at most
// 32); a shorter key gets a single 1 bit after its last byte, then zeros.
void serpent_set_key(const uint8_t* key, int key_len, serpent_ctx* ctx);
void serpent_encrypt_block(const uint8_t in[16], uint8_t out[16], const serpent_ctx* ctx);
void serpent_decrypt_block(const uint8_t in[16], uint8_t out[16], const serpent_ctx* ctx);
