// DES and Triple DES tests: published vectors, weak keys, the SP 800-67 example and EDE order, many blocks at once.
#include "crypto/des.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_util.h"

namespace {

std::string des_enc(const std::string& key, const std::string& pt, int dir = 1) {
  des_ctx c;
  des_set_key(unhex(key).data(), &c);
  uint32_t b[2];
  std::memcpy(b, unhex(pt).data(), 8);
  des_ecb_block(b, &c, dir);
  return hex(reinterpret_cast<uint8_t*>(b), 8);
}

TEST(Des, PublishedVectors) {
  const auto recs = read_local_vectors("des.txt", "DES/ECB");
  ASSERT_EQ(recs.size(), 6u);
  for (const auto& r : recs) {
    const std::string k = hex(r["Key"]), p = hex(r["Plaintext"]), c = hex(r["Ciphertext"]);
    EXPECT_EQ(des_enc(k, p), c) << k << " " << p;
    EXPECT_EQ(des_enc(k, c, 0), p);
  }
}

TEST(Des, WeakKeysReportedButUsable) {
  des_ctx c;
  EXPECT_EQ(des_set_key(unhex("0101010101010101").data(), &c), -2);
  EXPECT_EQ(des_set_key(unhex("e0fee0fef1fef1fe").data(), &c), -2);  // semi-weak
  EXPECT_EQ(des_set_key(unhex("0000000000000000").data(), &c), -2);  // parity ignored
  EXPECT_EQ(des_set_key(unhex("133457799bbcdff1").data(), &c), 0);
  // A weak key encrypts twice to the plaintext: the schedule is still built.
  EXPECT_EQ(des_enc("0101010101010101", des_enc("0101010101010101", "0123456789abcdef")), "0123456789abcdef");
}

TEST(TripleDes, Sp80067ExampleAndEde) {
  des_ctx k1, k2, k3;
  des_set_key(unhex("0123456789abcdef").data(), &k1);
  des_set_key(unhex("23456789abcdef01").data(), &k2);
  des_set_key(unhex("456789abcdef0123").data(), &k3);
  auto pt = unhex(
      "5468652071756663"
      "6b2062726f776e20"
      "666f78206a756d70");  // "The quick brown fox jump"
  std::vector<uint8_t> ct(24), back(24);
  for (int i = 0; i < 3; ++i) des3_ecb_block(pt.data() + 8 * i, ct.data() + 8 * i, &k1, &k2, &k3, 1);
  EXPECT_EQ(hex(ct),
            "a826fd8ce53b855f"
            "cce21c8112256fe6"
            "68d5c05dd9b6b900");
  for (int i = 0; i < 3; ++i) des3_ecb_block(ct.data() + 8 * i, back.data() + 8 * i, &k1, &k2, &k3, 0);
  EXPECT_EQ(back, pt);

  // EDE equals the three single operations; three equal keys equal DES.
  uint32_t b[2];
  std::memcpy(b, pt.data(), 8);
  des_ecb_block(b, &k1, 1);
  des_ecb_block(b, &k2, 0);
  des_ecb_block(b, &k3, 1);
  EXPECT_EQ(std::memcmp(b, ct.data(), 8), 0);
  uint8_t one[8];
  des3_ecb_block(pt.data(), one, &k1, &k1, &k1, 1);
  std::memcpy(b, pt.data(), 8);
  des_ecb_block(b, &k1, 1);
  EXPECT_EQ(std::memcmp(b, one, 8), 0);
}

// Runs of blocks (across the widths of the sliced and the four-block paths
// and their remainders) equal block by block, both ways, on both paths.
TEST(Des, ManyBlocksEqualOneByOne) {
  des_ctx k[3];
  des_set_key(unhex("133457799bbcdff1").data(), &k[0]);
  des_set_key(unhex("0e329232ea6d0d73").data(), &k[1]);
  des_set_key(unhex("fedcba9876543210").data(), &k[2]);
  BothPaths::run([&](const char* path) {
    for (size_t n : {1, 3, 4, 127, 128, 131, 255, 256, 260, 512, 900}) {
      const auto plain = pattern(8 * n + 8, uint32_t(n));
      for (int dir : {1, 0}) {
        auto one = plain, des = plain;
        for (size_t i = 0; i < n; ++i) {
          uint32_t b[2];
          std::memcpy(b, plain.data() + 8 * i, 8);
          des_ecb_block(b, &k[0], dir);
          std::memcpy(des.data() + 8 * i, b, 8);
          des3_ecb_block(plain.data() + 8 * i, one.data() + 8 * i, &k[0], &k[1], &k[2], dir);
        }
        auto got = plain;
        des_ecb_blocks(got.data(), n, &k[0], dir);
        EXPECT_EQ(got, des) << path << " DES n " << n << " dir " << dir;
        got = plain;
        des3_ecb_blocks(got.data(), n, &k[0], &k[1], &k[2], dir);
        EXPECT_EQ(got, one) << path << " 3DES n " << n << " dir " << dir;
      }
    }
  });
}

}  // namespace
