// Serpent's bitsliced rounds, written once for any word type W that behaves
// like uint32_t under ^ & | ~ << >> (plain words or vectors of words, one
// block per lane).  Each S-box is evaluated from its algebraic normal form,
// derived at compile time from the published table.
#pragma once

#include <cstdint>

namespace serpent_detail {

// clang-format off
inline constexpr uint8_t kSbox[8][16] = {
    {3, 8, 15, 1, 10, 6, 5, 11, 14, 13, 4, 2, 7, 0, 9, 12},
    {15, 12, 2, 7, 9, 0, 5, 10, 1, 11, 14, 8, 6, 13, 3, 4},
    {8, 6, 7, 9, 3, 12, 10, 15, 13, 1, 14, 4, 0, 11, 5, 2},
    {0, 15, 11, 8, 12, 9, 6, 3, 13, 1, 2, 4, 10, 7, 5, 14},
    {1, 15, 8, 3, 12, 0, 11, 6, 2, 5, 4, 10, 9, 14, 7, 13},
    {15, 5, 2, 11, 4, 10, 9, 12, 0, 3, 14, 8, 13, 6, 7, 1},
    {7, 2, 12, 5, 8, 4, 6, 11, 14, 9, 1, 15, 13, 3, 10, 0},
    {1, 13, 15, 0, 14, 8, 2, 11, 7, 4, 12, 10, 9, 3, 5, 6},
};
// clang-format on

// anf[box][out bit] = 16-bit set of monomials (bit m: the product of the
// inputs whose bits are set in m); boxes 8..15 are the inverses of 0..7.
struct Anf {
  uint16_t c[16][4];
};

constexpr Anf make_anf() {
  Anf a{};
  for (int box = 0; box < 16; ++box) {
    uint8_t t[16]{};
    for (int x = 0; x < 16; ++x) {
      if (box < 8)
        t[x] = kSbox[box][x];
      else
        t[kSbox[box - 8][x]] = uint8_t(x);
    }
    for (int bit = 0; bit < 4; ++bit) {
      int f[16];
      for (int x = 0; x < 16; ++x) f[x] = (t[x] >> bit) & 1;
      // Moebius transform: truth table to ANF coefficients.
      for (int i = 1; i < 16; i <<= 1)
        for (int x = 0; x < 16; ++x)
          if (x & i) f[x] ^= f[x ^ i];
      uint16_t m = 0;
      for (int x = 0; x < 16; ++x)
        if (f[x]) m = uint16_t(m | (1u << x));
      a.c[box][bit] = m;
    }
  }
  return a;
}
inline constexpr Anf kAnf = make_anf();

template <int Box, class W>
__attribute__((always_inline)) inline void sbox(W& x0, W& x1, W& x2, W& x3) {
  W m[16];
  m[1] = x0;
  m[2] = x1;
  m[4] = x2;
  m[8] = x3;
  m[3] = x0 & x1;
  m[5] = x0 & x2;
  m[6] = x1 & x2;
  m[7] = m[3] & x2;
  m[9] = x0 & x3;
  m[10] = x1 & x3;
  m[11] = m[3] & x3;
  m[12] = x2 & x3;
  m[13] = m[5] & x3;
  m[14] = m[6] & x3;
  m[15] = m[7] & x3;
  W y[4];
#pragma GCC unroll 4
  for (int b = 0; b < 4; ++b) {
    W acc = x0 ^ x0;
    if (kAnf.c[Box][b] & 1) acc = ~acc;
#pragma GCC unroll 16
    for (int k = 1; k < 16; ++k)
      if (kAnf.c[Box][b] & (1u << k)) acc ^= m[k];
    y[b] = acc;
  }
  x0 = y[0];
  x1 = y[1];
  x2 = y[2];
  x3 = y[3];
}

// By reference: a 64-byte vector passed by value has an ABI of its own.
template <class W>
__attribute__((always_inline)) inline W rotl(const W& x, int n) {
  return (x << n) | (x >> (32 - n));
}

template <class W>
__attribute__((always_inline)) inline void lt(W& x0, W& x1, W& x2, W& x3) {
  x0 = rotl(x0, 13);
  x2 = rotl(x2, 3);
  x1 = x1 ^ x0 ^ x2;
  x3 = x3 ^ x2 ^ (x0 << 3);
  x1 = rotl(x1, 1);
  x3 = rotl(x3, 7);
  x0 = x0 ^ x1 ^ x3;
  x2 = x2 ^ x3 ^ (x1 << 7);
  x0 = rotl(x0, 5);
  x2 = rotl(x2, 22);
}

template <class W>
__attribute__((always_inline)) inline void inv_lt(W& x0, W& x1, W& x2, W& x3) {
  x2 = rotl(x2, 10);
  x0 = rotl(x0, 27);
  x2 = x2 ^ x3 ^ (x1 << 7);
  x0 = x0 ^ x1 ^ x3;
  x3 = rotl(x3, 25);
  x1 = rotl(x1, 31);
  x3 = x3 ^ x2 ^ (x0 << 3);
  x1 = x1 ^ x0 ^ x2;
  x2 = rotl(x2, 29);
  x0 = rotl(x0, 19);
}

// k: 132 round-key words; x: the block's four words (one block per lane).
template <class W>
__attribute__((always_inline)) inline void encrypt(const uint32_t* k, W& x0, W& x1, W& x2, W& x3) {
#pragma GCC unroll 32
  for (int r = 0; r < 32; ++r) {
    x0 ^= k[4 * r];
    x1 ^= k[4 * r + 1];
    x2 ^= k[4 * r + 2];
    x3 ^= k[4 * r + 3];
    switch (r % 8) {
      case 0: sbox<0>(x0, x1, x2, x3); break;
      case 1: sbox<1>(x0, x1, x2, x3); break;
      case 2: sbox<2>(x0, x1, x2, x3); break;
      case 3: sbox<3>(x0, x1, x2, x3); break;
      case 4: sbox<4>(x0, x1, x2, x3); break;
      case 5: sbox<5>(x0, x1, x2, x3); break;
      case 6: sbox<6>(x0, x1, x2, x3); break;
      default: sbox<7>(x0, x1, x2, x3); break;
    }
    if (r < 31) lt(x0, x1, x2, x3);
  }
  x0 ^= k[128];
  x1 ^= k[129];
  x2 ^= k[130];
  x3 ^= k[131];
}

template <class W>
__attribute__((always_inline)) inline void decrypt(const uint32_t* k, W& x0, W& x1, W& x2, W& x3) {
  x0 ^= k[128];
  x1 ^= k[129];
  x2 ^= k[130];
  x3 ^= k[131];
#pragma GCC unroll 32
  for (int r = 31; r >= 0; --r) {
    if (r < 31) inv_lt(x0, x1, x2, x3);
    switch (r % 8) {
      case 0: sbox<8>(x0, x1, x2, x3); break;
      case 1: sbox<9>(x0, x1, x2, x3); break;
      case 2: sbox<10>(x0, x1, x2, x3); break;
      case 3: sbox<11>(x0, x1, x2, x3); break;
      case 4: sbox<12>(x0, x1, x2, x3); break;
      case 5: sbox<13>(x0, x1, x2, x3); break;
      case 6: sbox<14>(x0, x1, x2, x3); break;
      default: sbox<15>(x0, x1, x2, x3); break;
    }
    x0 ^= k[4 * r];
    x1 ^= k[4 * r + 1];
    x2 ^= k[4 * r + 2];
    x3 ^= k[4 * r + 3];
  }
}

}  // namespace serpent_detail
