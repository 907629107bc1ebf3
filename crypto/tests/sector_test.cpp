// Sector layer tests: IVs, every set against a libgcrypt model and known answers, chaining, headers.
#include "crypto/sector.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "crypto/cipher.h"
#include "sector_model.h"
#include "test_util.h"

namespace {

using namespace sector_model;

struct CtxDeleter {
  void operator()(CRYPTO_CONTEXT* c) const { crypto_context_free(c); }
};
using Ctx = std::unique_ptr<CRYPTO_CONTEXT, CtxDeleter>;

Ctx keyed(int32_t set, const std::vector<uint8_t>& key) {
  Ctx c(crypto_context_alloc());
  cipher_set_init_keys(set, key.data(), key.size(), c->key_schedules);
  c->cipher_set = set;
  return c;
}

uint32_t crc_of(uint32_t w) { return crc32_u32_oracle(w); }

TEST(SectorIv, EdgeCases) {
  uint8_t zero[32] = {};
  uint32_t iv[4], wh[2];
  for (int bs : {8, 16}) {
    sector_iv_whitening(0, bs, iv, zero, wh);
    EXPECT_EQ(iv[0] | iv[1] | wh[0] | wh[1], 0u);
    sector_iv_whitening(1, bs, iv, zero, wh);
    EXPECT_EQ(iv[0], 1u);
    EXPECT_EQ(iv[1], 0u);
    if (bs == 16) {
      EXPECT_EQ(iv[2], 1u);
      EXPECT_EQ(iv[3], 0u);
    }
    EXPECT_EQ(wh[0], 0xB8BC6765u) << bs;
    EXPECT_EQ(wh[1], 0xB8BC6765u) << bs;
  }
  // 2^32: odd seed words XOR 1, even ones unchanged.
  auto seed = pattern(32, 1);
  sector_iv_whitening(1ull << 32, 16, iv, seed.data(), wh);
  uint32_t s[8];
  std::memcpy(s, seed.data(), 32);
  EXPECT_EQ(iv[0], s[0]);
  EXPECT_EQ(iv[1], s[1] ^ 1);
  EXPECT_EQ(iv[2], s[2]);
  EXPECT_EQ(iv[3], s[3] ^ 1);
  EXPECT_EQ(wh[0], crc_of(s[4]) ^ crc_of(s[7] ^ 1));
  EXPECT_EQ(wh[1], crc_of(s[5] ^ 1) ^ crc_of(s[6]));
}

TEST(SectorIv, OracleCrcAgrees) {
  EXPECT_EQ(crc32_u32_oracle(0), 0x2144DF1Cu);
  EXPECT_EQ(crc32_u32_oracle(1), 0x99F8B879u);
}

// Every set, random keys, seeds and data, runs of sectors starting at many
// sector numbers (across the 32-bit boundary), against the model; on both
// the portable and the hardware path.
TEST(Sectors, MatchLibgcryptModelForEverySet) {
  ASSERT_TRUE(gcry_check_version(nullptr));
  const uint64_t firsts[] = {0, 1, 3, 0xFFFFFFFEull, 1ull << 32, 0x0123456789ABull, ~0ull - 80};
  BothPaths::run([&](const char* path) {
    for (int32_t set = 1; set; set = cipher_set_next(set)) {
      auto key = pattern(152, uint32_t(set) * 7);
      auto seed = pattern(32, uint32_t(set) * 7 + 1);
      Ctx ctx = keyed(set, key);
      SetModel model(set, key);
      ASSERT_TRUE(model.Ready()) << "set " << set;
      for (uint64_t first : firsts) {
        // Long runs reach the widest groups and their remainders.
        uint32_t count = set == 1 ? 77 : (first == 0xFFFFFFFEull ? 300 : 3);
        auto plain = pattern(512 * count, uint32_t(first) + uint32_t(set));
        auto ours = plain;
        encrypt_sectors(ours.data(), first, count, ctx->key_schedules, seed.data(), set);
        auto want = plain;
        for (uint32_t k = 0; k < count; ++k) model.sector(want.data() + 512 * k, first + k, seed.data(), true);
        ASSERT_EQ(ours, want) << path << " set " << set << " first " << first;
        // From a buffer of its own into another, both off any alignment (a
        // request's bytes follow its headers): the same, the input as it was.
        std::vector<uint8_t> from(80 + plain.size()), to(3 + plain.size());
        std::memcpy(from.data() + 80, plain.data(), plain.size());
        encrypt_sectors_to(from.data() + 80, to.data() + 3, first, count, ctx->key_schedules, seed.data(), set);
        ASSERT_TRUE(std::equal(want.begin(), want.end(), to.begin() + 3)) << path << " set " << set;
        ASSERT_TRUE(std::equal(plain.begin(), plain.end(), from.begin() + 80)) << path << " set " << set;
        decrypt_sectors(ours.data(), first, count, ctx->key_schedules, seed.data(), set);
        ASSERT_EQ(ours, plain) << path << " set " << set;
        // The model decrypts what we encrypt (and so checks the inverse too).
        for (uint32_t k = 0; k < count; ++k) model.sector(want.data() + 512 * k, first + k, seed.data(), false);
        ASSERT_EQ(want, plain) << path << " set " << set;
      }
    }
  });
}

// Known answers kept as data: one sector of every set, each direction, on
// both paths.
TEST(Sectors, KnownAnswersOfEverySet) {
  const auto recs = read_local_vectors("sector.txt", "Sector/Encrypt");
  ASSERT_EQ(recs.size(), 13u);
  auto number = [](const std::vector<uint8_t>& b) {
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return v;
  };
  BothPaths::run([&](const char* path) {
    for (const auto& r : recs) {
      const int32_t set = int32_t(number(r["Set"]));
      const uint64_t sector = number(r["Sector"]);
      ASSERT_EQ(r["Plaintext"].size(), 512u);
      Ctx ctx = keyed(set, r["Key"]);
      auto buf = r["Plaintext"];
      encrypt_sectors(buf.data(), sector, 1, ctx->key_schedules, r["Seed"].data(), set);
      EXPECT_EQ(hex(buf), hex(r["Ciphertext"])) << path << " set " << set;
      decrypt_sectors(buf.data(), sector, 1, ctx->key_schedules, r["Seed"].data(), set);
      EXPECT_EQ(buf, r["Plaintext"]) << path << " set " << set;
    }
  });
}

std::vector<int> changed_blocks(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<int> out;
  for (int i = 0; i < 32; ++i)
    if (std::memcmp(a.data() + 16 * i, b.data() + 16 * i, 16) != 0) out.push_back(i);
  return out;
}

TEST(Sectors, ChainingProperties) {
  auto key = pattern(152, 5);
  auto seed = pattern(32, 6);
  for (int32_t set = 1; set; set = cipher_set_next(set)) {
    Ctx ctx = keyed(set, key);
    auto plain = pattern(512, 8);
    // The same plaintext in two sectors encrypts differently.
    std::vector<uint8_t> two(plain);
    two.insert(two.end(), plain.begin(), plain.end());
    encrypt_sectors(two.data(), 40, 2, ctx->key_schedules, seed.data(), set);
    EXPECT_NE(std::memcmp(two.data(), two.data() + 512, 512), 0) << set;

    // A changed byte leaves the blocks before it alone and changes all after.
    auto a = plain, b = plain;
    b[200] ^= 1;
    encrypt_sectors(a.data(), 9, 1, ctx->key_schedules, seed.data(), set);
    encrypt_sectors(b.data(), 9, 1, ctx->key_schedules, seed.data(), set);
    std::vector<int> want;
    for (int i = 12; i < 32; ++i) want.push_back(i);
    EXPECT_EQ(changed_blocks(a, b), want) << set;

    // A wrong sector number garbles every block.
    decrypt_sectors(a.data(), 10, 1, ctx->key_schedules, seed.data(), set);
    EXPECT_EQ(changed_blocks(a, plain).size(), 32u) << set;
  }
}

TEST(Sectors, InnerAndOuterChainingDiffer) {
  // Set 13 (Serpent, Twofish) chains the cascade once; two single passes
  // of the same ciphers, as the inner mode would run them, differ.
  auto key = pattern(64, 2), seed = pattern(32, 3), plain = pattern(512, 4);
  Ctx ctx = keyed(13, key);
  auto outer = plain;
  encrypt_sectors(outer.data(), 5, 1, ctx->key_schedules, seed.data(), 13);
  auto inner = plain;
  uint32_t iv[4], wh[2];
  sector_iv_whitening(5, 16, iv, seed.data(), wh);
  encrypt_buffer_cbc(inner.data(), 512, ctx->key_schedules, iv, wh, 0, CIPHER_SERPENT);
  encrypt_buffer_cbc(inner.data(), 512, ctx->key_schedules + cipher_schedule_size(CIPHER_SERPENT), iv, wh, 0,
                     CIPHER_TWOFISH);
  EXPECT_NE(outer, inner);
}

// The 384-byte header part: one IV and whitening for the whole buffer.
TEST(HeaderBuffer, RoundTripsAndFollowsTheMode) {
  auto key = pattern(152, 11), seed = pattern(32, 12);
  uint32_t iv[4], wh[2];
  std::memcpy(iv, seed.data(), 16);
  std::memcpy(wh, seed.data() + 8, 8);
  for (int32_t set = 1; set; set = cipher_set_next(set)) {
    Ctx ctx = keyed(set, key);
    auto plain = pattern(384, uint32_t(set));
    auto buf = plain;
    encrypt_buffer(buf.data(), 384, ctx->key_schedules, iv, wh, set);
    EXPECT_NE(buf, plain);
    if (cipher_set_mode(set) == MODE_OUTER_CBC) {
      auto one = plain;
      encrypt_buffer_cbc(one.data(), 384, ctx->key_schedules, iv, wh, set, 0);
      EXPECT_EQ(buf, one) << set;
    }
    decrypt_buffer(buf.data(), 384, ctx->key_schedules, iv, wh, set);
    EXPECT_EQ(buf, plain) << set;
  }
  // Unknown sets and modes leave the buffer alone.
  auto buf = pattern(384, 1), orig = buf;
  Ctx ctx = keyed(1, key);
  encrypt_buffer(buf.data(), 384, ctx->key_schedules, iv, wh, 0);
  encrypt_sectors(buf.data(), 0, 0, ctx->key_schedules, seed.data(), 1);
  encrypt_buffer_cbc(buf.data(), 384, ctx->key_schedules, iv, wh, 0, 42);
  EXPECT_EQ(buf, orig);
}

}  // namespace
