// Serpent tests: the NESSIE set 1 vector, random keys and blocks and runs of blocks against libgcrypt.
#include "crypto/serpent.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <vector>

#include "../src/serpent_simd.h"
#include "test_util.h"

namespace {

TEST(Serpent, NessieSet1Vector0) {
  const auto recs = read_local_vectors("serpent.txt", "Serpent/ECB");
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& r : recs) {
    const auto& key = r["Key"];
    serpent_ctx c;
    serpent_set_key(key.data(), int(key.size()), &c);
    uint8_t b[16];
    serpent_encrypt_block(r["Plaintext"].data(), b, &c);
    EXPECT_EQ(hex(b, 16), hex(r["Ciphertext"])) << hex(key);
    serpent_decrypt_block(b, b, &c);
    EXPECT_EQ(hex(b, 16), hex(r["Plaintext"]));
  }
}

// Random 256-bit keys and blocks against libgcrypt, both directions.
TEST(Serpent, MatchesLibgcrypt) {
  ASSERT_TRUE(gcry_check_version(nullptr));
  for (uint32_t i = 0; i < 50; ++i) {
    auto key = pattern(32, i), pt = pattern(16, 1000 + i);
    serpent_ctx c;
    serpent_set_key(key.data(), 32, &c);
    uint8_t ours[16], theirs[16];
    serpent_encrypt_block(pt.data(), ours, &c);
    gcry_cipher_hd_t h;
    ASSERT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_SERPENT256, GCRY_CIPHER_MODE_ECB, 0), 0);
    ASSERT_EQ(gcry_cipher_setkey(h, key.data(), 32), 0);
    gcry_cipher_encrypt(h, theirs, 16, pt.data(), 16);
    gcry_cipher_close(h);
    ASSERT_EQ(hex(ours, 16), hex(theirs, 16)) << i;
    serpent_decrypt_block(ours, ours, &c);
    ASSERT_EQ(hex(ours, 16), hex(pt));
  }
}

// Runs of every length the vector paths split at (16 and 8 lanes, the
// rest block by block), in place and not, against libgcrypt's ECB; with the
// processor's paths and without.
TEST(Serpent, ManyBlocksMatchLibgcrypt) {
  ASSERT_TRUE(gcry_check_version(nullptr));
  auto key = pattern(32, 9);
  serpent_ctx c;
  serpent_set_key(key.data(), 32, &c);
  gcry_cipher_hd_t h;
  ASSERT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_SERPENT256, GCRY_CIPHER_MODE_ECB, 0), 0);
  ASSERT_EQ(gcry_cipher_setkey(h, key.data(), 32), 0);
  BothPaths::run([&](const char* path) {
    for (size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 32u, 33u, 48u, 100u}) {
      auto pt = pattern(16 * n, uint32_t(n));
      std::vector<uint8_t> ref(pt.size()), ours(pt.size());
      gcry_cipher_encrypt(h, ref.data(), ref.size(), pt.data(), pt.size());
      serpent_encrypt_blocks(&c, pt.data(), ours.data(), n);
      EXPECT_EQ(hex(ours), hex(ref)) << path << " encrypt n=" << n;
      serpent_decrypt_blocks(&c, ours.data(), ours.data(), n);
      EXPECT_EQ(hex(ours), hex(pt)) << path << " decrypt n=" << n;
    }
  });
  gcry_cipher_close(h);
}

}  // namespace
