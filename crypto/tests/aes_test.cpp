#include "crypto/aes.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

struct Vec { const char* key; const char* pt; const char* ct; };

// FIPS-197 appendix C.1 to C.3.
const Vec kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(Aes, Fips197BothDirectionsBothPaths) {
  BothPaths::run([](const char* path) {
    for (const auto& v : kFips197) {
      auto key = unhex(v.key), pt = unhex(v.pt);
      aes_encrypt_ctx e;
      aes_decrypt_ctx d;
      ASSERT_EQ(aes_set_encrypt_key(key.data(), int(key.size()), &e), 0);
      ASSERT_EQ(aes_set_decrypt_key(key.data(), int(key.size() * 8), &d), 0);  // length in bits
      uint8_t buf[16];
      aes_encrypt_block(pt.data(), buf, &e);
      EXPECT_EQ(hex(buf, 16), v.ct) << path << " key " << v.key;
      aes_decrypt_block(buf, buf, &d);  // in place
      EXPECT_EQ(hex(buf, 16), v.pt) << path;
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
// hardware path's lane width, in place and out of place.
TEST(Aes, EcbEqualsSingleBlocks) {
  auto key = pattern(32, 1);
  aes_encrypt_ctx e;
  aes_decrypt_ctx d;
  aes_set_encrypt_key(key.data(), 32, &e);
  aes_set_decrypt_key(key.data(), 32, &d);
  auto data = pattern(16 * 19, 2);
  std::vector<uint8_t> want(data.size());
  crypto_use_hardware(false);
  for (size_t i = 0; i < 19; ++i) aes_encrypt_block(data.data() + 16 * i, want.data() + 16 * i, &e);
  crypto_use_hardware(true);
  BothPaths::run([&](const char* path) {
    for (size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 19u}) {
      std::vector<uint8_t> out(data.size() + 16, 0xAA);
      aes_encrypt_ecb(data.data(), out.data(), n, &e);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16 * n, want.begin())) << path << " n=" << n;
      EXPECT_EQ(out[16 * n], 0xAA) << "wrote past " << n << " blocks";
      aes_decrypt_ecb(out.data(), out.data(), n, &d);
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + 16 * n, data.begin())) << path << " n=" << n;
    }
  });
}

}  // namespace
