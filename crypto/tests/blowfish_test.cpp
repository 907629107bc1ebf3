// Blowfish tests: the author's vectors in little-endian halves, the layer's 56-byte key, many blocks at once.
#include "crypto/blowfish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "crypto/cpu.h"
#include "test_util.h"

namespace {

// Encrypts the 8 bytes of a block as the layer does: each half a
// little-endian word.
std::string enc_bytes(const std::vector<uint8_t>& key, std::vector<uint8_t> block, bool decrypt = false) {
  blowfish_ctx c;
  blowfish_set_key(&c, int(key.size()), key.data());
  uint32_t w[2];
  for (int i = 0; i < 2; ++i)
    w[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
           uint32_t(block[4 * i + 3]) << 24;
  if (decrypt)
    blowfish_decrypt_block(w, &c);
  else
    blowfish_encrypt_block(w, &c);
  for (int i = 0; i < 8; ++i) block[i] = uint8_t(w[i / 4] >> (8 * (i % 4)));
  return hex(block);
}

std::vector<uint8_t> swap_halves(const std::string& h) {
  auto v = unhex(h);
  std::reverse(v.begin(), v.begin() + 4);
  std::reverse(v.begin() + 4, v.end());
  return v;
}

TEST(Blowfish, AuthorsVectorsInLittleEndianHalves) {
  // Schneier's published set (key, plaintext, ciphertext in the standard's order).
  const auto recs = read_local_vectors("blowfish.txt", "Blowfish/ECB");
  ASSERT_EQ(recs.size(), 6u);
  for (const auto& r : recs) {
    auto want = swap_halves(hex(r["Ciphertext"]));
    EXPECT_EQ(enc_bytes(r["Key"], swap_halves(hex(r["Plaintext"]))), hex(want)) << hex(r["Key"]);
    EXPECT_EQ(enc_bytes(r["Key"], want, true), hex(swap_halves(hex(r["Plaintext"]))));
  }
}

TEST(Blowfish, LayerKeyOf56Bytes) {
  std::vector<uint8_t> key;
  for (int i = 0; i < 7; ++i) {
    auto k = unhex("3000000000000000");
    key.insert(key.end(), k.begin(), k.end());
  }
  EXPECT_EQ(enc_bytes(key, unhex("0000001001000000")), "9a6f857df2633061");
  // Keys above 72 bytes are cut to 72.
  auto k72 = pattern(72, 5), k80 = k72;
  k80.resize(80, 0xAB);
  EXPECT_EQ(enc_bytes(k72, pattern(8, 6)), enc_bytes(k80, pattern(8, 6)));
}

// Runs of blocks across the widths of the side-by-side paths and their
// remainders equal block by block, both ways.
TEST(Blowfish, ManyBlocksEqualOneByOne) {
  blowfish_ctx c;
  const auto key = pattern(56, 9);
  blowfish_set_key(&c, int(key.size()), key.data());
  for (size_t n : {1, 3, 4, 5, 7, 8, 9, 12, 13, 16, 23, 64}) {
    const auto plain = pattern(8 * n + 8, uint32_t(n));
    for (bool decrypt : {false, true}) {
      auto want = plain, got = plain;
      for (size_t i = 0; i < n; ++i) {
        uint32_t w[2];
        std::memcpy(w, plain.data() + 8 * i, 8);
        decrypt ? blowfish_decrypt_block(w, &c) : blowfish_encrypt_block(w, &c);
        std::memcpy(want.data() + 8 * i, w, 8);
      }
      (decrypt ? blowfish_decrypt_blocks : blowfish_encrypt_blocks)(&c, got.data(), n);
      EXPECT_EQ(got, want) << "n " << n << (decrypt ? " decrypt" : " encrypt");
    }
  }
}

// CBC decryption of masked blocks in place, against one block at a time,
// on the processor's path and the portable one: the widths of both and
// their remainders, the first block's IV, each block's predecessor read
// before it is overwritten.
TEST(Blowfish, CbcDecryptOfMaskedBlocks) {
  blowfish_ctx c;
  const auto key = pattern(56, 21);
  blowfish_set_key(&c, int(key.size()), key.data());
  const uint64_t iv = 0x0123456789ABCDEFull, mask = 0xF0E1D2C3B4A59687ull;
  for (bool hw : {true, false}) {
    const bool before = crypto_use_hardware(hw);
    for (size_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 63, 64, 67}) {
      const auto stored = pattern(8 * n, uint32_t(n) + 40);
      const auto want = cbc_masked_model(stored, n, iv, mask, [&](uint8_t* b) {
        uint32_t w[2];
        std::memcpy(w, b, 8);
        blowfish_decrypt_block(w, &c);
        std::memcpy(b, w, 8);
      });
      auto got = stored;
      blowfish_cbc_decrypt(&c, got.data(), n, iv, mask);
      EXPECT_EQ(got, want) << "n " << n << (hw ? " processor path" : " portable");
    }
    crypto_use_hardware(before);
  }
}

}  // namespace
