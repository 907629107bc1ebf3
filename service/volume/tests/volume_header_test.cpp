// Volume headers: every set and PRF round trip, the plain layout checked
// with OpenSSL's PBKDF2 and zlib's CRC-32, and the reader's refusals.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "VolumeHeader.h"
#include "crypto/rand_pool.h"
#include "crypto/sector.h"

namespace {

// Tests the header builder and reader against each other, against a derivation done by OpenSSL and
// against stored header files. The set-1 helpers open and reseal a header in place, so tests can
// check plaintext offsets or alter a field and see how the reader reacts. Each context handed out
// by the code under test sits in a holder that frees it at scope end, also when an ASSERT leaves
// the test early.
struct Ctx {
  CRYPTO_CONTEXT* p = nullptr;
  ~Ctx() {
    if (p) crypto_context_free(p);
  }
};

class VolumeHeader : public ::testing::Test {
 protected:
  // The builder draws its salt, and a missing key area, from this pool, so the pool must be ready
  // before the first test.
  static void SetUpTestSuite() { ASSERT_EQ(rand_pool_init(), 0); }
};

// A fixed pattern, 3, 10, 17 and so on modulo 256; as 7 is odd, all 256 bytes differ and a shifted
// copy shows up. The stored headers hold this same pattern, so changing the formula breaks
// StoredHeadersOpen.
std::vector<uint8_t> KeyArea() {
  std::vector<uint8_t> k(256);
  for (int i = 0; i < 256; ++i) k[i] = static_cast<uint8_t>(i * 7 + 3);
  return k;
}

// Reads n big-endian bytes, at most 8, without the be:: helpers the code under test uses: bytes 01
// 00 give 0x0100.
uint64_t Be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Decrypts a set-1 / HMAC-SHA-1 header with an independent derivation.
void DecryptSet1(uint8_t* h, const char* password) {
  uint8_t derived[152];
  // The salt lies unencrypted at offset 64. The 152 bytes are a 32-byte seed and 120 bytes of
  // cipher keys.
  ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(password, int(strlen(password)), h + 64, 64, 2000, sizeof derived, derived), 1);
  alignas(16) static uint8_t schedules[kMaxScheduleSize];
  cipher_set_init_keys(1, derived + 32, 120, schedules);
  uint32_t iv[4], w[2];
  std::memcpy(iv, derived, 16);
  // The whitening overlaps the second half of the IV: both take seed bytes 8..15.
  std::memcpy(w, derived + 8, 8);
  decrypt_buffer(h + 128, 384, schedules, iv, w, 1);
}

// The inverse of DecryptSet1. The salt in h is never encrypted, so the same password gives the
// same keys again.
void EncryptSet1(uint8_t* h, const char* password) {
  uint8_t derived[152];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC_SHA1(password, int(strlen(password)), h + 64, 64, 2000, sizeof derived, derived), 1);
  alignas(16) static uint8_t schedules[kMaxScheduleSize];
  cipher_set_init_keys(1, derived + 32, 120, schedules);
  uint32_t iv[4], w[2];
  std::memcpy(iv, derived, 16);
  std::memcpy(w, derived + 8, 8);
  encrypt_buffer(h + 128, 384, schedules, iv, w, 1);
}

// The first and the last candidate of the trial order; every set and PRF is
// mounted through the driver by the machine test of the driver client.
TEST_F(VolumeHeader, FirstAndLastCandidatesReadBackKeysTimesAndHiddenSize) {
  auto key = KeyArea();
  // The bytes of the time differ from one another, so a wrong byte order or offset can't pass
  // unnoticed.
  const uint64_t created = 0x01D9A1B2C3D4E5F6ull, hidden = 0x123456789A00ull;
  for (auto [set, prf] : {std::pair{1, PRF_HMAC_SHA1}, {13, PRF_HMAC_RIPEMD160}}) {
    {
      SCOPED_TRACE(testing::Message() << "set " << set << " prf " << prf);
      uint8_t h[512];
      Ctx made, normal, asHidden;
      ASSERT_EQ(create_volume_header(h, set, "Wd9pQ3xZ", nullptr, prf, key.data(), created, &made.p, hidden), 0);
      EXPECT_EQ(made.p->hidden_volume_size, hidden);
      ASSERT_EQ(read_volume_header(h, nullptr, "Wd9pQ3xZ", &normal.p), 0);
      EXPECT_EQ(normal.p->cipher_set, set);
      EXPECT_EQ(normal.p->prf, prf);
      EXPECT_EQ(normal.p->hidden_volume, 0);
      // The header does store the hidden size, but the reader reports it for the hidden position
      // alone.
      EXPECT_EQ(normal.p->hidden_volume_size, 0u);
      EXPECT_EQ(normal.p->volume_creation_time, created);
      EXPECT_EQ(std::memcmp(normal.p->key_area, key.data(), 256), 0);
      // The reader's data context is the builder's.
      EXPECT_EQ(std::memcmp(normal.p->iv_seed, made.p->iv_seed, 32), 0);
      EXPECT_EQ(std::memcmp(normal.p->key_schedules, made.p->key_schedules, cipher_set_schedule_size(set)), 0);
      // The same header found in the hidden position gives its hidden size.
      uint8_t other[512] = {};
      // The zero-filled normal header fails every trial, so the match has to come from the second
      // argument.
      ASSERT_EQ(read_volume_header(other, h, "Wd9pQ3xZ", &asHidden.p), 0);
      EXPECT_EQ(asHidden.p->hidden_volume, 1);
      EXPECT_EQ(asHidden.p->hidden_volume_size, hidden);
    }
  }
}

TEST_F(VolumeHeader, LayoutDecryptsWithIndependentDerivation) {
  uint8_t h1[512], h2[512];
  Ctx a, b;
  ASSERT_EQ(create_volume_header(h1, 1, "secret", nullptr, PRF_HMAC_SHA1, nullptr, 0, &a.p, 0), 0);
  ASSERT_EQ(create_volume_header(h2, 1, "secret", nullptr, PRF_HMAC_SHA1, nullptr, 0, &b.p, 0), 0);
  EXPECT_NE(std::memcmp(h1 + 64, h2 + 64, 64), 0) << "a new salt each time";
  // No leading bytes were passed, so the first 64 stay zero.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(h1[i], 0);
  DecryptSet1(h1, "secret");
  EXPECT_EQ(std::memcmp(h1 + 128, "TRUE", 4), 0);
  EXPECT_EQ(Be(h1 + 132, 2), 2u);
  EXPECT_EQ(Be(h1 + 134, 2), 0x0100u);
  EXPECT_EQ(Be(h1 + 136, 4), crc32(0, h1 + 256, 256));
  EXPECT_EQ(Be(h1 + 156, 8), 0u);
  // The hidden size ends at offset 163 and the key area starts at 256; the gap between them is
  // left zero.
  for (int i = 164; i < 256; ++i) ASSERT_EQ(h1[i], 0);
  EXPECT_EQ(std::memcmp(h1 + 256, a.p->key_area, 256), 0);
  EXPECT_EQ(std::memcmp(h1 + 256, a.p->iv_seed, 32), 0);
  // Both stamps are recent local FILETIMEs, the header's not before the volume's.
  EXPECT_GE(Be(h1 + 148, 8), Be(h1 + 140, 8));
  // 600 seconds in units of 100 ns. The subtraction is unsigned, so a stamp later than now wraps
  // to a huge value and fails too.
  EXPECT_LT(volume_local_filetime() - Be(h1 + 148, 8), 600ull * 10000000);
}

// A file that can't be opened gives an empty vector, which the caller's size check reports.
std::vector<uint8_t> ReadData(const char* name) {
  std::ifstream f(std::string(VANDU_SOURCE) + "/service/volume/tests/data/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Headers written by earlier builds (tests/data/) keep opening with what they
// were made with: stored boxes depend on it.
TEST_F(VolumeHeader, StoredHeadersOpen) {
  // The second password is written as two literals because a hex escape takes in every hex digit
  // after it, and would swallow the "12".
  struct Stored {
    const char* file;
    const char* password;  // GBK
    int32_t set, prf;
    uint64_t created, hidden;
  } stored[] = {
      {"set1_sha1.bin", "Wd9pQ3xZ", 1, PRF_HMAC_SHA1, 0x01D9A1B2C3D4E5F6ull, 0},
      {"set13_rmd160_hidden.bin",
       "\xc3\xdc\xc2\xeb"
       "12",
       13, PRF_HMAC_RIPEMD160, 0x01DA000011112222ull, 0x123456789A00ull},
      {"set8_sha1_empty_password.bin", "", 8, PRF_HMAC_SHA1, 0x01C0FFEE00000001ull, 0},
  };
  const auto key = KeyArea();
  for (const auto& x : stored) {
    SCOPED_TRACE(x.file);
    auto h = ReadData(x.file);
    ASSERT_EQ(h.size(), 512u);
    Ctx normal, asHidden, wrong;
    ASSERT_EQ(read_volume_header(h.data(), nullptr, x.password, &normal.p), 0);
    EXPECT_EQ(normal.p->cipher_set, x.set);
    EXPECT_EQ(normal.p->prf, x.prf);
    EXPECT_EQ(normal.p->volume_creation_time, x.created);
    EXPECT_EQ(std::memcmp(normal.p->key_area, key.data(), 256), 0);
    uint8_t other[512] = {};
    ASSERT_EQ(read_volume_header(other, h.data(), x.password, &asHidden.p), 0);
    EXPECT_EQ(asHidden.p->hidden_volume_size, x.hidden);
    EXPECT_NE(read_volume_header(h.data(), nullptr, "not it", &wrong.p), 0);
  }
  // The first one also opens with an independent derivation.
  auto h = ReadData("set1_sha1.bin");
  // Decrypts h in place, so from here on it holds plaintext and the reader could no longer open
  // it.
  DecryptSet1(h.data(), "Wd9pQ3xZ");
  EXPECT_EQ(std::memcmp(h.data() + 128, "TRUE", 4), 0);
  EXPECT_EQ(Be(h.data() + 136, 4), crc32(0, h.data() + 256, 256));
  EXPECT_EQ(Be(h.data() + 140, 8), 0x01D9A1B2C3D4E5F6ull);
}

TEST_F(VolumeHeader, ReaderRefusesWhatIsNotAValidHeader) {
  uint8_t base[512];
  Ctx made;
  ASSERT_EQ(create_volume_header(base, 1, "secret", nullptr, PRF_HMAC_SHA1, nullptr, 0, &made.p, 0), 0);
  struct Case {
    const char* name;
    const char* password;
    // Null leaves the header as built, so that case varies the password alone.
    void (*change)(uint8_t*);  // on the plaintext, re-encrypted after
    // 3 is the wrong-password result and 17 the too-new version. A flip at 300 lies in the key
    // area and breaks its CRC; offset 200 lies in the gap that no check covers.
    int expect;
  } cases[] = {
      {"wrong password", "secreT", nullptr, 3},
      {"key area byte flipped", "secret", [](uint8_t* h) { h[300] ^= 1; }, 3},
      {"magic changed", "secret", [](uint8_t* h) { h[131] = 'F'; }, 3},
      {"required version 0x031B", "secret", [](uint8_t* h) { h[134] = 0x03, h[135] = 0x1B; }, 17},
      {"required version 0x031A", "secret", [](uint8_t* h) { h[134] = 0x03, h[135] = 0x1A; }, 0},
      {"reserved bytes not checked", "secret", [](uint8_t* h) { h[200] = 0x55; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t h[512];
    std::memcpy(h, base, 512);
    if (c.change) {
      // The edit has to land on plaintext: changing ciphertext would garble the decrypted data
      // instead of setting one chosen byte.
      DecryptSet1(h, "secret");
      c.change(h);
      EncryptSet1(h, "secret");
    }
    Ctx got;
    EXPECT_EQ(read_volume_header(h, nullptr, c.password, &got.p), c.expect);
    // A too-new version still hands out a context, which Ctx then frees; a wrong password gives
    // null.
    EXPECT_EQ(got.p != nullptr, c.expect != 3);
  }
}

TEST_F(VolumeHeader, BuilderRefusesUnknownPrfOrSetAndLeavesTheBuffer) {
  // The first two pairs vary the PRF with set 1, the last two take sets just outside the range 1
  // to 13.
  for (auto [set, prf] : {std::pair{1, 0}, {1, 3}, {0, 1}, {14, 1}}) {
    uint8_t h[512];
    // A fill pattern that shows any write to the buffer, which a refused call must leave alone.
    std::memset(h, 0xA5, sizeof h);
    Ctx got;
    EXPECT_EQ(create_volume_header(h, set, "x", nullptr, prf, nullptr, 0, &got.p, 0), VOLUME_HEADER_BAD_ARGUMENT);
    EXPECT_EQ(got.p, nullptr);
    for (uint8_t b : h) ASSERT_EQ(b, 0xA5);
  }
}

}  // namespace
