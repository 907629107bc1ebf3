// A model of the volume's sector encryption built on libgcrypt's
// single-block operations: each set's ciphers, its chaining and its
// per-sector IV and whitening, for checking the sector layer's bytes.
#pragma once
#include <gcrypt.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace sector_model {

inline uint32_t crc32_u32_oracle(uint32_t w) {
  uint8_t out[4];
  gcry_md_hash_buffer(GCRY_MD_CRC32, out, &w, 4);
  return uint32_t(out[0]) << 24 | uint32_t(out[1]) << 16 | uint32_t(out[2]) << 8 | out[3];
}

struct OracleCipher {
  gcry_cipher_hd_t h = nullptr;
  int bs = 0;
  bool swap_halves = false;  // the layer reads Blowfish halves little-endian
  bool ok = false;
  OracleCipher(int32_t id, const uint8_t* key) {
    int algo = 0;
    size_t klen = 0;
    switch (id) {
      case 1:
        algo = GCRY_CIPHER_AES256;
        klen = 32;
        bs = 16;
        break;
      case 2:
        algo = GCRY_CIPHER_BLOWFISH;
        klen = 56;
        bs = 8;
        swap_halves = true;
        break;
      case 3:
        algo = GCRY_CIPHER_CAST5;
        klen = 16;
        bs = 8;
        break;
      case 4:
        algo = GCRY_CIPHER_SERPENT256;
        klen = 32;
        bs = 16;
        break;
      case 5:
        algo = GCRY_CIPHER_3DES;
        klen = 24;
        bs = 8;
        break;
      case 6:
        algo = GCRY_CIPHER_TWOFISH;
        klen = 32;
        bs = 16;
        break;
    }
    ok = gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_ECB, 0) == 0;
    gcry_cipher_setkey(h, key, klen);  // a (rare) weak-key warning still sets the key
  }
  OracleCipher(const OracleCipher&) = delete;
  ~OracleCipher() { gcry_cipher_close(h); }
  void swap(uint8_t* b) const {
    if (swap_halves) {
      std::reverse(b, b + 4);
      std::reverse(b + 4, b + 8);
    }
  }
  void enc(uint8_t* b) const {
    swap(b);
    gcry_cipher_encrypt(h, b, size_t(bs), nullptr, 0);
    swap(b);
  }
  void dec(uint8_t* b) const {
    swap(b);
    gcry_cipher_decrypt(h, b, size_t(bs), nullptr, 0);
    swap(b);
  }
};

struct SetModel {
  int mode;
  std::vector<std::unique_ptr<OracleCipher>> ciphers;  // in set order
  SetModel(int32_t set, const std::vector<uint8_t>& key) {
    static const std::vector<int32_t> kSets[14] = {{},     {1},       {2},    {3},       {4},    {5},       {6},
                                                   {2, 1}, {4, 2, 1}, {6, 1}, {4, 6, 1}, {1, 4}, {1, 6, 4}, {4, 6}};
    static const int kModes[14] = {0, 1, 1, 1, 1, 1, 1, 3, 3, 2, 2, 2, 2, 2};
    static const size_t kKeySize[7] = {0, 32, 56, 16, 32, 21, 32};
    mode = kModes[set];
    size_t off = 0;
    for (int32_t id : kSets[set]) {
      ciphers.push_back(std::make_unique<OracleCipher>(id, key.data() + off));
      off += kKeySize[id];
    }
  }

  // Whether every cipher of the set opened.
  bool Ready() const {
    return !ciphers.empty() && std::all_of(ciphers.begin(), ciphers.end(), [](const auto& c) { return c->ok; });
  }

  static void iv_wh(uint64_t n, int bs, const uint8_t* seed, uint8_t iv[16], uint8_t wh[16]) {
    uint32_t t[8], lo = uint32_t(n), hi = uint32_t(n >> 32);
    for (int i = 0; i < 8; ++i) {
      std::memcpy(&t[i], seed + 4 * i, 4);
      t[i] ^= (i % 2) ? hi : lo;
    }
    std::memcpy(iv, t, 16);
    auto c = crc32_u32_oracle;
    uint32_t w0 = bs == 8 ? c(t[5]) ^ c(t[2]) : c(t[4]) ^ c(t[7]);
    uint32_t w1 = bs == 8 ? c(t[4]) ^ c(t[3]) : c(t[5]) ^ c(t[6]);
    uint32_t w[4] = {w0, w1, w0, w1};
    std::memcpy(wh, w, 16);
  }

  static void cbc(uint8_t* sec, int bs, const uint8_t* iv, const uint8_t* wh, bool encrypt,
                  const std::function<void(uint8_t*)>& block) {
    uint8_t chain[16];
    std::memcpy(chain, iv, 16);
    for (int off = 0; off < 512; off += bs) {
      uint8_t* b = sec + off;
      if (encrypt) {
        for (int i = 0; i < bs; ++i) b[i] ^= chain[i];
        block(b);
        std::memcpy(chain, b, size_t(bs));
        for (int i = 0; i < bs; ++i) b[i] ^= wh[i];
      } else {
        for (int i = 0; i < bs; ++i) b[i] ^= wh[i];
        uint8_t c[16];
        std::memcpy(c, b, size_t(bs));
        block(b);
        for (int i = 0; i < bs; ++i) b[i] ^= chain[i];
        std::memcpy(chain, c, size_t(bs));
      }
    }
  }

  void sector(uint8_t* sec, uint64_t n, const uint8_t* seed, bool encrypt) const {
    uint8_t iv[16], wh[16];
    if (mode == 2) {
      int bs = ciphers[0]->bs;
      iv_wh(n, bs, seed, iv, wh);
      cbc(sec, bs, iv, wh, encrypt, [&](uint8_t* b) {
        if (encrypt)
          for (auto& c : ciphers) c->enc(b);
        else
          for (auto it = ciphers.rbegin(); it != ciphers.rend(); ++it) (*it)->dec(b);
      });
      return;
    }
    for (size_t k = 0; k < ciphers.size(); ++k) {
      const OracleCipher& c = *ciphers[encrypt ? k : ciphers.size() - 1 - k];
      iv_wh(n, c.bs, seed, iv, wh);
      cbc(sec, c.bs, iv, wh, encrypt, [&](uint8_t* b) { encrypt ? c.enc(b) : c.dec(b); });
    }
  }
};

}  // namespace sector_model
