// The simulated keys' engines against published vectors and OpenSSL, and
// the factory's key data against golden bytes made from the format tables.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "KeyDataGolden.h"
#include "key_engine.h"
#include "key_format.h"

namespace {

using namespace vandu::devices;

std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return v;
}
std::string HexOf(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) std::snprintf(b, sizeof b, "%02x", p[i]), s += b;
  return s;
}

std::vector<uint8_t> OpenSslEcb(const EVP_CIPHER* cipher, const uint8_t* key, const std::vector<uint8_t>& in,
                                bool encrypt) {
  std::vector<uint8_t> out(in.size());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_CipherInit_ex(c, cipher, nullptr, key, nullptr, encrypt);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(KeyEngine, PublishedVectors) {
  uint8_t d[20];
  struct Sha {
    std::string text, digest;
  } shas[] = {{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
              {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
              {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
              {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"}};
  for (const Sha& s : shas) {
    engine::Sha1(s.text.data(), s.text.size(), d);
    EXPECT_EQ(HexOf(d, 20), s.digest) << s.text.size();
  }
  // SM4: the standard's example (key and plain text alike).
  const auto k = Unhex("0123456789abcdeffedcba9876543210");
  uint8_t b[16];
  engine::Sm4EcbEncrypt(k.data(), k.data(), b, 1);
  EXPECT_EQ(HexOf(b, 16), "681edf34d206965e86b3e94f536e4246");
  engine::Sm4EcbDecrypt(k.data(), b, b, 1);
  EXPECT_EQ(HexOf(b, 16), "0123456789abcdeffedcba9876543210");
  // AES-128: FIPS 197, appendix C.1.
  const auto ak = Unhex("000102030405060708090a0b0c0d0e0f"), ap = Unhex("00112233445566778899aabbccddeeff");
  engine::Aes128EncryptBlock(ak.data(), ap.data(), b);
  EXPECT_EQ(HexOf(b, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(engine::Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(engine::Crc32("", 0), 0u);
}

TEST(KeyEngine, AgreesWithOpenSslAndZlibOnRandomData) {
  std::mt19937 rng(7);
  for (size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::vector<uint8_t> data(n);
    for (auto& x : data) x = static_cast<uint8_t>(rng());
    uint8_t ours[20], theirs[20];
    engine::Sha1(data.data(), n, ours);
    SHA1(data.data(), n, theirs);
    EXPECT_EQ(HexOf(ours, 20), HexOf(theirs, 20)) << n;
    EXPECT_EQ(engine::Crc32(data.data(), n), static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(n)))) << n;
  }
  for (int round = 0; round < 8; ++round) {
    uint8_t key[16];
    for (auto& x : key) x = static_cast<uint8_t>(rng());
    std::vector<uint8_t> plain(16 * 30);
    for (auto& x : plain) x = static_cast<uint8_t>(rng());
    std::vector<uint8_t> ours(plain.size()), back(plain.size());
    engine::Sm4EcbEncrypt(key, plain.data(), ours.data(), 30);
    EXPECT_EQ(ours, OpenSslEcb(EVP_sm4_ecb(), key, plain, true));
    engine::Sm4EcbDecrypt(key, ours.data(), back.data(), 30);
    EXPECT_EQ(back, plain);
    uint8_t block[16];
    engine::Aes128EncryptBlock(key, plain.data(), block);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 16),
              OpenSslEcb(EVP_aes_128_ecb(), key, std::vector<uint8_t>(plain.begin(), plain.begin() + 16), true));
  }
}

// What the simulated keys' factory writes, byte for byte.
TEST(KeyFormat, FactoryKeyDataIsTheGoldenBytes) {
  const keygolden::Golden g = keygolden::Load();
  ASSERT_EQ(g.bytes.at("key-sector").size(), 512u);
  char device[25];
  uint8_t keyText[16];
  KeyTexts("12345678", device, keyText);
  EXPECT_EQ(std::string(device), g.text.at("device-password"));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(keyText), 16), g.text.at("key-text"));

  const std::vector<uint8_t> area = keygolden::PlainArea();
  uint8_t sector[kSectorBytes];
  MakeKeySector(keyText, area.data(), sector);
  EXPECT_EQ(std::vector<uint8_t>(sector, sector + 512), g.bytes.at("key-sector"));
  uint8_t jx[kJxFieldsBytes];
  MakeJxFields(keyText, area.data(), jx);
  EXPECT_EQ(std::vector<uint8_t>(jx, jx + sizeof jx), g.bytes.at("jx-fields"));
  uint8_t record[kRecordBytes];
  MakeKeyDataRecord("Backup-phrase", 2, 0, area.data() + 16, area.data() + 64, area.data() + 112, record);
  EXPECT_EQ(std::vector<uint8_t>(record, record + sizeof record), g.bytes.at("key-data-record"));
  // A phrase longer than 16 characters is its first 16.
  uint8_t longer[kRecordBytes];
  MakeKeyDataRecord("Backup-phrase-and-more", 2, 0, area.data() + 16, area.data() + 64, area.data() + 112, longer);
  MakeKeyDataRecord("Backup-phrase-an", 2, 0, area.data() + 16, area.data() + 64, area.data() + 112, record);
  EXPECT_EQ(std::memcmp(longer, record, sizeof record), 0);
}

}  // namespace
