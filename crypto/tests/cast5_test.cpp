#include "crypto/cast5.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace {

// RFC 2144 appendix B.1: 128, 80 and 40-bit keys.
TEST(Cast5, Rfc2144SingleBlocks) {
  struct { const char *k, *c; } v[] = {
      {"0123456712345678234567893456789a", "238b4fe5847e44b2"},
      {"01234567123456782345", "eb6a711a2c02271b"},
      {"0123456712", "7ac816d16e9b302e"},
  };
  for (auto& x : v) {
    auto key = unhex(x.k);
    cast5_ctx c;
    cast5_set_key(&c, int(key.size()), key.data());
    uint8_t b[8];
    cast5_ecb_block(unhex("0123456789abcdef").data(), b, &c, 1);
    EXPECT_EQ(hex(b, 8), x.c) << x.k;
    cast5_ecb_block(b, b, &c, 0);
    EXPECT_EQ(hex(b, 8), "0123456789abcdef");
  }
}

// RFC 2144 appendix B.2: the maintenance test, which reaches every S-box
// entry of the key schedule.
TEST(Cast5, Rfc2144MaintenanceTest) {
  auto a = unhex("0123456712345678234567893456789a"), b = a;
  for (int i = 0; i < 1000000; ++i) {
    cast5_ctx c;
    cast5_set_key(&c, 16, b.data());
    cast5_ecb_block(a.data(), a.data(), &c, 1);
    cast5_ecb_block(a.data() + 8, a.data() + 8, &c, 1);
    cast5_set_key(&c, 16, a.data());
    cast5_ecb_block(b.data(), b.data(), &c, 1);
    cast5_ecb_block(b.data() + 8, b.data() + 8, &c, 1);
  }
  EXPECT_EQ(hex(a), "eea9d0a249fd3ba6b3436fb89d6dca92");
  EXPECT_EQ(hex(b), "b2c95eb00c31ad7180ac05b8e83d696e");
}

}  // namespace
