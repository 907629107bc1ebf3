// Single-file archives: round trips, layout, independent checks, bad input.
#include <gtest/gtest.h>

#include <cstring>

#include <win32/codepage.h>

#include "ArchiveCipher.h"
#include "ArchiveConstants.h"
#include "SingleArchive.h"
#include "test_support.h"

using namespace mrvtest;

namespace {

// The archive calls in this file take narrow strings, so paths and entry names are turned into GBK
// bytes first. Name lengths therefore count bytes, and a Chinese character takes two.
std::string A(const std::u16string& w) { return vandu::WideToGbk(w); }

// Reads eight bytes, lowest first, so 06 00 00 00 00 00 00 00 gives 6. Each byte is widened before
// the shift, because shifting an int by 32 or more is undefined. Nothing checks the range: the
// caller must know that at + 8 lies within b.
uint64_t Get64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(b[at + i]) << (8 * i);
  return v;
}

}  // namespace

// Pins the bytes on disk of an archive that was created and closed without a Commit, then opens it
// again through the same object.
TEST(SingleArchive, EmptyArchiveLayout) {
  std::u16string dir = NewFolder();
  std::string path = A(dir + u"\\empty.vk");
  mrv::SingleArchive a;
  ASSERT_TRUE(a.Create(path.c_str(), 3, 2, "", nullptr));
  a.Close();
  Bytes b = ReadFileBytes(dir + u"\\empty.vk");
  // 40 bytes of header, then the 6-byte directory magic filled up to one 16-byte cipher block: 40
  // + 16 = 56.
  ASSERT_EQ(b.size(), 56u);
  EXPECT_EQ(std::memcmp(b.data(), "vkff\xAA\x6A", 6), 0);
  EXPECT_EQ(b[6], 0);
  EXPECT_EQ(b[7], 2);
  // Table offsets count from the end of the header, so the directory of an empty archive is at 0
  // and the names follow its 6 magic bytes. The sizes at 32 and 36 agree: 6 bytes of directory,
  // none of names.
  EXPECT_EQ(Get64(b, 16), 0u);
  EXPECT_EQ(Get64(b, 24), 6u);
  EXPECT_EQ(b[32], 6);
  EXPECT_EQ(b[36], 0);
  DWORD err = 0;
  EXPECT_TRUE(a.Open(path.c_str(), "", &err)) << err;
  EXPECT_TRUE(a.Entries().empty());
  a.Close();
  // Creation never overwrites.
  EXPECT_FALSE(a.Create(path.c_str(), 3, 2, "", &err));
  EXPECT_EQ(err, DWORD(ERROR_FILE_EXISTS));
}

// Every size class through both compressions and both crypt modes, with a
// Chinese name of 259 bytes' reach, then read back; the AES archive's data
// decrypts with OpenSSL and inflates with zlib-flate.
TEST(SingleArchive, RoundTripAndIndependentDecoding) {
  std::u16string dir = NewFolder();
  std::string text;
  while (text.size() < 500000) text += "compressible line " + std::to_string(text.size() % 101) + "\n";
  const std::pair<std::u16string, Bytes> files[] = {
      {u"empty", {}},
      {u"k4", RandomBytes(4096 * 4, 1)},
      {u"odd", RandomBytes(65537, 2)},
      {vandu::Utf8ToWide("中文名称.txt"), Bytes(text.begin(), text.end())},
  };
  for (auto& [n, d] : files) ASSERT_TRUE(WriteFileBytes(dir + u"\\" + n, d));
  // "folder\" takes 7 bytes, so 252 letters bring the whole name to 259.
  std::string longName = A(u"folder\\") + std::string(259 - 7, 'n');
  for (uint32_t compression : {1u, 3u}) {
    for (uint32_t crypt : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << "compression " << compression << " crypt " << crypt);
      std::u16string arc = NewFolder() + u"\\a.vk";
      mrv::SingleArchive a;
      ASSERT_TRUE(a.Create(A(arc).c_str(), compression, crypt, "pw", nullptr));
      ASSERT_TRUE(a.AddFolderEntry("folder"));
      uint64_t progress = 0;
      for (auto& [n, d] : files)
        ASSERT_TRUE(a.AddFile(A(dir + u"\\" + n).c_str(), "folder\\" + A(n), &progress, nullptr, nullptr));
      ASSERT_TRUE(a.AddFile(A(dir + u"\\odd").c_str(), longName, nullptr, nullptr, nullptr));
      ASSERT_TRUE(a.Commit());
      a.Close();

      DWORD err = 0;
      // Mode 1 is not enciphered, so a password that was never set must not stop the open.
      ASSERT_TRUE(a.Open(A(arc).c_str(), crypt == 1 ? "any password" : "pw", &err)) << err;
      // The folder is entry 0, the four files are 1 to 4 in the order added, and the long name is
      // 5.
      ASSERT_EQ(a.Entries().size(), 6u);
      EXPECT_EQ(a.Entries()[0].attributes, 16u);
      EXPECT_EQ(a.Find(longName), 5);
      std::u16string out = NewFolder();
      for (size_t i = 1; i < a.Entries().size(); ++i) {
        // Outputs are named by index, so the 259-byte entry name never has to exist on disk.
        std::string o = A(out) + "\\" + std::to_string(i);
        ASSERT_TRUE(a.ExtractFile(i, o.c_str(), nullptr, nullptr, &err)) << err;
        // Entry 5 was added from "odd", which is files[2]; the others are shifted by one because
        // of the folder entry.
        const Bytes& want = i < 5 ? files[i - 1].second : files[2].second;
        EXPECT_TRUE(ReadFileBytes(vandu::GbkToWide(o)) == want) << i;
      }
      if (compression == 3 && crypt == 2) {
        const mrv::SingleEntry& e = a.Entries()[4];
        uint8_t key[32];
        mrv::DeriveArchiveKey("pw", key);
        std::string inflated;
        // tail -c +41 drops the 40-byte header. ECB blocks stand alone, so everything after it
        // deciphers in one go, and -nopad is needed because the fill is not the padding OpenSSL
        // would check and strip. dataOffset counts from 0 in that plain stream and tail from 1,
        // hence the + 1; head then cuts off the block fill and whatever follows the entry.
        std::string cmd = "tail -c +41 '" + HostPath(arc) + "' | openssl enc -d -aes-256-ecb -nopad -K " +
                          Hex(key, 32) + " | tail -c +" + std::to_string(e.dataOffset + 1) + " | head -c " +
                          std::to_string(e.storedSize) + " | zlib-flate -uncompress";
        ASSERT_EQ(mrvtest::Run(cmd, &inflated), 0);
        EXPECT_TRUE(inflated == text);
      }
      a.Close();
      if (crypt == 2) {
        err = 0;
        EXPECT_FALSE(a.Open(A(arc).c_str(), "wrong", &err));
        EXPECT_EQ(err, mrv::kErrWrongArchivePassword);
      }
    }
  }
}

TEST(SingleArchive, SelfExtractingCopyIsReadOnlyAndChangesLeaveDataInPlace) {
  std::u16string dir = NewFolder();
  ASSERT_TRUE(WriteFileBytes(dir + u"\\f", RandomBytes(3000, 5)));
  std::string arc = A(dir + u"\\a.vk");
  mrv::SingleArchive a;
  ASSERT_TRUE(a.Create(arc.c_str(), 3, 2, "pw", nullptr));
  ASSERT_TRUE(a.AddFile(A(dir + u"\\f").c_str(), "f", nullptr, nullptr, nullptr));
  ASSERT_TRUE(a.AddFile(A(dir + u"\\f").c_str(), "g", nullptr, nullptr, nullptr));
  ASSERT_TRUE(a.Commit());
  a.Close();
  Bytes bytes = ReadFileBytes(dir + u"\\a.vk");

  Bytes sfx(777, 0xCC);
  sfx.resize(777 + bytes.size());
  std::memcpy(sfx.data() + 777, bytes.data(), bytes.size());
  // The length goes last, low byte first: 777 is 0x0309, stored as 09 03 00 00.
  for (int i = 0; i < 4; ++i) sfx.push_back(uint8_t(777 >> (8 * i)));
  ASSERT_TRUE(WriteFileBytes(dir + u"\\p.exe", sfx));
  DWORD err = 0;
  ASSERT_TRUE(a.Open(A(dir + u"\\p.exe").c_str(), "pw", &err)) << err;
  EXPECT_TRUE(a.ReadOnly());
  ASSERT_TRUE(a.ExtractFile(1, A(dir + u"\\g.out").c_str(), nullptr, nullptr, &err));
  EXPECT_EQ(ReadFileBytes(dir + u"\\g.out"), RandomBytes(3000, 5));
  EXPECT_FALSE(a.Remove("f"));
  a.Close();
  // Neither the extraction nor the refused Remove may have changed a byte.
  EXPECT_EQ(ReadFileBytes(dir + u"\\p.exe"), sfx);

  // Removing an entry leaves the data in place; the new directory goes beside
  // the old one, so the file grows by one directory at most, however many
  // times entries are removed and added again.
  ASSERT_TRUE(a.Open(arc.c_str(), "pw", &err));
  ASSERT_EQ(a.Find("g"), 1);
  // Kept to show in each round that g's data has not moved.
  const uint64_t gAt = a.Entries()[1].dataOffset;
  a.Close();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(a.Open(arc.c_str(), "pw", &err));
    // No Commit follows: Close alone must leave a file that reopens with only g in it. Removal
    // goes by name, since f no longer has to be entry 0 after it has been added again.
    ASSERT_TRUE(a.Remove("f"));
    a.Close();
    // 6 + 36 + 1 = 43 bytes, rounded up to three blocks of 16.
    EXPECT_LE(ReadFileBytes(dir + u"\\a.vk").size(), bytes.size() + 48);  // magic, one record, "g", in blocks
    ASSERT_TRUE(a.Open(arc.c_str(), "pw", &err));
    ASSERT_EQ(a.Entries().size(), 1u);
    EXPECT_EQ(a.Entries()[0].dataOffset, gAt);
    ASSERT_TRUE(a.ExtractFile(0, A(dir + u"\\g2.out").c_str(), nullptr, nullptr, &err));
    EXPECT_EQ(ReadFileBytes(dir + u"\\g2.out"), RandomBytes(3000, 5));
    ASSERT_TRUE(a.AddFile(A(dir + u"\\f").c_str(), "f", nullptr, nullptr, nullptr));
    ASSERT_TRUE(a.Commit());
    a.Close();
    // The next round measures its growth from this file, not from the first one.
    bytes = ReadFileBytes(dir + u"\\a.vk");
  }
}

TEST(SingleArchive, DamagedDirectoriesAndUnsafeNames) {
  std::u16string dir = NewFolder();
  ASSERT_TRUE(WriteFileBytes(dir + u"\\f", {'x', 'y'}));
  std::string arc = A(dir + u"\\d.vk");
  mrv::SingleArchive a;
  ASSERT_TRUE(a.Create(arc.c_str(), 1, 1, "", nullptr));
  ASSERT_TRUE(a.AddFile(A(dir + u"\\f").c_str(), "f", nullptr, nullptr, nullptr));
  ASSERT_TRUE(a.Commit());
  a.Close();
  Bytes good = ReadFileBytes(dir + u"\\d.vk");
  // Plain archive: the directory lies at 40 + 2 (after the two data bytes).
  const size_t entry = 40 + 2 + 6;
  // One byte to overwrite in a good archive. Fields are stored low byte first, so a 1 in the last
  // byte of an 8-byte field, as at entry + 23 or entry + 15, adds 2^56 and points far beyond the
  // file. A valid directory size here is 6 + 36 = 42; 43 leaves one byte over.
  struct Case {
    size_t at;
    uint8_t value;
  } cases[] = {
      {entry + 24, 0xFF},  // name length
      {entry + 31, 0x40},  // name offset
      {entry + 23, 0x01},  // data offset
      {entry + 15, 0x01},  // stored size
      {32, 7 + 36},        // directory size not a whole number of entries
  };
  for (const Case& c : cases) {
    // Starts from the good bytes each time, so that every case has exactly one fault.
    Bytes b = good;
    b[c.at] = c.value;
    ASSERT_TRUE(WriteFileBytes(dir + u"\\d.vk", b));
    DWORD err = 0;
    EXPECT_FALSE(a.Open(arc.c_str(), "", &err)) << c.at;
    EXPECT_EQ(err, DWORD(ERROR_FILE_CORRUPT)) << c.at;
  }
  // The header still gives the sizes of the whole file, which is now three bytes short.
  Bytes cut(good.begin(), good.end() - 3);
  ASSERT_TRUE(WriteFileBytes(dir + u"\\d.vk", cut));
  DWORD err = 0;
  EXPECT_FALSE(a.Open(arc.c_str(), "", &err));
  EXPECT_EQ(err, DWORD(ERROR_FILE_CORRUPT));

  // Refused are parent steps at the start or further in, drive and rooted paths, an empty part
  // between two separators, and the empty name. Two dots count only as a whole part, so "..x"
  // passes below.
  for (const char* bad : {"..\\x", "a\\..\\..\\x", "C:\\x", "\\x", "a/../x", "a\\\\b", ""})
    EXPECT_FALSE(mrv::SafeArchiveName(bad)) << bad;
  // "\x95\x5C" is one GBK character whose second byte is a backslash.
  for (const char* ok : {"x", "a\\b.txt", "..x", "\x95\x5C\\y"}) EXPECT_TRUE(mrv::SafeArchiveName(ok)) << ok;
}
