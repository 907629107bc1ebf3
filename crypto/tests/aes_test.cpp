// AES tests: FIPS-197 vectors on the portable and processor paths, key lengths, ECB against blocks.
#include "crypto/aes.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

TEST(Aes, Fips197BothDirectionsBothPaths) {
  const auto recs = read_local_vectors("aes.txt", "AES/ECB");
  ASSERT_EQ(recs.size(), 3u);
  BothPaths::run([&](const char* path) {
    for (const auto& r : recs) {
      const auto &key = r["Key"], &pt = r["Plaintext"];
      aes_encrypt_ctx e;
      aes_decrypt_ctx d;
      ASSERT_EQ(aes_set_encrypt_key(key.data(), int(key.size()), &e), 0);
      ASSERT_EQ(aes_set_decrypt_key(key.data(), int(key.size() * 8), &d), 0);  // length in bits
      uint8_t buf[16];
      aes_encrypt_block(pt.data(), buf, &e);
      EXPECT_EQ(hex(buf, 16), hex(r["Ciphertext"])) << path << " key " << hex(key);
      aes_decrypt_block(buf, buf, &d);  // in place
      EXPECT_EQ(hex(buf, 16), hex(pt)) << path;
    }
  });
}

TEST(Aes, RejectsOtherKeyLengths) {
  uint8_t key[32] = {};
  aes_encrypt_ctx e{};
  aes_decrypt_ctx d{};
  for (int len : {0, 15, 20, 33, 64, 127, 512}) {
    EXPECT_EQ(aes_set_encrypt_key(key, len, &e), 1) << len;
    EXPECT_EQ(aes_set_decrypt_key(key, len, &d), 1) << len;
  }
}

// The bulk calls equal block-by-block encryption for counts around the
// hardware paths' lane widths (8 blocks, 16 in 256-bit registers, pairs),
// in place and out of place, for each key size.
TEST(Aes, EcbEqualsSingleBlocks) {
  for (int len : {16, 24, 32}) {
    auto key = pattern(size_t(len), uint32_t(len));
    aes_encrypt_ctx e;
    aes_decrypt_ctx d;
    aes_set_encrypt_key(key.data(), len, &e);
    aes_set_decrypt_key(key.data(), len, &d);
    auto data = pattern(16 * 35, 2);
    std::vector<uint8_t> want(data.size());
    crypto_use_hardware(false);
    for (size_t i = 0; i < 35; ++i) aes_encrypt_block(data.data() + 16 * i, want.data() + 16 * i, &e);
    crypto_use_hardware(true);
    BothPaths::run([&](const char* path) {
      for (size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 16u, 17u, 18u, 19u, 32u, 35u}) {
        std::vector<uint8_t> out(data.size() + 16, 0xAA);
        aes_encrypt_ecb(data.data(), out.data(), n, &e);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16 * n, want.begin()))
            << path << " key " << len << " n=" << n;
        EXPECT_EQ(out[16 * n], 0xAA) << "wrote past " << n << " blocks";
        aes_decrypt_ecb(out.data(), out.data(), n, &d);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16 * n, data.begin()))
            << path << " key " << len << " n=" << n;
        EXPECT_EQ(out[16 * n], 0xAA) << "wrote past " << n << " blocks";
      }
    });
  }
}

}  // namespace
