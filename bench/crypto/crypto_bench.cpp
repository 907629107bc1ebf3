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
#include <functional>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/cpu.h"
#include "crypto/hash.h"
#include "crypto/sector.h"

namespace {

constexpr size_t kBytes = 1 << 20;
constexpr uint32_t kSectors = kBytes / 512;

// Best of several runs, in seconds per call.
double best_time(const std::function<void()>& f, int runs = 15) {
  f();
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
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

double openssl_cbc_decrypt_1mib(std::vector<uint8_t>& buf, const uint8_t* key) {
  uint8_t iv[16] = {};
  std::vector<uint8_t> out(buf.size() + 32);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  double t = best_time([&] {
    int n = 0;
    EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_DecryptUpdate(c, out.data(), &n, buf.data(), int(buf.size()));
  });
  EVP_CIPHER_CTX_free(c);
  return t;
}

double gcrypt_sectors(int32_t set, std::vector<uint8_t>& buf, const uint8_t* key, bool encrypt) {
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
  double t = best_time([&] {
    for (uint32_t s = 0; s < kSectors; ++s) {
      uint8_t* p = buf.data() + 512 * size_t(s);
      for (auto h : hs) {
        gcry_cipher_setiv(h, iv, 16);
        if (encrypt) gcry_cipher_encrypt(h, p, 512, nullptr, 0);
        else gcry_cipher_decrypt(h, p, 512, nullptr, 0);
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

  double ossl = openssl_cbc_decrypt_1mib(buf, key.data());
  std::printf("reference OpenSSL AES-256-CBC decrypt, 1 MiB in one call: %.0f MB/s\n\n", mbs(ossl));
  std::printf("%-4s %-26s %10s %10s %10s %10s %8s %8s\n", "set", "ciphers", "enc MB/s", "ref MB/s", "dec MB/s",
              "ref MB/s", "enc x", "dec x");
  for (int32_t set : {1, 4, 6, 10, 12}) {
    cipher_set_init_keys(set, key.data() + 32, key.size() - 32, ctx->key_schedules);
    double enc = best_time([&] { encrypt_sectors(buf.data(), 1000, kSectors, ctx->key_schedules, seed.data(), set); });
    double dec = best_time([&] { decrypt_sectors(buf.data(), 1000, kSectors, ctx->key_schedules, seed.data(), set); });
    double ref_enc = set == 1 ? ossl : gcrypt_sectors(set, buf, key.data() + 32, true);
    double ref_dec = set == 1 ? ossl : gcrypt_sectors(set, buf, key.data() + 32, false);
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
    double ours = best_time(
        [&] {
          if (algo == GCRY_MD_SHA1) pbkdf2_hmac_sha1(pw, 32, seed.data(), 32, 2000, out, 152);
          else pbkdf2_hmac_rmd160(pw, 32, seed.data(), 32, 2000, out, 152);
        },
        5);
    double ref = best_time(
        [&] { gcry_kdf_derive(pw, 32, GCRY_KDF_PBKDF2, algo, seed.data(), 32, 2000, 152, out); }, 5);
    std::printf("%-12s ours %8.1f  libgcrypt %8.1f  ratio %.2f\n", algo == GCRY_MD_SHA1 ? "HMAC-SHA1" : "HMAC-RMD160",
                1 / ours, 1 / ref, ref / ours);
  }
  return 0;
}
