// DES and three-key Triple DES: key schedule, weak keys, block calls.
#include "crypto/des.h"

#include <array>
#include <cstring>
#include <utility>

#include "des_slice.h"
#include "des_tables.h"

namespace {

using des_tables::kIP;
using des_tables::kP;
using des_tables::kPC1;
using des_tables::kPC2;
using des_tables::kS;
using des_tables::kShifts;

// S-box i followed by P, indexed by the six input bits as they stand.
constexpr std::array<std::array<uint32_t, 64>, 8> make_sp() {
  std::array<std::array<uint32_t, 64>, 8> sp{};
  for (int i = 0; i < 8; ++i)
    for (int v = 0; v < 64; ++v) {
      int row = ((v >> 4) & 2) | (v & 1), col = (v >> 1) & 15;
      uint32_t s = uint32_t(kS[i][row][col]) << (28 - 4 * i);  // before P
      uint32_t p = 0;
      for (int k = 0; k < 32; ++k)
        if (s & (1u << (32 - kP[k]))) p |= 1u << (31 - k);
      sp[i][v] = p;
    }
  return sp;
}
constexpr auto kSP = make_sp();

// kSP indexed by a whole byte whose top six bits are the group (the two low
// bits are the neighbours' and do not count): a lookup without a mask.
constexpr std::array<std::array<uint32_t, 256>, 8> make_sp_bytes() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (int i = 0; i < 8; ++i)
    for (int x = 0; x < 256; ++x) t[i][x] = kSP[i][x >> 2];
  return t;
}
constexpr auto kSPB = make_sp_bytes();

// A 64-bit permutation applied byte by byte: out = OR of table[byte i][value].
struct Perm64 {
  uint64_t t[8][256];
};
constexpr Perm64 make_perm(bool inverse) {
  uint8_t src[64]{};  // output bit j (0-based from MSB) takes input bit src[j]
  for (int j = 0; j < 64; ++j) {
    if (!inverse)
      src[j] = uint8_t(kIP[j] - 1);
    else
      src[kIP[j] - 1] = uint8_t(j);
  }
  Perm64 p{};
  for (int byte = 0; byte < 8; ++byte)
    for (int v = 0; v < 256; ++v) {
      uint64_t out = 0;
      for (int j = 0; j < 64; ++j) {
        int s = src[j];
        if (s / 8 == byte && (v & (0x80 >> (s % 8)))) out |= 1ull << (63 - j);
      }
      p.t[byte][v] = out;
    }
  return p;
}
constexpr Perm64 kIPT = make_perm(false);
constexpr Perm64 kFPT = make_perm(true);

inline uint64_t permute(const Perm64& p, uint64_t x) {
  uint64_t r = 0;
  for (int b = 0; b < 8; ++b) r |= p.t[b][(x >> (56 - 8 * b)) & 0xFF];
  return r;
}

inline uint32_t rol(uint32_t x, int n) { return n == 0 ? x : (x << n) | (x >> (32 - n)); }

inline uint32_t f(uint32_t r, const uint8_t* k) {
  return kSP[0][(rol(r, 31) >> 26) ^ k[0]] | kSP[1][(rol(r, 3) >> 26) ^ k[1]] | kSP[2][(rol(r, 7) >> 26) ^ k[2]] |
         kSP[3][(rol(r, 11) >> 26) ^ k[3]] | kSP[4][(rol(r, 15) >> 26) ^ k[4]] | kSP[5][(rol(r, 19) >> 26) ^ k[5]] |
         kSP[6][(rol(r, 23) >> 26) ^ k[6]] | kSP[7][(rol(r, 27) >> 26) ^ k[7]];
}

inline void rounds(uint32_t& l, uint32_t& r, const des_ctx* ctx, int direction) {
  for (int i = 0; i < 16; ++i) {
    const uint8_t* k = ctx->k[direction ? i : 15 - i];
    uint32_t t = l ^ f(r, k);
    l = r;
    r = t;
  }
  uint32_t t = l;  // undo the last swap
  l = r;
  r = t;
}

inline uint64_t load_block(const void* p) {
  uint8_t b[8];
  std::memcpy(b, p, 8);
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x = (x << 8) | b[i];
  return x;
}
inline void store_block(void* p, uint64_t x) {
  uint8_t b[8];
  for (int i = 7; i >= 0; --i, x >>= 8) b[i] = uint8_t(x);
  std::memcpy(p, b, 8);
}

constexpr uint64_t kWeak[16] = {0x0101010101010101, 0xFEFEFEFEFEFEFEFE, 0xE0E0E0E0F1F1F1F1, 0x1F1F1F1F0E0E0E0E,
                                0x011F011F010E010E, 0x1F011F010E010E01, 0x01E001E001F101F1, 0xE001E001F101F101,
                                0x01FE01FE01FE01FE, 0xFE01FE01FE01FE01, 0x1FE01FE00EF10EF1, 0xE01FE01FF10EF10E,
                                0x1FFE1FFE0EFE0EFE, 0xFE1FFE1FFE0EFE0E, 0xE0FEE0FEF1FEF1FE, 0xFEE0FEE0FEF1FEF1};

}  // namespace

int des_set_key(const uint8_t key[8], des_ctx* ctx) {
  uint64_t k = load_block(key);
  uint32_t c = 0, d = 0;
  for (int j = 0; j < 28; ++j) {
    c = (c << 1) | uint32_t((k >> (64 - kPC1[j])) & 1);
    d = (d << 1) | uint32_t((k >> (64 - kPC1[28 + j])) & 1);
  }
  for (int i = 0; i < 16; ++i) {
    for (int s = 0; s < kShifts[i]; ++s) {
      c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
      d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
    }
    uint64_t cd = (uint64_t(c) << 28) | d;  // bits 1..56 from the top of 56
    uint64_t sub = 0;
    for (int j = 0; j < 48; ++j) sub = (sub << 1) | ((cd >> (56 - kPC2[j])) & 1);
    for (int g = 0; g < 8; ++g) ctx->k[i][g] = uint8_t((sub >> (42 - 6 * g)) & 0x3F);
  }
  uint64_t stripped = k & 0xFEFEFEFEFEFEFEFEull;
  for (uint64_t w : kWeak)
    if ((w & 0xFEFEFEFEFEFEFEFEull) == stripped) return -2;
  return 0;
}

void des_crypt_rounds(uint32_t lr[2], const des_ctx* ctx, int direction) {
  uint32_t l = lr[0], r = lr[1];
  rounds(l, r, ctx, direction);
  lr[0] = l;
  lr[1] = r;
}

void des_ecb_block(uint32_t block[2], const des_ctx* ctx, int direction) {
  uint64_t x = permute(kIPT, load_block(block));
  uint32_t l = uint32_t(x >> 32), r = uint32_t(x);
  rounds(l, r, ctx, direction);
  store_block(block, permute(kFPT, (uint64_t(l) << 32) | r));
}

namespace {

// Initial permutation, the rounds of three keys (the pre-output halves of one
// pass are the permuted input of the next), final permutation.
void des3_block(uint32_t block[2], const des_ctx* a, int da, const des_ctx* b, int db, const des_ctx* c, int dc) {
  uint64_t x = permute(kIPT, load_block(block));
  uint32_t lr[2] = {uint32_t(x >> 32), uint32_t(x)};
  des_crypt_rounds(lr, a, da);
  des_crypt_rounds(lr, b, db);
  des_crypt_rounds(lr, c, dc);
  store_block(block, permute(kFPT, (uint64_t(lr[0]) << 32) | lr[1]));
}

}  // namespace

void des3_encrypt_block(uint32_t block[2], const des_ctx* k1, const des_ctx* k2, const des_ctx* k3) {
  des3_block(block, k1, 1, k2, 0, k3, 1);
}

void des3_decrypt_block(uint32_t block[2], const des_ctx* k1, const des_ctx* k2, const des_ctx* k3) {
  des3_block(block, k3, 0, k2, 1, k1, 0);
}

void des3_ecb_block(const uint8_t in[8], uint8_t out[8], const des_ctx* k1, const des_ctx* k2, const des_ctx* k3,
                    int direction) {
  uint32_t b[2];
  std::memcpy(b, in, 8);
  if (direction)
    des3_encrypt_block(b, k1, k2, k3);
  else
    des3_decrypt_block(b, k1, k2, k3);
  std::memcpy(out, b, 8);
}

namespace {

// The rounds of one key over N blocks side by side.
template <int N>
inline void rounds_lanes(uint32_t* l, uint32_t* r, const des_ctx* ctx, int direction) {
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) {
    const uint8_t* k = ctx->k[direction ? i : 15 - i];
    // The even and the odd S-box groups of E(r) ^ K lie in two words,
    // rol(r, 31) and rol(r, 3), six bits at offsets 26, 18, 10 and 2.
    const uint32_t ka = uint32_t(k[0]) << 26 | uint32_t(k[2]) << 18 | uint32_t(k[4]) << 10 | uint32_t(k[6]) << 2;
    const uint32_t kb = uint32_t(k[1]) << 26 | uint32_t(k[3]) << 18 | uint32_t(k[5]) << 10 | uint32_t(k[7]) << 2;
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) {
      const uint32_t a = rol(r[j], 31) ^ ka, b = rol(r[j], 3) ^ kb;
      const uint32_t fr = kSPB[0][a >> 24] | kSPB[2][uint8_t(a >> 16)] | kSPB[4][uint8_t(a >> 8)] |
                          kSPB[6][uint8_t(a)] | kSPB[1][b >> 24] | kSPB[3][uint8_t(b >> 16)] |
                          kSPB[5][uint8_t(b >> 8)] | kSPB[7][uint8_t(b)];
      const uint32_t t = l[j] ^ fr;
      l[j] = r[j];
      r[j] = t;
    }
  }
  for (int j = 0; j < N; ++j) std::swap(l[j], r[j]);  // undo the last swap
}

// Exchanges the bits of a selected by m << n with those of b selected by m.
inline void swap_bits(uint32_t& a, uint32_t& b, int n, uint32_t m) {
  const uint32_t t = ((a >> n) ^ b) & m;
  b ^= t;
  a ^= t << n;
}

// The initial permutation of the halves (big-endian words of the block) as
// five exchanges of bit groups, and its inverse, the same in reverse order.
inline void initial_permutation(uint32_t& l, uint32_t& r) {
  swap_bits(l, r, 4, 0x0f0f0f0f);
  swap_bits(l, r, 16, 0x0000ffff);
  swap_bits(r, l, 2, 0x33333333);
  swap_bits(r, l, 8, 0x00ff00ff);
  swap_bits(l, r, 1, 0x55555555);
}
inline void final_permutation(uint32_t& l, uint32_t& r) {
  swap_bits(l, r, 1, 0x55555555);
  swap_bits(r, l, 8, 0x00ff00ff);
  swap_bits(r, l, 2, 0x33333333);
  swap_bits(l, r, 16, 0x0000ffff);
  swap_bits(l, r, 4, 0x0f0f0f0f);
}

// N blocks: initial permutation, the rounds of each key in turn, final
// permutation.
template <int N>
inline void lanes(uint8_t* b, const des_ctx* const* keys, const int* dirs, int passes) {
  uint32_t l[N], r[N];
  for (int j = 0; j < N; ++j) {
    const uint64_t x = load_block(b + 8 * j);
    l[j] = uint32_t(x >> 32);
    r[j] = uint32_t(x);
    initial_permutation(l[j], r[j]);
  }
  for (int p = 0; p < passes; ++p) rounds_lanes<N>(l, r, keys[p], dirs[p]);
  for (int j = 0; j < N; ++j) {
    final_permutation(l[j], r[j]);
    store_block(b + 8 * j, (uint64_t(l[j]) << 32) | r[j]);
  }
}

void blocks(uint8_t* b, size_t n, const des_ctx* const* keys, const int* dirs, int passes) {
  size_t i = des_slice::blocks(b, n, keys, dirs, passes);
  for (; i + 4 <= n; i += 4) lanes<4>(b + 8 * i, keys, dirs, passes);
  for (; i < n; ++i) lanes<1>(b + 8 * i, keys, dirs, passes);
}

}  // namespace

void des_ecb_blocks(uint8_t* b, size_t n, const des_ctx* ctx, int direction) {
  const des_ctx* keys[1] = {ctx};
  const int dirs[1] = {direction};
  blocks(b, n, keys, dirs, 1);
}

void des3_ecb_blocks(uint8_t* b, size_t n, const des_ctx* k1, const des_ctx* k2, const des_ctx* k3, int direction) {
  const des_ctx* enc[3] = {k1, k2, k3};
  const des_ctx* dec[3] = {k3, k2, k1};
  const int enc_dirs[3] = {1, 0, 1}, dec_dirs[3] = {0, 1, 0};
  blocks(b, n, direction ? enc : dec, direction ? enc_dirs : dec_dirs, 3);
}
