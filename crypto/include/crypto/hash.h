// SHA-1 (FIPS 180-1), RIPEMD-160, HMAC (RFC 2104), PBKDF2 (RFC 2898) and
// the CRC-32 of zip and zlib.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha1_ctx {
  uint64_t length;  // bytes hashed so far
  uint32_t h[5];
  uint8_t buf[64];
};

struct rmd160_ctx {
  uint32_t h[5];
  uint64_t bits;  // bits hashed so far
  uint8_t buf[64];
};

void sha1_init(sha1_ctx* ctx);
void sha1_update(sha1_ctx* ctx, const void* data, size_t len);
void sha1_final(uint8_t digest[20], sha1_ctx* ctx);  // big-endian digest

// The SHA-1 compression function on five chaining words and sixteen message
// words given as numbers (no byte order applied): h[i] += f(h, w)[i].
void sha1_compress(uint32_t h[5], const uint32_t w[16]);

void rmd160_init(rmd160_ctx* ctx);
void rmd160_update(rmd160_ctx* ctx, const void* data, size_t len);
void rmd160_final(uint8_t digest[20], rmd160_ctx* ctx);  // also zeroes ctx

// HMAC-SHA1; copies min(out_len, 20) bytes of the tag to out.
void hmac_sha1(const void* key, size_t key_len, const void* msg, size_t msg_len, uint8_t* out, size_t out_len);
// HMAC-RIPEMD-160; writes the 20-byte tag.
void hmac_rmd160(const void* key, size_t key_len, const void* msg, size_t msg_len, uint8_t out[20]);

// PBKDF2 with the respective HMAC as PRF; writes exactly out_len bytes.
// An iteration count below 1 counts as 1.
void pbkdf2_hmac_sha1(const void* password, size_t password_len, const void* salt, size_t salt_len, int iterations,
                      uint8_t* out, size_t out_len);
void pbkdf2_hmac_rmd160(const void* password, size_t password_len, const void* salt, size_t salt_len, int iterations,
                        uint8_t* out, size_t out_len);

// CRC-32: initial 0xFFFFFFFF, reflected polynomial 0xEDB88320, final inversion.
uint32_t crc32_buffer(const void* data, size_t len);
// The same over exactly the 4 bytes at p, in memory order.
uint32_t crc32_u32(const void* p);
// The bare table update: no initial value and no final inversion applied.
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);
