// Prints MB/s of sector encryption and decryption (1 MiB runs of 512-byte
// sectors) for every cipher set, and PBKDF2 derivations per second, each
// beside a reference library doing the same work on the same buffers, in
// alternating rounds: the median of each, the range of the ratio (our time /
// the reference's: below 1 = we are faster) and the machine's load.
//
// Every set's reference is libgcrypt: per sector, one CBC pass of each
// cipher of the set, each way. Set 1 is also shown beside OpenSSL's
// AES-256-CBC decryption of the whole 1 MiB in one call (its parallel best
// case). Before any set is timed, its encryption and decryption of the
// 1 MiB are checked byte for byte against a model of the volume's sectors
// built on libgcrypt's block ciphers (the one the sector tests use).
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
#include "sector_model.h"
#include "load_average.h"

namespace {

constexpr size_t kBytes = 1 << 20;
constexpr uint32_t kSectors = kBytes / 512;

// Two jobs measured in alternating rounds, so that both see the same machine
// load: the median time of each and the range of the per-round ratio a / b.
struct Pair {
  double a, b, lo, hi;
};
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
Pair timed_pair(const std::function<void()>& a, const std::function<void()>& b, int runs = 41) {
  a();
  b();
  std::vector<double> ta, tb, r;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (i % 2)
      b();
    else
      a();
    auto t1 = std::chrono::steady_clock::now();
    if (i % 2)
      a();
    else
      b();
    auto t2 = std::chrono::steady_clock::now();
    double first = std::chrono::duration<double>(t1 - t0).count(),
           second = std::chrono::duration<double>(t2 - t1).count();
    ta.push_back(i % 2 ? second : first);
    tb.push_back(i % 2 ? first : second);
    r.push_back(ta.back() / tb.back());
  }
  std::sort(r.begin(), r.end());
  return {median(ta), median(tb), r[r.size() / 10], r[r.size() - 1 - r.size() / 10]};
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
    case CIPHER_BLOWFISH: return GCRY_CIPHER_BLOWFISH;
    case CIPHER_CAST5: return GCRY_CIPHER_CAST5;
    case CIPHER_TRIPLE_DES: return GCRY_CIPHER_3DES;
    case CIPHER_DES: return GCRY_CIPHER_DES;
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
Pair versus_gcrypt(const std::function<void()>& ours, int32_t set, std::vector<uint8_t>& buf, const uint8_t* key,
                   bool encrypt) {
  std::vector<std::pair<gcry_cipher_hd_t, size_t>> hs;  // handle, block size
  size_t off = 0;
  for (int32_t c = cipher_set_first_cipher(set); c; c = cipher_set_next_cipher(set, c)) {
    gcry_cipher_hd_t h;
    gcry_cipher_open(&h, gcry_algo(c), GCRY_CIPHER_MODE_CBC, 0);
    const int algo = gcry_algo(c);
    gcry_cipher_setkey(h, key + off, gcry_cipher_get_algo_keylen(algo));
    off += size_t(cipher_key_size(c));
    hs.push_back({h, gcry_cipher_get_algo_blklen(algo)});
  }
  uint8_t iv[16] = {1, 2, 3};
  auto t = timed_pair(ours, [&] {
    for (uint32_t s = 0; s < kSectors; ++s) {
      uint8_t* p = buf.data() + 512 * size_t(s);
      for (auto [h, bs] : hs) {
        gcry_cipher_setiv(h, iv, bs);
        if (encrypt)
          gcry_cipher_encrypt(h, p, 512, nullptr, 0);
        else
          gcry_cipher_decrypt(h, p, 512, nullptr, 0);
      }
    }
  });
  for (auto [h, bs] : hs) gcry_cipher_close(h);
  return t;
}

// Our encryption and decryption of `plain` (sectors from 1000 on) against
// the model's, byte for byte.
bool BytesMatchModel(int32_t set, const std::vector<uint8_t>& key, const std::vector<uint8_t>& seed,
                     const std::vector<uint8_t>& plain, CRYPTO_CONTEXT* ctx) {
  sector_model::SetModel model(set, key);
  if (!model.Ready()) return false;
  std::vector<uint8_t> ours = plain, want = plain;
  encrypt_sectors(ours.data(), 1000, kSectors, ctx->key_schedules, seed.data(), set);
  for (uint32_t k = 0; k < kSectors; ++k) model.sector(want.data() + 512 * size_t(k), 1000 + k, seed.data(), true);
  if (ours != want) return false;
  decrypt_sectors(ours.data(), 1000, kSectors, ctx->key_schedules, seed.data(), set);
  return ours == plain;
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

  std::printf("load average at start %.1f\n", bench::LoadAverage());
  std::printf("every set's sectors are checked against a libgcrypt model of the volume before it is timed\n");
  std::printf(
      "reference: libgcrypt, per sector one CBC pass of each cipher of the set; ratio = our time / theirs,\n"
      "median of alternating rounds (10th-90th percentile of the per-round ratio)\n\n");
  std::printf("%-4s %-26s %9s %9s %19s %9s %9s %19s\n", "set", "ciphers", "enc MB/s", "ref MB/s", "enc ratio",
              "dec MB/s", "ref MB/s", "dec ratio");
  for (int32_t set = 1; set; set = cipher_set_next(set)) {
    cipher_set_init_keys(set, key.data() + 32, key.size() - 32, ctx->key_schedules);
    if (!BytesMatchModel(set, std::vector<uint8_t>(key.begin() + 32, key.end()), seed, buf, ctx)) {
      std::printf("set %d: our sectors differ from the libgcrypt model; nothing timed\n", set);
      return 1;
    }
    auto enc_job = [&] { encrypt_sectors(buf.data(), 1000, kSectors, ctx->key_schedules, seed.data(), set); };
    auto dec_job = [&] { decrypt_sectors(buf.data(), 1000, kSectors, ctx->key_schedules, seed.data(), set); };
    Pair enc = versus_gcrypt(enc_job, set, buf, key.data() + 32, true);
    Pair dec = versus_gcrypt(dec_job, set, buf, key.data() + 32, false);
    std::string names;
    for (int32_t c = cipher_set_first_cipher(set); c; c = cipher_set_next_cipher(set, c))
      names += std::string(names.empty() ? "" : "+") + cipher_find(c)->name;
    std::printf("%-4d %-26s %9.0f %9.0f %6.2f (%.2f-%.2f) %9.0f %9.0f %6.2f (%.2f-%.2f)\n", set, names.c_str(),
                mbs(enc.a), mbs(enc.b), enc.a / enc.b, enc.lo, enc.hi, mbs(dec.a), mbs(dec.b), dec.a / dec.b, dec.lo,
                dec.hi);
  }
  {
    cipher_set_init_keys(1, key.data() + 32, key.size() - 32, ctx->key_schedules);
    OpensslCbcDecrypt ossl(buf, key.data() + 32);
    Pair d = timed_pair([&] { decrypt_sectors(buf.data(), 1000, kSectors, ctx->key_schedules, seed.data(), 1); },
                        std::ref(ossl));
    std::printf(
        "\nset 1 decryption beside OpenSSL AES-256-CBC of the 1 MiB in one call: %.0f vs %.0f MB/s, ratio %.2f "
        "(%.2f-%.2f)\n",
        mbs(d.a), mbs(d.b), d.a / d.b, d.lo, d.hi);
  }
  crypto_context_free(ctx);

  std::printf("\nPBKDF2, 2000 iterations, 64-byte salt, 152 bytes out (derivations/s)\n");
  const char pw[] = "AbcdefghijKLMNOPqrstuvwxyz012345";
  uint8_t out[152];
  for (int algo : {GCRY_MD_SHA1, GCRY_MD_RMD160}) {
    auto [ours, ref, lo, hi] = timed_pair(
        [&] {
          if (algo == GCRY_MD_SHA1)
            pbkdf2_hmac_sha1(pw, 32, seed.data(), 32, 2000, out, 152);
          else
            pbkdf2_hmac_rmd160(pw, 32, seed.data(), 32, 2000, out, 152);
        },
        [&] { gcry_kdf_derive(pw, 32, GCRY_KDF_PBKDF2, algo, seed.data(), 32, 2000, 152, out); }, 25);
    std::printf("%-12s ours %8.1f  libgcrypt %8.1f  ratio %.2f (%.2f-%.2f)\n",
                algo == GCRY_MD_SHA1 ? "HMAC-SHA1" : "HMAC-RMD160", 1 / ours, 1 / ref, ours / ref, lo, hi);
  }
  return 0;
}
