// Twofish: compile-time q and MDS tables, the key-dependent S-boxes and subkeys, block calls.
#include "crypto/twofish.h"

#include "twofish_simd.h"

#include <cstring>
#include <win32/byteorder.h>

namespace {

// The key-independent tables (q0, q1 and the MDS columns) are constants
// computed by the compiler, so no schedule ever sees them half built.
struct Fixed {
  uint8_t q[2][256];
  uint32_t mds[4][256];
};

constexpr uint8_t kT[2][4][16] = {{{8, 1, 7, 13, 6, 15, 3, 2, 0, 11, 5, 9, 14, 12, 10, 4},
                                   {14, 12, 11, 8, 1, 2, 3, 5, 15, 4, 10, 6, 7, 0, 9, 13},
                                   {11, 10, 5, 14, 6, 13, 9, 0, 12, 8, 15, 3, 2, 4, 7, 1},
                                   {13, 7, 15, 4, 1, 2, 6, 14, 9, 11, 3, 0, 8, 5, 12, 10}},
                                  {{2, 8, 11, 13, 15, 7, 6, 14, 3, 1, 9, 4, 0, 10, 12, 5},
                                   {1, 14, 2, 11, 4, 12, 3, 7, 6, 13, 10, 5, 15, 9, 0, 8},
                                   {4, 12, 7, 5, 1, 6, 9, 10, 0, 14, 13, 8, 2, 11, 3, 15},
                                   {11, 9, 5, 1, 12, 3, 13, 14, 6, 4, 7, 15, 2, 0, 8, 10}}};

constexpr uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};
constexpr uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                               {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                               {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                               {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

constexpr uint8_t gf_mul(uint8_t a, uint8_t b, unsigned poly) {
  unsigned r = 0, x = a;
  while (b) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= poly;
    b >>= 1;
  }
  return uint8_t(r);
}

constexpr uint8_t ror4(uint8_t x) { return uint8_t(((x >> 1) | (x << 3)) & 15); }

constexpr uint8_t q_perm(int which, uint8_t x) {
  uint8_t a = x >> 4, b = x & 15;
  uint8_t a1 = a ^ b, b1 = uint8_t((a ^ ror4(b) ^ (8 * a)) & 15);
  uint8_t a2 = kT[which][0][a1], b2 = kT[which][1][b1];
  uint8_t a3 = a2 ^ b2, b3 = uint8_t((a2 ^ ror4(b2) ^ (8 * a2)) & 15);
  uint8_t a4 = kT[which][2][a3], b4 = kT[which][3][b3];
  return uint8_t(16 * b4 + a4);
}

constexpr Fixed make_fixed() {
  Fixed f{};
  for (int x = 0; x < 256; ++x) {
    f.q[0][x] = q_perm(0, uint8_t(x));
    f.q[1][x] = q_perm(1, uint8_t(x));
    for (int j = 0; j < 4; ++j) {
      uint32_t w = 0;
      for (int i = 0; i < 4; ++i) w |= uint32_t(gf_mul(kMds[i][j], uint8_t(x), 0x169)) << (8 * i);
      f.mds[j][x] = w;
    }
  }
  return f;
}
constexpr Fixed kFixed = make_fixed();
static_assert(kFixed.q[0][0] == 0xA9 && kFixed.q[1][0] == 0x75);

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint8_t byte(uint32_t w, int i) { return uint8_t(w >> (8 * i)); }

// The q chains of h for byte position j, before the MDS multiply; l holds
// the k list words l[0..k-1].
inline uint8_t h_byte(int j, uint8_t y, const uint32_t* l, int k) {
  const auto& q0 = kFixed.q[0];
  const auto& q1 = kFixed.q[1];
  if (k == 4) {
    static constexpr int s4[4] = {1, 0, 0, 1};
    y = uint8_t((s4[j] ? q1[y] : q0[y]) ^ byte(l[3], j));
  }
  if (k >= 3) {
    static constexpr int s3[4] = {1, 1, 0, 0};
    y = uint8_t((s3[j] ? q1[y] : q0[y]) ^ byte(l[2], j));
  }
  switch (j) {
    case 0: return q1[q0[q0[y] ^ byte(l[1], 0)] ^ byte(l[0], 0)];
    case 1: return q0[q0[q1[y] ^ byte(l[1], 1)] ^ byte(l[0], 1)];
    case 2: return q1[q1[q0[y] ^ byte(l[1], 2)] ^ byte(l[0], 2)];
    default: return q0[q1[q1[y] ^ byte(l[1], 3)] ^ byte(l[0], 3)];
  }
}

inline uint32_t h(uint32_t x, const uint32_t* l, int k) {
  uint32_t z = 0;
  for (int j = 0; j < 4; ++j) z ^= kFixed.mds[j][h_byte(j, byte(x, j), l, k)];
  return z;
}

inline uint32_t g(const twofish_ctx* c, uint32_t x) {
  return c->s[0][byte(x, 0)] ^ c->s[1][byte(x, 1)] ^ c->s[2][byte(x, 2)] ^ c->s[3][byte(x, 3)];
}

}  // namespace

int twofish_set_key(twofish_ctx* ctx, const uint8_t* key, int key_bits) {
  if (key_bits != 128 && key_bits != 192 && key_bits != 256) return 1;
  int k = key_bits / 64;
  uint32_t me[4], mo[4], s[4];
  for (int i = 0; i < k; ++i) {
    me[i] = le::Get32(key + 8 * i);
    mo[i] = le::Get32(key + 8 * i + 4);
    uint32_t w = 0;
    for (int r = 0; r < 4; ++r) {
      uint8_t acc = 0;
      for (int c = 0; c < 8; ++c) acc ^= gf_mul(kRs[r][c], key[8 * i + c], 0x14D);
      w |= uint32_t(acc) << (8 * r);
    }
    s[k - 1 - i] = w;
  }
  for (int i = 0; i < 20; ++i) {
    uint32_t a = h(uint32_t(2 * i) * 0x01010101u, me, k);
    uint32_t b = rol(h(uint32_t(2 * i + 1) * 0x01010101u, mo, k), 8);
    ctx->k[2 * i] = a + b;
    ctx->k[2 * i + 1] = rol(a + 2 * b, 9);
  }
  for (int j = 0; j < 4; ++j)
    for (int x = 0; x < 256; ++x) ctx->s[j][x] = kFixed.mds[j][h_byte(j, uint8_t(x), s, k)];
  ctx->key_bits = key_bits;
  volatile uint32_t* v[3] = {me, mo, s};
  for (auto* p : v)
    for (int i = 0; i < 4; ++i) p[i] = 0;
  return 0;
}

void twofish_encrypt_block(const twofish_ctx* ctx, const uint8_t in[16], uint8_t out[16]) {
  const uint32_t* k = ctx->k;
  uint32_t x0 = le::Get32(in) ^ k[0], x1 = le::Get32(in + 4) ^ k[1];
  uint32_t x2 = le::Get32(in + 8) ^ k[2], x3 = le::Get32(in + 12) ^ k[3];
  for (int r = 0; r < 16; r += 2) {
    uint32_t t0 = g(ctx, x0), t1 = g(ctx, rol(x1, 8));
    x2 = ror(x2 ^ (t0 + t1 + k[8 + 2 * r]), 1);
    x3 = rol(x3, 1) ^ (t0 + 2 * t1 + k[9 + 2 * r]);
    t0 = g(ctx, x2);
    t1 = g(ctx, rol(x3, 8));
    x0 = ror(x0 ^ (t0 + t1 + k[10 + 2 * r]), 1);
    x1 = rol(x1, 1) ^ (t0 + 2 * t1 + k[11 + 2 * r]);
  }
  le::Put32(out, x2 ^ k[4]);
  le::Put32(out + 4, x3 ^ k[5]);
  le::Put32(out + 8, x0 ^ k[6]);
  le::Put32(out + 12, x1 ^ k[7]);
}

void twofish_decrypt_block(const twofish_ctx* ctx, const uint8_t in[16], uint8_t out[16]) {
  const uint32_t* k = ctx->k;
  uint32_t x2 = le::Get32(in) ^ k[4], x3 = le::Get32(in + 4) ^ k[5];
  uint32_t x0 = le::Get32(in + 8) ^ k[6], x1 = le::Get32(in + 12) ^ k[7];
  for (int r = 14; r >= 0; r -= 2) {
    uint32_t t0 = g(ctx, x2), t1 = g(ctx, rol(x3, 8));
    x1 = ror(x1 ^ (t0 + 2 * t1 + k[11 + 2 * r]), 1);
    x0 = rol(x0, 1) ^ (t0 + t1 + k[10 + 2 * r]);
    t0 = g(ctx, x0);
    t1 = g(ctx, rol(x1, 8));
    x3 = ror(x3 ^ (t0 + 2 * t1 + k[9 + 2 * r]), 1);
    x2 = rol(x2, 1) ^ (t0 + t1 + k[8 + 2 * r]);
  }
  le::Put32(out, x0 ^ k[0]);
  le::Put32(out + 4, x1 ^ k[1]);
  le::Put32(out + 8, x2 ^ k[2]);
  le::Put32(out + 12, x3 ^ k[3]);
}

namespace {

// N independent blocks through the rounds side by side, all unrolled so that
// their words stay in registers: each round's table lookups of one block
// overlap the others' instead of waiting on them.
template <int N, bool Encrypt>
inline void twofish_lanes(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out) {
  const uint32_t* k = ctx->k;
  uint32_t a[N], b[N], c[N], d[N];
  constexpr int w_in = Encrypt ? 0 : 4, w_out = Encrypt ? 4 : 0;
#pragma GCC unroll 4
  for (int i = 0; i < N; ++i) {
    const uint8_t* p = in + 16 * i;
    a[i] = le::Get32(p) ^ k[w_in];
    b[i] = le::Get32(p + 4) ^ k[w_in + 1];
    c[i] = le::Get32(p + 8) ^ k[w_in + 2];
    d[i] = le::Get32(p + 12) ^ k[w_in + 3];
  }
#pragma GCC unroll 8
  // Encryption: (a,b) feed (c,d), then (c,d) feed (a,b). Decryption runs the
  // same halves backwards with the output words' roles.
  for (int r = Encrypt ? 0 : 14; Encrypt ? r < 16 : r >= 0; r += Encrypt ? 2 : -2) {
    if constexpr (Encrypt) {
#pragma GCC unroll 4
      for (int i = 0; i < N; ++i) {
        uint32_t t0 = g(ctx, a[i]), t1 = g(ctx, rol(b[i], 8));
        c[i] = ror(c[i] ^ (t0 + t1 + k[8 + 2 * r]), 1);
        d[i] = rol(d[i], 1) ^ (t0 + 2 * t1 + k[9 + 2 * r]);
      }
#pragma GCC unroll 4
      for (int i = 0; i < N; ++i) {
        uint32_t t0 = g(ctx, c[i]), t1 = g(ctx, rol(d[i], 8));
        a[i] = ror(a[i] ^ (t0 + t1 + k[10 + 2 * r]), 1);
        b[i] = rol(b[i], 1) ^ (t0 + 2 * t1 + k[11 + 2 * r]);
      }
    } else {
#pragma GCC unroll 4
      // Here a,b,c,d hold the ciphertext words x2,x3,x0,x1 of the one-block form.
      for (int i = 0; i < N; ++i) {
        uint32_t t0 = g(ctx, a[i]), t1 = g(ctx, rol(b[i], 8));
        d[i] = ror(d[i] ^ (t0 + 2 * t1 + k[11 + 2 * r]), 1);
        c[i] = rol(c[i], 1) ^ (t0 + t1 + k[10 + 2 * r]);
      }
#pragma GCC unroll 4
      for (int i = 0; i < N; ++i) {
        uint32_t t0 = g(ctx, c[i]), t1 = g(ctx, rol(d[i], 8));
        b[i] = ror(b[i] ^ (t0 + 2 * t1 + k[9 + 2 * r]), 1);
        a[i] = rol(a[i], 1) ^ (t0 + t1 + k[8 + 2 * r]);
      }
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < N; ++i) {
    uint8_t* p = out + 16 * i;
    le::Put32(p, c[i] ^ k[w_out]);
    le::Put32(p + 4, d[i] ^ k[w_out + 1]);
    le::Put32(p + 8, a[i] ^ k[w_out + 2]);
    le::Put32(p + 12, b[i] ^ k[w_out + 3]);
  }
}

template <bool Encrypt>
void twofish_blocks(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n) {
  size_t done = twofish_simd_blocks(ctx, in, out, n, Encrypt);
  in += 16 * done;
  out += 16 * done;
  n -= done;
  constexpr int kLanes = 4;
  for (; n >= kLanes; n -= kLanes, in += 16 * kLanes, out += 16 * kLanes) twofish_lanes<kLanes, Encrypt>(ctx, in, out);
  for (; n; --n, in += 16, out += 16) twofish_lanes<1, Encrypt>(ctx, in, out);
}

}  // namespace

void twofish_encrypt_blocks(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n) {
  twofish_blocks<true>(ctx, in, out, n);
}

void twofish_decrypt_blocks(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n) {
  twofish_blocks<false>(ctx, in, out, n);
}
