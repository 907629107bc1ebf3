// Archives made to hurt the reader: header counts and sizes far beyond the
// file, volume names that lie, entries that inflate beyond their size,
// links in the destination, and a zlib chunk boundary at a full buffer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include <win32/codepage.h>

#include "ArchiveConstants.h"
#include "ArchiveFile.h"
#include "MrvArchive.h"
#include "SingleArchive.h"
#include "VolumeSet.h"
#include "test_support.h"

using namespace mrvtest;
using namespace mrv;

namespace {

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(MrvArchiveInit(), 1); }
  void TearDown() override { MrvArchiveExit(); }
};

std::string A(const std::u16string& w) { return vandu::WideToGbk(w); }

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void Put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint64_t Get64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(b[at + i]) << (8 * i);
  return v;
}

// Changes a file's bytes in place.
void Patch(const std::u16string& path, const std::function<void(Bytes&)>& change) {
  Bytes b = ReadFileBytes(path);
  change(b);
  ASSERT_TRUE(WriteFileBytes(path, b));
}

DWORD OpenError(const std::u16string& set, const char* password = "") {
  Archive a(create_MrvArchive());
  DWORD err = 0;
  EXPECT_FALSE(a->Open(set.c_str(), password, nullptr, &err));
  return err;
}

// A plain (type 1, unenciphered) set of small volumes holding `files`
// files of 6000 random bytes; the volumes are <stem>_morvane<n>.vkb.
void MakeSplitSet(const std::u16string& set, size_t files) {
  std::u16string src = NewFolder();
  Archive a(create_MrvArchive());
  ASSERT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 1, kProtectPlain, "", nullptr, 9000, 0, 0));
  for (size_t i = 0; i < files; ++i) {
    std::u16string f = src + u"\\f" + char16_t(u'0' + i) + u".bin";
    ASSERT_TRUE(WriteFileBytes(f, RandomBytes(6000, uint32_t(i))));
    ASSERT_TRUE(a->AddFile(f.c_str(), nullptr, nullptr, nullptr, nullptr));
  }
  a->Close();
}

DWORD EntryCount(IMrvArchive* a) {
  IEntryList* list = a->GetEntryList();
  DWORD n = list->GetCount();
  a->ReleaseList(list);
  return n;
}

// Peak resident memory (MiB) of a child that runs `work`.
long ChildPeakMiB(const std::function<void()>& work) {
  pid_t pid = fork();
  if (pid == 0) {
    work();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_maxrss / 1024;
}

long SelfPeakMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

}  // namespace

// A volume number of 10^12 in the header (and in the file's name) opens at
// once: the volumes are found by listing the folder, not by counting.
TEST_F(Hostile, HugeVolumeNumberOpensAtOnce) {
  std::u16string dir = NewFolder();
  MakeSplitSet(dir + u"\\h.vkb", 3);
  for (int n : {1, 2}) ASSERT_TRUE(DeleteFileW((dir + u"\\h_morvane" + char16_t(u'0' + n) + u".vkb").c_str()));
  std::u16string big = dir + u"\\h_morvane1000000000000.vkb";
  ASSERT_TRUE(MoveFileW((dir + u"\\h_morvane3.vkb").c_str(), big.c_str()));
  Patch(big, [](Bytes& b) { Put64(b, 97, 1000000000000ull); });
  Archive a(create_MrvArchive());
  DWORD err = 0;
  ASSERT_TRUE(a->Open(big.c_str(), "", nullptr, &err)) << err;
  ULONGLONG last = 0;
  EXPECT_TRUE(a->GetLastVolumeNumber(&last));
  EXPECT_EQ(last, 1000000000000ull);
  a->Close();

  // Through any volume of a whole set, every volume is found once.
  std::u16string dir2 = NewFolder();
  MakeSplitSet(dir2 + u"\\s.vkb", 3);
  ASSERT_TRUE(Exists(dir2 + u"\\s_morvane3.vkb"));
  ASSERT_TRUE(a->Open((dir2 + u"\\s.vkb").c_str(), "", nullptr, &err)) << err;
  DWORD all = EntryCount(a.get());
  a->Close();
  for (const char16_t* open : {u"\\s_morvane1.vkb", u"\\s_morvane2.vkb", u"\\S_MORVANE3.VKB"}) {
    ASSERT_TRUE(a->Open((dir2 + open).c_str(), "", nullptr, &err)) << err;
    EXPECT_EQ(EntryCount(a.get()), all) << vandu::WideToUtf8(open);
    a->Close();
  }
}

// A volume whose header number is not the one in its name is refused, and
// no file is opened twice.
TEST_F(Hostile, VolumeNumbersThatDisagreeWithTheNamesAreRefused) {
  std::u16string dir = NewFolder();
  MakeSplitSet(dir + u"\\s.vkb", 3);
  ASSERT_TRUE(Exists(dir + u"\\s_morvane3.vkb"));
  Patch(dir + u"\\s_morvane3.vkb", [](Bytes& b) { Put64(b, 97, 2); });
  EXPECT_EQ(OpenError(dir + u"\\s.vkb"), 203u);
  EXPECT_EQ(OpenError(dir + u"\\s_morvane1.vkb"), 203u);
  EXPECT_EQ(OpenError(dir + u"\\s_morvane3.vkb"), 203u);
  // A name with a leading zero is no volume of the set.
  std::u16string dir2 = NewFolder();
  MakeSplitSet(dir2 + u"\\t.vkb", 3);
  Archive a(create_MrvArchive());
  DWORD err = 0;
  ULONGLONG last = 0;
  ASSERT_TRUE(a->Open((dir2 + u"\\t.vkb").c_str(), "", nullptr, &err)) << err;
  ASSERT_TRUE(a->GetLastVolumeNumber(&last));
  EXPECT_EQ(last, 3u);
  a->Close();
  ASSERT_TRUE(MoveFileW((dir2 + u"\\t_morvane2.vkb").c_str(), (dir2 + u"\\t_morvane02.vkb").c_str()));
  ASSERT_TRUE(a->Open((dir2 + u"\\t.vkb").c_str(), "", nullptr, &err)) << err;
  ASSERT_TRUE(a->GetLastVolumeNumber(&last));
  EXPECT_EQ(last, 1u);
}

// Directory and names sizes of a sparse 1.5 GiB file are not allocated: the
// first record fails its checks and the reader's memory stays small.
TEST_F(Hostile, HugeTablesOfASparseFileTakeNoMemory) {
  constexpr uint64_t kSize = 1536ull << 20;
  std::u16string dir = NewFolder();
  std::u16string file = dir + u"\\f.txt";
  ASSERT_TRUE(WriteFileBytes(file, {'x'}));

  std::u16string vk = dir + u"\\big.vk";
  {
    SingleArchive s;
    ASSERT_TRUE(s.Create(A(vk).c_str(), 3, 1, "", nullptr));
    ASSERT_TRUE(s.AddFile(A(file).c_str(), "f.txt", nullptr, nullptr, nullptr));
    ASSERT_TRUE(s.Commit());
  }
  std::u16string vkb = dir + u"\\big.vkb";
  {
    Archive a(create_MrvArchive());
    ASSERT_TRUE(a->CreateVolumeSet(vkb.c_str(), 3, 1, kProtectPlain, "", nullptr, 0, 0, 0));
    ASSERT_TRUE(a->AddFile(file.c_str(), nullptr, nullptr, nullptr, nullptr));
  }
  // Records and names cover the whole sparse file, directory then names.
  struct Layout {
    std::u16string path;
    size_t header, dirOff, namesOff, dirSize, namesSize;
    uint32_t record;
  } layouts[] = {{vk, 40, 16, 24, 32, 36, kSingleDirEntrySize}, {vkb, 105, 16, 24, 32, 36, kVolumeDirEntrySize}};
  for (const Layout& l : layouts) {
    Patch(l.path, [&](Bytes& b) {
      uint64_t dirOff = Get64(b, l.dirOff);
      uint64_t room = kSize - l.header - dirOff;
      uint32_t dirSize = uint32_t(kArchiveMagicSize + (room / 2 - kArchiveMagicSize) / l.record * l.record);
      Put32(b, l.dirSize, dirSize);
      Put64(b, l.namesOff, dirOff + dirSize);
      Put32(b, l.namesSize, uint32_t(room - dirSize - 16));
      // The first record: all zeros, no name.
      std::memset(b.data() + l.header + dirOff + kArchiveMagicSize, 0,
                  b.size() - l.header - dirOff - kArchiveMagicSize);
    });
    ASSERT_EQ(truncate(HostPath(l.path).c_str(), off_t(kSize)), 0);
  }
  long before = SelfPeakMiB();
  long peak = ChildPeakMiB([&] {
    SingleArchive s;
    DWORD err = 0;
    if (s.Open(A(vk).c_str(), "", &err) || err != ERROR_FILE_CORRUPT) _exit(1);
    Archive a(create_MrvArchive());
    if (a->Open(vkb.c_str(), "", nullptr, &err) || err != ARCHIVE_ERR_DAMAGED) _exit(2);
  });
  EXPECT_LT(peak, before + 256) << "peak " << peak << " MiB, parent " << before << " MiB";

  // Tables over each other or over the data are refused.
  std::u16string small = dir + u"\\small.vk";
  {
    SingleArchive s;
    ASSERT_TRUE(s.Create(A(small).c_str(), 3, 1, "", nullptr));
    ASSERT_TRUE(s.AddFile(A(file).c_str(), "f.txt", nullptr, nullptr, nullptr));
    ASSERT_TRUE(s.Commit());
  }
  Bytes good = ReadFileBytes(small);
  // Names into the directory, then into the data.
  for (int64_t shift : {int64_t(-1), int64_t(-2), -int64_t(Get64(good, 16)) - 6}) {
    Patch(small, [&](Bytes& b) {
      b = good;
      Put64(b, 24, Get64(good, 24) + shift);
    });
    SingleArchive s;
    DWORD err = 0;
    EXPECT_FALSE(s.Open(A(small).c_str(), "", &err)) << shift;
    EXPECT_EQ(err, DWORD(ERROR_FILE_CORRUPT)) << shift;
  }
}

// An unknown compression method in a header is refused at open as damaged.
TEST_F(Hostile, UnknownCompressionIsRefusedAtOpen) {
  std::u16string dir = NewFolder();
  std::u16string vk = dir + u"\\c.vk";
  {
    SingleArchive s;
    ASSERT_TRUE(s.Create(A(vk).c_str(), 3, 2, "pw", nullptr));
    ASSERT_TRUE(s.Commit());
  }
  Patch(vk, [](Bytes& b) { Put32(b, 8, 2); });
  SingleArchive s;
  DWORD err = 0;
  EXPECT_FALSE(s.Open(A(vk).c_str(), "pw", &err));
  EXPECT_EQ(err, DWORD(ERROR_FILE_CORRUPT));

  std::u16string vkb = dir + u"\\c.vkb";
  {
    Archive a(create_MrvArchive());
    ASSERT_TRUE(a->CreateVolumeSet(vkb.c_str(), 3, 2, kProtectPassword, "pw", nullptr, 0, 0, 0));
  }
  Patch(vkb, [](Bytes& b) { Put32(b, 8, 7); });
  EXPECT_EQ(OpenError(vkb, "pw"), 203u);
}

// Entries that inflate to more than their size: extraction stops at the
// size, reports the entry damaged and leaves no file; small entries (rebuilt
// on the worker threads) and large ones (streamed) alike.
TEST_F(Hostile, ExtractionStopsAtTheEntrysSize) {
  std::u16string dir = NewFolder();
  Bytes big(6u << 20, 0);                  // stored as a few KiB: the small-file path
  Bytes noisy = RandomBytes(5u << 20, 3);  // stored whole: the streamed path
  std::u16string src = NewFolder();
  ASSERT_TRUE(WriteFileBytes(src + u"\\zeros.bin", big));
  ASSERT_TRUE(WriteFileBytes(src + u"\\noise.bin", noisy));
  std::u16string set = dir + u"\\x.vkb";
  {
    Archive a(create_MrvArchive());
    ASSERT_TRUE(a->CreateVolumeSet(set.c_str(), 3, 1, kProtectPlain, "", nullptr, 0, 0, 0));
    ASSERT_TRUE(a->AddFile((src + u"\\zeros.bin").c_str(), nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(a->AddFile((src + u"\\noise.bin").c_str(), nullptr, nullptr, nullptr, nullptr));
  }
  // Both entries now say 10 bytes.
  {
    VolumeSet vs;
    DWORD err = 0;
    ASSERT_TRUE(vs.Open(set, "", nullptr, &err));
    EntryRefs entries;
    ASSERT_TRUE(vs.ReadVolumeDirectories(&entries, &err));
    for (Entry& e : vs.VolumeRef(0).entries) e.originalSize = 10;
    vs.VolumeRef(0).dirty = true;
    ASSERT_TRUE(vs.Close());
  }
  Archive a(create_MrvArchive());
  DWORD err = 0;
  ASSERT_TRUE(a->Open(set.c_str(), "", nullptr, &err)) << err;
  std::u16string out = NewFolder();
  ULONGLONG progress = 0;
  EXPECT_FALSE(a->Extract(u"..", out.c_str(), &progress, nullptr, FALSE, &err, FALSE));
  EXPECT_FALSE(Exists(out + u"\\zeros.bin"));
  EXPECT_FALSE(Exists(out + u"\\noise.bin"));
  // The streamed entry was not read to its end.
  EXPECT_LT(progress, noisy.size());
  IResultList* failures = a->GetFailureList();
  ASSERT_EQ(failures->GetCount(), 2u);
  for (DWORD i = 0; i < 2; ++i) {
    FailureRecord r;
    failures->GetAt(&r, i);
    EXPECT_EQ(r.error, DWORD(ERROR_FILE_CORRUPT));
  }
  a->ReleaseList(failures);

  // The same in a single-file archive.
  std::u16string vk = dir + u"\\x.vk";
  {
    SingleArchive s;
    ASSERT_TRUE(s.Create(A(vk).c_str(), 3, 1, "", nullptr));
    ASSERT_TRUE(s.AddFile(A(src + u"\\noise.bin").c_str(), "noise.bin", nullptr, nullptr, nullptr));
    ASSERT_TRUE(s.Commit());
  }
  Patch(vk, [](Bytes& b) { Put64(b, 40 + Get64(b, 16) + kArchiveMagicSize, 10); });
  SingleArchive s;
  ASSERT_TRUE(s.Open(A(vk).c_str(), "", &err)) << err;
  uint64_t read = 0;
  EXPECT_FALSE(s.ExtractFile(0, A(out + u"\\one.bin").c_str(), &read, nullptr, &err));
  EXPECT_EQ(err, DWORD(ERROR_FILE_CORRUPT));
  EXPECT_LT(read, noisy.size());
  EXPECT_FALSE(Exists(out + u"\\one.bin"));
}

// A link that already sits in the destination is never written through.
TEST_F(Hostile, LinksInTheDestinationAreNotFollowed) {
  std::u16string work = NewFolder();
  std::u16string set = work + u"\\l.vkb";
  {
    VolumeSet vs;
    ASSERT_TRUE(vs.Create(set, 3, 2, kProtectPlain, "", nullptr, 0));
    Bytes z(64);
    uLongf zn = uLongf(z.size());
    compress(z.data(), &zn, reinterpret_cast<const Bytef*>("x"), 1);
    for (const char16_t* name : {u"in\\a.txt", u"b.txt", u"fine\\c.txt"}) {
      Entry e;
      e.name = name;
      ASSERT_TRUE(vs.ReserveEntry(uint32_t(e.name.size() * 2), &e.volumePosition, &e.dataOffset));
      ASSERT_EQ(vs.AppendVolumeData(z.data(), zn), 1);
      e.originalSize = 1;
      e.storedSize = zn;
      e.crc32 = crc32(0, reinterpret_cast<const Bytef*>("x"), 1);
      e.attributes = FILE_ATTRIBUTE_ARCHIVE;
      ASSERT_TRUE(vs.AddVolumeEntry(e));
    }
    for (const char16_t* name : {u"in", u"fine"}) {
      Entry e;
      e.name = name;
      ASSERT_TRUE(vs.ReserveEntry(uint32_t(e.name.size() * 2), &e.volumePosition, &e.dataOffset));
      e.attributes = FILE_ATTRIBUTE_DIRECTORY;
      ASSERT_TRUE(vs.AddVolumeEntry(e));
    }
    ASSERT_TRUE(vs.Close());
  }
  std::u16string outside = NewFolder();
  std::u16string dest = NewFolder();
  // A folder link and a file link in the destination, both to a folder
  // outside it on the same drive.
  ASSERT_EQ(symlink(HostPath(outside).c_str(), (HostPath(dest) + "/in").c_str()), 0);
  ASSERT_TRUE(WriteFileBytes(outside + u"\\b.txt", {'o', 'l', 'd'}));
  ASSERT_EQ(symlink((HostPath(outside) + "/b.txt").c_str(), (HostPath(dest) + "/b.txt").c_str()), 0);
  EXPECT_NE(GetFileAttributesW((dest + u"\\in").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);

  Archive a(create_MrvArchive());
  DWORD err = 0;
  ASSERT_TRUE(a->Open(set.c_str(), "", nullptr, &err)) << err;
  EXPECT_FALSE(a->Extract(u"..", dest.c_str(), nullptr, nullptr, FALSE, &err, FALSE));
  EXPECT_FALSE(Exists(outside + u"\\a.txt"));
  EXPECT_EQ(ReadFileBytes(outside + u"\\b.txt"), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(ReadFileBytes(dest + u"\\fine\\c.txt"), Bytes{'x'});
}

// A zlib stream whose first 64 KiB chunk ends just as the output buffer is
// full reads on into the next chunk. The stream: zeros deflated (small input,
// much output) and then stored blocks, with the zero run sized so that the
// chunk boundary falls inside a stored block at a multiple of 64 KiB of output.
TEST_F(Hostile, ZlibChunkEndingAtAFullBufferIsRead) {
  constexpr size_t kChunk = 64 * 1024;
  Bytes tail = RandomBytes(100000, 5);
  auto build = [&](size_t zeros, Bytes* stream, Bytes* plain) {
    z_stream zs{};
    deflateInit(&zs, 9);
    Bytes out(zeros + tail.size() + 4096);
    Bytes in(zeros, 0);
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    zs.next_in = in.data();
    zs.avail_in = uInt(in.size());
    deflate(&zs, Z_FULL_FLUSH);
    deflateParams(&zs, 0, Z_DEFAULT_STRATEGY);
    zs.next_in = tail.data();
    zs.avail_in = uInt(tail.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    *stream = out;
    *plain = in;
    plain->insert(plain->end(), tail.begin(), tail.end());
  };
  // Output when the first chunk of input is used up, and whether it is a
  // whole number of buffers with the stream still open.
  auto atBoundary = [&](const Bytes& stream, size_t* produced) {
    z_stream zs{};
    inflateInit(&zs);
    Bytes out(kChunk);
    zs.next_in = const_cast<Bytef*>(stream.data());
    zs.avail_in = uInt(kChunk);
    int z = Z_OK;
    *produced = 0;
    do {
      zs.next_out = out.data();
      zs.avail_out = uInt(out.size());
      z = inflate(&zs, Z_NO_FLUSH);
      *produced += out.size() - zs.avail_out;
    } while (z == Z_OK && zs.avail_out == 0 && zs.avail_in > 0);
    bool edge = z == Z_OK && zs.avail_in == 0 && zs.avail_out == 0;
    inflateEnd(&zs);
    return edge;
  };
  Bytes stream, plain;
  size_t zeros = 300000;
  bool found = false;
  for (int tries = 0; tries < 64 && !found; ++tries) {
    build(zeros, &stream, &plain);
    size_t produced = 0;
    found = atBoundary(stream, &produced);
    if (!found) zeros += kChunk - produced % kChunk;
  }
  ASSERT_TRUE(found) << "no stream with the chunk edge";

  std::u16string dir = NewFolder();
  ASSERT_TRUE(WriteFileBytes(dir + u"\\stream.z", stream));
  std::u16string vk = dir + u"\\z.vk";
  {
    SingleArchive s;
    ASSERT_TRUE(s.Create(A(vk).c_str(), 1, 1, "", nullptr));  // stored: the stream goes in as it is
    ASSERT_TRUE(s.AddFile(A(dir + u"\\stream.z").c_str(), "plain.bin", nullptr, nullptr, nullptr));
    ASSERT_TRUE(s.Commit());
  }
  Patch(vk, [&](Bytes& b) {
    Put32(b, 8, kCompressionZlib);
    Put64(b, 40 + Get64(b, 16) + kArchiveMagicSize, plain.size());
  });
  SingleArchive s;
  DWORD err = 0;
  ASSERT_TRUE(s.Open(A(vk).c_str(), "", &err)) << err;
  ASSERT_TRUE(s.ExtractFile(0, A(dir + u"\\plain.bin").c_str(), nullptr, nullptr, &err)) << err;
  EXPECT_EQ(ReadFileBytes(dir + u"\\plain.bin"), plain);
}
