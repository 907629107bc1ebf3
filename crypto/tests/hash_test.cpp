#include "crypto/hash.h"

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

TEST(Sha1, PublishedVectors) {
  size_t n = 0;
  for (const char* file : {"sha.txt", "sha1_160_fips_180.txt"})
    for (const auto& r : read_vectors(file, "SHA-1")) {
      EXPECT_EQ(sha1_hex(r["Message"]), hex(r["Digest"])) << file << " length " << r["Message"].size();
      ++n;
    }
  EXPECT_GT(n, 100u);
}

TEST(Rmd160, AuthorsVectors) {
  // From the RIPEMD-160 paper by Dobbertin, Bosselaers and Preneel.
  struct { const char* m; const char* d; } v[] = {
      {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
      {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
      {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "b0e20b6e3116640286ed3a87a5713079b21f5189"},
  };
  for (auto& x : v) EXPECT_EQ(rmd_hex(x.m), x.d) << '"' << x.m << '"';
  std::string eighty;
  for (int i = 0; i < 8; ++i) eighty += "1234567890";
  EXPECT_EQ(rmd_hex(eighty), "9b752e45573d4b39f4dbd3323cab82bf63326bfb");
  EXPECT_EQ(rmd_hex(std::string(1000000, 'a')), "52783243c1697bdbe16d37f97f68f08325dc1528");
}

// RFC 2202 (HMAC-SHA1) and RFC 2286 (HMAC-RIPEMD-160), including the 80-byte keys.
TEST(Hmac, Rfc2202AndRfc2286) {
  auto sha = read_vectors("hmac.txt", "HMAC(SHA-1)");
  auto rmd = read_vectors("hmac.txt", "HMAC(RIPEMD-160)");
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
  struct { std::string p, s; int c; size_t len; const char* dk; } v[] = {
      {"password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"password", "salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (auto& x : v) {
    std::vector<uint8_t> out(x.len + 1, 0x5A);
    pbkdf2_hmac_sha1(x.p.data(), x.p.size(), x.s.data(), x.s.size(), x.c, out.data(), x.len);
    EXPECT_EQ(hex(out.data(), x.len), x.dk) << x.p << " c=" << x.c;
    EXPECT_EQ(out[x.len], 0x5A);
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
