// Serpent's bitsliced rounds, written once for any word type W that behaves
// like uint32_t under ^ & | ~ << >> (plain words or vectors of words, one
// block per lane).  Each S-box is a fixed sequence of gates, checked at
// compile time against the published table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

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

// Each S-box (boxes 8..15 are the inverses of 0..7) as a short sequence of
// gates over the four input words, found by a search for small shared
// formulas and checked against the table below at compile time. Value i of
// a circuit is input i for i < 4, else the result of gate i - 4; a gate is
// {op, a, b} with op 0: a & b, 1: a | b, 2: a ^ b, 3: ~a & b, 4: ~a. Output
// bit b is value out[b], complemented where flip[b] is set: the inverse
// boxes have no NOT gates, and their complements can go into the round
// keys instead (raw_decrypt_keys).
struct Circuit {
  uint8_t n;
  uint8_t g[24][3];
  uint8_t out[4];
  uint8_t flip[4];
};

// clang-format off
inline constexpr Circuit kCircuits[16] = {
    {17, {{1, 0, 3}, {2, 2, 4}, {2, 1, 5}, {3, 2, 6}, {3, 0, 6}, {2, 3, 8}, {3, 7, 9}, {2, 2, 10}, {2, 0, 11}, {4, 12, 12}, {2, 0, 3}, {3, 1, 14}, {2, 10, 15}, {4, 16, 16}, {1, 13, 17}, {0, 4, 18}, {2, 1, 19}}, {17, 13, 20, 6}, {0, 0, 0, 0}},
    {16, {{3, 0, 1}, {2, 3, 4}, {2, 2, 5}, {4, 6, 6}, {3, 1, 2}, {2, 0, 1}, {3, 3, 9}, {3, 10, 7}, {2, 8, 11}, {2, 0, 12}, {0, 5, 9}, {1, 12, 14}, {2, 2, 15}, {3, 16, 13}, {2, 7, 17}, {2, 3, 18}}, {19, 16, 7, 13}, {0, 0, 0, 0}},
    {14, {{0, 0, 2}, {2, 3, 4}, {3, 5, 1}, {2, 2, 6}, {2, 0, 7}, {4, 8, 8}, {2, 2, 5}, {2, 1, 10}, {3, 5, 7}, {2, 1, 12}, {3, 13, 8}, {2, 5, 14}, {0, 8, 15}, {2, 13, 16}}, {11, 17, 15, 9}, {0, 0, 0, 0}},
    {15, {{1, 0, 3}, {0, 2, 4}, {0, 0, 3}, {1, 1, 6}, {2, 5, 7}, {2, 0, 8}, {0, 0, 1}, {2, 4, 10}, {1, 2, 11}, {2, 6, 12}, {2, 1, 13}, {1, 11, 14}, {2, 8, 15}, {3, 16, 9}, {2, 11, 17}}, {18, 9, 16, 14}, {0, 0, 0, 0}},
    {15, {{2, 0, 1}, {2, 0, 3}, {1, 4, 5}, {2, 2, 6}, {2, 0, 7}, {4, 8, 8}, {1, 1, 8}, {2, 5, 10}, {1, 4, 9}, {2, 5, 12}, {3, 13, 10}, {2, 0, 14}, {3, 15, 11}, {2, 13, 16}, {2, 9, 17}}, {9, 18, 15, 11}, {0, 0, 0, 0}},
    {15, {{2, 1, 3}, {2, 0, 1}, {1, 4, 5}, {2, 2, 6}, {2, 0, 7}, {4, 8, 8}, {3, 3, 9}, {2, 5, 10}, {1, 1, 8}, {1, 5, 10}, {2, 12, 13}, {2, 3, 14}, {2, 0, 4}, {1, 14, 16}, {2, 7, 17}}, {9, 11, 15, 18}, {0, 0, 0, 0}},
    {15, {{0, 0, 3}, {2, 2, 4}, {2, 1, 5}, {4, 6, 6}, {3, 1, 7}, {3, 5, 0}, {2, 3, 9}, {1, 8, 10}, {2, 1, 11}, {2, 0, 12}, {0, 5, 13}, {3, 14, 7}, {2, 10, 15}, {3, 16, 13}, {2, 5, 17}}, {16, 7, 13, 18}, {0, 0, 0, 0}},
    {16, {{3, 1, 2}, {2, 3, 4}, {3, 5, 0}, {2, 2, 6}, {2, 1, 7}, {1, 2, 3}, {2, 0, 9}, {3, 8, 10}, {2, 5, 11}, {4, 12, 12}, {2, 6, 10}, {3, 14, 8}, {2, 5, 15}, {3, 12, 10}, {2, 15, 17}, {2, 2, 18}}, {13, 19, 16, 8}, {0, 0, 0, 0}},
    {16, {{1, 0, 1}, {2, 3, 4}, {2, 2, 5}, {0, 0, 6}, {1, 1, 6}, {3, 3, 8}, {1, 7, 9}, {2, 1, 10}, {2, 0, 11}, {0, 3, 12}, {1, 9, 13}, {2, 6, 14}, {2, 0, 15}, {1, 2, 13}, {2, 7, 17}, {2, 1, 18}}, {12, 19, 6, 16}, {1, 0, 1, 1}},
    {15, {{3, 1, 3}, {2, 2, 4}, {2, 0, 5}, {0, 2, 6}, {3, 1, 6}, {2, 3, 8}, {1, 7, 9}, {2, 2, 10}, {2, 1, 11}, {2, 1, 3}, {1, 0, 13}, {2, 10, 14}, {0, 12, 15}, {1, 4, 16}, {2, 0, 17}}, {12, 15, 18, 6}, {1, 0, 1, 0}},
    {15, {{2, 2, 3}, {3, 4, 1}, {2, 2, 5}, {2, 0, 6}, {3, 0, 3}, {3, 7, 1}, {2, 4, 9}, {3, 8, 10}, {2, 1, 11}, {0, 7, 12}, {3, 13, 0}, {2, 10, 14}, {1, 7, 15}, {2, 12, 16}, {2, 0, 17}}, {7, 12, 15, 18}, {0, 0, 1, 1}},
    {15, {{3, 2, 1}, {2, 0, 4}, {1, 3, 5}, {2, 2, 6}, {2, 1, 7}, {1, 0, 1}, {2, 3, 9}, {3, 10, 8}, {2, 5, 11}, {2, 6, 10}, {1, 8, 13}, {2, 5, 14}, {1, 10, 12}, {2, 14, 16}, {2, 1, 17}}, {8, 15, 18, 12}, {0, 0, 0, 0}},
    {15, {{1, 2, 3}, {2, 1, 4}, {0, 0, 5}, {2, 3, 6}, {2, 2, 7}, {3, 8, 3}, {3, 9, 0}, {2, 5, 10}, {3, 0, 1}, {2, 9, 12}, {2, 2, 13}, {0, 4, 7}, {1, 13, 15}, {2, 2, 16}, {2, 0, 17}}, {11, 8, 18, 14}, {1, 0, 1, 0}},
    {15, {{3, 2, 1}, {2, 3, 4}, {0, 0, 5}, {2, 2, 6}, {2, 1, 7}, {3, 1, 7}, {3, 9, 0}, {2, 5, 10}, {0, 0, 8}, {2, 11, 12}, {2, 1, 13}, {3, 14, 11}, {2, 9, 15}, {2, 1, 16}, {2, 0, 17}}, {14, 11, 18, 8}, {0, 0, 0, 1}},
    {14, {{3, 0, 2}, {2, 3, 4}, {2, 1, 5}, {1, 0, 5}, {3, 2, 3}, {1, 6, 8}, {0, 7, 9}, {2, 2, 10}, {2, 0, 11}, {2, 8, 12}, {2, 7, 13}, {2, 1, 14}, {1, 12, 15}, {2, 5, 16}}, {12, 6, 17, 15}, {1, 1, 1, 1}},
    {16, {{0, 0, 1}, {1, 2, 4}, {1, 0, 1}, {0, 3, 6}, {2, 5, 7}, {2, 1, 7}, {2, 3, 8}, {3, 9, 10}, {2, 0, 11}, {0, 0, 2}, {0, 3, 11}, {2, 13, 14}, {2, 9, 15}, {3, 3, 12}, {2, 9, 17}, {2, 2, 18}}, {19, 12, 16, 8}, {1, 1, 0, 0}},
};
// clang-format on

constexpr uint16_t circuit_output(const Circuit& c, int bit) {
  uint16_t v[28] = {0xAAAA, 0xCCCC, 0xF0F0, 0xFF00};  // truth tables of the inputs
  for (int i = 0; i < c.n; ++i) {
    uint16_t a = v[c.g[i][1]], b = v[c.g[i][2]];
    switch (c.g[i][0]) {
      case 0: v[4 + i] = a & b; break;
      case 1: v[4 + i] = a | b; break;
      case 2: v[4 + i] = a ^ b; break;
      case 3: v[4 + i] = uint16_t(~a & b); break;
      default: v[4 + i] = uint16_t(~a); break;
    }
  }
  return v[c.out[bit]];
}

constexpr bool circuits_match_tables() {
  for (int box = 0; box < 16; ++box) {
    const Circuit& c = kCircuits[box];
    if (c.n > 24) return false;
    for (int i = 0; i < c.n; ++i)
      if (c.g[i][0] > 4 || c.g[i][1] >= 4 + i || c.g[i][2] >= 4 + i) return false;
    for (int bit = 0; bit < 4; ++bit) {
      if (c.out[bit] >= 4 + c.n) return false;
      uint16_t t = uint16_t(circuit_output(c, bit) ^ (c.flip[bit] ? 0xFFFF : 0));
      for (int x = 0; x < 16; ++x) {
        int y = -1;
        if (box < 8)
          y = kSbox[box][x];
        else
          for (int z = 0; z < 16; ++z)
            if (kSbox[box - 8][z] == x) y = z;
        if (((t >> x) & 1) != ((y >> bit) & 1)) return false;
      }
    }
  }
  return true;
}
static_assert(circuits_match_tables(), "an S-box circuit differs from its table");

template <int Box, size_t I, class W>
__attribute__((always_inline)) inline void gate(W* v) {
  constexpr auto& q = kCircuits[Box].g[I];
  if constexpr (q[0] == 0)
    v[4 + I] = v[q[1]] & v[q[2]];
  else if constexpr (q[0] == 1)
    v[4 + I] = v[q[1]] | v[q[2]];
  else if constexpr (q[0] == 2)
    v[4 + I] = v[q[1]] ^ v[q[2]];
  else if constexpr (q[0] == 3)
    v[4 + I] = ~v[q[1]] & v[q[2]];
  else
    v[4 + I] = ~v[q[1]];
}

template <int Box, class W, size_t... I>
__attribute__((always_inline)) inline void gates(W* v, std::index_sequence<I...>) {
  (gate<Box, I>(v), ...);
}

// Exact = false leaves the flipped outputs complemented.
template <int Box, bool Exact = true, class W>
__attribute__((always_inline)) inline void sbox(W& x0, W& x1, W& x2, W& x3) {
  constexpr Circuit c = kCircuits[Box];
  W v[4 + c.n];
  v[0] = x0;
  v[1] = x1;
  v[2] = x2;
  v[3] = x3;
  gates<Box>(v, std::make_index_sequence<c.n>());
  x0 = v[c.out[0]];
  x1 = v[c.out[1]];
  x2 = v[c.out[2]];
  x3 = v[c.out[3]];
  if constexpr (Exact) {
    if constexpr (c.flip[0]) x0 = ~x0;
    if constexpr (c.flip[1]) x1 = ~x1;
    if constexpr (c.flip[2]) x2 = ~x2;
    if constexpr (c.flip[3]) x3 = ~x3;
  }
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

// G independent groups of words (x[g] as x0..x3 above), each round done
// for one group, then the next: the processor overlaps the groups while only
// one group's temporaries are live at a time.
template <int G, class W>
__attribute__((always_inline)) inline void encrypt_groups(const uint32_t* k, W (&x)[G][4]) {
#pragma GCC unroll 32
  for (int r = 0; r < 32; ++r) {
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      W& x0 = x[g][0];
      W& x1 = x[g][1];
      W& x2 = x[g][2];
      W& x3 = x[g][3];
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
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g)
#pragma GCC unroll 4
    for (int w = 0; w < 4; ++w) x[g][w] ^= k[128 + w];
}

// k: 132 round-key words; x: the block's four words (one block per lane).
template <class W>
__attribute__((always_inline)) inline void encrypt(const uint32_t* k, W& x0, W& x1, W& x2, W& x3) {
  W x[1][4] = {{x0, x1, x2, x3}};
  encrypt_groups<1>(k, x);
  x0 = x[0][0];
  x1 = x[0][1];
  x2 = x[0][2];
  x3 = x[0][3];
}

// k as raw_decrypt_keys gives it (serpent_ctx::kd).
template <int G, class W>
__attribute__((always_inline)) inline void decrypt_groups(const uint32_t* k, W (&x)[G][4]) {
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g)
#pragma GCC unroll 4
    for (int w = 0; w < 4; ++w) x[g][w] ^= k[128 + w];
#pragma GCC unroll 32
  for (int r = 31; r >= 0; --r) {
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      W& x0 = x[g][0];
      W& x1 = x[g][1];
      W& x2 = x[g][2];
      W& x3 = x[g][3];
      if (r < 31) inv_lt(x0, x1, x2, x3);
      switch (r % 8) {
        case 0: sbox<8, false>(x0, x1, x2, x3); break;
        case 1: sbox<9, false>(x0, x1, x2, x3); break;
        case 2: sbox<10, false>(x0, x1, x2, x3); break;
        case 3: sbox<11, false>(x0, x1, x2, x3); break;
        case 4: sbox<12, false>(x0, x1, x2, x3); break;
        case 5: sbox<13, false>(x0, x1, x2, x3); break;
        case 6: sbox<14, false>(x0, x1, x2, x3); break;
        default: sbox<15, false>(x0, x1, x2, x3); break;
      }
      x0 ^= k[4 * r];
      x1 ^= k[4 * r + 1];
      x2 ^= k[4 * r + 2];
      x3 ^= k[4 * r + 3];
    }
  }
}

// One group; k as raw_decrypt_keys gives it (serpent_ctx::kd).
template <class W>
__attribute__((always_inline)) inline void decrypt(const uint32_t* k, W& x0, W& x1, W& x2, W& x3) {
  W x[1][4] = {{x0, x1, x2, x3}};
  decrypt_groups<1>(k, x);
  x0 = x[0][0];
  x1 = x[0][1];
  x2 = x[0][2];
  x3 = x[0][3];
}

// The 132 round keys k as decrypt_groups takes them: each round's key
// complemented where its inverse S-box leaves an output complemented.
inline void raw_decrypt_keys(const uint32_t* k, uint32_t* kd) {
  for (int i = 0; i < 132; ++i) kd[i] = k[i];
  for (int r = 0; r < 32; ++r)
    for (int b = 0; b < 4; ++b)
      if (kCircuits[8 + r % 8].flip[b]) kd[4 * r + b] = ~kd[4 * r + b];
}

}  // namespace serpent_detail
