// SM4 tests: GB/T 32907 vectors, the million-round example, independent blocks, the key text.
#include "crypto/sm4.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_util.h"

namespace {

// Checks SM4's key schedule, single-block and many-block calls against published vectors and
// against one another. Keys reach the schedule through the context: 16 raw bytes are copied into
// its key field, then sm4_set_key runs, so a key vector must hold at least 16 bytes.
sm4_context from_key(const std::vector<uint8_t>& key) {
  sm4_context c{};
  std::memcpy(c.key, key.data(), 16);
  sm4_set_key(&c);
  return c;
}

TEST(Sm4, PublishedVectorsBothDirections) {
  const auto recs = read_local_vectors("sm4.txt", "SM4/ECB");
  ASSERT_EQ(recs.size(), 5u);
  for (const auto& r : recs) {
    auto c = from_key(r["Key"]);
    uint8_t buf[16];
    sm4_encrypt_block(r["Plaintext"].data(), buf, &c);
    EXPECT_EQ(hex(buf, 16), hex(r["Ciphertext"]));
    sm4_decrypt_block(buf, buf, &c);
    EXPECT_EQ(hex(buf, 16), hex(r["Plaintext"]));
  }
}

// GB/T 32907 example 2: the example block encrypted 1,000,000 times.
TEST(Sm4, MillionRounds) {
  auto c = from_key(unhex("0123456789abcdeffedcba9876543210"));
  uint8_t b[16];
  std::memcpy(b, unhex("0123456789abcdeffedcba9876543210").data(), 16);
  // Each output is the next input, so one wrong block anywhere would spoil the final value.
  for (int i = 0; i < 1000000; ++i) sm4_encrypt_block(b, b, &c);
  EXPECT_EQ(hex(b, 16), "595298c7c6fd271f0402f804c33d3f66");
}

TEST(Sm4, BlocksAreIndependentAndKeyTextIsCut) {
  sm4_context a, b, s;
  sm4_init(&a, "0123456789abcdefXYZ");
  sm4_init(&b, "0123456789abcdef---------");
  // Only the first 16 characters of the key text count; comparing whole contexts covers the round
  // keys too.
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
  // Decryption uses the encryption round keys backwards: rk_dec[0] equals rk_enc[31].
  for (int i = 0; i < 32; ++i) EXPECT_EQ(a.rk_dec[i], a.rk_enc[31 - i]);
  sm4_init(&s, "short");  // missing bytes stay zero
  EXPECT_EQ(hex(s.key, 16), "73686f72740000000000000000000000");

  auto data = pattern(30 * 16, 3);
  std::vector<uint8_t> bulk(data.size()), single(data.size());
  sm4_encrypt_blocks(data.data(), bulk.data(), 30, &a);
  for (int i = 0; i < 30; ++i) sm4_encrypt_block(data.data() + 16 * i, single.data() + 16 * i, &a);
  EXPECT_EQ(bulk, single);
  sm4_decrypt_blocks(bulk.data(), bulk.data(), 30, &a);  // in place
  EXPECT_EQ(bulk, data);
  // Starts as a copy of the input, so writing even one encrypted block would show.
  std::vector<uint8_t> untouched(data);
  sm4_encrypt_blocks(data.data(), untouched.data(), 0, &a);
  sm4_encrypt_blocks(data.data(), untouched.data(), -3, &a);
  EXPECT_EQ(untouched, data);
}

}  // namespace
