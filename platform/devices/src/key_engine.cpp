// SHA-1, SM4, AES-128 and CRC-32 as the simulated keys' chips compute them.
#include "key_engine.h"

#include <array>
#include <cstring>
#include <win32/byteorder.h>
#include <win32/memory.h>

namespace vandu::devices::engine {
namespace {

uint32_t Rotl(uint32_t v, int n) { return v << n | v >> (32 - n); }

// --- SHA-1 ---

void Sha1Block(uint32_t h[5], const uint8_t* block) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = be::Get32(block + 4 * t);
  for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20)
      f = (b & c) | (~b & d), k = 0x5A827999;
    else if (t < 40)
      f = b ^ c ^ d, k = 0x6ED9EBA1;
    else if (t < 60)
      f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    else
      f = b ^ c ^ d, k = 0xCA62C1D6;
    const uint32_t temp = Rotl(a, 5) + f + e + k + w[t];
    e = d, d = c, c = Rotl(b, 30), b = a, a = temp;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  SecureWipe(w, sizeof w);
}

// --- SM4 ---

constexpr uint8_t kSm4Sbox[256] = {
    0xD6, 0x90, 0xE9, 0xFE, 0xCC, 0xE1, 0x3D, 0xB7, 0x16, 0xB6, 0x14, 0xC2, 0x28, 0xFB, 0x2C, 0x05, 0x2B, 0x67, 0x9A,
    0x76, 0x2A, 0xBE, 0x04, 0xC3, 0xAA, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99, 0x9C, 0x42, 0x50, 0xF4, 0x91, 0xEF,
    0x98, 0x7A, 0x33, 0x54, 0x0B, 0x43, 0xED, 0xCF, 0xAC, 0x62, 0xE4, 0xB3, 0x1C, 0xA9, 0xC9, 0x08, 0xE8, 0x95, 0x80,
    0xDF, 0x94, 0xFA, 0x75, 0x8F, 0x3F, 0xA6, 0x47, 0x07, 0xA7, 0xFC, 0xF3, 0x73, 0x17, 0xBA, 0x83, 0x59, 0x3C, 0x19,
    0xE6, 0x85, 0x4F, 0xA8, 0x68, 0x6B, 0x81, 0xB2, 0x71, 0x64, 0xDA, 0x8B, 0xF8, 0xEB, 0x0F, 0x4B, 0x70, 0x56, 0x9D,
    0x35, 0x1E, 0x24, 0x0E, 0x5E, 0x63, 0x58, 0xD1, 0xA2, 0x25, 0x22, 0x7C, 0x3B, 0x01, 0x21, 0x78, 0x87, 0xD4, 0x00,
    0x46, 0x57, 0x9F, 0xD3, 0x27, 0x52, 0x4C, 0x36, 0x02, 0xE7, 0xA0, 0xC4, 0xC8, 0x9E, 0xEA, 0xBF, 0x8A, 0xD2, 0x40,
    0xC7, 0x38, 0xB5, 0xA3, 0xF7, 0xF2, 0xCE, 0xF9, 0x61, 0x15, 0xA1, 0xE0, 0xAE, 0x5D, 0xA4, 0x9B, 0x34, 0x1A, 0x55,
    0xAD, 0x93, 0x32, 0x30, 0xF5, 0x8C, 0xB1, 0xE3, 0x1D, 0xF6, 0xE2, 0x2E, 0x82, 0x66, 0xCA, 0x60, 0xC0, 0x29, 0x23,
    0xAB, 0x0D, 0x53, 0x4E, 0x6F, 0xD5, 0xDB, 0x37, 0x45, 0xDE, 0xFD, 0x8E, 0x2F, 0x03, 0xFF, 0x6A, 0x72, 0x6D, 0x6C,
    0x5B, 0x51, 0x8D, 0x1B, 0xAF, 0x92, 0xBB, 0xDD, 0xBC, 0x7F, 0x11, 0xD9, 0x5C, 0x41, 0x1F, 0x10, 0x5A, 0xD8, 0x0A,
    0xC1, 0x31, 0x88, 0xA5, 0xCD, 0x7B, 0xBD, 0x2D, 0x74, 0xD0, 0x12, 0xB8, 0xE5, 0xB4, 0xB0, 0x89, 0x69, 0x97, 0x4A,
    0x0C, 0x96, 0x77, 0x7E, 0x65, 0xB9, 0xF1, 0x09, 0xC5, 0x6E, 0xC6, 0x84, 0x18, 0xF0, 0x7D, 0xEC, 0x3A, 0xDC, 0x4D,
    0x20, 0x79, 0xEE, 0x5F, 0x3E, 0xD7, 0xCB, 0x39, 0x48,
};
constexpr uint32_t kSm4Fk[4] = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

uint32_t Sm4Tau(uint32_t a) {
  return uint32_t{kSm4Sbox[a >> 24]} << 24 | uint32_t{kSm4Sbox[(a >> 16) & 0xFF]} << 16 |
         uint32_t{kSm4Sbox[(a >> 8) & 0xFF]} << 8 | kSm4Sbox[a & 0xFF];
}

// CK[i] byte j = (4i + j) * 7 mod 256.
uint32_t Sm4Ck(int i) {
  uint32_t v = 0;
  for (int j = 0; j < 4; ++j) v = v << 8 | (((4 * i + j) * 7) & 0xFF);
  return v;
}

void Sm4RoundKeys(const uint8_t key[16], uint32_t rk[32]) {
  uint32_t k[36];
  for (int i = 0; i < 4; ++i) k[i] = be::Get32(key + 4 * i) ^ kSm4Fk[i];
  for (int i = 0; i < 32; ++i) {
    const uint32_t b = Sm4Tau(k[i + 1] ^ k[i + 2] ^ k[i + 3] ^ Sm4Ck(i));
    k[i + 4] = k[i] ^ b ^ Rotl(b, 13) ^ Rotl(b, 23);
    rk[i] = k[i + 4];
  }
  SecureWipe(k, sizeof k);
}

void Sm4Ecb(const uint8_t key[16], const void* in, void* out, size_t blocks, bool encrypt) {
  uint32_t rk[32];
  Sm4RoundKeys(key, rk);
  const auto* src = static_cast<const uint8_t*>(in);
  auto* dst = static_cast<uint8_t*>(out);
  for (size_t n = 0; n < blocks; ++n, src += 16, dst += 16) {
    uint32_t x[36];
    for (int i = 0; i < 4; ++i) x[i] = be::Get32(src + 4 * i);
    for (int i = 0; i < 32; ++i) {
      const uint32_t b = Sm4Tau(x[i + 1] ^ x[i + 2] ^ x[i + 3] ^ rk[encrypt ? i : 31 - i]);
      x[i + 4] = x[i] ^ b ^ Rotl(b, 2) ^ Rotl(b, 10) ^ Rotl(b, 18) ^ Rotl(b, 24);
    }
    for (int i = 0; i < 4; ++i) be::Put32(dst + 4 * i, x[35 - i]);
    SecureWipe(x, sizeof x);
  }
  SecureWipe(rk, sizeof rk);
}

// --- AES-128 ---

uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (; b; b >>= 1) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>(a << 1 ^ (a & 0x80 ? 0x1B : 0));
  }
  return r;
}

// The S-box from its definition: the inverse in GF(2^8) modulo
// x^8 + x^4 + x^3 + x + 1, then the affine map with 0x63.
std::array<uint8_t, 256> AesSbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    uint8_t inv = 0;
    for (int y = 1; y < 256 && x; ++y)
      if (GfMul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) inv = static_cast<uint8_t>(y);
    uint8_t b = inv;
    for (int i = 1; i < 5; ++i) b ^= static_cast<uint8_t>(inv << i | inv >> (8 - i));
    s[x] = b ^ 0x63;
  }
  return s;
}

}  // namespace

void Sha1(const void* data, size_t n, uint8_t digest[20]) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = n;
  for (; left >= 64; left -= 64, p += 64) Sha1Block(h, p);
  uint8_t tail[128] = {};
  if (left) std::memcpy(tail, p, left);
  tail[left] = 0x80;
  const size_t total = left < 56 ? 64 : 128;
  const uint64_t bits = uint64_t{n} * 8;
  for (int i = 0; i < 8; ++i) tail[total - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t at = 0; at < total; at += 64) Sha1Block(h, tail + at);
  for (int i = 0; i < 5; ++i) be::Put32(digest + 4 * i, h[i]);
  SecureWipe(tail, sizeof tail);
  SecureWipe(h, sizeof h);
}

void Sm4EcbEncrypt(const uint8_t key[16], const void* in, void* out, size_t blocks) {
  Sm4Ecb(key, in, out, blocks, true);
}

void Sm4EcbDecrypt(const uint8_t key[16], const void* in, void* out, size_t blocks) {
  Sm4Ecb(key, in, out, blocks, false);
}

void Aes128EncryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  static const std::array<uint8_t, 256> s = AesSbox();
  uint8_t w[176];
  std::memcpy(w, key, 16);
  uint8_t rcon = 1;
  for (int i = 16; i < 176; i += 4) {
    uint8_t t[4] = {w[i - 4], w[i - 3], w[i - 2], w[i - 1]};
    if (i % 16 == 0) {
      const uint8_t first = t[0];
      t[0] = static_cast<uint8_t>(s[t[1]] ^ rcon), t[1] = s[t[2]], t[2] = s[t[3]], t[3] = s[first];
      rcon = GfMul(rcon, 2);
    }
    for (int j = 0; j < 4; ++j) w[i + j] = w[i - 16 + j] ^ t[j];
  }
  uint8_t st[16];
  for (int i = 0; i < 16; ++i) st[i] = in[i] ^ w[i];
  for (int round = 1; round <= 10; ++round) {
    uint8_t t[16];
    // SubBytes and ShiftRows: byte (row r, column c) comes from column c + r.
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) t[4 * c + r] = s[st[4 * ((c + r) % 4) + r]];
    if (round < 10)
      for (int c = 0; c < 4; ++c) {
        const uint8_t* a = t + 4 * c;
        const uint8_t m[4] = {static_cast<uint8_t>(GfMul(a[0], 2) ^ GfMul(a[1], 3) ^ a[2] ^ a[3]),
                              static_cast<uint8_t>(a[0] ^ GfMul(a[1], 2) ^ GfMul(a[2], 3) ^ a[3]),
                              static_cast<uint8_t>(a[0] ^ a[1] ^ GfMul(a[2], 2) ^ GfMul(a[3], 3)),
                              static_cast<uint8_t>(GfMul(a[0], 3) ^ a[1] ^ a[2] ^ GfMul(a[3], 2))};
        std::memcpy(t + 4 * c, m, 4);
      }
    for (int i = 0; i < 16; ++i) st[i] = t[i] ^ w[16 * round + i];
    SecureWipe(t, sizeof t);
  }
  std::memcpy(out, st, 16);
  SecureWipe(st, sizeof st);
  SecureWipe(w, sizeof w);
}

uint32_t Crc32(const void* data, size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = crc >> 1 ^ (crc & 1 ? 0xEDB88320u : 0u);
  }
  return ~crc;
}

}  // namespace vandu::devices::engine
