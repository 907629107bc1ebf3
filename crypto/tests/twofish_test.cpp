// Twofish tests: the authors' tables and schedules built on several threads against libgcrypt.
#include "crypto/twofish.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
