// CAST-128 (RFC 2144): key schedule, block calls and the byte-wise ECB block.
#include "crypto/cast5.h"

#include <bit>
#include <cstring>

#include "cast5_sbox.h"
#include <win32/byteorder.h>

namespace {

#if defined(__clang__)
#define NO_SLP
#else
#define NO_SLP __attribute__((optimize("no-tree-slp-vectorize")))
#endif

using cast5_detail::kS;

// One rotate instruction, also for a count of 0.
inline uint32_t rol(uint32_t x, unsigned n) { return std::rotl(x, int(n & 31)); }

// S5..S8 are kS[4..7].
inline uint32_t s5(uint8_t i) { return kS[4][i]; }
inline uint32_t s6(uint8_t i) { return kS[5][i]; }
inline uint32_t s7(uint8_t i) { return kS[6][i]; }
inline uint32_t s8(uint8_t i) { return kS[7][i]; }

// One half of the key schedule: x -> z -> 4 keys -> x -> 4 keys, twice.
void schedule(uint8_t x[16], uint32_t k[32]) {
  uint8_t z[16];
  int n = 0;
  for (int half = 0; half < 2; ++half) {
    be::Put32(z + 0, be::Get32(x + 0) ^ s5(x[13]) ^ s6(x[15]) ^ s7(x[12]) ^ s8(x[14]) ^ s7(x[8]));
    be::Put32(z + 4, be::Get32(x + 8) ^ s5(z[0]) ^ s6(z[2]) ^ s7(z[1]) ^ s8(z[3]) ^ s8(x[10]));
    be::Put32(z + 8, be::Get32(x + 12) ^ s5(z[7]) ^ s6(z[6]) ^ s7(z[5]) ^ s8(z[4]) ^ s5(x[9]));
    be::Put32(z + 12, be::Get32(x + 4) ^ s5(z[10]) ^ s6(z[9]) ^ s7(z[11]) ^ s8(z[8]) ^ s6(x[11]));
    k[n++] = s5(z[8]) ^ s6(z[9]) ^ s7(z[7]) ^ s8(z[6]) ^ s5(z[2]);
    k[n++] = s5(z[10]) ^ s6(z[11]) ^ s7(z[5]) ^ s8(z[4]) ^ s6(z[6]);
    k[n++] = s5(z[12]) ^ s6(z[13]) ^ s7(z[3]) ^ s8(z[2]) ^ s7(z[9]);
    k[n++] = s5(z[14]) ^ s6(z[15]) ^ s7(z[1]) ^ s8(z[0]) ^ s8(z[12]);
    be::Put32(x + 0, be::Get32(z + 8) ^ s5(z[5]) ^ s6(z[7]) ^ s7(z[4]) ^ s8(z[6]) ^ s7(z[0]));
    be::Put32(x + 4, be::Get32(z + 0) ^ s5(x[0]) ^ s6(x[2]) ^ s7(x[1]) ^ s8(x[3]) ^ s8(z[2]));
    be::Put32(x + 8, be::Get32(z + 4) ^ s5(x[7]) ^ s6(x[6]) ^ s7(x[5]) ^ s8(x[4]) ^ s5(z[1]));
    be::Put32(x + 12, be::Get32(z + 12) ^ s5(x[10]) ^ s6(x[9]) ^ s7(x[11]) ^ s8(x[8]) ^ s6(z[3]));
    k[n++] = s5(x[3]) ^ s6(x[2]) ^ s7(x[12]) ^ s8(x[13]) ^ s5(x[8]);
    k[n++] = s5(x[1]) ^ s6(x[0]) ^ s7(x[14]) ^ s8(x[15]) ^ s6(x[13]);
    k[n++] = s5(x[7]) ^ s6(x[6]) ^ s7(x[8]) ^ s8(x[9]) ^ s7(x[3]);
    k[n++] = s5(x[5]) ^ s6(x[4]) ^ s7(x[10]) ^ s8(x[11]) ^ s8(x[7]);
    be::Put32(z + 0, be::Get32(x + 0) ^ s5(x[13]) ^ s6(x[15]) ^ s7(x[12]) ^ s8(x[14]) ^ s7(x[8]));
    be::Put32(z + 4, be::Get32(x + 8) ^ s5(z[0]) ^ s6(z[2]) ^ s7(z[1]) ^ s8(z[3]) ^ s8(x[10]));
    be::Put32(z + 8, be::Get32(x + 12) ^ s5(z[7]) ^ s6(z[6]) ^ s7(z[5]) ^ s8(z[4]) ^ s5(x[9]));
    be::Put32(z + 12, be::Get32(x + 4) ^ s5(z[10]) ^ s6(z[9]) ^ s7(z[11]) ^ s8(z[8]) ^ s6(x[11]));
    k[n++] = s5(z[3]) ^ s6(z[2]) ^ s7(z[12]) ^ s8(z[13]) ^ s5(z[9]);
    k[n++] = s5(z[1]) ^ s6(z[0]) ^ s7(z[14]) ^ s8(z[15]) ^ s6(z[12]);
    k[n++] = s5(z[7]) ^ s6(z[6]) ^ s7(z[8]) ^ s8(z[9]) ^ s7(z[2]);
    k[n++] = s5(z[5]) ^ s6(z[4]) ^ s7(z[10]) ^ s8(z[11]) ^ s8(z[6]);
    be::Put32(x + 0, be::Get32(z + 8) ^ s5(z[5]) ^ s6(z[7]) ^ s7(z[4]) ^ s8(z[6]) ^ s7(z[0]));
    be::Put32(x + 4, be::Get32(z + 0) ^ s5(x[0]) ^ s6(x[2]) ^ s7(x[1]) ^ s8(x[3]) ^ s8(z[2]));
    be::Put32(x + 8, be::Get32(z + 4) ^ s5(x[7]) ^ s6(x[6]) ^ s7(x[5]) ^ s8(x[4]) ^ s5(z[1]));
    be::Put32(x + 12, be::Get32(z + 12) ^ s5(x[10]) ^ s6(x[9]) ^ s7(x[11]) ^ s8(x[8]) ^ s6(z[3]));
    k[n++] = s5(x[8]) ^ s6(x[9]) ^ s7(x[7]) ^ s8(x[6]) ^ s5(x[3]);
    k[n++] = s5(x[10]) ^ s6(x[11]) ^ s7(x[5]) ^ s8(x[4]) ^ s6(x[7]);
    k[n++] = s5(x[12]) ^ s6(x[13]) ^ s7(x[3]) ^ s8(x[2]) ^ s7(x[8]);
    k[n++] = s5(x[14]) ^ s6(x[15]) ^ s7(x[1]) ^ s8(x[0]) ^ s8(x[13]);
  }
  std::memset(z, 0, sizeof z);
}

inline uint32_t f(int type, uint32_t d, uint32_t km, uint8_t kr) {
  uint32_t i;
  switch (type) {
    case 0: i = rol(km + d, kr); break;
    case 1: i = rol(km ^ d, kr); break;
    default: i = rol(km - d, kr); break;
  }
  uint32_t a = kS[0][i >> 24], b = kS[1][(i >> 16) & 0xFF], c = kS[2][(i >> 8) & 0xFF], e = kS[3][i & 0xFF];
  switch (type) {
    case 0: return ((a ^ b) - c) + e;
    case 1: return ((a - b) + c) ^ e;
    default: return ((a + b) ^ c) - e;
  }
}

template <int Type>
inline uint32_t ft(uint32_t d, uint32_t km, uint8_t kr) {
  const uint32_t i = rol(Type == 0 ? km + d : Type == 1 ? (km ^ d) : km - d, kr);
  const uint32_t a = kS[0][i >> 24], b = kS[1][(i >> 16) & 0xFF], c = kS[2][(i >> 8) & 0xFF], e = kS[3][i & 0xFF];
  return Type == 0 ? ((a ^ b) - c) + e : Type == 1 ? ((a - b) + c) ^ e : ((a + b) ^ c) - e;
}

#if defined(__x86_64__)
// l ^= f(r) for one round of type Type in 13 instructions (the compiler
// takes about 20): the bytes of the rotated word come out of a legacy
// register's low and high bytes (%b, %h; "Q" for t, "R" for i1, which
// takes a high byte), then the four lookups combine through OP1 to OP3.
#define VANDU_CAST5_ROUND(KOP, OP1, OP2, OP3)                                                            \
  __asm__("movl %[km], %[t]\n\t" KOP                                                                     \
          " %[d], %[t]\n\t"                                                                              \
          "roll %%cl, %[t]\n\t"                                                                          \
          "movzbl %b[t], %[i0]\n\t"                                                                      \
          "movzbl %h[t], %[i1]\n\t"                                                                      \
          "shrl $16, %[t]\n\t"                                                                           \
          "movzbl %b[t], %[i2]\n\t"                                                                      \
          "movzbl %h[t], %[t]\n\t"                                                                       \
          "movl (%[s],%q[t],4), %[acc]\n\t" OP1 " 1024(%[s],%q[i2],4), %[acc]\n\t" OP2                   \
          " 2048(%[s],%q[i1],4), %[acc]\n\t" OP3                                                         \
          " 3072(%[s],%q[i0],4), %[acc]\n\t"                                                             \
          "xorl %[acc], %[l]"                                                                            \
          : [t] "=&Q"(t), [i0] "=&r"(i0), [i1] "=&R"(i1), [i2] "=&r"(i2), [acc] "=&r"(acc), [l] "+rm"(l) \
          : [km] "rm"(km), [d] "rm"(r), "c"(kr), [s] "r"(&kS[0][0]), "m"(kS))
template <int Type>
inline void round_into(uint32_t& l, uint32_t r, uint32_t km, uint32_t kr) {
  uint32_t t, i0, i1, i2, acc;
  if constexpr (Type == 0)
    VANDU_CAST5_ROUND("addl", "xorl", "subl", "addl");
  else if constexpr (Type == 1)
    VANDU_CAST5_ROUND("xorl", "subl", "addl", "xorl");
  else
    VANDU_CAST5_ROUND("subl", "addl", "xorl", "subl");
}
#undef VANDU_CAST5_ROUND
#else
template <int Type>
inline void round_into(uint32_t& l, uint32_t r, uint32_t km, uint32_t kr) {
  l ^= ft<Type>(r, km, uint8_t(kr));
}
#endif

// One round of N blocks side by side.
template <int N, int Type>
inline void round_lanes(uint32_t* l, uint32_t* r, uint32_t km, uint8_t kr) {
#pragma GCC unroll 16
  for (int k = 0; k < N; ++k) {
    round_into<Type>(l[k], r[k], km, kr);
    const uint32_t t = l[k];
    l[k] = r[k];
    r[k] = t;
  }
}

// N blocks side by side; twelve keep the most lookups in flight. The vectoriser
// is kept off: moving lanes between vector and scalar registers costs more
// than it saves.
template <int N, bool Encrypt, int Rounds>
NO_SLP inline void lanes(const cast5_ctx* c, uint8_t* b) {
  uint32_t l[N], r[N];
  for (int k = 0; k < N; ++k) {
    l[k] = be::Get32(b + 8 * k);
    r[k] = be::Get32(b + 8 * k + 4);
  }
#pragma GCC unroll 16
  for (int j = 0; j < Rounds; ++j) {
    const int i = Encrypt ? j : Rounds - 1 - j;
    switch (i % 3) {
      case 0: round_lanes<N, 0>(l, r, c->km[i], c->kr[i]); break;
      case 1: round_lanes<N, 1>(l, r, c->km[i], c->kr[i]); break;
      default: round_lanes<N, 2>(l, r, c->km[i], c->kr[i]); break;
    }
  }
  for (int k = 0; k < N; ++k) {
    be::Put32(b + 8 * k, r[k]);
    be::Put32(b + 8 * k + 4, l[k]);
  }
}

template <bool Encrypt, int Rounds>
void blocks_of(const cast5_ctx* c, uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 12 <= n; i += 12) lanes<12, Encrypt, Rounds>(c, b + 8 * i);
  for (; i + 4 <= n; i += 4) lanes<4, Encrypt, Rounds>(c, b + 8 * i);
  for (; i < n; ++i) lanes<1, Encrypt, Rounds>(c, b + 8 * i);
}

template <bool Encrypt>
void blocks(const cast5_ctx* c, uint8_t* b, size_t n) {
  if (c->short_key)
    blocks_of<Encrypt, 12>(c, b, n);
  else
    blocks_of<Encrypt, 16>(c, b, n);
}

}  // namespace

void cast5_encrypt_blocks(const cast5_ctx* ctx, uint8_t* b, size_t n) { blocks<true>(ctx, b, n); }
void cast5_decrypt_blocks(const cast5_ctx* ctx, uint8_t* b, size_t n) { blocks<false>(ctx, b, n); }

void cast5_set_key(cast5_ctx* ctx, int key_len, const uint8_t* key) {
  if (key_len > 16) key_len = 16;
  if (key_len < 0) key_len = 0;
  uint8_t x[16] = {};
  std::memcpy(x, key, size_t(key_len));
  uint32_t k[32];
  schedule(x, k);
  for (int i = 0; i < 16; ++i) {
    ctx->km[i] = k[i];
    ctx->kr[i] = uint8_t(k[16 + i] & 31);
  }
  ctx->short_key = key_len <= 10 ? 1 : 0;
  std::memset(x, 0, sizeof x);
  volatile uint32_t* v = k;
  for (int i = 0; i < 32; ++i) v[i] = 0;
}

void cast5_encrypt_block(uint32_t data[2], const cast5_ctx* ctx) {
  uint32_t l = data[0], r = data[1];
  int rounds = ctx->short_key ? 12 : 16;
  for (int i = 0; i < rounds; ++i) {
    uint32_t t = l ^ f(i % 3, r, ctx->km[i], ctx->kr[i]);
    l = r;
    r = t;
  }
  data[0] = r;
  data[1] = l;
}

void cast5_decrypt_block(uint32_t data[2], const cast5_ctx* ctx) {
  uint32_t l = data[0], r = data[1];
  int rounds = ctx->short_key ? 12 : 16;
  for (int i = rounds - 1; i >= 0; --i) {
    uint32_t t = l ^ f(i % 3, r, ctx->km[i], ctx->kr[i]);
    l = r;
    r = t;
  }
  data[0] = r;
  data[1] = l;
}

void cast5_ecb_block(const uint8_t in[8], uint8_t out[8], const cast5_ctx* ctx, int direction) {
  uint32_t d[2] = {be::Get32(in), be::Get32(in + 4)};
  if (direction)
    cast5_encrypt_block(d, ctx);
  else
    cast5_decrypt_block(d, ctx);
  be::Put32(out, d[0]);
  be::Put32(out + 4, d[1]);
}
