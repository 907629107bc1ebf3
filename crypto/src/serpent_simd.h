// Serpent on many blocks at once with the processor's vector units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/serpent.h"

// ECB over n consecutive blocks (in may equal out), on vector units when
// allowed and present, else block by block.
void serpent_encrypt_blocks(const serpent_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n);
void serpent_decrypt_blocks(const serpent_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n);

// Cipher set 4 over `count` consecutive 512-byte sectors in place, the
// first numbered `first` (CBC with each sector's IV and whitening), where
// the AVX2 path applies; false (and nothing done) elsewhere.
bool serpent_decrypt_sectors(const serpent_ctx* ctx, uint8_t* buf, uint64_t first, size_t count,
                             const uint8_t seed[32]);
