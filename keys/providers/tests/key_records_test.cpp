// Key data records and soft-key records, checked against OpenSSL's SM4 and
// zlib's CRC-32.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "KeyRecords.h"
#include "SoftKey.h"

// Checks the byte layout and encryption of three records: key data records, soft-key records and
// the logon hand-over. Expected ciphertext comes from OsslSm4 and expected checksums from zlib, so
// an error shared by the project's own sealing and unsealing code would still show. Further tests
// compare whole records with stored files and try sizes just outside the accepted ones, where the
// output buffer must stay unchanged.
extern "C" int CreateKeyItem(void* out, unsigned outSize, const char* identity, const char* rootKey, int typeByte,
                             const void* block, int blockSize);

namespace {

// Runs SM4 in ECB mode over n bytes, which must be a multiple of 16, because padding is off and no
// final call follows.
std::vector<uint8_t> OsslSm4(const std::string& key16, const void* in, size_t n, bool encrypt) {
  EXPECT_EQ(key16.size(), 16u);
  std::vector<uint8_t> out(n + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_sm4_ecb(), nullptr, reinterpret_cast<const uint8_t*>(key16.data()), nullptr,
                    encrypt ? 1 : 0);
  // With padding on, decryption would hold back the last block and the result would come out 16
  // bytes short.
  EVP_CIPHER_CTX_set_padding(c, 0);
  int len = 0;
  EVP_CipherUpdate(c, out.data(), &len, static_cast<const uint8_t*>(in), static_cast<int>(n));
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(len));
  return out;
}

// Fills up to 48 bytes with NULs, the fixed text size that build_key_data_record encrypts whole.
// The text must not be longer than 48 characters, since the copy is not bounded.
std::string Text48(const char* s) {
  std::string t(48, '\0');
  std::memcpy(t.data(), s, std::strlen(s));
  return t;
}

const std::string kRoot = "R0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJ";  // 47 characters

TEST(KeyDataRecord, DecodesWithIndependentSm4AndCrc) {
  const std::string root = Text48("root-key-text-0123456789"), ident = Text48("identity-42");
  uint8_t cap[32];
  for (int i = 0; i < 32; ++i) cap[i] = static_cast<uint8_t>(0xA0 + i);
  // The buffer is ten bytes larger than the record and filled with 0xEE, so a write past byte 179
  // shows up, as do reserved bytes that were never zeroed.
  std::vector<uint8_t> buf(190, 0xEE);
  auto* rec = reinterpret_cast<KEY_DATA_RECORD*>(buf.data());
  unsigned length = 190;
  ASSERT_TRUE(build_key_data_record(&rec, "pass", &length, 2, 1, root.data(), ident.data(), cap));
  EXPECT_EQ(length, 180u);
  for (size_t i = 180; i < 190; ++i) EXPECT_EQ(buf[i], 0xEE) << i;

  // A short pass phrase is filled up with the character '0', not with NUL bytes, to the 16 bytes
  // of an SM4 key.
  const std::string key = "pass000000000000";
  EXPECT_EQ(OsslSm4(key, buf.data() + 8, 48, false), std::vector<uint8_t>(root.begin(), root.end()));
  EXPECT_EQ(OsslSm4(key, buf.data() + 56, 48, false), std::vector<uint8_t>(ident.begin(), ident.end()));
  EXPECT_EQ(OsslSm4(key, buf.data() + 116, 32, false), std::vector<uint8_t>(cap, cap + 32));
  // The check value is the CRC-32 of an encrypted block, not of the record: eight bytes of check
  // text, then major 2 and minor 1 as little-endian 32-bit numbers at bytes 8 and 12.
  uint8_t check[16] = {};
  std::memcpy(check, KEY_RECORD_CHECK_TEXT, 8);
  check[8] = 2;
  check[12] = 1;
  const auto sealedCheck = OsslSm4(key, check, 16, true);
  uint32_t le[5];
  std::memcpy(le, buf.data(), 4);
  // Bytes 104 to 115 hold major, minor and the capability length, 32. The fourth word copied is
  // already the start of the encrypted capability at 116 and is not compared.
  std::memcpy(le + 1, buf.data() + 104, 16);
  EXPECT_EQ(le[0], crc32(0, sealedCheck.data(), 16));
  EXPECT_EQ(le[1], 2u);
  EXPECT_EQ(le[2], 1u);
  EXPECT_EQ(le[3], 32u);
  EXPECT_EQ(le[0], key_data_record_check_value("pass", 2, 1));
  for (size_t i : {4, 5, 6, 7}) EXPECT_EQ(buf[i], 0);
  for (size_t i = 148; i < 180; ++i) EXPECT_EQ(buf[i], 0);
}

TEST(KeyDataRecord, PassPhraseKeyAndShortBuffer) {
  const std::string root = Text48("r"), ident = Text48("i");
  uint8_t cap[32] = {};
  auto build = [&](const char* pass) {
    std::vector<uint8_t> b(180);
    auto* r = reinterpret_cast<KEY_DATA_RECORD*>(b.data());
    unsigned n = 180;
    EXPECT_TRUE(build_key_data_record(&r, pass, &n, 2, 1, root.data(), ident.data(), cap));
    return b;
  };
  // Only the first 16 characters of the pass phrase count, so the trailing XYZ changes nothing.
  EXPECT_EQ(build("0123456789abcdefXYZ"), build("0123456789abcdef"));
  EXPECT_EQ(OsslSm4("0000000000000000", build("").data() + 8, 48, false),
            std::vector<uint8_t>(root.begin(), root.end()));

  // One byte less than the 180 needed: the call must fail, set the length to 0 and write nothing.
  std::vector<uint8_t> small(179, 0x55);
  auto* r = reinterpret_cast<KEY_DATA_RECORD*>(small.data());
  unsigned n = 179;
  EXPECT_FALSE(build_key_data_record(&r, "p", &n, 2, 1, root.data(), ident.data(), cap));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(small, std::vector<uint8_t>(179, 0x55));
}

TEST(SoftKeyRecord, CreateKeyItemRefusals) {
  const uint8_t block[16] = {};
  struct Case {
    unsigned outSize;
    std::string root;
    int blockSize;
  } cases[] = {{159, kRoot, 16}, {160, kRoot.substr(0, 46), 16}, {160, kRoot, 15}, {160, kRoot, 17}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out(200, 0x77);
    EXPECT_EQ(CreateKeyItem(out.data(), c.outSize, "id", c.root.c_str(), 1, block, c.blockSize), 0);
    EXPECT_EQ(out, std::vector<uint8_t>(200, 0x77));
  }
}

TEST(SoftKeyRecord, CreateKeyItemLayout) {
  uint8_t block[16];
  for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(i + 1);
  const std::string longText(60, 'L');
  struct Case {
    std::string root, identity;
  } cases[] = {{kRoot, "alice"}, {kRoot + "0123456789012", longText}};
  for (const auto& c : cases) {
    SoftKeyRecord r;
    ASSERT_EQ(CreateKeyItem(&r, sizeof r, c.identity.c_str(), c.root.c_str(), 0x1234, block, 16), 160);
    EXPECT_STREQ(r.ProvingText, SOFTKEY_PROVING_TEXT);
    EXPECT_EQ(std::string(r.RootKey), kRoot);  // cut to 47, NUL at byte 63
    EXPECT_EQ(r.RootKey[47], 0);
    EXPECT_EQ(std::string(r.Identity), c.identity.substr(0, 47));
    // Only the low byte of the type is kept, so 0x1234 leaves 0x34 at index 2; the other 31 bytes
    // stay 0xFF.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(r.Capability[i], i == 2 ? 0x34 : 0xFF) << i;
    EXPECT_EQ(std::memcmp(r.Block, block, 16), 0);
  }
}

TEST(SoftKeyRecord, SealMatchesOpenSslAndUnsealChecksProvingText) {
  const uint8_t block[16] = {9};
  SoftKeyRecord plain;
  ASSERT_EQ(CreateKeyItem(&plain, sizeof plain, "alice", kRoot.c_str(), 1, block, 16), 160);
  uint8_t sealed[160];
  SealSoftKeyRecord(plain, "pw", sealed);
  // The soft-key record pads its password with blanks to 16 bytes, unlike the '0' fill of key data
  // records. All 160 bytes, the proving text included, are encrypted as ten blocks.
  EXPECT_EQ(OsslSm4("pw              ", sealed, 160, false),
            std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&plain), reinterpret_cast<uint8_t*>(&plain) + 160));
  // The blank-padded form the console sends seals under the same key.
  uint8_t sealed8[160];
  SealSoftKeyRecord(plain, "pw      ", sealed8);
  EXPECT_EQ(std::memcmp(sealed, sealed8, 160), 0);

  SoftKeyRecord out;
  // The 0x5A fill shows that a wrong password leaves the caller's record as it was.
  std::memset(&out, 0x5A, sizeof out);
  EXPECT_FALSE(UnsealSoftKeyRecord(sealed, "wrong", &out));
  EXPECT_EQ(out.RootKey[0], 0x5A);
  ASSERT_TRUE(UnsealSoftKeyRecord(sealed, "pw", &out));
  EXPECT_EQ(std::memcmp(&out, &plain, 160), 0);

  // The proving text is compared without regard to case.
  SoftKeyRecord lower = plain;
  for (char& ch : lower.ProvingText) ch = static_cast<char>(tolower(ch));
  // Encrypted through OpenSSL, so the lower-case proving text reaches the unsealing code exactly
  // as set here.
  const auto other = OsslSm4("pw              ", &lower, 160, true);
  EXPECT_TRUE(UnsealSoftKeyRecord(other.data(), "pw", &out));
}

// Reads the file's raw bytes, whitespace included. A file that cannot be opened gives an empty
// vector, which the callers' size checks turn into a test failure.
std::vector<uint8_t> Stored(const char* name) {
  std::ifstream f(std::string(VANDU_SOURCE) + "/keys/providers/tests/data/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Records made outside this code (tests/data/README.md) are read and written
// byte for byte.
TEST(StoredRecords, SoftKeyAndKeyDataRecordsMatchTheirFiles) {
  const auto softKey = Stored("softkey_alice_pw.bin");
  ASSERT_EQ(softKey.size(), 160u);
  // These inputs must stay as they are, since the stored file was made from them. The comparison
  // can be exact because ECB sealing uses no random data.
  const uint8_t block[16] = {9};
  SoftKeyRecord plain, opened;
  ASSERT_EQ(CreateKeyItem(&plain, sizeof plain, "alice", kRoot.c_str(), 1, block, 16), 160);
  uint8_t sealed[160];
  SealSoftKeyRecord(plain, "pw", sealed);
  EXPECT_EQ(std::vector<uint8_t>(sealed, sealed + 160), softKey);
  ASSERT_TRUE(UnsealSoftKeyRecord(softKey.data(), "pw", &opened));
  EXPECT_EQ(std::memcmp(&opened, &plain, 160), 0);

  const auto keyData = Stored("key_data_pass_2_1.bin");
  ASSERT_EQ(keyData.size(), 180u);
  const std::string root = Text48("root-key-text-0123456789"), ident = Text48("identity-42");
  uint8_t cap[32];
  for (int i = 0; i < 32; ++i) cap[i] = static_cast<uint8_t>(0xA0 + i);
  std::vector<uint8_t> buf(180);
  auto* rec = reinterpret_cast<KEY_DATA_RECORD*>(buf.data());
  unsigned length = 180;
  ASSERT_TRUE(build_key_data_record(&rec, "pass", &length, 2, 1, root.data(), ident.data(), cap));
  EXPECT_EQ(buf, keyData);
  DWORD check;
  // The check value is the first four bytes of the stored record, so it can be compared without
  // decrypting anything.
  std::memcpy(&check, keyData.data(), 4);
  EXPECT_EQ(key_data_record_check_value("pass", 2, 1), check);
}

TEST(LogonHandoff, RecordLayout) {
  LogonHandoffRecord r;
  ASSERT_TRUE(MakeLogonHandoffRecord("alice", "abc", &r));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(r.Sequence[i], i);
  EXPECT_STREQ(r.Account, "alice");
  // Short passwords are blank-padded to eight characters and longer ones cut to eight, so
  // "0123456789" arrives as "01234567".
  EXPECT_STREQ(r.Password, "abc     ");
  ASSERT_TRUE(MakeLogonHandoffRecord("bob", "0123456789", &r));
  EXPECT_STREQ(r.Password, "01234567");
  for (uint8_t z : r.Zero) EXPECT_EQ(z, 0);
  // An account name is refused when too long rather than cut: 31 characters is the longest
  // accepted.
  EXPECT_TRUE(MakeLogonHandoffRecord(std::string(31, 'a').c_str(), "x", &r));
  EXPECT_FALSE(MakeLogonHandoffRecord(std::string(32, 'a').c_str(), "x", &r));
}

}  // namespace
