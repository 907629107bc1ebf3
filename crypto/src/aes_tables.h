// AES tables derived at compile time from the field GF(2^8) / 0x11B.
#pragma once

#include <array>
#include <cstdint>

namespace aes_detail {

// Doubles x in the field: 0x80 shifts out of the byte and leaves 0x1B.
constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Shift-and-add: XORs in a, doubled once per bit position, wherever b has a set bit.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return r;
}

struct Tables {
  uint8_t sbox[256];
  uint8_t inv_sbox[256];
  uint32_t te[4][256];
  uint32_t td[4][256];
};

// Zero is handled apart because a shift by 32 would be undefined.
constexpr uint32_t ror32(uint32_t x, int n) { return n == 0 ? x : (x >> n) | (x << (32 - n)); }

constexpr Tables make_tables() {
  Tables t{};
  // Multiplicative inverse through powers of the generator 3.
  uint8_t exp[256]{}, log[256]{};
  uint8_t x = 1;
  for (int i = 0; i < 255; ++i) {
    exp[i] = x;
    log[x] = uint8_t(i);
    x = uint8_t(x ^ xtime(x));
  }
  for (int i = 0; i < 256; ++i) {
    // For i = 1 the exponent 255 wraps to 0, since exp[255] is never filled; 0 has no logarithm
    // and stands for its own inverse.
    uint8_t inv = i == 0 ? 0 : exp[(255 - log[i]) % 255];
    uint8_t s = inv;
    // XORs in inv rotated left by 1 to 4: inv = 1 gives 0x1F, then 0x7C after the constant.
    for (int k = 1; k <= 4; ++k) s ^= uint8_t((inv << k) | (inv >> (8 - k)));
    s ^= 0x63;
    t.sbox[i] = s;
    t.inv_sbox[s] = uint8_t(i);
  }
  // Needs a separate pass, as inv_sbox is complete only after the loop above.
  for (int i = 0; i < 256; ++i) {
    uint8_t s = t.sbox[i];
    // For i = 0, s is 0x63 and e is 0xC66363A5.
    uint32_t e = (uint32_t(gmul(s, 2)) << 24) | (uint32_t(s) << 16) | (uint32_t(s) << 8) | gmul(s, 3);
    uint8_t v = t.inv_sbox[i];
    uint32_t d =
        (uint32_t(gmul(v, 14)) << 24) | (uint32_t(gmul(v, 9)) << 16) | (uint32_t(gmul(v, 13)) << 8) | gmul(v, 11);
    for (int k = 0; k < 4; ++k) {
      t.te[k][i] = ror32(e, 8 * k);
      t.td[k][i] = ror32(d, 8 * k);
    }
  }
  return t;
}

inline constexpr Tables kTables = make_tables();

}  // namespace aes_detail
