// Hash tests: SHA-1, RIPEMD-160 and MD5 vectors, HMAC (RFC 2202, 2286), PBKDF2, CRC-32 check values.
#include "crypto/hash.h"
#include "crypto/md5.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>

#include "test_util.h"

namespace {

std::string sha1_hex(const std::vector<uint8_t>& m) {
  sha1_ctx c;
  sha1_init(&c);
  // Uneven pieces exercise the block buffer.
  size_t pos = 0, step = 1;
  while (pos < m.size()) {
    size_t n = std::min(step, m.size() - pos);
    sha1_update(&c, m.data() + pos, n);
    pos += n;
    step = step * 3 + 1;
  }
  uint8_t d[20];
  sha1_final(d, &c);
  return hex(d, 20);
}

std::string rmd_hex(const std::string& m) {
  rmd160_ctx c;
  rmd160_init(&c);
  rmd160_update(&c, m.data(), m.size() / 2);
  rmd160_update(&c, m.data() + m.size() / 2, m.size() - m.size() / 2);
  uint8_t d[20];
  rmd160_final(d, &c);
  EXPECT_EQ(c.h[0] | c.h[4] | uint32_t(c.bits), 0u) << "context not cleared";
  return hex(d, 20);
}

// FIPS 180's examples and NIST's byte-oriented messages of every length to 64 bytes.
TEST(Sha1, PublishedVectors) {
  const auto recs = read_local_vectors("sha1.txt", "SHA-1");
  ASSERT_EQ(recs.size(), 132u);
  BothPaths::run([&](const char* path) {
    for (const auto& r : recs)
      EXPECT_EQ(sha1_hex(r["Message"]), hex(r["Digest"])) << path << " length " << r["Message"].size();
  });
}

// The bare compression (as the entropy pool calls it, words as given) is
// the same on the portable and the hardware path, chained over many blocks.
TEST(Sha1, CompressionAgreesOnBothPaths) {
  uint32_t h[2][5] = {{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0}};
  h[1][0] = h[0][0], h[1][1] = h[0][1], h[1][2] = h[0][2], h[1][3] = h[0][3], h[1][4] = h[0][4];
  uint32_t w[16];
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 16; ++i) w[i] = uint32_t(round * 0x9E3779B9u) ^ uint32_t(i * 0x85EBCA6Bu) ^ h[0][i % 5];
    for (int path = 0; path < 2; ++path) {
      bool prev = crypto_use_hardware(path == 1);
      sha1_compress(h[path], w);
      crypto_use_hardware(prev);
    }
    ASSERT_EQ(std::memcmp(h[0], h[1], sizeof h[0]), 0) << "block " << round;
  }
}

TEST(Rmd160, AuthorsVectors) {
  const auto recs = read_local_vectors("rmd160.txt", "RIPEMD-160");
  ASSERT_EQ(recs.size(), 9u);
  for (const auto& r : recs) {
    const std::string m(r["Message"].begin(), r["Message"].end());
    EXPECT_EQ(rmd_hex(m), hex(r["Digest"])) << "length " << m.size();
  }
}

// RFC 2202 (HMAC-SHA1) and RFC 2286 (HMAC-RIPEMD-160), including the 80-byte keys.
TEST(Md5, Rfc1321TestSuite) {
  const auto recs = read_local_vectors("md5.txt", "MD5");
  ASSERT_EQ(recs.size(), 7u);
  for (const auto& r : recs) {
    const auto& m = r["Message"];
    mrv::Md5Context c;
    mrv::Md5Start(&c);
    // Uneven pieces exercise the block buffer.
    for (size_t i = 0; i < m.size();) {
      size_t n = std::min<size_t>(m.size() - i, 1 + i % 7);
      mrv::Md5Update(&c, m.data() + i, n);
      i += n;
    }
    uint8_t d[16];
    mrv::Md5Finish(&c, d);
    EXPECT_EQ(hex(d, 16), hex(r["Digest"])) << "length " << m.size();
  }
}

TEST(Hmac, Rfc2202AndRfc2286) {
  auto sha = read_local_vectors("hmac.txt", "HMAC(SHA-1)");
  auto rmd = read_local_vectors("hmac.txt", "HMAC(RIPEMD-160)");
  ASSERT_GE(sha.size(), 7u);
  ASSERT_GE(rmd.size(), 7u);
  bool long_key = false;
  for (const auto& r : sha) {
    uint8_t tag[20];
    const auto& want = r["MAC"];
    hmac_sha1(r["Key"].data(), r["Key"].size(), r["Message"].data(), r["Message"].size(), tag, want.size());
    EXPECT_EQ(hex(tag, want.size()), hex(want));
    long_key |= r["Key"].size() > 64;
  }
  for (const auto& r : rmd) {
    uint8_t tag[20];
    hmac_rmd160(r["Key"].data(), r["Key"].size(), r["Message"].data(), r["Message"].size(), tag);
    EXPECT_EQ(hex(tag, r["MAC"].size()), hex(r["MAC"]));
  }
  EXPECT_TRUE(long_key);
}

TEST(Hmac, ShortOutputWritesOnlyThatMuch) {
  uint8_t out[20];
  std::memset(out, 0xEE, sizeof out);
  hmac_sha1("Jefe", 4, "what do ya want for nothing?", 28, out, 4);
  EXPECT_EQ(hex(out, 4), "effcdf6a");
  for (int i = 4; i < 20; ++i) EXPECT_EQ(out[i], 0xEE);
}

TEST(Pbkdf2, Rfc6070) {
  const auto recs = read_local_vectors("pbkdf2.txt", "PBKDF2(HMAC-SHA1)");
  ASSERT_EQ(recs.size(), 5u);
  for (const auto& r : recs) {
    int c = 0;
    for (uint8_t b : r["Iterations"]) c = c << 8 | b;
    const auto &p = r["Secret"], &salt = r["Salt"], &dk = r["DerivedKey"];
    std::vector<uint8_t> out(dk.size() + 1, 0x5A);
    pbkdf2_hmac_sha1(p.data(), p.size(), salt.data(), salt.size(), c, out.data(), dk.size());
    EXPECT_EQ(hex(out.data(), dk.size()), hex(dk)) << std::string(p.begin(), p.end()) << " c=" << c;
    EXPECT_EQ(out[dk.size()], 0x5A);
  }
}

// The header derivation: 152 bytes = 7 whole blocks and 12 bytes of the
// eighth, 2000 iterations, 64-byte salt; both PRFs against libgcrypt.
TEST(Pbkdf2, HeaderDerivationMatchesLibgcrypt) {
  ASSERT_TRUE(gcry_check_version(nullptr));
  auto salt = pattern(64, 7);
  const char* pw = "AbcdefghijKLMNOPqrstuvwxyz012345";
  for (int algo : {GCRY_MD_SHA1, GCRY_MD_RMD160}) {
    uint8_t ours[153], theirs[152];
    ours[152] = 0x77;
    if (algo == GCRY_MD_SHA1)
      pbkdf2_hmac_sha1(pw, strlen(pw), salt.data(), 64, 2000, ours, 152);
    else
      pbkdf2_hmac_rmd160(pw, strlen(pw), salt.data(), 64, 2000, ours, 152);
    ASSERT_EQ(gcry_kdf_derive(pw, strlen(pw), GCRY_KDF_PBKDF2, algo, salt.data(), 64, 2000, 152, theirs), 0);
    EXPECT_EQ(hex(ours, 152), hex(theirs, 152)) << "algo " << algo;
    EXPECT_EQ(ours[152], 0x77);
  }
}

TEST(Crc32, CheckValues) {
  EXPECT_EQ(crc32_buffer("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_buffer("", 0), 0u);
  uint8_t zero[4] = {}, one[4] = {1, 0, 0, 0};
  EXPECT_EQ(crc32_u32(zero), 0x2144DF1Cu);
  EXPECT_EQ(crc32_u32(one), 0x99F8B879u);
}

}  // namespace
