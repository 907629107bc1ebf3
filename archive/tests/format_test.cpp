// Block-file layer, key derivation and the cipher primitives.
#include <gtest/gtest.h>

#include <cstring>

#include "ArchiveCipher.h"
#include "ArchiveConstants.h"
#include "ArchiveFile.h"
#include "crypto/md5.h"
#include "test_support.h"

using namespace mrvtest;

namespace {

// Each piece's length depends on the offset already reached, so the digest is built from several
// updates rather than one. An empty string skips the loop and gives the digest of no input.
std::string Md5Hex(std::string_view s) {
  mrv::Md5Context c;
  mrv::Md5Start(&c);
  // Feed in uneven pieces to cover the buffering.
  for (size_t i = 0; i < s.size();) {
    // Offsets 0, 1, 3 and 7 give pieces of 1, 2, 4 and 1 bytes; the last piece is cut to what
    // remains, so "cba" goes in as 1 and then 2 bytes.
    size_t n = std::min<size_t>(s.size() - i, 1 + i % 7);
    mrv::Md5Update(&c, s.data() + i, n);
    i += n;
  }
  uint8_t d[16];
  mrv::Md5Finish(&c, d);
  return Hex(d, 16);
}

// Takes two digits per byte and drops an odd last digit. A pair that starts with a non-hex
// character makes std::stoi throw.
std::vector<uint8_t> FromHex(const std::string& h) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

}  // namespace

TEST(ArchiveCipher, Fips197AppendixC3AndResultCodes) {
  auto key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto plain = FromHex("00112233445566778899aabbccddeeff");
  mrv::AesEncryptSchedule e;
  mrv::AesDecryptSchedule d;
  ASSERT_EQ(mrv::MakeAesEncryptSchedule(key.data(), 256, &e), 0);
  // The same key length is given as 256 above and as 32 here, so the test covers it both in bits
  // and in bytes.
  ASSERT_EQ(mrv::MakeAesDecryptSchedule(key.data(), 32, &d), 0);
  uint8_t out[16], back[16];
  ASSERT_EQ(mrv::AesEncipherBlock(plain.data(), out, &e), 0);
  EXPECT_EQ(Hex(out, 16), "8ea2b7ca516745bfeafc49904b496089");
  ASSERT_EQ(mrv::AesDecipherBlock(out, back, &d), 0);
  EXPECT_EQ(Hex(back, 16), Hex(plain.data(), 16));
  // In place gives the same block.
  uint8_t inPlace[16];
  std::memcpy(inPlace, plain.data(), 16);
  mrv::AesEncipherBlock(inPlace, inPlace, &e);
  EXPECT_EQ(std::memcmp(inPlace, out, 16), 0);

  mrv::AesEncryptSchedule untouched{};
  // 20 is no AES key length in bits or in bytes, so both schedule makers must answer -1.
  EXPECT_EQ(mrv::MakeAesEncryptSchedule(key.data(), 20, &untouched), -1);
  mrv::AesDecryptSchedule untouchedD{};
  EXPECT_EQ(mrv::MakeAesDecryptSchedule(key.data(), 20, &untouchedD), -1);
  // AES runs 10, 12 or 14 rounds. Spoiling the count in a schedule that worked above shows that
  // the block functions check it themselves.
  e.rounds = 11;
  EXPECT_EQ(mrv::AesEncipherBlock(plain.data(), out, &e), -1);
  d.rounds = 0;
  EXPECT_EQ(mrv::AesDecipherBlock(plain.data(), out, &d), -1);
}

TEST(ArchiveCipher, DeriveArchiveKeyIsMd5OfTextAndReversedText) {
  uint8_t k[32];
  mrv::DeriveArchiveKey("", k);
  EXPECT_EQ(Hex(k, 32), "d41d8cd98f00b204e9800998ecf8427ed41d8cd98f00b204e9800998ecf8427e");
  mrv::DeriveArchiveKey("abc", k);
  EXPECT_EQ(Hex(k, 16), "900150983cd24fb0d6963f7d28e17f72");
  // The second half is the digest of the text reversed, here "cba", computed with the project's
  // own MD5; the first half is held against a fixed value.
  EXPECT_EQ(Hex(k + 16, 16), Md5Hex("cba"));
}

// Writes a stream through the layer in uneven pieces with flushes at odd
// places (as commits do), reads it back with seeks, and deciphers the whole
// data area with OpenSSL under the derived key.
TEST(ArchiveFile, BlockLayerMatchesIndependentEcbDecryption) {
  std::u16string dir = NewFolder();
  std::u16string path = dir + u"\\blocks.bin";
  Bytes stream = RandomBytes(300000, 7);
  {
    auto f = mrv::ArchiveFile::Create(path.c_str(), mrv::kCryptAes256, "pass", 40, nullptr);
    ASSERT_TRUE(f);
    uint8_t header[40] = {};
    std::memcpy(header, mrv::kArchiveMagic, 6);
    // Byte 12 is the crypt mode: the open test below changes it to 3 and gets kErrBadCryptMode.
    header[12] = 2;
    ASSERT_TRUE(f->WriteHeader(header));
    size_t at = 0, step = 1;
    while (at < stream.size()) {
      size_t n = std::min(stream.size() - at, step);
      f->SeekData(at);  // resumes inside a partly written block
      ASSERT_EQ(f->Write(stream.data() + at, n), int64_t(n));
      at += n;
      // Lengths run 1, 8, 29, 92 and on to 68888; the next, 206669, is over the limit and restarts
      // the row at 13. Most writes therefore begin and end inside a 16-byte cipher block.
      step = step * 3 + 5;
      if (step > 100000) step = 13;
    }
    ASSERT_TRUE(f->Close());
  }
  bool ok = false;
  Bytes file = ReadFileBytes(path, &ok);
  ASSERT_TRUE(ok);
  // The data area is filled up to whole 16-byte blocks behind the 40-byte header. 300000 is
  // already a multiple of 16, so the file has 300040 bytes.
  ASSERT_EQ(file.size(), 40 + (stream.size() + 15) / 16 * 16);
  EXPECT_EQ(file[0], 'v');

  uint8_t key[32];
  mrv::DeriveArchiveKey("pass", key);
  std::string host = HostPath(path);
  std::string plain;
  // tail counts from 1, so +41 skips the 40 header bytes. Without -nopad openssl would look for
  // padding in the last block, which here is plain data.
  ASSERT_EQ(mrvtest::Run("tail -c +41 '" + host + "' | openssl enc -d -aes-256-ecb -nopad -K " + Hex(key, 32), &plain),
            0);
  ASSERT_GE(plain.size(), stream.size());
  EXPECT_EQ(std::memcmp(plain.data(), stream.data(), stream.size()), 0);

  auto r = mrv::ArchiveFile::OpenArchive(path.c_str(), "pass", true, nullptr);
  ASSERT_TRUE(r);
  // The offsets jump back and forth. A read of 70000 bytes from 65530 crosses two multiples of
  // 65536, and the one from 299990 is cut to the 10 bytes left.
  for (size_t off : {size_t(65530), size_t(0), size_t(131072), size_t(299990), size_t(17), size_t(65536 * 3 + 9)}) {
    size_t n = std::min<size_t>(70000, stream.size() - off);
    Bytes got(n);
    r->SeekData(off);
    r->Read(got.data(), n);
    EXPECT_EQ(std::memcmp(got.data(), stream.data() + off, n), 0) << off;
  }
}

TEST(ArchiveFile, TrailerRuleAndOpenErrors) {
  std::u16string dir = NewFolder();
  std::u16string arc = dir + u"\\a.vk";
  {
    auto f = mrv::ArchiveFile::Create(arc.c_str(), mrv::kCryptAes256, "", 40, nullptr);
    ASSERT_TRUE(f);
    uint8_t h[40] = {};
    std::memcpy(h, mrv::kArchiveMagic, 6);
    h[12] = 2;
    ASSERT_TRUE(f->WriteHeader(h));
    ASSERT_EQ(f->Write("hello archive", 13), 13);
    ASSERT_TRUE(f->Close());
  }
  Bytes a = ReadFileBytes(arc);
  // 40 header bytes plus 13 bytes of text filled up to 16.
  ASSERT_EQ(a.size(), 56u);

  // The same bytes behind a program stub, with the stub length as trailer.
  Bytes sfx(1000 + a.size(), 0x90);
  std::memcpy(sfx.data() + 1000, a.data(), a.size());
  // Low byte first: 1000 becomes E8 03 00 00.
  for (int i = 0; i < 4; ++i) sfx.push_back(uint8_t(1000 >> (8 * i)));
  std::u16string exe = dir + u"\\a.exe";
  ASSERT_TRUE(WriteFileBytes(exe, sfx));
  for (const auto& p : {arc, exe}) {
    DWORD err = 0;
    auto f = mrv::ArchiveFile::OpenArchive(p.c_str(), "", true, &err);
    ASSERT_TRUE(f) << err;
    EXPECT_EQ(f->Base(), p == arc ? 0u : 1000u);
    char text[14] = {};
    // Data offsets count from the end of the archive's header, wherever the archive starts, so 0
    // finds the text in both files.
    f->SeekData(0);
    f->Read(text, 13);
    EXPECT_STREQ(text, "hello archive");
  }

  // The first content is long enough for a header but lacks the magic, the second is shorter than
  // a header, and the third differs from a good archive only in its mode byte.
  struct Case {
    Bytes content;
    DWORD error;
  } cases[] = {
      {Bytes(100, 'x'), mrv::kErrNoArchiveHeader},
      {Bytes{1, 2, 3}, mrv::kErrNoArchiveHeader},
      {[&] {
         Bytes b = a;
         b[12] = 3;
         return b;
       }(),
       mrv::kErrBadCryptMode},
  };
  for (auto& c : cases) {
    std::u16string p = dir + u"\\bad.vk";
    ASSERT_TRUE(WriteFileBytes(p, c.content));
    DWORD err = 0;
    EXPECT_FALSE(mrv::ArchiveFile::OpenArchive(p.c_str(), "", true, &err));
    EXPECT_EQ(err, c.error);
  }
  DWORD err = 0;
  EXPECT_FALSE(mrv::ArchiveFile::OpenArchive((dir + u"\\none.vk").c_str(), "", true, &err));
  EXPECT_EQ(err, DWORD(ERROR_FILE_NOT_FOUND));
}

TEST(ArchiveFile, ReadingNeverWritesBack) {
  std::u16string dir = NewFolder();
  std::u16string path = dir + u"\\ro.vk";
  {
    auto f = mrv::ArchiveFile::Create(path.c_str(), mrv::kCryptAes256, "pw", 40, nullptr);
    uint8_t h[40] = {};
    std::memcpy(h, mrv::kArchiveMagic, 6);
    h[12] = 2;
    f->WriteHeader(h);
    Bytes data = RandomBytes(5000, 3);
    f->Write(data.data(), data.size());
    f->Close();
  }
  Bytes before = ReadFileBytes(path);
  // With this attribute set, an open that asks for write access fails, so opening must ask for
  // reading only.
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
  {
    DWORD err = 0;
    auto f = mrv::ArchiveFile::OpenArchive(path.c_str(), "pw", true, &err);
    ASSERT_TRUE(f) << err;
    uint8_t buf[100];
    f->SeekData(7);
    f->Read(buf, 100);
    f->SeekData(4001);
    f->Read(buf, 3);
    EXPECT_TRUE(f->Close());
  }
  EXPECT_EQ(ReadFileBytes(path), before);
  // Windows refuses to delete a file while it is marked read-only.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(ArchiveFile, MakeDirectoryPath) {
  std::u16string dir = NewFolder();
  EXPECT_TRUE(mrv::MakeDirectoryPath(dir + u"\\a\\b\\c"));
  EXPECT_TRUE(Exists(dir + u"\\a\\b\\c"));
  EXPECT_TRUE(mrv::MakeDirectoryPath(dir + u"\\a\\b"));
  ASSERT_TRUE(WriteFileBytes(dir + u"\\f", {1}));
  // An existing plain file also counts as success, so true does not prove that the path is a
  // folder. Only a path below the file fails.
  EXPECT_TRUE(mrv::MakeDirectoryPath(dir + u"\\f"));
  EXPECT_FALSE(mrv::MakeDirectoryPath(dir + u"\\f\\sub"));
}
