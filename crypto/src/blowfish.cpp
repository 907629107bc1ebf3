// Blowfish's key schedule and block encryption and decryption on little-endian halves.
#include "crypto/blowfish.h"

#include <cstring>

#include "blowfish_pi.h"

namespace {

inline uint32_t f(const blowfish_ctx* c, uint32_t x) {
  return ((c->s[0][x >> 24] + c->s[1][(x >> 16) & 0xFF]) ^ c->s[2][(x >> 8) & 0xFF]) + c->s[3][x & 0xFF];
}

inline void encrypt_words(const blowfish_ctx* c, uint32_t& l, uint32_t& r) {
  for (int i = 0; i < 16; i += 2) {
    l ^= c->p[i];
    r ^= f(c, l);
    r ^= c->p[i + 1];
    l ^= f(c, r);
  }
  l ^= c->p[16];
  r ^= c->p[17];
  uint32_t t = l;
  l = r;
  r = t;
}

inline void decrypt_words(const blowfish_ctx* c, uint32_t& l, uint32_t& r) {
  for (int i = 17; i > 1; i -= 2) {
    l ^= c->p[i];
    r ^= f(c, l);
    r ^= c->p[i - 1];
    l ^= f(c, r);
  }
  l ^= c->p[1];
  r ^= c->p[0];
  uint32_t t = l;
  l = r;
  r = t;
}

}  // namespace

void blowfish_set_key(blowfish_ctx* ctx, int key_len, const uint8_t* key) {
  if (key_len > 72) key_len = 72;
  std::memcpy(ctx->p, blowfish_detail::kPi, sizeof ctx->p);
  std::memcpy(ctx->s, blowfish_detail::kPi + 18, sizeof ctx->s);
  if (key_len > 0) {
    int j = 0;
    for (int i = 0; i < 18; ++i) {
      uint32_t w = 0;
      for (int b = 0; b < 4; ++b) {
        w = (w << 8) | key[j];
        j = (j + 1) % key_len;
      }
      ctx->p[i] ^= w;
    }
  }
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    encrypt_words(ctx, l, r);
    ctx->p[i] = l;
    ctx->p[i + 1] = r;
  }
  for (int s = 0; s < 4; ++s)
    for (int i = 0; i < 256; i += 2) {
      encrypt_words(ctx, l, r);
      ctx->s[s][i] = l;
      ctx->s[s][i + 1] = r;
    }
}

void blowfish_encrypt_block(uint32_t block[2], const blowfish_ctx* ctx) {
  uint32_t l = block[0], r = block[1];
  encrypt_words(ctx, l, r);
  block[0] = l;
  block[1] = r;
}

void blowfish_decrypt_block(uint32_t block[2], const blowfish_ctx* ctx) {
  uint32_t l = block[0], r = block[1];
  decrypt_words(ctx, l, r);
  block[0] = l;
  block[1] = r;
}
