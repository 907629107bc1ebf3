// DES rounds over 128 or 256 blocks at once, bit-sliced: one vector per bit position of the blocks.
#include "des_slice.h"

// The vector types live only inside always-inline helpers of this file.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <array>
#include <cstring>
#include <utility>

#include "aes_hw.h"
#include "crypto/secure.h"
#include "des_tables.h"

namespace {

typedef uint64_t v2u __attribute__((vector_size(16)));
typedef uint64_t v4u __attribute__((vector_size(32)));

constexpr uint64_t kAll = ~0ull;

// Output bit o (0 the most significant) of S-box `box` as a truth table
// over its six inputs: bit x of the table for input x, the first input
// bit as bit 5 of x.
constexpr uint64_t truth(int box, int o) {
  uint64_t t = 0;
  for (int x = 0; x < 64; ++x) {
    const int row = ((x >> 4) & 2) | (x & 1), col = (x >> 1) & 15;
    if ((des_tables::kS[box][row][col] >> (3 - o)) & 1) t |= 1ull << x;
  }
  return t;
}

// The table with input bit `var` fixed to `val`.
constexpr uint64_t cofactor(uint64_t t, int var, int val) {
  uint64_t r = 0;
  for (int x = 0; x < 64; ++x) {
    const int y = (x & ~(1 << var)) | (val << var);
    if ((t >> y) & 1) r |= 1ull << x;
  }
  return r;
}

// Per S-box, the input bits in the order the selection tree splits on them;
// the last two are the inputs of its leaves. Each order gives the fewest
// gates over the four outputs (subtrees shared, 124 to 152 per S-box).
constexpr int kOrder[8][6] = {{0, 1, 4, 2, 3, 5}, {1, 4, 5, 2, 0, 3}, {5, 4, 1, 3, 0, 2}, {0, 1, 4, 2, 3, 5},
                              {1, 2, 3, 4, 0, 5}, {1, 2, 5, 3, 0, 4}, {0, 5, 1, 3, 2, 4}, {0, 1, 5, 3, 2, 4}};

// A function of two inputs p and q, given by its values at (p, q) = (0, 0),
// (1, 0), (0, 1), (1, 1) in bits 0 to 3 of c.
template <int C, class V>
__attribute__((always_inline)) inline V leaf(V p, V q) {
  if constexpr (C == 0x0)
    return V{};
  else if constexpr (C == 0xF)
    return ~V{};
  else if constexpr (C == 0xA)
    return p;
  else if constexpr (C == 0x5)
    return ~p;
  else if constexpr (C == 0xC)
    return q;
  else if constexpr (C == 0x3)
    return ~q;
  else if constexpr (C == 0x8)
    return p & q;
  else if constexpr (C == 0x7)
    return ~(p & q);
  else if constexpr (C == 0x2)
    return p & ~q;
  else if constexpr (C == 0xD)
    return ~(p & ~q);
  else if constexpr (C == 0x4)
    return q & ~p;
  else if constexpr (C == 0xB)
    return ~(q & ~p);
  else if constexpr (C == 0x1)
    return ~(p | q);
  else if constexpr (C == 0xE)
    return p | q;
  else if constexpr (C == 0x6)
    return p ^ q;
  else
    return ~(p ^ q);
}

// The function with truth table T of the inputs x (x[5] the first), split
// on the inputs kOrder[Box][D..3] in turn: a selection between the two
// halves, or less where a half is constant, the other's complement or the
// same.
template <int Box, uint64_t T, int D, class V>
__attribute__((always_inline)) inline V node(const V* x) {
  if constexpr (T == 0) {
    return V{};
  } else if constexpr (T == kAll) {
    return ~V{};
  } else if constexpr (D == 4) {
    constexpr int p = kOrder[Box][4], q = kOrder[Box][5];
    constexpr int c = int((T & 1) | ((T >> (1 << p)) & 1) << 1 | ((T >> (1 << q)) & 1) << 2 |
                          ((T >> ((1 << p) | (1 << q))) & 1) << 3);
    return leaf<c>(x[p], x[q]);
  } else {
    constexpr int v = kOrder[Box][D];
    constexpr uint64_t c0 = cofactor(T, v, 0), c1 = cofactor(T, v, 1);
    if constexpr (c0 == c1) {
      return node<Box, c0, D + 1>(x);
    } else if constexpr (c1 == ~c0) {
      return node<Box, c0, D + 1>(x) ^ x[v];
    } else if constexpr (c0 == 0) {
      return node<Box, c1, D + 1>(x) & x[v];
    } else if constexpr (c1 == 0) {
      return node<Box, c0, D + 1>(x) & ~x[v];
    } else if constexpr (c0 == kAll) {
      return node<Box, c1, D + 1>(x) | ~x[v];
    } else if constexpr (c1 == kAll) {
      return node<Box, c0, D + 1>(x) | x[v];
    } else {
      const V a = node<Box, c0, D + 1>(x), b = node<Box, c1, D + 1>(x);
      return a ^ ((a ^ b) & x[v]);
    }
  }
}

// Where P puts each S-box output bit (bits counted from 0 at the most
// significant end).
constexpr std::array<int, 32> make_p_inverse() {
  std::array<int, 32> t{};
  for (int i = 0; i < 32; ++i) t[des_tables::kP[i] - 1] = i;
  return t;
}
constexpr auto kPInv = make_p_inverse();

// Bit j of a round key, held as a word of its 48 bits or as a byte per bit
// (the two-word vectors leave too few integer registers for the shifts).
using KeyBytes = std::array<uint8_t, 48>;
inline unsigned key_bit(uint64_t k, int j) { return unsigned(k >> j) & 1; }
inline unsigned key_bit(const KeyBytes& k, int j) { return k[size_t(j)]; }

// S-box Box of one round: its six bits of E(r) ^ K into the P positions of l;
// kz the vectors of zeros and ones.
template <int Box, class V, class K>
__attribute__((always_inline)) inline void sbox(V* l, const V* r, const K& kb, const V* kz) {
  V x[6];
  for (int k = 0; k < 6; ++k) x[5 - k] = r[(4 * Box - 1 + k) & 31] ^ kz[key_bit(kb, 6 * Box + k)];
  const V s0 = node<Box, truth(Box, 0), 0>(x), s1 = node<Box, truth(Box, 1), 0>(x), s2 = node<Box, truth(Box, 2), 0>(x),
          s3 = node<Box, truth(Box, 3), 0>(x);
  l[kPInv[4 * Box]] ^= s0;
  l[kPInv[4 * Box + 1]] ^= s1;
  l[kPInv[4 * Box + 2]] ^= s2;
  l[kPInv[4 * Box + 3]] ^= s3;
}

template <class V, class K>
__attribute__((always_inline)) inline void round(V* l, const V* r, const K& kb, const V* kz) {
  sbox<0>(l, r, kb, kz);
  sbox<1>(l, r, kb, kz);
  sbox<2>(l, r, kb, kz);
  sbox<3>(l, r, kb, kz);
  sbox<4>(l, r, kb, kz);
  sbox<5>(l, r, kb, kz);
  sbox<6>(l, r, kb, kz);
  sbox<7>(l, r, kb, kz);
}

// Vector i of the blocks at b (unaligned).
template <class V>
__attribute__((always_inline)) inline V load(const uint8_t* b, int i) {
  V v;
  std::memcpy(&v, b + sizeof(V) * i, sizeof v);
  return v;
}
template <class V>
__attribute__((always_inline)) inline void store(uint8_t* b, int i, V v) {
  std::memcpy(b + sizeof(V) * i, &v, sizeof v);
}

// Transposes in place the 64 x 64 bit matrices of the 64 vectors at b, one
// per 64-bit lane: afterwards bit 63 - k of vector i is what bit 63 - i of
// vector k was.
template <class V>
__attribute__((always_inline)) inline void transpose(uint8_t* b) {
  uint64_t m = 0x00000000FFFFFFFFull;
  for (int j = 32; j != 0; j >>= 1, m ^= m << j)
    for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      V x = load<V>(b, k), y = load<V>(b, k | j);
      const V t = (x ^ (y >> j)) & m;
      store(b, k, x ^ t);
      store(b, k | j, y ^ (t << j));
    }
}

// After the transpose of the little-endian words of the blocks, the vector
// of each bit of the standard's numbering, and the bits in the initial
// permutation's order.
constexpr int slot(int bit) { return 56 - 8 * (bit / 8) + bit % 8; }
constexpr std::array<int, 64> make_ip_slots() {
  std::array<int, 64> t{};
  for (int i = 0; i < 64; ++i) t[i] = slot(des_tables::kIP[i] - 1);
  return t;
}
constexpr auto kIpSlot = make_ip_slots();

// One step of 64 * W blocks, transposed where they are; kb the round keys
// in the order they are used.
template <class V, class K>
__attribute__((always_inline)) inline void step(uint8_t* b, const K* kb, int rounds) {
  V lr[64];
  alignas(64) V kz[2] = {V{}, ~V{}};
  transpose<V>(b);
  for (int i = 0; i < 64; ++i) lr[i] = load<V>(b, kIpSlot[i]);
  V *l = lr, *r = lr + 32;
  for (int p = 0; p < rounds; p += 16) {
    for (int i = 0; i < 16; i += 2) {
      round(l, r, kb[p + i], kz);
      round(r, l, kb[p + i + 1], kz);
    }
    std::swap(l, r);  // the pre-output (R16, L16) is the next pass's input
  }
  for (int i = 0; i < 32; ++i) {
    store(b, kIpSlot[i], l[i]);
    store(b, kIpSlot[32 + i], r[i]);
  }
  transpose<V>(b);
}

#if defined(__x86_64__) || defined(__i386__)
#define VANDU_DES_AVX2 1
__attribute__((target("avx2"))) void step256(uint8_t* b, const uint64_t* kb, int rounds) { step<v4u>(b, kb, rounds); }

bool avx2() {
  static const bool present = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return present && crypto_hardware_allowed();
}
#endif

// The steps of 128 blocks over b[0, 8 n).
__attribute__((noinline)) void run128(uint8_t* b, size_t n, const uint64_t* kb, int rounds) {
  KeyBytes k[48];
  for (int i = 0; i < rounds; ++i)
    for (int j = 0; j < 48; ++j) k[i][size_t(j)] = uint8_t(key_bit(kb[i], j));
  for (size_t i = 0; i < n; i += 128) step<v2u>(b + 8 * i, k, rounds);
  secure_wipe(k, sizeof k);
}

}  // namespace

size_t des_slice::blocks(uint8_t* b, size_t n, const des_ctx* const* keys, const int* dirs, int passes) {
  if (n < 128 || passes < 1 || passes > 3) return 0;
  uint64_t kb[48] = {};
  for (int p = 0; p < passes; ++p)
    for (int i = 0; i < 16; ++i) {
      const uint8_t* k = keys[p]->k[dirs[p] ? i : 15 - i];
      for (int j = 0; j < 48; ++j) kb[16 * p + i] |= uint64_t((k[j / 6] >> (5 - j % 6)) & 1) << j;
    }
  const int rounds = 16 * passes;
  size_t i = 0;
#ifdef VANDU_DES_AVX2
  if (avx2())
    for (; i + 256 <= n; i += 256) step256(b + 8 * i, kb, rounds);
#endif
  if (n - i >= 128) {
    run128(b + 8 * i, (n - i) & ~size_t(127), kb, rounds);
    i += (n - i) & ~size_t(127);
  }
  secure_wipe(kb, sizeof kb);
  return i;
}
