// Small helpers shared by the crypto tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/cpu.h"

inline std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0)
      hi = v;
    else {
      out.push_back(uint8_t(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
inline std::string hex(const std::vector<uint8_t>& v) { return hex(v.data(), v.size()); }

// Deterministic test data.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = uint8_t(x >> 32);
  }
  return v;
}

// Runs a body once on the portable code and, where present, once on the
// processor's instructions.
struct BothPaths {
  template <class F>
  static void run(F f) {
    bool prev = crypto_use_hardware(false);
    f("portable");
    crypto_use_hardware(true);
    if (crypto_hardware_aes()) f("hardware");
    crypto_use_hardware(prev);
  }
};

#include <fstream>
#include <map>

// Reads the published vectors kept beside these tests (vectors/): records of
// "Field: value" lines ended by a "Test:" line; "Name:" applies to the records
// after it; a field keeps its value for later records until restated.  Values are 0x-hex, bare hex, "text", or "rN
// value" (repeated).
struct VectorRecord {
  std::string name;
  std::map<std::string, std::vector<uint8_t>> f;
  const std::vector<uint8_t>& operator[](const std::string& k) const { return f.at(k); }
  bool has(const std::string& k) const { return f.count(k) != 0; }
};

inline std::vector<uint8_t> parse_vector_value(std::string v) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && v[i] == ' ') ++i;
    if (i >= v.size()) break;
    size_t repeat = 1;
    if (v[i] == 'r' && i + 1 < v.size() && isdigit(static_cast<unsigned char>(v[i + 1]))) {
      size_t j = i + 1;
      repeat = std::stoul(v.substr(j));
      while (j < v.size() && isdigit(static_cast<unsigned char>(v[j]))) ++j;
      i = j;
      while (i < v.size() && v[i] == ' ') ++i;
    }
    std::vector<uint8_t> piece;
    if (v[i] == '"') {
      size_t e = v.find('"', i + 1);
      piece.assign(v.begin() + long(i) + 1, v.begin() + long(e));
      i = e + 1;
    } else {
      size_t e = v.find_first_of("\"r", i);
      std::string h = v.substr(i, e == std::string::npos ? std::string::npos : e - i);
      if (h.rfind("0x", 0) == 0) h = h.substr(2);
      piece = unhex(h);
      i = e == std::string::npos ? v.size() : e;
    }
    for (size_t k = 0; k < repeat; ++k) out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

inline std::vector<VectorRecord> read_vectors_at(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::vector<VectorRecord> out;
  std::string line, cur_name;
  VectorRecord rec;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    std::string k = line.substr(0, c), v = line.substr(c + 1);
    if (k == "Name") {
      cur_name = v.substr(v.find_first_not_of(' '));
      rec.f.clear();
      continue;
    }
    if (k == "Test") {  // fields carry over to the next record unless restated
      if (cur_name == name) {
        rec.name = cur_name;
        out.push_back(rec);
      }
      continue;
    }
    if (k == "Comment" || k == "Source" || k == "AlgorithmType") continue;
    rec.f[k] = parse_vector_value(v);
  }
  return out;
}

inline std::vector<VectorRecord> read_local_vectors(const std::string& file, const std::string& name) {
  return read_vectors_at(std::string(VANDU_VECTORS) + "/" + file, name);
}

// CBC decryption of n 8-byte blocks stored XORed with `mask`, one block at a
// time through `decrypt` (in place on 8 bytes): the model a cipher's
// many-block path is checked against.
template <class Decrypt>
std::vector<uint8_t> cbc_masked_model(const std::vector<uint8_t>& stored, size_t n, uint64_t iv, uint64_t mask,
                                      Decrypt decrypt) {
  std::vector<uint8_t> out = stored;
  for (size_t i = 0; i < n; ++i) {
    uint64_t y, prev = iv;
    std::memcpy(&y, stored.data() + 8 * i, 8);
    y ^= mask;
    if (i) {
      std::memcpy(&prev, stored.data() + 8 * (i - 1), 8);
      prev ^= mask;
    }
    uint8_t block[8];
    std::memcpy(block, &y, 8);
    decrypt(block);
    std::memcpy(&y, block, 8);
    y ^= prev;
    std::memcpy(out.data() + 8 * i, &y, 8);
  }
  return out;
}
