// Small helpers shared by the crypto tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/cpu.h"

inline std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else { out.push_back(uint8_t(hi * 16 + v)); hi = -1; }
  }
  return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) { s += d[p[i] >> 4]; s += d[p[i] & 15]; }
  return s;
}
inline std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

// Deterministic test data.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : v) { x ^= x << 13; x ^= x >> 7; x ^= x << 17; b = uint8_t(x >> 32); }
  return v;
}

// Runs a body once on the portable code and, where present, once on the
// processor's instructions.
struct BothPaths {
  template <class F> static void run(F f) {
    bool prev = crypto_use_hardware(false);
    f("portable");
    if (crypto_use_hardware(true)) {}
    if (crypto_hardware_aes()) f("hardware");
    crypto_use_hardware(prev);
  }
};
