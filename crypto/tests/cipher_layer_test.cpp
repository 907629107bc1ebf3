// Tests of the cipher tables and sets: sizes, cascades of every set, bounded key reads, the context.
#include "crypto/cipher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "crypto/secure.h"
#include "test_util.h"

namespace {

// The walk over the sets starts at id 1 and stops when cipher_set_next returns 0, so the ids must
// run on without a gap up to 13. Both arrays are indexed by id minus one, and a new set needs an
// entry in each.
TEST(CipherSets, EnumerationAndSizes) {
  std::vector<int32_t> ids;
  for (int32_t s = 1; s; s = cipher_set_next(s)) ids.push_back(s);
  ASSERT_EQ(ids.size(), 13u);
  EXPECT_EQ(ids.front(), 1);
  EXPECT_EQ(ids.back(), 13);
  // A cascade's size is the sum of its ciphers' key sizes: the 120 of set 8 is 32 + 56 + 32, for
  // Serpent, Blowfish and AES.
  const int32_t key_sizes[] = {32, 56, 16, 32, 21, 32, 88, 120, 64, 96, 64, 96, 64};
  const int32_t modes[] = {1, 1, 1, 1, 1, 1, 3, 3, 2, 2, 2, 2, 2};
  for (int32_t s = 1; s <= 13; ++s) {
    EXPECT_EQ(cipher_set_key_size(s), key_sizes[s - 1]) << s;
    EXPECT_EQ(cipher_set_mode(s), modes[s - 1]) << s;
    // The cast makes a negative size huge, so it fails the bound as well.
    EXPECT_LE(size_t(cipher_set_schedule_size(s)), kMaxScheduleSize);
  }
  EXPECT_EQ(cipher_set_max_key_size(), 120);
}

// A result of 0 means either the end of the cascade or a cipher or set that does not exist; set
// ids 0 and 14 lie just outside the valid range.
TEST(CipherSets, WalkingTheCascade) {
  EXPECT_EQ(cipher_set_next_cipher(8, CIPHER_SERPENT), CIPHER_BLOWFISH);
  EXPECT_EQ(cipher_set_next_cipher(8, CIPHER_AES), 0);
  EXPECT_EQ(cipher_set_last_cipher(12), CIPHER_SERPENT);
  EXPECT_EQ(cipher_set_prev_cipher(12, CIPHER_AES), 0);
  EXPECT_EQ(cipher_set_prev_cipher(12, CIPHER_SERPENT), CIPHER_TWOFISH);
  EXPECT_EQ(cipher_set_next_cipher(1, CIPHER_SERPENT), 0);  // not in the set
  EXPECT_EQ(cipher_set_first_cipher(0), 0);
  EXPECT_EQ(cipher_set_first_cipher(14), 0);
  EXPECT_EQ(cipher_set_mode(99), 0);
}

TEST(CipherTable, RowsAndUnknownIds) {
  struct {
    int32_t id;
    const char* name;
    int32_t bs, ks;
  } rows[] = {{1, "AES", 16, 32},       {2, "Blowfish", 8, 56}, {3, "CAST5", 8, 16}, {4, "Serpent", 16, 32},
              {5, "Triple DES", 8, 21}, {6, "Twofish", 16, 32}, {7, "DES", 8, 7}};
  for (auto& r : rows) {
    const CIPHER_DESC* d = cipher_find(r.id);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, r.name);
    EXPECT_EQ(cipher_block_size(r.id), r.bs);
    EXPECT_EQ(cipher_key_size(r.id), r.ks);
    // Multiples of 16 keep schedules laid end to end on 16-byte boundaries if the first one starts
    // on one.
    EXPECT_EQ(cipher_schedule_size(r.id) % 16, 0);
  }
  for (int32_t bad : {0, 8, -1, 1000}) {
    EXPECT_EQ(cipher_find(bad), nullptr);
    EXPECT_EQ(cipher_block_size(bad), 0);
    EXPECT_EQ(cipher_key_size(bad), 0);
    EXPECT_EQ(cipher_schedule_size(bad), 0);
    // An unknown id has to leave the block as it was; its first byte, 1, is the one checked.
    uint8_t block[16] = {1, 2, 3}, sched[16] = {}, key[32] = {};
    cipher_set_key(bad, key, sizeof key, sched);
    cipher_encrypt_block(bad, block, sched);
    EXPECT_EQ(block[0], 1);
  }
}

TEST(CipherSets, CascadeRoundTripsForEverySet) {
  CRYPTO_CONTEXT* ctx = crypto_context_alloc();
  ASSERT_NE(ctx, nullptr);
  // 128 bytes cover the longest set key, 120.
  auto key = pattern(128, 9);
  for (int32_t s = 1; s; s = cipher_set_next(s)) {
    cipher_set_init_keys(s, key.data(), key.size(), ctx->key_schedules);
    auto block = pattern(16, 100 + uint32_t(s));
    auto orig = block;
    cipher_set_encrypt_block(s, block.data(), ctx->key_schedules);
    // Without this check a cipher that did nothing would pass the round trip.
    EXPECT_NE(block, orig) << s;
    cipher_set_decrypt_block(s, block.data(), ctx->key_schedules);
    EXPECT_EQ(block, orig) << s;
  }
  crypto_context_free(ctx);
}

// Triple DES reads 24 key bytes for its 21-byte key size: the bytes past the
// layout matter when present, and reads stop at the given length.
TEST(CipherSets, TripleDesKeyReadsAreBounded) {
  auto key = pattern(24, 4);
  std::vector<uint8_t> a(cipher_schedule_size(CIPHER_TRIPLE_DES)), b(a.size()), c(a.size());
  cipher_set_init_keys(5, key.data(), 24, a.data());
  auto changed = key;
  // Byte 22 lies past the 21-byte size. The top bit is flipped because DES ignores the lowest bit
  // of each key byte, which could leave the schedules equal.
  changed[22] ^= 0x80;
  cipher_set_init_keys(5, changed.data(), 24, b.data());
  EXPECT_NE(a, b);
  std::vector<uint8_t> exact(key.begin(), key.begin() + 21);  // heap block of exactly 21 bytes
  cipher_set_init_keys(5, exact.data(), exact.size(), c.data());
  // Key bytes beyond the given length count as zero, so 21 bytes and the same key padded with
  // three zeros give one schedule.
  auto zero_tail = key;
  zero_tail[21] = zero_tail[22] = zero_tail[23] = 0;
  cipher_set_init_keys(5, zero_tail.data(), 24, b.data());
  EXPECT_EQ(b, c);
}

// Returns the process's locked memory as the kernel reports it, or -1 if the line is not found;
// stol skips the padding and stops before the unit.
long locked_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(CryptoContext, AllocatedLockedAndWiped) {
  long before = locked_kib();
  CRYPTO_CONTEXT* ctx = crypto_context_alloc();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->cipher_set, -1);
#ifndef __SANITIZE_ADDRESS__        // the address sanitizer turns mlock into a no-op
  EXPECT_GT(locked_kib(), before);  // RLIMIT_MEMLOCK allows at least 64 KiB
#endif
  crypto_context_free(ctx);
  // An exact match with the starting figure shows that freeing the context also unlocks its pages.
  EXPECT_EQ(locked_kib(), before);

  uint8_t secret[100];
  std::memset(secret, 0x5A, sizeof secret);
  secure_wipe(secret, sizeof secret);
  for (uint8_t b : secret) ASSERT_EQ(b, 0);
}

}  // namespace
