// CAST-128 tests: RFC 2144 single blocks and the maintenance test, many blocks at once.
#include "crypto/cast5.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/cpu.h"
#include "test_util.h"

namespace {

// RFC 2144 appendix B.1: 128, 80 and 40-bit keys.
TEST(Cast5, Rfc2144SingleBlocks) {
  const auto recs = read_local_vectors("cast5.txt", "CAST-128/ECB");
  ASSERT_EQ(recs.size(), 3u);
  for (const auto& r : recs) {
    const auto& key = r["Key"];
    cast5_ctx c;
    cast5_set_key(&c, int(key.size()), key.data());
    uint8_t b[8];
    cast5_ecb_block(r["Plaintext"].data(), b, &c, 1);
    EXPECT_EQ(hex(b, 8), hex(r["Ciphertext"])) << hex(key);
    cast5_ecb_block(b, b, &c, 0);
    EXPECT_EQ(hex(b, 8), hex(r["Plaintext"]));
  }
}

// RFC 2144 appendix B.2: the maintenance test, which reaches every S-box
// entry of the key schedule.
TEST(Cast5, Rfc2144MaintenanceTest) {
  const auto recs = read_local_vectors("cast5.txt", "CAST-128/Maintenance");
  ASSERT_EQ(recs.size(), 1u);
  auto a = recs[0]["Key"], b = a;
  for (int i = 0; i < 1000000; ++i) {
    cast5_ctx c;
    cast5_set_key(&c, 16, b.data());
    cast5_ecb_block(a.data(), a.data(), &c, 1);
    cast5_ecb_block(a.data() + 8, a.data() + 8, &c, 1);
    cast5_set_key(&c, 16, a.data());
    cast5_ecb_block(b.data(), b.data(), &c, 1);
    cast5_ecb_block(b.data() + 8, b.data() + 8, &c, 1);
  }
  EXPECT_EQ(hex(a), hex(recs[0]["A"]));
  EXPECT_EQ(hex(b), hex(recs[0]["B"]));
}

// Runs of blocks across the widths of the side-by-side paths and their
// remainders equal block by block, both ways, for 16 and 12 rounds.
TEST(Cast5, ManyBlocksEqualOneByOne) {
  for (int key_len : {16, 10}) {
    cast5_ctx c;
    cast5_set_key(&c, key_len, pattern(16, 4).data());
    for (size_t n : {1, 3, 4, 5, 6, 7, 10, 11, 12, 13, 64}) {
      const auto plain = pattern(8 * n + 8, uint32_t(n));
      for (int dir : {1, 0}) {
        auto want = plain, got = plain;
        for (size_t i = 0; i < n; ++i) cast5_ecb_block(plain.data() + 8 * i, want.data() + 8 * i, &c, dir);
        (dir ? cast5_encrypt_blocks : cast5_decrypt_blocks)(&c, got.data(), n);
        EXPECT_EQ(got, want) << "key " << key_len << " n " << n << " dir " << dir;
      }
    }
  }
}

// CBC decryption of masked blocks in place, against one block at a time,
// on the processor's path and the portable one, for 16 and 12 rounds: the
// widths and their remainders, the first block's IV, each block's
// predecessor read before it is overwritten.
TEST(Cast5, CbcDecryptOfMaskedBlocks) {
  const uint64_t iv = 0x0123456789ABCDEFull, mask = 0xF0E1D2C3B4A59687ull;
  for (int key_len : {16, 10}) {
    cast5_ctx c;
    cast5_set_key(&c, key_len, pattern(16, 8).data());
    for (bool hw : {true, false}) {
      const bool before = crypto_use_hardware(hw);
      for (size_t n : {1, 3, 4, 5, 8, 11, 12, 13, 16, 17, 63, 64}) {
        const auto stored = pattern(8 * n, uint32_t(n) + 60);
        const auto want =
            cbc_masked_model(stored, n, iv, mask, [&](uint8_t* block) { cast5_ecb_block(block, block, &c, 0); });
        auto got = stored;
        cast5_cbc_decrypt(&c, got.data(), n, iv, mask);
        EXPECT_EQ(got, want) << "key " << key_len << " n " << n << (hw ? " processor path" : " portable");
      }
      crypto_use_hardware(before);
    }
  }
}

}  // namespace
