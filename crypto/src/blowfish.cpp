// Blowfish's key schedule and block encryption and decryption on little-endian halves.
#include "crypto/blowfish.h"

#include <cstring>

#include "blowfish_pi.h"

namespace {

#if defined(__clang__)
#define NO_SLP
#else
#define NO_SLP __attribute__((optimize("no-tree-slp-vectorize")))
#endif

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

// t ^= F(x). On x86-64 the four byte indices take five instructions (the
// second byte through its legacy high-byte register) and two scratch
// registers, so that six blocks' halves stay in registers: the round is 11
// instructions, against the compiler's 16-18 with spills for f(); the round
// is bound by issue width, more so when the core's sibling thread is busy.
#if defined(__x86_64__) && defined(__GNUC__)
constexpr int kLanes = 6;
inline void round_into(const blowfish_ctx* c, uint32_t x, uint32_t& t) {
  uint32_t a, b;
  asm("movl %k[x], %k[a]\n\t"
      "shrl $16, %k[a]\n\t"
      "movzbl %b[a], %k[b]\n\t"
      "shrl $8, %k[a]\n\t"
      "movl (%[s],%q[a],4), %k[a]\n\t"
      "addl 1024(%[s],%q[b],4), %k[a]\n\t"
      "movzbl %h[x], %k[b]\n\t"
      "xorl 2048(%[s],%q[b],4), %k[a]\n\t"
      "movzbl %b[x], %k[b]\n\t"
      "addl 3072(%[s],%q[b],4), %k[a]\n\t"
      "xorl %k[a], %k[t]"
      : [t] "+r"(t), [a] "=&r"(a), [b] "=&Q"(b)
      : [x] "Q"(x), [s] "r"(c->s[0]), "m"(c->s));
}
#else
constexpr int kLanes = 8;
inline void round_into(const blowfish_ctx* c, uint32_t x, uint32_t& t) { t ^= f(c, x); }
#endif

// N blocks side by side: their rounds interleave, so that the lookups of
// one block wait while the others' go on. The vectoriser is kept off
// (moving lanes between vector and scalar registers costs more than the few
// XORs it would save).
template <int N, bool Encrypt>
NO_SLP inline void lanes(const blowfish_ctx* c, uint8_t* b) {
  uint32_t l[N], r[N];
  for (int k = 0; k < N; ++k) {
    std::memcpy(&l[k], b + 8 * k, 4);
    std::memcpy(&r[k], b + 8 * k + 4, 4);
  }
#pragma GCC unroll 8
  for (int j = 0; j < 16; j += 2) {
    const uint32_t p0 = c->p[Encrypt ? j : 17 - j], p1 = c->p[Encrypt ? j + 1 : 16 - j];
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k) {
      l[k] ^= p0;
      round_into(c, l[k], r[k]);
    }
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k) {
      r[k] ^= p1;
      round_into(c, r[k], l[k]);
    }
  }
  const uint32_t pl = c->p[Encrypt ? 16 : 1], pr = c->p[Encrypt ? 17 : 0];
  for (int k = 0; k < N; ++k) {
    const uint32_t nl = r[k] ^ pr, nr = l[k] ^ pl;
    std::memcpy(b + 8 * k, &nl, 4);
    std::memcpy(b + 8 * k + 4, &nr, 4);
  }
}

template <bool Encrypt>
void blocks(const blowfish_ctx* c, uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) lanes<kLanes, Encrypt>(c, b + 8 * i);
  for (; i + 4 <= n; i += 4) lanes<4, Encrypt>(c, b + 8 * i);
  for (; i < n; ++i) lanes<1, Encrypt>(c, b + 8 * i);
}

}  // namespace

void blowfish_encrypt_blocks(const blowfish_ctx* ctx, uint8_t* b, size_t n) { blocks<true>(ctx, b, n); }
void blowfish_decrypt_blocks(const blowfish_ctx* ctx, uint8_t* b, size_t n) { blocks<false>(ctx, b, n); }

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
