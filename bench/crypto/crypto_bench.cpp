// Prints MB/s of sector encryption and decryption (1 MiB runs of 512-byte
// sectors) for cipher sets 1, 4, 6, 10 and 12, and PBKDF2 derivations per
// second, each beside a reference library doing the same work on the same
// buffers, with the ratio ours / reference (above 1 = we are faster).
//
// Set 1's reference is OpenSSL's AES-256-CBC decryption of the whole 1 MiB
// in one call (its parallel best case).  The other sets' reference is
// libgcrypt: per sector, one CBC pass of each cipher of the set.
#include <gcrypt.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/cpu.h"
#include "crypto/hash.h"
#include "crypto/sector.h"

namespace {

constexpr size_t kBytes = 1 << 20;
constexpr uint32_t kSectors = kBytes / 512;

// Best times of two jobs measured alternately, so that both see the same
// machine load.
std::pair<double, double> best_pair(const std::function<void()>& a, const std::function<void()>& b, int runs = 200) {
  a();
  b();
  double ba = 1e9, bb = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    a();
    auto t1 = std::chrono::steady_clock::now();
    b();
    auto t2 = std::chrono::steady_clock::now();
    ba = std::min(ba, std::chrono::duration<double>(t1 - t0).count());
    bb = std::min(bb, std::chrono::duration<double>(t2 - t1).count());
  }
  return {ba, bb};
}

double mbs(double seconds) { return double(kBytes) / seconds / 1e6; }

void fill(std::vector<uint8_t>& v, uint32_t seed) {
  for (auto& b : v) {
    seed = seed * 1103515245u + 12345u;
    b = uint8_t(seed >> 16);
  }
}

int gcry_algo(int32_t cipher) {
  switch (cipher) {
    case CIPHER_AES: return GCRY_CIPHER_AES256;
    case CIPHER_SERPENT: return GCRY_CIPHER_SERPENT256;
    case CIPHER_TWOFISH: return GCRY_CIPHER_TWOFISH;
    default: return 0;
  }
}

struct OpensslCbcDecrypt {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out;
  const uint8_t* key;
  std::vector<uint8_t>& buf;
  OpensslCbcDecrypt(std::vector<uint8_t>& b, const uint8_t* k) : out(b.size() + 32), key(k), buf(b) {}
  ~OpensslCbcDecrypt() { EVP_CIPHER_CTX_free(c); }
  void operator()() {
    uint8_t iv[16] = {};
    int n = 0;
    EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_DecryptUpdate(c, out.data(), &n, buf.data(), int(buf.size()));
  }
};

// Times ours against libgcrypt's per-sector CBC passes of the set's ciphers.
std::pair<double, double> versus_gcrypt(const std::function<void()>& ours, int32_t set, std::vector<uint8_t>& buf,
                                        const uint8_t* key, bool encrypt) {
  std::vector<gcry_cipher_hd_t> hs;
  size_t off = 0;
  for (int32_t c = cipher_set_first_cipher(set); c; c = cipher_set_next_cipher(set, c)) {
    gcry_cipher_hd_t h;
    gcry_cipher_open(&h, gcry_algo(c), GCRY_CIPHER_MODE_CBC, 0);
    gcry_cipher_setkey(h, key + off, 32);
    off += size_t(cipher_key_size(c));
    hs.push_back(h);
  }
  uint8_t iv[16] = {1, 2, 3};
  auto t = best_pair(ours, [&] {
    for (uint32_t s = 0; s < kSectors; ++s) {
      uint8_t* p = buf.data() + 512 * size_t(s);
      for (auto h : hs) {
        gcry_cipher_setiv(h, iv, 16);
        if (encrypt)
          gcry_cipher_encrypt(h, p, 512, nullptr, 0);
        else
          gcry_cipher_decrypt(h, p, 512, nullptr, 0);
      }
    }
  });
  for (auto h : hs) gcry_cipher_close(h);
  return t;
}

}  // namespace

int main() {
  gcry_check_version(nullptr);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  std::printf("AES instructions in use: %s\n", crypto_hardware_aes() ? "yes" : "no");

  std::vector<uint8_t> key(152), seed(32), buf(kBytes);
  fill(key, 1);
  fill(seed, 2);
  fill(buf, 3);
  CRYPTO_CONTEXT* ctx = crypto_context_alloc();

  OpensslCbcDecrypt ossl(buf, key.data());
  std::printf("set 1 reference: OpenSSL AES-256-CBC decryption of the 1 MiB in one call\n\n");
  std::printf("%-4s %-26s %10s %10s %10s %10s %8s %8s\n", "set", "ciphers", "enc MB/s", "ref MB/s", "dec MB/s",
              "ref MB/s", "enc x", "dec x");
  for (int32_t set : {1, 4, 6, 10, 12}) {
    cipher_set_init_keys(set, key.data() + 32, key.size() - 32, ctx->key_schedules);
    auto enc_job = [&] { encrypt_sectors(buf.data(), 1000, kSectors, ctx->key_schedules, seed.data(), set); };
    auto dec_job = [&] { decrypt_sectors(buf.data(), 1000, kSectors, ctx->key_schedules, seed.data(), set); };
    auto [enc, ref_enc] =
        set == 1 ? best_pair(enc_job, std::ref(ossl)) : versus_gcrypt(enc_job, set, buf, key.data() + 32, true);
    auto [dec, ref_dec] =
        set == 1 ? best_pair(dec_job, std::ref(ossl)) : versus_gcrypt(dec_job, set, buf, key.data() + 32, false);
    std::string names;
    for (int32_t c = cipher_set_first_cipher(set); c; c = cipher_set_next_cipher(set, c))
      names += std::string(names.empty() ? "" : "+") + cipher_find(c)->name;
    std::printf("%-4d %-26s %10.0f %10.0f %10.0f %10.0f %8.2f %8.2f\n", set, names.c_str(), mbs(enc), mbs(ref_enc),
                mbs(dec), mbs(ref_dec), ref_enc / enc, ref_dec / dec);
  }
  crypto_context_free(ctx);

  std::printf("\nPBKDF2, 2000 iterations, 64-byte salt, 152 bytes out (derivations/s)\n");
  const char pw[] = "AbcdefghijKLMNOPqrstuvwxyz012345";
  uint8_t out[152];
  for (int algo : {GCRY_MD_SHA1, GCRY_MD_RMD160}) {
    auto [ours, ref] = best_pair(
        [&] {
          if (algo == GCRY_MD_SHA1)
            pbkdf2_hmac_sha1(pw, 32, seed.data(), 32, 2000, out, 152);
          else
            pbkdf2_hmac_rmd160(pw, 32, seed.data(), 32, 2000, out, 152);
        },
        [&] { gcry_kdf_derive(pw, 32, GCRY_KDF_PBKDF2, algo, seed.data(), 32, 2000, 152, out); }, 25);
    std::printf("%-12s ours %8.1f  libgcrypt %8.1f  ratio %.2f\n", algo == GCRY_MD_SHA1 ? "HMAC-SHA1" : "HMAC-RMD160",
                1 / ours, 1 / ref, ref / ours);
  }
  return 0;
}
