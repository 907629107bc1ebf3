// Volume sets through IMrvArchive: round trips, independent checks of the
// stored bytes, and bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include <win32/codepage.h>
#include <win32/time.h>

#include "ArchiveCipher.h"
#include "ArchiveFile.h"
#include "MrvArchive.h"
#include "SingleArchive.h"
#include "VolumeSet.h"
#include "test_support.h"

using namespace mrvtest;
using namespace mrv;

namespace {

FILETIME Ft(uint64_t v) { return FILETIME{DWORD(v), DWORD(v >> 32)}; }
// The cast comes before the shift, because shifting a 32-bit DWORD by 32 is undefined. The shift
// binds tighter than the OR: high 1 and low 2 give 0x100000002.
uint64_t Ft64(const FILETIME& f) { return uint64_t(f.dwHighDateTime) << 32 | f.dwLowDateTime; }

// The access time is set 10,000,000 ticks of 100 ns, that is one second, after the write time.
// Win32 opens a folder only with FILE_FLAG_BACKUP_SEMANTICS, which is why the caller has to say
// that the path is one. A failed ASSERT here leaves just this helper; the calling test goes on,
// marked as failed.
void SetTimes(const std::u16string& path, uint64_t created, uint64_t written, bool folder = false) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME c = Ft(created), w = Ft(written), a = Ft(written + 10000000);
  SetFileTime(h, &c, &a, &w);
  CloseHandle(h);
}

// The tree of the round trips: every size class, attributes, times,
// Chinese names and a deep path.
void MakeTree(const std::u16string& root) {
  CreateDirectoryW(root.c_str(), nullptr);
  std::string text;
  while (text.size() < 3'000'000) text += "line " + std::to_string(text.size() % 977) + " of a compressible file\n";
  // The sizes sit on and beside multiples of 4096: exactly one, exactly three, one byte over, and
  // 100003, which is no multiple. The random files hardly compress, so they take about their own
  // size in the archive, while big.txt shrinks a lot.
  const std::pair<std::u16string, Bytes> files[] = {
      {u"empty.txt", {}},
      {u"k1.bin", RandomBytes(4096, 1)},
      {u"k3.bin", RandomBytes(3 * 4096, 2)},
      {u"one.bin", {0x42}},
      {u"odd.bin", RandomBytes(4097, 3)},
      {u"odd2.bin", RandomBytes(100003, 4)},
      {u"big.txt", Bytes(text.begin(), text.end())},
      {u"random.bin", RandomBytes(400000, 5)},
      {u"readonly.txt", {'r', 'o'}},
      {u"hidden.txt", {'h'}},
  };
  for (auto& [name, data] : files) ASSERT_TRUE(WriteFileBytes(root + u"\\" + name, data));
  std::u16string cn = root + u"\\" + vandu::Utf8ToWide("保险箱资料");
  CreateDirectoryW(cn.c_str(), nullptr);
  ASSERT_TRUE(WriteFileBytes(cn + u"\\" + vandu::Utf8ToWide("文件名.txt"), {'z', 'h'}));
  std::u16string deep = root;
  // CreateDirectoryW makes just the last part of a path, so each level is created before the next
  // is appended. Twelve levels from level_a_folder to level_l_folder, 15 characters each with the
  // backslash, add 180 characters to the root.
  for (int i = 0; i < 12; ++i) {
    deep += u"\\level_" + std::u16string(1, u'a' + i) + u"_folder";
    CreateDirectoryW(deep.c_str(), nullptr);
  }
  ASSERT_TRUE(WriteFileBytes(deep + u"\\leaf.txt", {'d'}));
  // Times are set after all the writing: a later write to odd.bin, or a new file inside the
  // Chinese-named folder, would move the write time again.
  SetTimes(root + u"\\odd.bin", 125911584000000000ull, 126227808000000000ull);
  SetTimes(cn, 127000000000000000ull, 128000000000000000ull, true);
  // Attributes come last, because a file marked read-only can no longer be opened for writing.
  SetFileAttributesW((root + u"\\readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  SetFileAttributesW((root + u"\\hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
}

// What the round trips compare of a file or folder. Times are 64-bit FILETIME values; data stays
// empty for a folder.
struct Node {
  DWORD attributes;
  uint64_t written, created;
  Bytes data;
};

// Relative path -> node; times are read before contents.
void Walk(const std::u16string& dir, const std::u16string& rel, std::map<std::u16string, Node>* out) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + u"\\*").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::pair<std::u16string, bool>> children;
  do {
    std::u16string n = fd.cFileName;
    if (n == u"." || n == u"..") continue;
    // At the top rel is empty and the key is the bare name; below it, keys look like
    // "level_a_folder\level_b_folder". The mask 0x37 keeps the read-only, hidden, system,
    // directory and archive bits, so other attributes cannot make two trees differ.
    std::u16string r = rel.empty() ? n : rel + u"\\" + n;
    (*out)[r] = Node{fd.dwFileAttributes & 0x37u, Ft64(fd.ftLastWriteTime), Ft64(fd.ftCreationTime), {}};
    // Children are remembered and visited after the search is closed. The times of a whole folder
    // are thus recorded before one of its files is opened, and no search handle stays open during
    // the recursion.
    children.push_back({n, (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  for (auto& [n, folder] : children) {
    std::u16string r = rel.empty() ? n : rel + u"\\" + n;
    if (folder)
      Walk(dir + u"\\" + n, r, out);
    else
      (*out)[r].data = ReadFileBytes(dir + u"\\" + n);
  }
}

// Equal sizes plus every name of x being found in y mean that the two sets of names are the same,
// so y needs no second pass for extra files.
void ExpectSameTree(const std::u16string& a, const std::u16string& b) {
  std::map<std::u16string, Node> x, y;
  Walk(a, u"", &x);
  Walk(b, u"", &y);
  ASSERT_EQ(x.size(), y.size());
  for (auto& [name, n] : x) {
    auto it = y.find(name);
    ASSERT_NE(it, y.end()) << vandu::WideToUtf8(name);
    EXPECT_EQ(n.attributes, it->second.attributes) << vandu::WideToUtf8(name);
    EXPECT_EQ(n.written, it->second.written) << vandu::WideToUtf8(name);
    EXPECT_EQ(n.created, it->second.created) << vandu::WideToUtf8(name);
    EXPECT_TRUE(n.data == it->second.data) << vandu::WideToUtf8(name);
  }
}

// Each test runs between one MrvArchiveInit and one MrvArchiveExit. The DataKeys test shows why
// this matters: after the exit no data key can be made, and creating a set fails. A test that
// calls the exit itself must initialise again before it ends.
class VolumeSetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MrvArchiveInit(), 1); }
  void TearDown() override { MrvArchiveExit(); }
};

std::vector<std::u16string> VolumeFiles(const std::u16string& dir) {
  std::vector<std::u16string> names;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + u"\\*.vkb").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  // FindFirstFileW has already filled fd with the first match, so the name is stored before the
  // search moves on. The sort below goes by character code, not by volume number; the two orders
  // agree as long as there are fewer than ten volumes.
  do names.push_back(fd.cFileName);
  while (FindNextFileW(h, &fd));
  FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST_F(VolumeSetTest, RoundTripEveryProtectionTypeWholeAndSplit) {
  std::u16string work = NewFolder();
  std::u16string src = work + u"\\tree";
  MakeTree(src);
  FakeKeyItem key(1);
  for (BYTE type = 1; type <= 4; ++type) {
    // Zero means one undivided file; 48 * 1024 limits a volume to 49,152 bytes. With four
    // protection types this makes eight archives of the same tree.
    for (uint64_t split : {uint64_t(0), uint64_t(48 * 1024)}) {
      SCOPED_TRACE(testing::Message() << "type " << int(type) << " split " << split);
      std::u16string dir = NewFolder();
      std::u16string set = dir + u"\\point.vkb";
      auto a = NewArchive();
      ASSERT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 2, type, "secret", &key, DWORD(split), 0, 0));
      ULONGLONG progress = 0;
      ASSERT_TRUE(a->AddFolder(src.c_str(), &progress, nullptr, nullptr));
      a->Close();
      auto failures = a->GetFailureList();
      EXPECT_EQ(failures->GetCount(), 0u);
      a->ReleaseList(failures);
      // Adding counts the original bytes rather than the stored ones. The files of the tree hold
      // at least 3,520,491 bytes, most of them in big.txt, which compresses to far less; a count
      // of stored bytes would stay well below the limit.
      EXPECT_GT(progress, 3'500'000u);
      // The source keeps its attributes.
      EXPECT_EQ(GetFileAttributesW((src + u"\\readonly.txt").c_str()) & 0x7u, FILE_ATTRIBUTE_READONLY);

      auto volumes = VolumeFiles(dir);
      if (split == 0) {
        EXPECT_EQ(volumes, std::vector<std::u16string>{u"point.vkb"});
      } else {
        // The random files alone store about 520,000 bytes, more than ten volumes of 49,152, so a
        // tenth volume exists. In the sorted list it comes second, because after the common "1"
        // the full stop sorts before the digit 0.
        ASSERT_GE(volumes.size(), 3u);
        EXPECT_EQ(volumes[0], u"point_morvane1.vkb");
        EXPECT_EQ(volumes[1], u"point_morvane10.vkb");  // decimal, no leading zeros
      }

      DWORD err = 0;
      ASSERT_TRUE(a->Open(set.c_str(), "secret", &key, &err)) << err;
      BYTE got = 0;
      ASSERT_TRUE(a->GetProtectionType(&got));
      EXPECT_EQ(got, type);
      // Started at a value that neither case expects, so the call has to write the result, even
      // the 0 that an undivided set reports.
      ULONGLONG last = 99;
      ASSERT_TRUE(a->GetLastVolumeNumber(&last));
      EXPECT_EQ(last, split ? volumes.size() : 0u);
      IEntryList* list = a->GetEntryList();
      std::map<std::u16string, ArchiveEntry> byName;
      for (DWORD i = 0; i < list->GetCount(); ++i) {
        ArchiveEntry e;
        list->GetAt(&e, i);
        EXPECT_TRUE(byName.emplace(e.name, e).second) << "listed twice";
      }
      // A visit tells the same records in the same order, split files once.
      struct Seen {
        std::u16string name;
        DWORD attributes;
        ULONGLONG original, stored;
      };
      std::vector<Seen> seen;
      ASSERT_TRUE(MrvArchiveVisitEntries(
          a.get(),
          [](void* c, LPCWSTR n, DWORD len, DWORD attr, ULONGLONG o, ULONGLONG st) -> BOOL {
            // A lambda without captures converts to the plain function pointer the visit takes, so
            // the vector travels through the context pointer. The name is built from pointer and
            // length and does not count on a terminator.
            static_cast<std::vector<Seen>*>(c)->push_back({std::u16string(n, len), attr, o, st});
            return TRUE;
          },
          &seen));
      ASSERT_EQ(seen.size(), list->GetCount());
      for (DWORD i = 0; i < list->GetCount(); ++i) {
        ArchiveEntry e;
        list->GetAt(&e, i);
        EXPECT_EQ(seen[i].name, std::u16string(e.name, e.nameLength));
        EXPECT_EQ(seen[i].attributes, e.attributes);
        EXPECT_EQ(seen[i].original, e.originalSize);
        EXPECT_EQ(seen[i].stored, e.storedSize);
      }
      // An index one past the end must give a record whose sizes, name length and piece state are
      // zero, not the last entry again.
      ArchiveEntry zero;
      list->GetAt(&zero, list->GetCount());
      EXPECT_EQ(zero.originalSize + zero.nameLength + zero.pieceState, 0u);
      // Find is asked on the sorted list and answers with the index plus one. That leaves 0 free
      // to mean "not found", as the missing name below shows.
      list->Sort();
      for (DWORD i = 0; i < list->GetCount(); ++i) {
        ArchiveEntry e;
        list->GetAt(&e, i);
        EXPECT_EQ(list->Find(e.name), i + 1);
      }
      EXPECT_EQ(list->Find(u"tree\\no such file"), 0u);
      a->ReleaseList(list);
      // byName holds copies of the records, so they can still be read after the list is released.
      // At 400,000 random bytes the file cannot fit into one 49,152-byte volume, hence the
      // first-piece state in the split set.
      const ArchiveEntry& big = byName.at(u"tree\\random.bin");
      EXPECT_EQ(big.originalSize, 400000u);
      EXPECT_EQ(big.pieceState, split ? kPieceFirst : kPieceWhole);
      EXPECT_EQ(byName.at(u"tree\\empty.txt").originalSize, 0u);

      std::u16string out = NewFolder();
      ASSERT_TRUE(a->Extract(u"tree", out.c_str(), nullptr, nullptr, FALSE, &err, FALSE));
      ExpectSameTree(src, out + u"\\tree");
      // The same through the sorted list and binary search, from volume 2.
      a->Close();
      // A set can be opened through a volume other than the first. SortEntries comes before the
      // calls whose last argument is TRUE, since these search the entries by halving and need them
      // in order. Asking for a folder entry also brings back what lies below it.
      if (split) {
        ASSERT_TRUE(a->Open((dir + u"\\point_morvane2.vkb").c_str(), "secret", &key, &err));
        ASSERT_TRUE(a->SortEntries());
        std::u16string out2 = NewFolder();
        ASSERT_TRUE(a->ExtractEntry(u"tree\\random.bin", out2.c_str(), nullptr, nullptr, FALSE, &err, TRUE));
        EXPECT_EQ(ReadFileBytes(out2 + u"\\random.bin"), ReadFileBytes(src + u"\\random.bin"));
        ASSERT_TRUE(a->ExtractEntry(u"tree\\level_a_folder", out2.c_str(), nullptr, nullptr, FALSE, &err, TRUE));
        EXPECT_TRUE(Exists(out2 + u"\\level_a_folder\\level_b_folder"));
        a->Close();
      }
    }
  }
}

namespace {

Bytes HeaderOf(const std::u16string& set) {
  Bytes v = ReadFileBytes(set);
  // Cut down to the 105 header bytes but never padded: a file shorter than that gives a shorter
  // result, which callers can catch by checking the size before they index into it.
  v.resize(std::min<size_t>(v.size(), 105));
  return v;
}

}  // namespace

// The payload decrypts with OpenSSL under the key derived from the data key
// and inflates with zlib-flate; the header fields sit where they belong.
TEST_F(VolumeSetTest, PayloadDecryptsWithOpensslAndInflatesWithZlibFlate) {
  std::u16string dir = NewFolder();
  std::u16string file = dir + u"\\payload.txt";
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "payload " + std::to_string(i) + "\n";
  ASSERT_TRUE(WriteFileBytes(file, Bytes(text.begin(), text.end())));
  std::u16string set = dir + u"\\p.vkb";
  auto a = NewArchive();
  ASSERT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 2, kProtectPlain, "", nullptr, 0, 0, 0));
  FailureRecord r;
  ASSERT_TRUE(a->AddFile(file.c_str(), nullptr, nullptr, &r, u"docs"));
  a->Close();

  Bytes h = HeaderOf(set);
  ASSERT_EQ(h.size(), 105u);
  // The header as these checks see it: six magic bytes, a 1 at offset 6, the two mode numbers
  // given to CreateVolumeSet at 8 and 12, the key field from 40 to 87, and the protection type at
  // 88. The 32-byte data key fills the key field up to 71; the 16 bytes after it are zero.
  EXPECT_EQ(std::memcmp(h.data(), "vkff\xAA\x6A", 6), 0);
  EXPECT_EQ(h[6], 1);
  EXPECT_EQ(h[8], 3);
  EXPECT_EQ(h[12], 2);
  EXPECT_EQ(h[88], kProtectPlain);
  EXPECT_EQ(std::count(h.begin() + 40, h.begin() + 72, 0), 0) << "a data key has no zero byte";
  EXPECT_EQ(std::count(h.begin() + 72, h.begin() + 88, 0), 16);
  uint8_t key[32];
  // Plain protection stores the data key as it is, so the test can take it from the header and
  // derive the cipher key without opening the archive.
  mrv::DeriveArchiveKey(std::string_view(reinterpret_cast<const char*>(h.data() + 40), 32), key);

  ASSERT_TRUE(a->Open(set.c_str(), "", nullptr, nullptr));
  IEntryList* list = a->GetEntryList();
  ASSERT_EQ(list->GetCount(), 1u);
  ArchiveEntry e;
  list->GetAt(&e, 0);
  a->ReleaseList(list);
  a->Close();
  EXPECT_EQ(std::u16string(e.name), u"docs\\payload.txt");
  // Offsets count from the end of the header, and the first stream starts six bytes into that
  // area. The command below relies on both facts.
  EXPECT_EQ(e.dataOffset, 6u);
  EXPECT_EQ(e.crc32, crc32(0, reinterpret_cast<const Bytef*>(text.data()), uInt(text.size())));

  std::string host = HostPath(set);
  std::string inflated;
  // tail counts from 1, so +106 skips the 105 header bytes and, with a data offset of 6, +7 skips
  // six more. The second cut has to follow the decryption, because offset 6 lies inside a 16-byte
  // AES block. The data carries no cipher padding, hence -nopad; head then cuts out exactly the
  // stored stream.
  std::string cmd = "tail -c +106 '" + host + "' | openssl enc -d -aes-256-ecb -nopad -K " + Hex(key, 32) +
                    " | tail -c +" + std::to_string(e.dataOffset + 1) + " | head -c " + std::to_string(e.storedSize) +
                    " | zlib-flate -uncompress";
  ASSERT_EQ(mrvtest::Run(cmd, &inflated), 0);
  EXPECT_TRUE(inflated == text);
}

TEST_F(VolumeSetTest, PasswordAndKeyItemErrors) {
  std::u16string dir = NewFolder();
  std::u16string file = dir + u"\\f.txt";
  ASSERT_TRUE(WriteFileBytes(file, {'a', 'b'}));
  FakeKeyItem mine(1), other(2);
  // One attempt to open a set of the given type, created with password "secret" and the key item
  // mine. Type 1 needs neither, type 2 the key item, type 3 the password, type 4 both. A wrong
  // password gives 201 and a wrong key item 202; a missing provider fails without setting a
  // number.
  struct Case {
    BYTE type;
    const char* password;
    IDataKeyProvider* provider;
    bool opens;
    DWORD error;  // 0: left untouched
  } cases[] = {
      {3, "secret", nullptr, true, 0},   {3, "wrong", nullptr, false, 201}, {4, "secret", &mine, true, 0},
      {4, "wrong", &mine, false, 201},   {4, "secret", &other, false, 202}, {4, "secret", nullptr, false, 0},
      {2, "", &mine, true, 0},           {2, "", &other, false, 202},       {2, "", nullptr, false, 0},
      {1, "anything", nullptr, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " " << c.password);
    std::u16string set = NewFolder() + u"\\s.vkb";
    auto a = NewArchive();
    ASSERT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 2, c.type, "secret", &mine, 0, 0, 0));
    ASSERT_TRUE(a->AddFile(file.c_str(), nullptr, nullptr, nullptr, nullptr));
    a->Close();
    // Creating the set may itself have used the key item, so the counters restart here and count
    // what Open does.
    mine.calls = other.calls = 0;
    DWORD err = 0;
    EXPECT_EQ(bool(a->Open(set.c_str(), c.password, c.provider, &err)), c.opens);
    EXPECT_EQ(err, c.error);
    // For type 4 the password is checked first, and a wrong one ends the attempt before the
    // provider is called.
    if (c.type == 4 && c.error == 201) {
      EXPECT_EQ(mine.calls, 0) << "the key item is not asked";
    }
    EXPECT_EQ(bool(a->IsOpen()), c.opens);
  }
  // A single-file archive is no volume set: false and no error number.
  std::u16string vk = dir + u"\\single.vk";
  {
    // This header is 40 bytes long and has 0 at offset 6, where a volume set has 1. The block ends
    // the life of f, so the file is closed before Open looks at it.
    auto f = mrv::ArchiveFile::Create(vk.c_str(), 2, "", 40, nullptr);
    uint8_t hd[40] = {'v', 'k', 'f', 'f', 0xAA, 0x6A, 0, 2, 3, 0, 0, 0, 2};
    f->WriteHeader(hd);
    f->Write(kArchiveMagic, 6);
  }
  auto a = NewArchive();
  DWORD err = 0;
  EXPECT_FALSE(a->Open(vk.c_str(), "", nullptr, &err));
  EXPECT_EQ(err, 0u);
  // Creating over an existing file leaves it alone.
  Bytes before = ReadFileBytes(vk);
  EXPECT_FALSE(a->CreateVolumeSet(vk.c_str(), 3, 2, 1, "", nullptr, 0, 0, 0));
  EXPECT_EQ(ReadFileBytes(vk), before);
}

namespace {

// Deciphers the directory of a type-1 volume, lets `patch` change it and
// writes it back.
void PatchDirectory(const std::u16string& set, const std::function<void(Bytes&)>& patch) {
  Bytes raw = HeaderOf(set);
  mrv::VolumeHeaderFields h;
  ASSERT_TRUE(mrv::ParseVolumeHeader(raw.data(), &h));
  auto f = mrv::ArchiveFile::OpenVolume(set, false, nullptr);
  ASSERT_TRUE(f);
  // A type-1 header holds the data key unwrapped, so its first 32 bytes can be used as the key
  // directly. For other protection types this field would not give the right key.
  f->SetKey(2, std::string_view(reinterpret_cast<const char*>(h.wrappedKey), 32));
  Bytes dir(h.directorySize);
  f->SeekData(h.directoryOffset);
  f->Read(dir.data(), dir.size());
  // The patch may change bytes but has to keep the size: the bytes go back to the same place, and
  // the header still records the old directory size.
  patch(dir);
  // Reading moved the position to the end of the directory, so it is set back before the write.
  f->SeekData(h.directoryOffset);
  f->Write(dir.data(), dir.size());
  ASSERT_TRUE(f->Close());
}

void Put32(Bytes& b, size_t at, uint32_t v) {
  // Lowest byte first, the byte order of the directory's numbers: 300, which is 0x12C, is written
  // as 2C 01 00 00. The four bytes must already exist in b.
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

TEST_F(VolumeSetTest, DamagedVolumesReportDamaged) {
  std::u16string dir = NewFolder();
  std::u16string file = dir + u"\\f.txt";
  ASSERT_TRUE(WriteFileBytes(file, RandomBytes(10000, 9)));
  // The lambda returns a value, and ASSERT macros work only in functions returning void, so EXPECT
  // is used. Returning destroys the archive object, which leaves the file free to be damaged.
  auto make = [&](BYTE type) {
    std::u16string set = NewFolder() + u"\\d.vkb";
    auto a = NewArchive();
    EXPECT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 2, type, "secret", nullptr, 0, 0, 0));
    EXPECT_TRUE(a->AddFile(file.c_str(), nullptr, nullptr, nullptr, nullptr));
    a->Close();
    return set;
  };
  auto openError = [](const std::u16string& set, const char* pw) {
    auto a = NewArchive();
    DWORD err = 0;
    EXPECT_FALSE(a->Open(set.c_str(), pw, nullptr, &err));
    return err;
  };
  // Cut inside the directory: the number the protection type gives a
  // directory that does not read back, although the password is right.
  for (auto [type, want] : {std::pair{BYTE(1), 203u}, std::pair{BYTE(3), 201u}}) {
    std::u16string set = make(type);
    std::string host = HostPath(set);
    ASSERT_EQ(truncate(host.c_str(), ReadFileBytes(set).size() - 40), 0);
    EXPECT_EQ(openError(set, "secret"), want) << int(type);
  }
  {
    std::u16string set = make(1);
    Bytes v = ReadFileBytes(set);
    // Offset 88 is the protection type. The value is changed in the file itself, so Open meets it
    // before it has read a directory.
    v[88] = 9;  // no such protection type
    WriteFileBytes(set, v);
    EXPECT_EQ(openError(set, ""), 203u);
  }
  {
    std::u16string set = make(1);
    Bytes v = ReadFileBytes(set);
    // The remainder keeps the index below the size minus 95, inside the file. For a volume of
    // 10,500 bytes, 20000 % 10300 is 9700, so byte 9805 is flipped.
    v[105 + 20000 % (v.size() - 200)] ^= 0xFF;  // somewhere in the data or the directory
    uint64_t dirOff = 0;
    // The header keeps the directory's offset in the eight bytes from 16, lowest first. It counts
    // from the end of the header, so 105 is added to get a position in the file.
    for (int i = 0; i < 8; ++i) dirOff |= uint64_t(v[16 + i]) << (8 * i);
    v[105 + dirOff + 1] ^= 0x55;  // the directory's magic
    WriteFileBytes(set, v);
    EXPECT_EQ(openError(set, ""), 203u);
  }
  // Directory fields out of range.
  const std::pair<size_t, uint32_t> fields[] = {
      {6 + 24, 300},       // name length beyond the longest name
      {6 + 28, 1u << 30},  // name offset beyond the names table
      {6 + 16, 1u << 31},  // data offset beyond the data
      {6 + 8, 1u << 31},   // stored size beyond the data
  };
  // The table's offsets are written as 6 plus a position in the record: the first entry's record
  // follows the directory's six magic bytes. Each round starts from a new intact set, so one bad
  // field at a time has to be enough for 203.
  for (auto& [at, value] : fields) {
    std::u16string set = make(1);
    PatchDirectory(set, [&](Bytes& d) { Put32(d, at, value); });
    EXPECT_EQ(openError(set, ""), 203u) << at;
  }
  {
    std::u16string set = make(1);
    PatchDirectory(set, [&](Bytes& d) { d[6 + 64] = 7; });  // piece state
    EXPECT_EQ(openError(set, ""), 203u);
  }
}

namespace {

// A type-1 set written through the engine directly, with entries of any
// name, each holding the zlib stream of `content`.
void WriteCraftedSet(const std::u16string& set, const std::vector<std::u16string>& names, const std::string& content) {
  mrv::VolumeSet vs;
  ASSERT_TRUE(vs.Create(set, 3, 2, kProtectPlain, "", nullptr, 0));
  // compressBound gives the largest size the stream can take. zn goes in as the size of the buffer
  // and comes back as the number of bytes used, which is what gets stored.
  Bytes z(compressBound(uLong(content.size())));
  uLongf zn = uLongf(z.size());
  compress(z.data(), &zn, reinterpret_cast<const Bytef*>(content.data()), uLong(content.size()));
  for (const auto& name : names) {
    mrv::Entry e;
    e.name = name;
    // The order is fixed: reserving fills in the volume and offset where the data will start, then
    // the data is appended, then the entry that points to it is added. The name's length is given
    // in bytes, two for each UTF-16 unit.
    ASSERT_TRUE(vs.ReserveEntry(uint32_t(name.size() * 2), &e.volumePosition, &e.dataOffset));
    ASSERT_EQ(vs.AppendVolumeData(z.data(), zn), 1);
    e.originalSize = content.size();
    e.storedSize = zn;
    // Checksum and original size describe the content before compression, since extraction
    // compares them with what it has inflated.
    e.crc32 = crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size()));
    e.attributes = FILE_ATTRIBUTE_ARCHIVE;
    ASSERT_TRUE(vs.AddVolumeEntry(e));
  }
  ASSERT_TRUE(vs.Close());
}

}  // namespace

TEST_F(VolumeSetTest, NamesThatLeaveTheDestinationAreRefused) {
  std::u16string work = NewFolder();
  std::u16string set = work + u"\\evil.vkb";
  WriteCraftedSet(
      set,
      {u"..\\evil1.txt", u"C:\\evil2.txt", u"\\evil3.txt", u"ok\\..\\..\\evil4.txt", u"a/../../evil5.txt", u"fine.txt"},
      "x");
  // The destination lies two folders below work, so a name that climbs out would land where the
  // test can look. For example "ok\..\..\evil4.txt" goes into ok, back to inner and up to out,
  // which would leave work\out\evil4.txt.
  std::u16string dest = work + u"\\out\\inner";
  CreateDirectoryW((work + u"\\out").c_str(), nullptr);
  CreateDirectoryW(dest.c_str(), nullptr);
  auto a = NewArchive();
  ASSERT_TRUE(a->Open(set.c_str(), "", nullptr, nullptr));
  DWORD err = 0;
  // Asking for ".." means all entries of the set, here and in the tests below. The call returns
  // FALSE because entries were refused, yet err stays 0: the reasons are in the failure list.
  EXPECT_FALSE(a->Extract(u"..", dest.c_str(), nullptr, nullptr, FALSE, &err, FALSE));
  EXPECT_EQ(err, 0u);
  // fine.txt is the last entry, so finding it shows that the five refusals before it did not stop
  // the run.
  EXPECT_EQ(ReadFileBytes(dest + u"\\fine.txt"), Bytes{'x'});
  for (const char16_t* p :
       {u"\\out\\evil1.txt", u"\\evil1.txt", u"\\out\\evil4.txt", u"\\evil4.txt", u"\\evil5.txt", u"\\out\\evil5.txt"})
    EXPECT_FALSE(Exists(work + p));
  EXPECT_FALSE(Exists(u"C:\\evil2.txt"));
  EXPECT_FALSE(Exists(u"C:\\evil3.txt"));
  IResultList* failures = a->GetFailureList();
  EXPECT_EQ(failures->GetCount(), 5u);
  for (DWORD i = 0; i < failures->GetCount(); ++i) {
    FailureRecord r;
    failures->GetAt(&r, i);
    EXPECT_EQ(r.kind, kFailureExtract);
    EXPECT_EQ(r.error, DWORD(ERROR_INVALID_NAME));
  }
  a->ReleaseList(failures);
  // Fetching the list hands the records over: a second call finds nothing. A test that wants the
  // failures of one run has to fetch them once and keep them.
  IResultList* again = a->GetFailureList();
  EXPECT_EQ(again->GetCount(), 0u);
  a->ReleaseList(again);
}

TEST_F(VolumeSetTest, FilesThatCannotBeRebuiltAreReportedAndRemoved) {
  std::u16string work = NewFolder();
  std::u16string file = work + u"\\split.bin";
  ASSERT_TRUE(WriteFileBytes(file, RandomBytes(150000, 11)));
  std::u16string small = work + u"\\small.txt";
  ASSERT_TRUE(WriteFileBytes(small, {'s'}));
  std::u16string dir = NewFolder();
  std::u16string set = dir + u"\\m.vkb";
  {
    auto a = NewArchive();
    // At 40,000 bytes a volume, 150,000 random bytes need at least four. small.txt goes in first
    // and so lies in volume 1, away from the volume deleted below.
    ASSERT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 2, kProtectPassword, "pw", nullptr, 40000, 0, 0));
    ASSERT_TRUE(a->AddFile(small.c_str(), nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(a->AddFile(file.c_str(), nullptr, nullptr, nullptr, nullptr));
    a->Close();
  }
  ASSERT_GE(VolumeFiles(dir).size(), 4u);
  ASSERT_TRUE(DeleteFileW((dir + u"\\m_morvane3.vkb").c_str()));
  auto a = NewArchive();
  DWORD err = 0;
  // The set still opens with volume 3 gone. The loss shows when split.bin is rebuilt, and the
  // pieces already written for it must not stay behind.
  ASSERT_TRUE(a->Open(set.c_str(), "pw", nullptr, &err)) << err;
  std::u16string out = NewFolder();
  EXPECT_FALSE(a->Extract(u"..", out.c_str(), nullptr, nullptr, FALSE, &err, FALSE));
  EXPECT_EQ(ReadFileBytes(out + u"\\small.txt"), Bytes{'s'});
  EXPECT_FALSE(Exists(out + u"\\split.bin"));
  IResultList* failures = a->GetFailureList();
  ASSERT_EQ(failures->GetCount(), 1u);
  FailureRecord r;
  failures->GetAt(&r, 0);
  EXPECT_EQ(std::u16string(r.path), out + u"\\split.bin");
  EXPECT_EQ(r.kind, kFailureExtract);
  a->ReleaseList(failures);
  a->Close();

  // A changed byte of stored data fails the CRC check.
  std::u16string plain = NewFolder() + u"\\c.vkb";
  // Both entries hold the same content. The patch replaces the checksum recorded for the first one
  // and leaves its stream alone, so it inflates without an error and fails at the final
  // comparison. The second entry proves that the run goes on after that.
  WriteCraftedSet(plain, {u"bad.txt", u"good.txt"}, "same content");
  PatchDirectory(plain, [](Bytes& d) { Put32(d, 6 + 60, 0x12345678); });  // first entry's CRC
  ASSERT_TRUE(a->Open(plain.c_str(), "", nullptr, &err));
  std::u16string out2 = NewFolder();
  EXPECT_FALSE(a->Extract(u"..", out2.c_str(), nullptr, nullptr, FALSE, &err, FALSE));
  EXPECT_FALSE(Exists(out2 + u"\\bad.txt"));
  EXPECT_TRUE(Exists(out2 + u"\\good.txt"));
  failures = a->GetFailureList();
  ASSERT_EQ(failures->GetCount(), 1u);
  failures->GetAt(&r, 0);
  EXPECT_EQ(r.error, DWORD(ERROR_CRC));
  a->ReleaseList(failures);
}

TEST_F(VolumeSetTest, ReplacingKeepsTheOldEntryUntilTheNewOneIsStored) {
  std::u16string work = NewFolder();
  std::u16string file = work + u"\\doc.txt";
  ASSERT_TRUE(WriteFileBytes(file, {'o', 'l', 'd'}));
  std::u16string set = NewFolder() + u"\\r.vkb";
  auto a = NewArchive();
  ASSERT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 2, 1, "", nullptr, 0, 0, 0));
  ASSERT_TRUE(a->AddFile(file.c_str(), nullptr, nullptr, nullptr, nullptr));
  // The old version is committed before the attempts to replace it, so what is found after
  // reopening must have survived both of them.
  ASSERT_TRUE(a->Commit());
  ASSERT_TRUE(WriteFileBytes(file, {'n', 'e', 'w'}));
  // Already set when AddFile starts, so the new content is given up before it can take the place
  // of the old entry.
  volatile LONG cancel = 1;
  EXPECT_FALSE(a->AddFile(file.c_str(), nullptr, &cancel, nullptr, nullptr));
  FailureRecord r;
  EXPECT_FALSE(a->AddFile((work + u"\\missing.txt").c_str(), nullptr, nullptr, &r, nullptr));
  EXPECT_EQ(r.kind, kFailureAdd);
  EXPECT_STREQ(r.message, kMsgSourceMissing);
  a->Close();
  ASSERT_TRUE(a->Open(set.c_str(), "", nullptr, nullptr));
  std::u16string out = NewFolder();
  ASSERT_TRUE(a->Extract(u"doc.txt", out.c_str(), nullptr, nullptr, FALSE, nullptr, FALSE));
  EXPECT_EQ(ReadFileBytes(out + u"\\doc.txt"), (Bytes{'o', 'l', 'd'}));

  ASSERT_TRUE(a->AddFile(file.c_str(), nullptr, nullptr, nullptr, nullptr));
  a->Close();
  ASSERT_TRUE(a->Open(set.c_str(), "", nullptr, nullptr));
  IEntryList* list = a->GetEntryList();
  // Still one entry: the successful AddFile replaced the old record of that name instead of adding
  // a second one.
  EXPECT_EQ(list->GetCount(), 1u);
  a->ReleaseList(list);
  ASSERT_TRUE(a->Extract(u"doc.txt", out.c_str(), nullptr, nullptr, FALSE, nullptr, FALSE));
  EXPECT_EQ(ReadFileBytes(out + u"\\doc.txt"), (Bytes{'n', 'e', 'w'}));
}

// A batch of files makes the archive that AddFile calls in that order make
// (the same entries and bytes, failures included), stops where its
// callback says, and its entries read back into memory.
TEST_F(VolumeSetTest, FilesAddedInOneBatchMakeWhatAddFileMakes) {
  std::u16string src = NewFolder();
  const std::pair<const char16_t*, Bytes> files[] = {
      {u"a.txt", Bytes(5000, 'a')},       {u"empty.txt", {}},
      {u"r.bin", RandomBytes(100003, 7)}, {u"big.bin", RandomBytes(5 << 20, 8)},
      {u"t.txt", Bytes(70000, 't')},
  };
  std::vector<std::u16string> paths;
  for (const auto& [name, data] : files) {
    paths.push_back(src + u"\\" + name);
    ASSERT_TRUE(WriteFileBytes(paths.back(), data));
  }
  // Times that reading leaves alone (an access time ahead of the change
  // time), so that both archives record the same ones.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  for (const std::u16string& p : paths) SetTimes(p, Ft64(now), Ft64(now) + 36000000000ull);
  // The missing file goes in at index 2, between files that exist, so the batch has to record a
  // failure and carry on. It is inserted before items is built, because items keeps pointers into
  // the strings of paths, which must not move or change afterwards.
  paths.insert(paths.begin() + 2, src + u"\\missing.txt");
  std::vector<MrvAddItem> items;
  for (const std::u16string& p : paths) items.push_back({p.c_str(), u"in"});
  struct Outcome {
    std::vector<std::pair<BOOL, DWORD>> seen;
    size_t stopAt = SIZE_MAX;
  };
  auto done = [](void* c, size_t i, BOOL added, const FailureRecord* r) -> BOOL {
    auto* o = static_cast<Outcome*>(c);
    o->seen.push_back({added, r->error});
    // i + 1 items are finished when this runs. With stopAt 2 the first call compares 1 < 2 and
    // goes on, the second 2 < 2 and stops, so two results are seen. The default SIZE_MAX lets the
    // batch run to its end.
    return i + 1 < o->stopAt;
  };
  const std::u16string one = NewFolder() + u"\\one.vkb", batch = NewFolder() + u"\\batch.vkb";
  auto a = NewArchive();
  Outcome single, together;
  ASSERT_TRUE(a->CreateVolumeSet(one.c_str(), 3, 1, 1, "", nullptr, 0, 0, 0));
  for (const std::u16string& p : paths) {
    FailureRecord r;
    BOOL added = a->AddFile(p.c_str(), nullptr, nullptr, &r, u"in");
    single.seen.push_back({added, r.error});
  }
  ASSERT_TRUE(a->Commit());
  a->Close();
  ASSERT_TRUE(a->CreateVolumeSet(batch.c_str(), 3, 1, 1, "", nullptr, 0, 0, 0));
  // The batch as a whole returns TRUE although one of its items failed; that failure is seen in
  // the callback's record. It returns FALSE when the callback stops it, as the second batch below
  // shows.
  ASSERT_TRUE(MrvArchiveAddFiles(a.get(), items.data(), items.size(), nullptr, nullptr, done, &together));
  ASSERT_TRUE(a->Commit());
  a->Close();
  EXPECT_EQ(together.seen, single.seen);
  Bytes x = ReadFileBytes(one), y = ReadFileBytes(batch);
  ASSERT_EQ(x.size(), y.size());
  // Only the data key (stored in the clear, unused by crypt mode 1) differs.
  std::fill(x.begin() + 40, x.begin() + 88, 0);
  std::fill(y.begin() + 40, y.begin() + 88, 0);
  EXPECT_TRUE(x == y);

  Outcome stopped;
  stopped.stopAt = 2;
  ASSERT_TRUE(a->CreateVolumeSet((NewFolder() + u"\\stop.vkb").c_str(), 3, 2, 1, "", nullptr, 0, 0, 0));
  EXPECT_FALSE(MrvArchiveAddFiles(a.get(), items.data(), items.size(), nullptr, nullptr, done, &stopped));
  EXPECT_EQ(stopped.seen.size(), 2u);
  IEntryList* list = a->GetEntryList();
  EXPECT_EQ(list->GetCount(), 2u);
  a->ReleaseList(list);
  a->Close();

  ASSERT_TRUE(a->Open(batch.c_str(), "", nullptr, nullptr));
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(vandu::WideToUtf8(name));
    const std::u16string entry = std::u16string(u"in\\") + name;
    size_t size = 1;
    DWORD error = 0;
    // One byte more than the entry needs, so that a result longer than the file could show itself
    // in the size.
    Bytes got(data.size() + 1, 0xEE);
    // With room for one byte too few the call fails but still tells the size needed, so a caller
    // can allocate and ask again. An empty entry has no smaller buffer: 0 - 1 would wrap round to
    // the largest size_t.
    if (!data.empty()) {
      EXPECT_FALSE(MrvArchiveReadEntry(a.get(), entry.c_str(), got.data(), data.size() - 1, &size, &error));
      EXPECT_EQ(error, DWORD(ERROR_MORE_DATA));
      EXPECT_EQ(size, data.size());
    }
    ASSERT_TRUE(MrvArchiveReadEntry(a.get(), entry.c_str(), got.data(), got.size(), &size, &error)) << error;
    ASSERT_EQ(size, data.size());
    got.resize(size);
    EXPECT_TRUE(got == data);
  }
  size_t size = 0;
  DWORD error = 0;
  EXPECT_FALSE(MrvArchiveReadEntry(a.get(), u"in\\missing.txt", nullptr, 0, &size, &error));
  EXPECT_EQ(error, DWORD(ERROR_FILE_NOT_FOUND));
  a->Close();
}

// The records of a set as its visit tells them.
using Visited = std::vector<std::tuple<std::u16string, DWORD, ULONGLONG, ULONGLONG>>;
// Returning TRUE keeps the visit going to the last entry. The name is copied by its length, so the
// record does not depend on the caller's buffer afterwards.
BOOL Collect(void* c, LPCWSTR name, DWORD length, DWORD attributes, ULONGLONG original, ULONGLONG stored) {
  static_cast<Visited*>(c)->emplace_back(std::u16string(name, length), attributes, original, stored);
  return TRUE;
}

// Files handed over with their listing are not looked up again: the batch
// makes the same archive as AddFile when the listing is what a look-up
// tells, the entry takes the listing's attributes and times, and a file
// gone since its listing fails as a missing one does.
TEST_F(VolumeSetTest, FilesGivenWithTheirListingAreNotLookedUpAgain) {
  std::u16string src = NewFolder();
  const std::pair<const char16_t*, Bytes> files[] = {
      {u"a.txt", Bytes(5000, 'a')}, {u"empty.txt", {}}, {u"big.bin", RandomBytes(3 << 20, 9)}};
  std::vector<std::u16string> paths;
  for (const auto& [name, data] : files) {
    paths.push_back(src + u"\\" + name);
    ASSERT_TRUE(WriteFileBytes(paths.back(), data));
  }
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  for (const std::u16string& p : paths) SetTimes(p, Ft64(now), Ft64(now) + 36000000000ull);
  // Filled after SetTimes, so the listing holds the same times that a look-up during the addition
  // would find. The items point into this vector, which must therefore keep its size.
  std::vector<WIN32_FILE_ATTRIBUTE_DATA> known(paths.size());
  for (size_t i = 0; i < paths.size(); ++i)
    ASSERT_TRUE(GetFileAttributesExW(paths[i].c_str(), GetFileExInfoStandard, &known[i]));
  auto done = [](void* c, size_t, BOOL added, const FailureRecord* r) -> BOOL {
    static_cast<std::vector<std::tuple<BOOL, DWORD, std::string>>*>(c)->emplace_back(added, r->error, r->message);
    return TRUE;
  };
  auto a = NewArchive();
  // With given set, each item carries its listing; otherwise that pointer is null and the batch
  // looks the file up itself. Both ways give back the callback's results, message text included,
  // so that the two runs can be compared item by item.
  auto build = [&](const std::u16string& set, bool given) {
    std::vector<MrvAddItem> items;
    for (size_t i = 0; i < paths.size(); ++i) items.push_back({paths[i].c_str(), nullptr, given ? &known[i] : nullptr});
    std::vector<std::tuple<BOOL, DWORD, std::string>> seen;
    EXPECT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 1, 1, "", nullptr, 0, 0, 0));
    EXPECT_TRUE(MrvArchiveAddFiles(a.get(), items.data(), items.size(), nullptr, nullptr, done, &seen));
    EXPECT_TRUE(a->Commit());
    a->Close();
    return seen;
  };
  const std::u16string looked = NewFolder() + u"\\looked.vkb", listed = NewFolder() + u"\\listed.vkb";
  EXPECT_EQ(build(listed, true), build(looked, false));
  Bytes x = ReadFileBytes(looked), y = ReadFileBytes(listed);
  ASSERT_EQ(x.size(), y.size());
  std::fill(x.begin() + 40, x.begin() + 88, 0);  // the data keys
  std::fill(y.begin() + 40, y.begin() + 88, 0);
  EXPECT_TRUE(x == y);

  // A listing that differs from the file is what the entry holds.
  known[0].dwFileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
  // 864,000,000,000 ticks of 100 ns are one day, so the listing now claims a write time one day
  // back and a creation time two days back, neither of which the file has.
  known[0].ftLastWriteTime = Ft(Ft64(now) - 864000000000ull);
  known[0].ftCreationTime = Ft(Ft64(now) - 2 * 864000000000ull);
  // A file gone since it was listed fails as one missing at its look-up.
  ASSERT_TRUE(DeleteFileW(paths[1].c_str()));
  const std::u16string listedAgain = NewFolder() + u"\\listed.vkb";
  const auto listedOutcome = build(listedAgain, true), lookedOutcome = build(NewFolder() + u"\\looked.vkb", false);
  EXPECT_EQ(listedOutcome, lookedOutcome);
  // All three items are reported, but the deleted one makes no entry: the list below holds two,
  // with a.txt first.
  ASSERT_EQ(listedOutcome.size(), 3u);
  EXPECT_FALSE(std::get<0>(listedOutcome[1]));
  ASSERT_TRUE(a->Open(listedAgain.c_str(), "", nullptr, nullptr));
  IEntryList* list = a->GetEntryList();
  ASSERT_EQ(list->GetCount(), 2u);
  ArchiveEntry e;
  list->GetAt(&e, 0);
  EXPECT_EQ(std::u16string(e.name), u"a.txt");
  EXPECT_EQ(e.attributes, known[0].dwFileAttributes);
  EXPECT_EQ(Ft64(e.lastWriteTime), Ft64(known[0].ftLastWriteTime));
  EXPECT_EQ(Ft64(e.creationTime), Ft64(known[0].ftCreationTime));
  a->ReleaseList(list);
  a->Close();
}

// Bytes stored from memory, or from a stream, read back as a file of them
// would, large ones (which a file's addition cuts into slices) and empty
// ones alike, with the attributes and times given; a second one of the
// same name replaces it.
TEST_F(VolumeSetTest, BytesStoredFromMemoryReadBackAsAFileOfThem) {
  std::string text;
  while (text.size() < 3'000'000) text += "record " + std::to_string(text.size() % 1013) + " of a list\n";
  const std::pair<const char16_t*, Bytes> cases[] = {{u"small.txt", Bytes(5000, 's')},
                                                     {u"empty.txt", {}},
                                                     {u"list.txt", Bytes(text.begin(), text.end())},
                                                     {u"noise.bin", RandomBytes(1500000, 3)}};
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // Value-initialised, so the size fields are zero and match none of the non-empty contents stored
  // with it. The length passed along, or the end of the stream, has to decide how much is stored.
  WIN32_FILE_ATTRIBUTE_DATA info{};
  info.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
  info.ftCreationTime = Ft(Ft64(now) - 20000000);
  info.ftLastWriteTime = info.ftLastAccessTime = now;
  const std::u16string set = NewFolder() + u"\\mem.vkb";
  auto a = NewArchive();
  ASSERT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 2, 3, "pw", nullptr, 0, 0, 0));
  FailureRecord r;
  const Bytes first(100, 'x');
  // A first list.txt of 100 bytes, which the loop below replaces with the long text. The count of
  // entries after reopening shows that the short one is gone.
  ASSERT_TRUE(MrvArchiveAddBytes(a.get(), u"list.txt", first.data(), first.size(), &info, &r));
  for (const auto& [name, data] : cases)
    ASSERT_TRUE(MrvArchiveAddBytes(a.get(), name, data.data(), data.size(), &info, &r));
  // A stream handed out in small pieces, whatever size its listing says.
  struct Pieces {
    const Bytes* data;
    size_t at = 0;
  } pieces{&cases[2].second};
  auto read = [](void* c, BYTE* buffer, size_t capacity) -> size_t {
    auto* p = static_cast<Pieces*>(c);
    // Hands out at most 777 bytes, and fewer when the buffer or the rest of the data is smaller.
    // At the end nothing is left, so n is 0 and the stream is over.
    const size_t n = std::min({capacity, size_t(777), p->data->size() - p->at});
    std::memcpy(buffer, p->data->data() + p->at, n);
    p->at += n;
    return n;
  };
  ASSERT_TRUE(MrvArchiveAddStream(a.get(), u"stream.txt", &info, read, &pieces, &r));
  ASSERT_TRUE(a->Commit());
  a->Close();
  ASSERT_TRUE(a->Open(set.c_str(), "pw", nullptr, nullptr));
  size_t streamed = 0;
  Bytes got(cases[2].second.size() + 1);
  ASSERT_TRUE(MrvArchiveReadEntry(a.get(), u"stream.txt", got.data(), got.size(), &streamed, nullptr));
  got.resize(streamed);
  EXPECT_TRUE(got == cases[2].second);
  IEntryList* list = a->GetEntryList();
  // Four cases and the stream make five entries; the replaced list.txt would have been a sixth.
  ASSERT_EQ(list->GetCount(), std::size(cases) + 1);
  for (DWORD i = 0; i < list->GetCount(); ++i) {
    ArchiveEntry e;
    list->GetAt(&e, i);
    EXPECT_EQ(e.attributes, info.dwFileAttributes);
    EXPECT_EQ(Ft64(e.creationTime), Ft64(info.ftCreationTime));
    EXPECT_EQ(Ft64(e.lastWriteTime), Ft64(info.ftLastWriteTime));
  }
  a->ReleaseList(list);
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(vandu::WideToUtf8(name));
    size_t size = 0;
    DWORD error = 0;
    Bytes got(data.size() + 1);
    ASSERT_TRUE(MrvArchiveReadEntry(a.get(), name, got.data(), got.size(), &size, &error)) << error;
    got.resize(size);
    EXPECT_TRUE(got == data);
  }
  a->Close();
}

// A set visited without being opened tells the records that visiting it
// open tells, a split file once with its pieces summed; the visit stops
// where told, and a set that cannot be opened or read fails it, as its
// opening does.
TEST_F(VolumeSetTest, VisitingASetUnopenedTellsWhatItsOpenVisitTells) {
  std::u16string work = NewFolder();
  CreateDirectoryW((work + u"\\A").c_str(), nullptr);
  ASSERT_TRUE(WriteFileBytes(work + u"\\A\\c.txt", {'c'}));
  ASSERT_TRUE(WriteFileBytes(work + u"\\v1", RandomBytes(20000, 1)));
  ASSERT_TRUE(WriteFileBytes(work + u"\\v2", RandomBytes(70000, 2)));
  const std::u16string dir = NewFolder(), set = dir + u"\\split.vkb";
  auto a = NewArchive();
  // 90,000 random bytes at 36,000 a volume need at least three volumes, so v2 is stored in pieces.
  // The visits below must still tell it once.
  ASSERT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 2, 3, "pw", nullptr, 36000, 0, 0));
  ASSERT_TRUE(a->AddFile((work + u"\\v1").c_str(), nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(a->AddFile((work + u"\\v2").c_str(), nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(a->AddFolder((work + u"\\A").c_str(), nullptr, nullptr, nullptr));
  a->Close();
  ASSERT_TRUE(a->Open(set.c_str(), "pw", nullptr, nullptr));
  ULONGLONG volumes = 0;
  a->GetLastVolumeNumber(&volumes);
  ASSERT_GE(volumes, 3u);
  Visited open, unopened;
  ASSERT_TRUE(MrvArchiveVisitEntries(a.get(), Collect, &open));
  // v1, v2, the folder A and A\c.txt: a folder is a record of its own.
  ASSERT_EQ(open.size(), 4u);
  DWORD error = 0;
  // The archive object is still open on the same set at this point. The visit reads the set by its
  // path and leaves the object closed, which the IsOpen check after it confirms.
  ASSERT_TRUE(MrvArchiveVisitSet(a.get(), set.c_str(), "pw", nullptr, Collect, &unopened, &error)) << error;
  EXPECT_EQ(unopened, open);
  EXPECT_FALSE(a->IsOpen());

  auto stopAtTwo = [](void* c, LPCWSTR, DWORD, DWORD, ULONGLONG, ULONGLONG) -> BOOL {
    // The counter goes up before the comparison: the first call gives 1 < 2 and goes on, the
    // second 2 < 2 and stops. A visit that is stopped returns FALSE.
    return ++*static_cast<int*>(c) < 2;
  };
  int told = 0;
  EXPECT_FALSE(MrvArchiveVisitSet(a.get(), set.c_str(), "pw", nullptr, stopAtTwo, &told, &error));
  EXPECT_EQ(told, 2);

  Visited none;
  // The order matters: the wrong password is tried while the files are intact, and the round with
  // the right one cuts the last volume short first. For both, the visit has to report the number
  // that Open reports.
  for (const char* pw : {"wrong", "pw"}) {
    SCOPED_TRACE(pw);
    DWORD openError = 0, visitError = 0;
    const bool last = std::string(pw) == "pw";
    if (last) {
      // A directory record cut short: the last volume ends inside its tables.
      const std::u16string lastVolume = dir + u"\\" + VolumeFiles(dir).back();
      Bytes raw = ReadFileBytes(lastVolume);
      ASSERT_GT(raw.size(), 200u);
      raw.resize(raw.size() - 40);
      ASSERT_TRUE(WriteFileBytes(lastVolume, raw));
    }
    EXPECT_FALSE(a->Open(set.c_str(), pw, nullptr, &openError));
    EXPECT_FALSE(MrvArchiveVisitSet(a.get(), set.c_str(), pw, nullptr, Collect, &none, &visitError));
    EXPECT_EQ(visitError, openError);
    EXPECT_FALSE(a->IsOpen());
  }
}

TEST_F(VolumeSetTest, DeletingEntriesAndRenumberingVolumes) {
  std::u16string work = NewFolder();
  CreateDirectoryW((work + u"\\A").c_str(), nullptr);
  CreateDirectoryW((work + u"\\A\\B").c_str(), nullptr);
  ASSERT_TRUE(WriteFileBytes(work + u"\\A\\B\\c.txt", {'c'}));
  // The file BC begins with the name of the folder B. Deleting A\B has to take B and what lies in
  // it, but not this neighbour, so a comparison of leading characters alone would not do.
  ASSERT_TRUE(WriteFileBytes(work + u"\\A\\BC", {'b'}));
  // Incompressible files fill volumes one after another.
  ASSERT_TRUE(WriteFileBytes(work + u"\\v1", RandomBytes(20000, 1)));
  ASSERT_TRUE(WriteFileBytes(work + u"\\v2", RandomBytes(70000, 2)));
  std::u16string dir = NewFolder();
  std::u16string set = dir + u"\\del.vkb";
  auto a = NewArchive();
  ASSERT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 2, 3, "pw", nullptr, 36000, 0, 0));
  ASSERT_TRUE(a->AddFile((work + u"\\v1").c_str(), nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(a->AddFile((work + u"\\v2").c_str(), nullptr, nullptr, nullptr, nullptr));
  ASSERT_TRUE(a->AddFolder((work + u"\\A").c_str(), nullptr, nullptr, nullptr));
  a->Close();
  // A split set is opened by its base name, although the files on the disk are called
  // del_morvane1.vkb and so on.
  ASSERT_TRUE(a->Open(set.c_str(), "pw", nullptr, nullptr));
  ULONGLONG last = 0;
  a->GetLastVolumeNumber(&last);
  ASSERT_GE(last, 3u);
  // v2 fills volume 2 alone: deleting it drops that volume.
  ASSERT_TRUE(a->DeleteEntry(u"A\\B", FALSE, 0));
  // v1 takes about 20,000 bytes of volume 1, so v2 starts there with some 16,000, fills volume 2
  // with 36,000 and ends in volume 3. Without v2 the middle volume is empty and is dropped.
  ASSERT_TRUE(a->DeleteEntry(u"v2", FALSE, 0));
  a->Close();
  ASSERT_TRUE(a->Open(set.c_str(), "pw", nullptr, nullptr));
  IEntryList* list = a->GetEntryList();
  std::vector<std::u16string> names;
  for (DWORD i = 0; i < list->GetCount(); ++i) {
    ArchiveEntry e;
    list->GetAt(&e, i);
    names.push_back(e.name);
  }
  a->ReleaseList(list);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"A\\BC", u"v1"}));
  ULONGLONG now = 0;
  a->GetLastVolumeNumber(&now);
  EXPECT_EQ(now, last - 1);
  auto files = VolumeFiles(dir);
  ASSERT_EQ(files.size(), now);
  for (size_t i = 0; i < files.size(); ++i) {
    // The volumes after the dropped one move down, so the names run on from 1 without a gap. One
    // digit is built here, which is enough for fewer than ten volumes. The number inside the
    // header, at offset 97, has to follow the file's new name.
    std::u16string want = u"del_morvane" + std::u16string(1, char16_t(u'1' + i)) + u".vkb";
    EXPECT_EQ(files[i], want);
    Bytes h = HeaderOf(dir + u"\\" + files[i]);
    ASSERT_EQ(h.size(), 105u);
    EXPECT_EQ(h[97], i + 1) << "volume number in the header";
  }
  std::u16string out = NewFolder();
  ASSERT_TRUE(a->Extract(u"..", out.c_str(), nullptr, nullptr, FALSE, nullptr, FALSE));
  // Reading the contents back shows that the remaining entries still find their data after the
  // volumes were renumbered.
  EXPECT_EQ(ReadFileBytes(out + u"\\v1"), RandomBytes(20000, 1));
  EXPECT_EQ(ReadFileBytes(out + u"\\A\\BC"), Bytes{'b'});

  // Deleting everything leaves a new empty first volume under the base name.
  ASSERT_TRUE(a->DeleteEntry(u"A", FALSE, 0));
  ASSERT_TRUE(a->DeleteEntry(u"v1", FALSE, 0));
  a->Close();
  // The empty set is one file without a number in its name, and it still opens with the old
  // password.
  EXPECT_EQ(VolumeFiles(dir), std::vector<std::u16string>{u"del.vkb"});
  ASSERT_TRUE(a->Open(set.c_str(), "pw", nullptr, nullptr));
  list = a->GetEntryList();
  EXPECT_EQ(list->GetCount(), 0u);
  a->ReleaseList(list);
}

TEST_F(VolumeSetTest, ChangeProtectionRewrapsEveryVolume) {
  std::u16string work = NewFolder();
  ASSERT_TRUE(WriteFileBytes(work + u"\\f.bin", RandomBytes(90000, 4)));
  std::u16string dir = NewFolder();
  std::u16string set = dir + u"\\cp.vkb";
  FakeKeyItem key(5), other(6);
  auto a = NewArchive();
  ASSERT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 2, 3, "old", nullptr, 40000, 0, 0));
  ASSERT_TRUE(a->AddFile((work + u"\\f.bin").c_str(), nullptr, nullptr, nullptr, nullptr));
  a->Close();
  ASSERT_TRUE(a->Open(set.c_str(), "old", nullptr, nullptr));
  DWORD err = 0;
  // With a wrong old password the change is refused. The call after it still succeeds with the
  // right one, so the failed attempt left the set usable.
  EXPECT_FALSE(a->ChangeProtection("not old", "new", &key, 4, &err));
  ASSERT_TRUE(a->ChangeProtection("old", "new", &key, 4, &err));
  a->Close();
  // 90,000 random bytes at 40,000 a volume make at least three volumes, and each carries its own
  // copy of the protection type at offset 88. One left at the old type would show here.
  for (auto& v : VolumeFiles(dir)) EXPECT_EQ(HeaderOf(dir + u"\\" + v)[88], 4) << vandu::WideToUtf8(v);
  // err is set back to 0 before each attempt, so the number checked comes from that attempt and
  // not from an earlier one.
  err = 0;
  EXPECT_FALSE(a->Open(set.c_str(), "old", &key, &err));
  EXPECT_EQ(err, 201u);
  err = 0;
  EXPECT_FALSE(a->Open(set.c_str(), "new", &other, &err));
  EXPECT_EQ(err, 202u);
  ASSERT_TRUE(a->Open(set.c_str(), "new", &key, &err));
  std::u16string out = NewFolder();
  // The data was stored under the old password and is read here under the new one and the key
  // item: changing the protection keeps the entries readable.
  ASSERT_TRUE(a->Extract(u"f.bin", out.c_str(), nullptr, nullptr, TRUE, nullptr, FALSE));
  EXPECT_EQ(ReadFileBytes(out + u"\\f.bin"), RandomBytes(90000, 4));
}

TEST_F(VolumeSetTest, VolumesOnReadOnlyMediaAreReadWithoutWrites) {
  std::u16string work = NewFolder();
  ASSERT_TRUE(WriteFileBytes(work + u"\\f.bin", RandomBytes(70000, 8)));
  std::u16string dir = NewFolder();
  auto a = NewArchive();
  ASSERT_TRUE(a->CreateVolumeSet((dir + u"\\ro.vkb").c_str(), 3, 2, 3, "pw", nullptr, 30000, 0, 0));
  ASSERT_TRUE(a->AddFile((work + u"\\f.bin").c_str(), nullptr, nullptr, nullptr, nullptr));
  a->Close();
  // The bytes of all volumes as they are before the read-only drive is used; the loop at the end
  // compares them again through drive C:.
  std::map<std::u16string, Bytes> before;
  for (auto& v : VolumeFiles(dir)) before[v] = ReadFileBytes(dir + u"\\" + v);

  // Drive R: shows the same host folder as a read-only CD. Opening and extracting must therefore
  // work without write access to the volumes, while the extracted file goes to drive C:.
  vandu::DriveInfo cd;
  cd.letter = 'R';
  cd.hostRoot = HostPath(dir);
  cd.type = DRIVE_CDROM;
  cd.readOnly = true;
  ASSERT_TRUE(vandu::AddDrive(cd));
  DWORD err = 0;
  ASSERT_TRUE(a->Open(u"R:\\ro.vkb", "pw", nullptr, &err)) << err;
  std::u16string out = NewFolder();
  ASSERT_TRUE(a->Extract(u"f.bin", out.c_str(), nullptr, nullptr, FALSE, &err, FALSE));
  a->Close();
  vandu::RemoveDrive('R');
  EXPECT_EQ(ReadFileBytes(out + u"\\f.bin"), RandomBytes(70000, 8));
  for (auto& [v, bytes] : before) EXPECT_EQ(ReadFileBytes(dir + u"\\" + v), bytes);
}

TEST_F(VolumeSetTest, DataKeys) {
  uint8_t k1[32], k2[32];
  // A buffer of 31 bytes is refused; the calls that succeed here ask for 32.
  EXPECT_FALSE(mrv::MakeRandomDataKey(k1, 31));
  ASSERT_TRUE(mrv::MakeRandomDataKey(k1, 32));
  ASSERT_TRUE(mrv::MakeRandomDataKey(k2, 32));
  EXPECT_NE(std::memcmp(k1, k2, 32), 0);
  // A zero byte in a random key would turn up now and then, so many keys are drawn. The payload
  // test relies on the same rule when it reads a key from a header.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(mrv::MakeRandomDataKey(k1, 32));
    EXPECT_EQ(std::count(k1, k1 + 32, 0), 0);
  }
  // A pool that is still zero gives the GUID text itself.
  EXPECT_EQ(std::count_if(k1, k1 + 32, [](uint8_t c) { return std::isxdigit(c) && !std::islower(c); }), 32);
  // After the exit there is no source for keys. Creating a set must then fail without leaving a
  // file behind.
  MrvArchiveExit();
  EXPECT_FALSE(mrv::MakeRandomDataKey(k1, 32));
  auto a = NewArchive();
  std::u16string set = NewFolder() + u"\\nokey.vkb";
  EXPECT_FALSE(a->CreateVolumeSet(set.c_str(), 3, 2, 1, "", nullptr, 0, 0, 0));
  EXPECT_FALSE(Exists(set));
  // Initialised once more, so that the MrvArchiveExit in TearDown has its partner.
  ASSERT_EQ(MrvArchiveInit(), 1);
}

TEST_F(VolumeSetTest, FullDestinationDiskStopsWith204) {
  std::string mountPoint = HostPath(NewFolder());
  if (mrvtest::Run("mount -t tmpfs -o size=256k mrvtest '" + mountPoint + "' 2>/dev/null") != 0)
    GTEST_SKIP() << "no tmpfs mount here";
  // Undoes the drive and the mount in its destructor, so it also runs when a failed ASSERT leaves
  // the test early. The drive goes first, because it refers to the mounted folder.
  struct Unmount {
    std::string at;
    ~Unmount() {
      vandu::RemoveDrive('S');
      // Lazily: this process may still hold the drive's root open.
      mrvtest::Run("umount -l '" + at + "'");
    }
  } unmount{mountPoint};
  vandu::DriveInfo small;
  small.letter = 'S';
  small.hostRoot = mountPoint;
  ASSERT_TRUE(vandu::AddDrive(small));
  // A file rebuilt by the worker threads, and one large enough to be
  // rebuilt while it is read.
  for (size_t size : {size_t(600000), size_t(6u << 20)}) {
    SCOPED_TRACE(size);
    std::u16string work = NewFolder();
    ASSERT_TRUE(WriteFileBytes(work + u"\\a.txt", {'a'}));
    ASSERT_TRUE(WriteFileBytes(work + u"\\big.bin", RandomBytes(size, 12)));
    ASSERT_TRUE(WriteFileBytes(work + u"\\z.txt", {'z'}));
    std::u16string set = NewFolder() + u"\\full.vkb";
    auto a = NewArchive();
    ASSERT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 2, 1, "", nullptr, 0, 0, 0));
    for (const char16_t* n : {u"\\a.txt", u"\\big.bin", u"\\z.txt"})
      ASSERT_TRUE(a->AddFile((work + n).c_str(), nullptr, nullptr, nullptr, nullptr));
    a->Close();
    ASSERT_TRUE(a->Open(set.c_str(), "", nullptr, nullptr));
    DWORD err = 0;
    EXPECT_FALSE(a->Extract(u"..", u"S:\\", nullptr, nullptr, FALSE, &err, FALSE));
    EXPECT_EQ(err, 204u);
    EXPECT_FALSE(Exists(u"S:\\big.bin")) << "no half-written file is left";
    // The small files are rebuilt side by side with the big one, so either
    // may also meet the full disk: then it is recorded and not left on the
    // drive. (Or the run stopped before it.)
    IResultList* failures = a->GetFailureList();
    ASSERT_GE(failures->GetCount(), 1u);
    bool bigListed = false, aListed = false, zListed = false;
    for (DWORD i = 0; i < failures->GetCount(); ++i) {
      FailureRecord r;
      failures->GetAt(&r, i);
      EXPECT_EQ(r.error, DWORD(ERROR_DISK_FULL));
      std::u16string path(r.path);
      bigListed |= path.find(u"big.bin") != std::u16string::npos;
      aListed |= path.find(u"a.txt") != std::u16string::npos;
      zListed |= path.find(u"z.txt") != std::u16string::npos;
    }
    EXPECT_TRUE(bigListed);
    // Added as numbers, the two flags make the expected count: big.bin plus each small file that
    // was listed. A file reported twice, or a failure of some other path, would break the
    // equality.
    EXPECT_EQ(failures->GetCount(), 1u + aListed + zListed);
    for (auto [name, listed, byte] : {std::tuple{u"S:\\a.txt", aListed, 'a'}, std::tuple{u"S:\\z.txt", zListed, 'z'}}) {
      SCOPED_TRACE(testing::Message() << (byte == 'a' ? "a.txt" : "z.txt"));
      // A listed file must be gone. One that is not listed may be missing, if the run stopped
      // before it, but when it is there it has to be complete.
      if (listed) {
        EXPECT_FALSE(Exists(name));
      } else if (Exists(name)) {
        EXPECT_EQ(ReadFileBytes(name), Bytes{uint8_t(byte)});
      }
    }
    a->ReleaseList(failures);
    a->Close();
    // Clears the small disk for the second round; files left on it would already count as
    // extracted there.
    DeleteFileW(u"S:\\a.txt");
    DeleteFileW(u"S:\\z.txt");
  }
}

namespace {

// Large files (rebuilt beside the smaller ones, some in pieces across
// volumes) and many small ones in several folders.
std::vector<std::pair<std::u16string, Bytes>> MakeWideTree(const std::u16string& root) {
  std::vector<std::pair<std::u16string, Bytes>> files;
  for (int i = 0; i < 3; ++i)
    files.push_back({u"big" + std::u16string(1, u'0' + i) + u".bin", RandomBytes((5u << 20) + 4099 * i, 40 + i)});
  std::string text;
  while (text.size() < (6u << 20)) text += "row " + std::to_string(text.size() % 7919) + " compressible\n";
  files.push_back({u"text.txt", Bytes(text.begin(), text.end())});
  for (int i = 0; i < 240; ++i) {
    // Files are dealt out to six folders in turn, da to df: number 1 goes to db and number 239, as
    // 239 % 6 is 5, to df.
    std::u16string folder = u"d" + std::u16string(1, u'a' + i % 6);
    // Sizes run from 1 to 9000 bytes and the seed changes with the number. File 1 has 798 bytes;
    // file 239 has 1 + 190483 % 9000 = 1484. A later test damages these two and needs more than a
    // few stored bytes in them.
    std::string n = std::to_string(i);
    files.push_back(
        {folder + u"\\f" + std::u16string(n.begin(), n.end()) + u".txt", RandomBytes(1 + (i * 797) % 9000, 100 + i)});
  }
  // Folders come before files, because creating a file does not create the folder it lies in.
  CreateDirectoryW(root.c_str(), nullptr);
  for (int i = 0; i < 6; ++i) CreateDirectoryW((root + u"\\d" + std::u16string(1, u'a' + i)).c_str(), nullptr);
  for (auto& [name, data] : files) EXPECT_TRUE(WriteFileBytes(root + u"\\" + name, data));
  return files;
}

// `src` packed into a new volume set of password "pw", opened again.
Archive PackAndOpen(const std::u16string& src) {
  std::u16string set = NewFolder() + u"\\c.vkb";
  auto a = NewArchive();
  DWORD err = 0;
  // A failure returns an empty pointer, so a caller has to check the result before using it.
  if (!a->CreateVolumeSet(set.c_str(), 3, 2, kProtectPassword, "pw", nullptr, 0, 0, 0) ||
      !a->AddFolder(src.c_str(), nullptr, nullptr, nullptr))
    return nullptr;
  a->Close();
  if (!a->Open(set.c_str(), "pw", nullptr, &err)) return nullptr;
  return a;
}

}  // namespace

TEST_F(VolumeSetTest, ParallelExtractionKeepsEveryByteAndReportsFailuresInListOrder) {
  std::u16string src = NewFolder() + u"\\tree";
  auto files = MakeWideTree(src);
  // At 7 MiB a volume, the three random files of 5 MiB or more already need at least three
  // volumes, and some are stored in pieces.
  for (uint64_t split : {uint64_t(0), uint64_t(7u << 20)}) {
    SCOPED_TRACE(split);
    std::u16string dir = NewFolder();
    std::u16string set = dir + u"\\w.vkb";
    auto a = NewArchive();
    ASSERT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 2, kProtectPassword, "pw", nullptr, DWORD(split), 0, 0));
    ASSERT_TRUE(a->AddFolder(src.c_str(), nullptr, nullptr, nullptr));
    a->Close();
    DWORD err = 0;
    ASSERT_TRUE(a->Open(set.c_str(), "pw", nullptr, &err)) << err;
    IEntryList* list = a->GetEntryList();
    uint64_t stored = 0;
    std::vector<ArchiveEntry> entries(list->GetCount());
    for (DWORD i = 0; i < list->GetCount(); ++i) {
      list->GetAt(&entries[i], i);
      stored += entries[i].storedSize;
    }
    a->ReleaseList(list);
    std::u16string out = NewFolder();
    ULONGLONG progress = 0;
    ASSERT_TRUE(a->Extract(u"..", out.c_str(), &progress, nullptr, FALSE, &err, FALSE)) << err;
    ExpectSameTree(src, out + u"\\tree");
    // Extraction counts stored bytes, whereas adding counts original ones. Large and small files
    // are rebuilt at the same time, so this equality also shows that no part was counted twice or
    // lost.
    EXPECT_EQ(progress, stored) << "every stored byte is counted once";
    a->Close();
    if (split) {
      EXPECT_GE(VolumeFiles(dir).size(), 3u);
      continue;
    }

    // One changed byte in the stored data of a large file and of two small
    // ones: those three are reported, in list order, and not left behind.
    std::vector<size_t> bad;
    // The indexes are gathered in list order. The failures below are compared with them one by
    // one, so that order is what the report has to keep, whichever file fails first in time.
    for (size_t i = 0; i < entries.size(); ++i) {
      std::u16string n = entries[i].name;
      if (n == u"tree\\big1.bin" || n == u"tree\\db\\f1.txt" || n == u"tree\\df\\f239.txt") bad.push_back(i);
    }
    ASSERT_EQ(bad.size(), 3u);
    FILE* f = std::fopen(HostPath(set).c_str(), "r+b");
    ASSERT_TRUE(f);
    for (size_t i : bad) {
      ASSERT_GE(entries[i].storedSize, 40u);
      // Aims at the middle of the stored stream, past its header: for a data offset of 6 and 100
      // stored bytes, that is 56 bytes after the volume header.
      std::fseek(f, long(kVolumeHeaderSize + entries[i].dataOffset + entries[i].storedSize / 2), SEEK_SET);
      int c = std::fgetc(f);
      // Reading moved the position on by one, so it goes back to overwrite the same byte. C also
      // demands a seek between reading and writing on one stream. XOR with a value other than zero
      // is sure to change the byte.
      std::fseek(f, -1, SEEK_CUR);
      std::fputc(c ^ 0x5A, f);
    }
    std::fclose(f);
    ASSERT_TRUE(a->Open(set.c_str(), "pw", nullptr, &err)) << err;
    std::u16string out2 = NewFolder();
    EXPECT_FALSE(a->Extract(u"..", out2.c_str(), nullptr, nullptr, FALSE, &err, FALSE));
    IResultList* failures = a->GetFailureList();
    ASSERT_EQ(failures->GetCount(), 3u);
    for (DWORD k = 0; k < 3; ++k) {
      FailureRecord r;
      failures->GetAt(&r, k);
      EXPECT_EQ(std::u16string(r.path), out2 + u"\\" + entries[bad[k]].name);
      // The stored bytes are encrypted, so one changed byte garbles a whole 16-byte block once
      // decrypted. Depending on what comes out, inflating breaks off or the checksum differs at
      // the end; either error is right.
      EXPECT_TRUE(r.error == ERROR_CRC || r.error == ERROR_FILE_CORRUPT) << r.error;
    }
    a->ReleaseList(failures);
    for (auto& [name, data] : files) {
      std::u16string path = out2 + u"\\tree\\" + name;
      bool broken = name == u"big1.bin" || name == u"db\\f1.txt" || name == u"df\\f239.txt";
      if (broken)
        EXPECT_FALSE(Exists(path)) << vandu::WideToUtf8(name);
      else
        EXPECT_TRUE(ReadFileBytes(path) == data) << vandu::WideToUtf8(name);
    }
    a->Close();
  }
}

// Entries whose names differ only in case land on one file: the one listed
// later wins, while files of other folders are written beside them.
TEST_F(VolumeSetTest, EntriesOfOneNameInAnyCaseAreWrittenInListOrder) {
  std::u16string src = NewFolder() + u"\\tree";
  MakeWideTree(src);
  // These files are made with host calls, because through the Win32 layer two names differing only
  // in case would mean one file. On the host n1.txt and N1.TXT exist side by side.
  const std::string host = HostPath(src) + "/dup";
  ASSERT_EQ(mkdir(host.c_str(), 0755), 0);
  const int pairs = 40;
  for (int i = 0; i < pairs; ++i) {
    const std::string n = std::to_string(i);
    for (const std::string& name : {"n" + n + ".txt", "N" + n + ".TXT"}) {
      FILE* f = std::fopen((host + "/" + name).c_str(), "wb");
      ASSERT_TRUE(f);
      // The content begins with the file's own name, upper or lower case, so the extracted file
      // tells which of the two was written last. The filler grows with i, from 50 to 3833
      // characters, and gives the pairs different lengths.
      std::fputs((name + std::string(50 + i * 97, '.')).c_str(), f);
      std::fclose(f);
    }
  }
  auto a = PackAndOpen(src);
  ASSERT_TRUE(a);
  DWORD err = 0;
  std::map<std::u16string, std::u16string> last;  // folded name -> name listed last
  IEntryList* list = a->GetEntryList();
  for (DWORD i = 0; i < list->GetCount(); ++i) {
    ArchiveEntry e;
    list->GetAt(&e, i);
    std::u16string name = e.name, folded = name;
    for (char16_t& c : folded) c = char16_t(std::tolower(c));
    // A later entry overwrites an earlier one with the same folded name, so after the loop each
    // folded name maps to the spelling listed last.
    if (folded.rfind(u"tree\\dup\\", 0) == 0) last[folded] = name;
  }
  a->ReleaseList(list);
  ASSERT_EQ(last.size(), size_t(pairs));
  // Files are written by several threads, and a wrong order could come out right by luck.
  // Repeating the extraction into new folders makes such luck less likely.
  for (int round = 0; round < 3; ++round) {
    std::u16string out = NewFolder();
    ASSERT_TRUE(a->Extract(u"..", out.c_str(), nullptr, nullptr, FALSE, &err, FALSE)) << err;
    for (auto& [folded, name] : last) {
      Bytes got = ReadFileBytes(out + u"\\" + folded);
      const std::string leaf = vandu::WideToUtf8(name.substr(name.rfind(u'\\') + 1));
      EXPECT_EQ(std::string(got.begin(), got.end()).substr(0, leaf.size()), leaf) << vandu::WideToUtf8(folded);
    }
    size_t files = 0;
    // Counted on the host, where two spellings would be two files: 40 pairs have to end as 40
    // files, not 80.
    for (auto& e : std::filesystem::directory_iterator(HostPath(out + u"\\tree\\dup"))) files += e.is_regular_file();
    EXPECT_EQ(files, size_t(pairs));
  }
  a->Close();
}

TEST_F(VolumeSetTest, CancelledExtractionLeavesOnlyWholeFiles) {
  std::u16string src = NewFolder() + u"\\tree";
  auto files = MakeWideTree(src);
  auto a = PackAndOpen(src);
  ASSERT_TRUE(a);
  DWORD err = 0;
  std::u16string out = NewFolder();
  ULONGLONG progress = 0;
  volatile LONG cancel = 0;
  // Cancelled as soon as the first bytes were read: while the large files
  // are being written.
  std::thread watcher([&] {
    while (__atomic_load_n(&progress, __ATOMIC_RELAXED) == 0) std::this_thread::yield();
    __atomic_store_n(&cancel, 1, __ATOMIC_RELAXED);
  });
  BOOL ok = a->Extract(u"..", out.c_str(), &progress, &cancel, FALSE, &err, FALSE);
  // Should Extract return without having counted a byte, the watcher would wait for ever and the
  // join below with it. Setting progress here releases it in that case too.
  __atomic_store_n(&progress, 1, __ATOMIC_RELAXED);
  watcher.join();
  EXPECT_FALSE(ok);
  size_t whole = 0;
  for (auto& [name, data] : files) {
    std::u16string path = out + u"\\tree\\" + name;
    // A file may be missing after a cancel, but one that exists has to hold all its bytes. Having
    // fewer files than the tree shows that the cancel really cut the run short.
    if (!Exists(path)) continue;
    ++whole;
    EXPECT_TRUE(ReadFileBytes(path) == data) << vandu::WideToUtf8(name) << " is left half written";
  }
  EXPECT_LT(whole, files.size());
  IResultList* failures = a->GetFailureList();
  EXPECT_EQ(failures->GetCount(), 0u) << "a cancelled file is no failure";
  a->ReleaseList(failures);
}

TEST_F(VolumeSetTest, NewArchivesAndTheirFoldersAreFlushedBeforeSuccess) {
  SyncLog log;
  std::u16string work = NewFolder();
  ASSERT_TRUE(WriteFileBytes(work + u"\\v1", RandomBytes(20000, 1)));
  ASSERT_TRUE(WriteFileBytes(work + u"\\v2", RandomBytes(70000, 2)));

  // A single-file archive: the file and its folder once Commit returns.
  {
    std::u16string dir = NewFolder();
    // SingleArchive takes narrow paths. Copying unit by unit is enough here, because NewFolder
    // makes names of ASCII characters.
    std::string path(dir.begin(), dir.end());
    path += "\\one.vk";
    mrv::SingleArchive s;
    // Drops the flushes seen so far, so that the checks below can be met only by what the new
    // archive does.
    log.Take();
    ASSERT_TRUE(s.Create(path.c_str(), 3, 2, "pw", nullptr));
    std::string v1(work.begin(), work.end());
    ASSERT_TRUE(s.AddFile((v1 + "\\v1").c_str(), "v1", nullptr, nullptr, nullptr));
    ASSERT_TRUE(s.Commit());
    EXPECT_TRUE(log.Saw(dir + u"\\one.vk"));
    EXPECT_TRUE(log.Saw(dir));
  }
  // Volume sets, whole and split: every volume and the folder.
  for (DWORD split : {DWORD(0), DWORD(36000)}) {
    SCOPED_TRACE(split);
    std::u16string dir = NewFolder();
    std::u16string set = dir + u"\\s.vkb";
    auto a = NewArchive();
    log.Take();
    ASSERT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 2, 3, "pw", nullptr, split, 0, 0));
    ASSERT_TRUE(a->AddFile((work + u"\\v1").c_str(), nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(a->AddFile((work + u"\\v2").c_str(), nullptr, nullptr, nullptr, nullptr));
    // The flushes are checked after Commit and before Close, so a flush that Close alone made
    // would come too late to count.
    ASSERT_TRUE(a->Commit());
    auto volumes = VolumeFiles(dir);
    EXPECT_GE(volumes.size(), split ? 3u : 1u);
    for (auto& v : volumes) EXPECT_TRUE(log.Saw(dir + u"\\" + v)) << vandu::WideToUtf8(v);
    EXPECT_TRUE(log.Saw(dir));
    if (!split) continue;
    // v2 fills the last volumes alone: deleting it removes them, and the
    // folder is flushed again before Commit returns.
    log.Take();
    // Deleting v2 has already removed its volumes when the call returns. The log was emptied just
    // before, so the folder's flush seen afterwards belongs to this removal.
    ASSERT_TRUE(a->DeleteEntry(u"v2", FALSE, 0));
    ASSERT_LT(VolumeFiles(dir).size(), volumes.size());
    ASSERT_TRUE(a->Commit());
    EXPECT_TRUE(log.Saw(dir));
    a->Close();
  }
}

TEST_F(VolumeSetTest, TheStreamHeaderOfEveryEntryIsChecked) {
  std::u16string work = NewFolder();
  std::string text;
  while (text.size() < 50000) text += "checked header " + std::to_string(text.size()) + "\n";
  ASSERT_TRUE(WriteFileBytes(work + u"\\t.txt", Bytes(text.begin(), text.end())));
  // The deflate data behind the header is left as it is.
  const struct {
    uint8_t cmf, flg;
    bool good;
  } cases[] = {
      {0x78, 0x01, true},   // as written
      {0x78, 0x9C, true},   // another level, same stream
      {0x68, 0x81, true},   // a 16 KiB window
      {0x78, 0x02, false},  // check bits wrong
      {0x77, 0x85, false},  // not deflate
      {0x88, 0x98, false},  // window above 32 KiB
      {0x78, 0x3F, false},  // preset dictionary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.cmf) << " " << int(c.flg));
    // A zlib header is valid when its two bytes, read as one number, divide by 31: 0x7801 is 30721
    // = 31 * 991, while 0x7802 leaves 1. This makes sure that just the case with wrong check bits
    // breaks the rule, so the other bad headers have to be refused for their own reasons.
    ASSERT_EQ(((c.cmf << 8) | c.flg) % 31 == 0, c.cmf != 0x78 || c.flg != 0x02);
    std::u16string set = NewFolder() + u"\\h.vkb";
    auto a = NewArchive();
    // Without encryption the stream lies in the file as it is, so its header can be changed in
    // place.
    ASSERT_TRUE(a->CreateVolumeSet(set.c_str(), kCompressionZlib, kCryptNone, kProtectPlain, "", nullptr, 0, 0, 0));
    ASSERT_TRUE(a->AddFile((work + u"\\t.txt").c_str(), nullptr, nullptr, nullptr, nullptr));
    a->Close();
    ASSERT_TRUE(a->Open(set.c_str(), "", nullptr, nullptr));
    IEntryList* list = a->GetEntryList();
    ArchiveEntry e;
    list->GetAt(&e, 0);
    a->ReleaseList(list);
    a->Close();
    Bytes raw = ReadFileBytes(set);
    // The data offset counts from the end of the volume header. The check that 0x78 stands there
    // makes sure that the right two bytes are changed.
    size_t at = kVolumeHeaderSize + size_t(e.dataOffset);
    ASSERT_EQ(raw[at], 0x78);
    raw[at] = c.cmf;
    raw[at + 1] = c.flg;
    ASSERT_TRUE(WriteFileBytes(set, raw));
    ASSERT_TRUE(a->Open(set.c_str(), "", nullptr, nullptr));
    std::u16string out = NewFolder();
    DWORD err = 0;
    // A header that is accepted has to give the full text back, and one that is refused must fail
    // the call and leave no file, although the deflate data behind it is intact in both cases.
    EXPECT_EQ(a->Extract(u"..", out.c_str(), nullptr, nullptr, FALSE, &err, FALSE), BOOL(c.good));
    EXPECT_EQ(Exists(out + u"\\t.txt"), c.good);
    if (c.good) {
      EXPECT_TRUE(ReadFileBytes(out + u"\\t.txt") == Bytes(text.begin(), text.end()));
    }
    a->Close();
  }
}
