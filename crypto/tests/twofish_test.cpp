// Twofish tests: the authors' tables and schedules built on several threads against libgcrypt.
#include "crypto/twofish.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <thread>

#include "../src/twofish_simd.h"
#include "test_util.h"

namespace {

// The authors' known-answer table entries.
TEST(Twofish, AuthorsTables) {
  const auto recs = read_local_vectors("twofish.txt", "Twofish/ECB");
  ASSERT_EQ(recs.size(), 4u);
  for (const auto& r : recs) {
    const auto& key = r["Key"];
    twofish_ctx c;
    ASSERT_EQ(twofish_set_key(&c, key.data(), int(key.size() * 8)), 0);
    uint8_t b[16];
    twofish_encrypt_block(&c, r["Plaintext"].data(), b);
    EXPECT_EQ(hex(b, 16), hex(r["Ciphertext"])) << hex(key);
    twofish_decrypt_block(&c, b, b);
    EXPECT_EQ(hex(b, 16), hex(r["Plaintext"]));
  }
  twofish_ctx c;
  EXPECT_EQ(twofish_set_key(&c, recs[0]["Key"].data(), 32), 1);
}

// Schedules built on several threads at once agree with libgcrypt.
TEST(Twofish, ConcurrentSchedulesMatchLibgcrypt) {
  ASSERT_TRUE(gcry_check_version(nullptr));
  std::vector<std::thread> threads;
  std::vector<std::string> ours(8), theirs(8);
  for (uint32_t t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      auto key = pattern(32, t), pt = pattern(16, 100 + t);
      twofish_ctx c;
      twofish_set_key(&c, key.data(), 256);
      uint8_t b[16];
      twofish_encrypt_block(&c, pt.data(), b);
      ours[t] = hex(b, 16);
    });
  for (auto& th : threads) th.join();
  for (uint32_t t = 0; t < 8; ++t) {
    auto key = pattern(32, t), pt = pattern(16, 100 + t);
    gcry_cipher_hd_t h;
    ASSERT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_TWOFISH, GCRY_CIPHER_MODE_ECB, 0), 0);
    ASSERT_EQ(gcry_cipher_setkey(h, key.data(), 32), 0);
    uint8_t b[16];
    gcry_cipher_encrypt(h, b, 16, pt.data(), 16);
    gcry_cipher_close(h);
    EXPECT_EQ(ours[t], hex(b, 16)) << t;
  }
}

// Runs of every length the vector paths split at (groups of 16 up to 128
// and the remainders), each key size, in place and not, against libgcrypt's
// ECB (which has no 192-bit Twofish: there the one-block form); with the processor's paths and without.
TEST(Twofish, ManyBlocksMatchLibgcrypt) {
  ASSERT_TRUE(gcry_check_version(nullptr));
  for (bool hw : {true, false}) {
    bool before = crypto_use_hardware(hw);
    for (int bits : {128, 192, 256})
      for (size_t n : {1u, 15u, 16u, 17u, 31u, 32u, 47u, 48u, 64u, 100u, 128u, 129u, 200u, 271u}) {
        auto key = pattern(size_t(bits / 8), uint32_t(bits + n)), pt = pattern(16 * n, uint32_t(n));
        twofish_ctx c;
        ASSERT_EQ(twofish_set_key(&c, key.data(), bits), 0);
        std::vector<uint8_t> ref(pt.size()), ours(pt.size());
        if (bits == 192) {
          for (size_t i = 0; i < n; ++i) twofish_encrypt_block(&c, pt.data() + 16 * i, ref.data() + 16 * i);
        } else {
          gcry_cipher_hd_t h;
          ASSERT_EQ(
              gcry_cipher_open(&h, bits == 128 ? GCRY_CIPHER_TWOFISH128 : GCRY_CIPHER_TWOFISH, GCRY_CIPHER_MODE_ECB, 0),
              0);
          ASSERT_EQ(gcry_cipher_setkey(h, key.data(), size_t(bits / 8)), 0);
          gcry_cipher_encrypt(h, ref.data(), ref.size(), pt.data(), pt.size());
          gcry_cipher_close(h);
        }
        twofish_encrypt_blocks(&c, pt.data(), ours.data(), n);
        EXPECT_EQ(hex(ours), hex(ref)) << "encrypt hw=" << hw << " bits=" << bits << " n=" << n;
        twofish_decrypt_blocks(&c, ours.data(), ours.data(), n);
        EXPECT_EQ(hex(ours), hex(pt)) << "decrypt hw=" << hw << " bits=" << bits << " n=" << n;
      }
    crypto_use_hardware(before);
  }
}

// Each vector path on its own (the dispatcher takes only the best one this
// processor has): whole groups of 16 up to 128 blocks, against libgcrypt.
TEST(Twofish, EachVectorPathMatchesLibgcrypt) {
  ASSERT_TRUE(gcry_check_version(nullptr));
  struct Path {
    const char* name;
    bool present;
    size_t (*run)(const twofish_ctx*, const uint8_t*, uint8_t*, size_t, bool);
  };
  const Path paths[] = {{"gather", true, twofish_gather_blocks}, {"vbmi", twofish_vbmi_present(), twofish_vbmi_blocks}};
  auto key = pattern(32, 77);
  twofish_ctx c;
  twofish_set_key(&c, key.data(), 256);
  gcry_cipher_hd_t h;
  ASSERT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_TWOFISH, GCRY_CIPHER_MODE_ECB, 0), 0);
  ASSERT_EQ(gcry_cipher_setkey(h, key.data(), 32), 0);
  for (const Path& p : paths) {
    if (!p.present) continue;
    for (size_t n : {16u, 32u, 48u, 64u, 80u, 128u, 144u, 256u}) {
      auto pt = pattern(16 * n, uint32_t(n + 5));
      std::vector<uint8_t> ref(pt.size()), ours(pt.size());
      gcry_cipher_encrypt(h, ref.data(), ref.size(), pt.data(), pt.size());
      size_t done = p.run(&c, pt.data(), ours.data(), n, true);
      if (done == 0) break;  // no such vectors here
      EXPECT_EQ(done, n) << p.name;
      EXPECT_EQ(hex(ours), hex(ref)) << p.name << " encrypt n=" << n;
      EXPECT_EQ(p.run(&c, ours.data(), ours.data(), n, false), n);
      EXPECT_EQ(hex(ours), hex(pt)) << p.name << " decrypt n=" << n;
    }
  }
  gcry_cipher_close(h);
}

}  // namespace
