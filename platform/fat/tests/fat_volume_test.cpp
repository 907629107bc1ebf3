// The FAT core over image files: what it writes fsck.fat finds clean and
// mtools reads back, what mtools writes it reads, and damaged images give
// errors.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <tuple>

#include "fat/volume.h"
#include "background_device.h"
#include "fat_test_support.h"
#include "fat_volume_io.h"

using namespace vandu::fat;
using namespace fattest;

namespace {

std::unique_ptr<Volume> MountImage(const std::string& image, int* err = nullptr) {
  int e = 0;
  std::shared_ptr<SectorDevice> dev(ImageFileDevice::Open(image));
  auto v = dev ? Volume::Mount(dev, &e) : nullptr;
  if (err) *err = e;
  return v;
}

struct Layout {
  const char* name;
  uint64_t bytes;
  const char* mkfs;
  FatType type;
  size_t large;  // size of the large file
};

class FatTypes : public ::testing::TestWithParam<Layout> {};

// A tree with Chinese long names, deep folders, a crowded folder, empty and
// large files: fsck.fat is clean and mtools sees the same names and bytes.
TEST_P(FatTypes, TreeWrittenIsCleanAndReadByMtools) {
  const Layout& l = GetParam();
  std::string image = MakeImage(std::string(l.name) + ".img", l.bytes, l.mkfs);
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  {
    auto v = MountImage(image);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type(), l.type);
    EXPECT_EQ(v->Label(), "BOXVOL");
    ASSERT_EQ(v->MakeDirectory("/文件夹"), 0);
    dirs.insert("/文件夹/");
    files["/文件夹/报告 2024 年度.txt"] = "年度报告内容";
    files["/文件夹/empty.bin"] = "";
    files["/Large File.dat"] = RandomBytes(l.large, 7);
    files["/README.TXT"] = "upper 8.3";
    files["/MixedCase.Txt"] = "mixed";
    files["/a.b.c.d"] = "dots";
    std::string deep;
    for (int i = 0; i < 12; ++i) {
      deep += "/level " + std::to_string(i);
      ASSERT_EQ(v->MakeDirectory(deep), 0) << deep;
      dirs.insert(deep + "/");
    }
    files[deep + "/深处.txt"] = "bottom";
    ASSERT_EQ(v->MakeDirectory("/crowd"), 0);
    dirs.insert("/crowd/");
    for (int i = 0; i < 300; ++i) files["/crowd/a long file name number " + std::to_string(i)] = std::to_string(i);
    for (auto& [p, d] : files) ASSERT_EQ(WriteAll(*v, p, d), 0) << p;
    // Case-insensitive lookups keep the stored case.
    FileInfo info;
    ASSERT_EQ(v->Stat("/mixedcase.TXT", &info), 0);
    EXPECT_EQ(info.name, "MixedCase.Txt");
    EXPECT_EQ(v->MakeDirectory("/文件夹/../x"), -ENOENT);
    EXPECT_EQ(v->MakeDirectory("/README.txt"), -EEXIST);
    EXPECT_EQ(v->MakeDirectory("/bad?name"), -EINVAL);
    EXPECT_TRUE(ReadAll(*v, "/large file.DAT") == files["/Large File.dat"]);
    ASSERT_EQ(v->Flush(), 0);
  }
  std::string out;
  EXPECT_TRUE(FsckClean(image, &out)) << out;
  std::set<std::string> want = dirs;
  for (auto& [p, d] : files) want.insert(p);
  EXPECT_EQ(MtoolsPaths(image), want);
  for (const char* p : {"/文件夹/报告 2024 年度.txt", "/Large File.dat", "/MixedCase.Txt", "/a.b.c.d"})
    EXPECT_TRUE(MtoolsRead(image, p) == files[p]) << p;
  EXPECT_EQ(MtoolsRead(image, "/crowd/a long file name number 299"), "299");
}

// Files and folders mtools made are found (by long or 8.3 name, any case)
// and read back.
TEST_P(FatTypes, ReadsWhatMtoolsWrote) {
  const Layout& l = GetParam();
  std::string image = MakeImage(std::string(l.name) + "-m.img", l.bytes, l.mkfs);
  std::string src = TempRoot() + "/src-" + l.name;
  WriteHostFile(src, RandomBytes(200000, 3));
  std::string img = Quote(image);
  ASSERT_EQ(Sh("mmd -i " + img + " ::/目录"), 0);
  ASSERT_EQ(Sh("mcopy -i " + img + " " + Quote(src) + " ::/目录/数据文件.bin"), 0);
  ASSERT_EQ(Sh("mcopy -i " + img + " " + Quote(src) + " ::/lower.txt"), 0);
  ASSERT_EQ(Sh("mcopy -i " + img + " " + Quote(src) + " ::/UP.TXT"), 0);
  auto v = MountImage(image);
  ASSERT_TRUE(v);
  std::vector<FileInfo> list;
  ASSERT_EQ(v->List("/", &list), 0);
  std::set<std::string> names;
  for (auto& i : list) names.insert(i.name);
  EXPECT_EQ(names, (std::set<std::string>{"目录", "lower.txt", "UP.TXT"}));
  std::string want = ReadHostFile(src);
  EXPECT_TRUE(ReadAll(*v, "/目录/数据文件.bin") == want);
  EXPECT_TRUE(ReadAll(*v, "/LOWER.TXT") == want);
  EXPECT_TRUE(ReadAll(*v, "/up.txt") == want);
  ASSERT_EQ(v->List("/目录", &list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(ReadAll(*v, "/目录/" + list[0].shortName) == want);  // by its 8.3 alias
}

// Renames within and across folders, replacing targets, and deletes keep the
// FAT consistent; removing everything gives every cluster back.
TEST_P(FatTypes, RenameAndDeleteKeepFatConsistent) {
  const Layout& l = GetParam();
  std::string image = MakeImage(std::string(l.name) + "-r.img", l.bytes, l.mkfs);
  {
    auto v = MountImage(image);
    ASSERT_TRUE(v);
    const uint64_t freeAtStart = v->Space().freeClusters;
    ASSERT_EQ(v->MakeDirectory("/one"), 0);
    ASSERT_EQ(v->MakeDirectory("/one/inner"), 0);
    ASSERT_EQ(v->MakeDirectory("/two"), 0);
    ASSERT_EQ(WriteAll(*v, "/one/inner/file.txt", RandomBytes(70000, 1)), 0);
    ASSERT_EQ(WriteAll(*v, "/two/victim.txt", "replace me"), 0);
    ASSERT_EQ(WriteAll(*v, "/keep.txt", "keep"), 0);
    ASSERT_EQ(v->Rename("/one/inner", "/two/移动的文件夹"), 0);  // moved folder: ".." must follow
    ASSERT_EQ(v->Rename("/two/移动的文件夹/file.txt", "/two/victim.txt"), 0);
    ASSERT_EQ(v->Rename("/keep.txt", "/KEEP.txt"), 0);  // case only
    EXPECT_EQ(v->Rename("/two", "/two/移动的文件夹/x"), -EINVAL);
    EXPECT_EQ(v->Rename("/one", "/two"), -ENOTEMPTY);
    EXPECT_EQ(v->RemoveDirectory("/two"), -ENOTEMPTY);
    EXPECT_EQ(v->Remove("/nothing"), -ENOENT);
    EXPECT_TRUE(ReadAll(*v, "/two/victim.txt") == RandomBytes(70000, 1));
    std::vector<FileInfo> list;
    ASSERT_EQ(v->List("/", &list), 0);
    std::set<std::string> names;
    for (auto& i : list) names.insert(i.name);
    EXPECT_EQ(names, (std::set<std::string>{"one", "two", "KEEP.txt"}));
    ASSERT_EQ(v->Flush(true), 0);
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    EXPECT_EQ(MtoolsPaths(image),
              (std::set<std::string>{"/one/", "/two/", "/KEEP.txt", "/two/移动的文件夹/", "/two/victim.txt"}));
    ASSERT_EQ(v->Remove("/two/victim.txt"), 0);
    ASSERT_EQ(v->RemoveDirectory("/two/移动的文件夹"), 0);
    ASSERT_EQ(v->RemoveDirectory("/two"), 0);
    ASSERT_EQ(v->RemoveDirectory("/one"), 0);
    ASSERT_EQ(v->Remove("/keep.TXT"), 0);
    EXPECT_EQ(v->Space().freeClusters, freeAtStart);
  }
  std::string out;
  EXPECT_TRUE(FsckClean(image, &out)) << out;
  EXPECT_TRUE(MtoolsPaths(image).empty());
}

// A folder of many names alike: each gets a short name of its own (past
// the fourth, one made from a hash of the long name), every name is found
// in any case and by its short name, and renames and removals keep the
// lookups right. fsck.fat reports any two entries with one short name.
TEST(FatNames, ManyAlikeNamesInOneFolder) {
  std::string image = MakeImage("alike.img", 48 << 20, "-F 32 -s 1");
  {
    auto v = MountImage(image);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->MakeDirectory("/many"), 0);
    auto name = [](int i) {
      char n[40];
      snprintf(n, sizeof n, "/many/report-2026-%03d.txt", i);
      return std::string(n);
    };
    for (int i = 0; i < 300; ++i) ASSERT_EQ(WriteAll(*v, name(i), std::to_string(i)), 0) << i;
    FileInfo info;
    EXPECT_EQ(v->Stat("/many/REPORT-2026-007.TXT", &info), 0);
    EXPECT_EQ(v->Stat("/many/REPORT~1.TXT", &info), 0);
    EXPECT_EQ(ReadAll(*v, "/many/report~1.txt"), "0") << "the first one took the first tail";
    ASSERT_EQ(v->Rename(name(5), "/many/report-2026-999.txt"), 0);
    EXPECT_EQ(v->Stat(name(5), &info), -ENOENT);
    EXPECT_EQ(ReadAll(*v, "/many/Report-2026-999.txt"), "5");
    ASSERT_EQ(v->Remove(name(6)), 0);
    EXPECT_EQ(v->Stat(name(6), &info), -ENOENT);
    ASSERT_EQ(WriteAll(*v, name(6), "again"), 0);
    std::vector<FileInfo> list;
    ASSERT_EQ(v->List("/many", &list), 0);
    EXPECT_EQ(list.size(), 300u);
    ASSERT_EQ(v->Flush(true), 0);
  }
  std::string out;
  EXPECT_TRUE(FsckClean(image, &out)) << out;
  const std::set<std::string> paths = MtoolsPaths(image);
  EXPECT_EQ(paths.size(), 301u);
  EXPECT_EQ(MtoolsRead(image, "/many/report-2026-299.txt"), "299");
  EXPECT_EQ(MtoolsRead(image, "/many/report-2026-006.txt"), "again");
}

// Slots freed anywhere in a folder are found again by later entries: in a
// FAT16 root of fixed size filled up, each removal makes room for exactly
// one new entry, which takes the freed place in the folder's order; an
// entry needing more slots than any gap holds does not fit.
TEST(FatNames, FreedSlotsAreTakenAgain) {
  std::string image = MakeImage("slots.img", 16 << 20, "-F 16 -r 64");
  {
    auto v = MountImage(image);
    ASSERT_TRUE(v);
    int made = 0;
    for (int r = 0; (r = WriteAll(*v, "/F" + std::to_string(made) + ".TXT", "x")) == 0;) ++made;
    ASSERT_GT(made, 40);
    auto order = [&] {
      std::vector<FileInfo> list;
      EXPECT_EQ(v->List("/", &list), 0);
      std::vector<std::string> names;
      for (auto& i : list) names.push_back(i.name);
      return names;
    };
    const std::vector<std::string> full = order();
    ASSERT_EQ(v->Remove("/F30.TXT"), 0);
    ASSERT_EQ(v->Remove("/F10.TXT"), 0);
    ASSERT_EQ(v->Remove("/F11.TXT"), 0);
    EXPECT_EQ(WriteAll(*v, "/a long name.txt", "y"), -ENOSPC) << "three slots, gaps of two and one";
    ASSERT_EQ(WriteAll(*v, "/NEW1.TXT", "1"), 0);
    ASSERT_EQ(WriteAll(*v, "/NEW2.TXT", "2"), 0);
    ASSERT_EQ(WriteAll(*v, "/NEW3.TXT", "3"), 0);
    EXPECT_EQ(WriteAll(*v, "/NEW4.TXT", "4"), -ENOSPC);
    std::vector<std::string> want = full;
    for (auto& n : want)
      if (n == "F10.TXT")
        n = "NEW1.TXT";
      else if (n == "F11.TXT")
        n = "NEW2.TXT";
      else if (n == "F30.TXT")
        n = "NEW3.TXT";
    EXPECT_EQ(order(), want);
    ASSERT_EQ(v->Remove("/F20.TXT"), 0);
    ASSERT_EQ(v->Remove("/F21.TXT"), 0);
    ASSERT_EQ(WriteAll(*v, "/Long one.txt", "z"), 0) << "a gap of two takes a long name";
    EXPECT_EQ(ReadAll(*v, "/LONGON~1.TXT"), "z");
    ASSERT_EQ(v->Flush(true), 0);
  }
  std::string out;
  EXPECT_TRUE(FsckClean(image, &out)) << out;
  EXPECT_EQ(MtoolsRead(image, "/NEW3.TXT"), "3");
}

// More folders than the volume keeps read: the older ones are dropped and
// read again, but never one holding the entry of a file just created and
// not yet written, which reaches the disk with its bytes.
TEST(FatFolders, ManyFoldersKeepEveryEntry) {
  std::string image = MakeImage("folders.img", 48 << 20, "-F 32 -s 1");
  constexpr int kFolders = 1300;
  {
    auto v = MountImage(image);
    ASSERT_TRUE(v);
    auto dir = [](int i) { return "/folder " + std::to_string(i); };
    ASSERT_EQ(v->MakeDirectory(dir(0)), 0);
    Node* held;
    ASSERT_EQ(v->Open(dir(0) + "/created first.txt", true, true, &held), 0);
    for (int i = 1; i < kFolders; ++i) {
      ASSERT_EQ(v->MakeDirectory(dir(i)), 0) << i;
      ASSERT_EQ(WriteAll(*v, dir(i) + "/a file.txt", std::to_string(i)), 0) << i;
    }
    for (int i = 1; i < kFolders; i += 7) ASSERT_EQ(ReadAll(*v, dir(i) + "/a file.txt"), std::to_string(i)) << i;
    ASSERT_EQ(v->Write(held, 0, "held", 4), 4);
    v->Close(held);
    ASSERT_EQ(v->Flush(true), 0);
  }
  std::string out;
  EXPECT_TRUE(FsckClean(image, &out)) << out;
  EXPECT_EQ(MtoolsRead(image, "/folder 0/created first.txt"), "held");
  EXPECT_EQ(MtoolsRead(image, "/folder 1299/a file.txt"), "1299");
}

// A full volume fails the write that does not fit; everything written
// before stays, and the volume stays clean.
TEST(FatFull, FullDiskKeepsEarlierData) {
  for (auto [name, bytes, args] : {std::tuple{"f12", 3 << 20, "-F 12"}, std::tuple{"f16", 24 << 20, "-F 16 -s 8"},
                                   std::tuple{"f32", 40 << 20, "-F 32 -s 1"}}) {
    std::string image = MakeImage(std::string(name) + "-full.img", uint64_t(bytes), args);
    std::string first = RandomBytes(100000, 5);
    {
      auto v = MountImage(image);
      ASSERT_TRUE(v) << name;
      ASSERT_EQ(WriteAll(*v, "/first.bin", first), 0);
      Node* n;
      ASSERT_EQ(v->Open("/filler.bin", true, true, &n), 0);
      std::string chunk = RandomBytes(1 << 20, 9);
      uint64_t written = 0;
      ssize_t k;
      while ((k = v->Write(n, written, chunk.data(), chunk.size())) > 0) written += uint64_t(k);
      EXPECT_EQ(k, -ENOSPC) << name;
      EXPECT_EQ(v->Space().freeClusters, 0u) << name;
      EXPECT_EQ(WriteAll(*v, "/more.bin", "x"), -ENOSPC) << name;
      // A write far past the end that cannot be filled up to keeps no clusters.
      written -= 8192;
      ASSERT_EQ(v->Resize(n, written), 0);
      v->Close(n);
      const uint64_t freeNow = v->Space().freeClusters;
      EXPECT_GT(freeNow, 0u);
      ASSERT_EQ(v->Open("/first.bin", false, false, &n), 0);
      EXPECT_EQ(v->Write(n, 8 << 20, "x", 1), -ENOSPC) << name;
      v->Close(n);
      EXPECT_EQ(v->Space().freeClusters, freeNow) << name;
      EXPECT_TRUE(ReadAll(*v, "/first.bin") == first) << name;
      FileInfo info;
      ASSERT_EQ(v->Stat("/filler.bin", &info), 0);
      EXPECT_EQ(info.size, written) << name;
      EXPECT_TRUE(ReadAll(*v, "/filler.bin").substr(0, 1 << 20) == chunk) << name;
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << name << out;
    EXPECT_TRUE(MtoolsRead(image, "/first.bin") == first) << name;
  }
}

// A device that queues writes by their callers' pointers, as the box's
// volume device does, and writes them to the image at the next read or
// flush (keeping what it wrote from `watch`).
class HeldWritesDevice : public SectorDevice {
 public:
  explicit HeldWritesDevice(const std::string& image) : disk_(ImageFileDevice::Open(image)) {}
  uint64_t SectorCount() const override { return disk_->SectorCount(); }
  bool ReadSectors(uint64_t first, uint32_t count, void* out) override {
    Drain();
    return disk_->ReadSectors(first, count, out);
  }
  bool WriteSectors(uint64_t first, uint32_t count, const void* in) override {
    Drain();
    return disk_->WriteSectors(first, count, in);
  }
  bool QueuesInOrder() const override { return true; }
  void WriteSectorsAsync(uint64_t first, uint32_t count, const void* in, std::function<void(bool)> done) override {
    held_.push_back({first, count, in, std::move(done)});
  }
  bool Flush() override {
    Drain();
    return disk_->Flush();
  }
  bool Holds(const void* p) const {
    return std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.in == p; });
  }
  const void* watch = nullptr;
  std::string watched;  // the bytes written from `watch`

 private:
  struct Held {
    uint64_t first;
    uint32_t count;
    const void* in;
    std::function<void(bool)> done;
  };
  void Drain() {
    std::vector<Held> now;
    now.swap(held_);
    for (Held& h : now) {
      if (h.in == watch) watched.assign(static_cast<const char*>(h.in), size_t(h.count) * kSectorSize);
      h.done(disk_->WriteSectors(h.first, h.count, h.in));
    }
  }
  std::unique_ptr<ImageFileDevice> disk_;
  std::vector<Held> held_;
};

// A write handed its buffer with the bytes sends that buffer itself: the
// volume keeps it until the device has written it, and the end of its last
// sector, past the end of the file, goes out as zeros whatever the buffer
// held there.
TEST(FatWrites, OwnedBufferGoesToTheDeviceAndIsReleasedAfterIt) {
  std::string image = MakeImage("owned.img", 16 << 20, "-F 16");
  auto dev = std::make_shared<HeldWritesDevice>(image);
  int err = 0;
  auto v = Volume::Mount(dev, &err);
  ASSERT_TRUE(v) << err;
  const std::string bytes = RandomBytes(5000, 31);
  std::shared_ptr<uint8_t> buf(new uint8_t[5120], std::default_delete<uint8_t[]>());
  std::memcpy(buf.get(), bytes.data(), bytes.size());
  std::memset(buf.get() + bytes.size(), 0xAA, 5120 - bytes.size());
  const uint8_t* p = buf.get();
  std::weak_ptr<uint8_t> held = buf;
  dev->watch = p;
  Node* n;
  ASSERT_EQ(v->Open("/f.bin", true, true, &n), 0);
  ASSERT_EQ(v->Write(n, 0, p, bytes.size(), std::move(buf)), ssize_t(bytes.size()));
  EXPECT_TRUE(dev->Holds(p));
  EXPECT_FALSE(held.expired());
  ASSERT_EQ(v->Flush(n), 0);
  EXPECT_TRUE(held.expired());
  ASSERT_EQ(dev->watched.size(), 5120u);
  EXPECT_TRUE(dev->watched.substr(0, bytes.size()) == bytes);
  EXPECT_EQ(dev->watched.substr(bytes.size()), std::string(5120 - bytes.size(), '\0'));
  v->Close(n);
  EXPECT_TRUE(ReadAll(*v, "/f.bin") == bytes);
  ASSERT_EQ(v->Flush(true), 0);
  v.reset();
  std::string out;
  EXPECT_TRUE(FsckClean(image, &out)) << out;
  EXPECT_TRUE(MtoolsRead(image, "/f.bin") == bytes);
}

// Reads in the order the kernel's read-ahead may send them, whole chunks
// (handed over in their own buffer) and parts across their edges, near and
// far from the last read, of a file whose clusters are interleaved with
// another's; a write between reads is seen by the next. On a device that
// reads in the background they go through the read-ahead windows, on one
// that does not straight to the device.
class FatReads : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Devices, FatReads, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "ReadingInBackground" : "ReadingInPlace"; });

TEST_P(FatReads, AnyOrderAndAnyRangeGiveTheFilesBytes) {
  std::string image = MakeImage(GetParam() ? "reads-bg.img" : "reads.img", 48 << 20, "-F 32 -s 1");
  int err = 0;
  std::shared_ptr<SectorDevice> dev;
  if (GetParam())
    dev = BackgroundReadsDevice::Open(image);
  else
    dev.reset(ImageFileDevice::Open(image));
  ASSERT_TRUE(dev);
  auto v = Volume::Mount(dev, &err);
  ASSERT_TRUE(v);
  std::string a = RandomBytes((6 << 20) + 12345, 21), b = RandomBytes(3 << 20, 22);
  Node *na, *nb;
  ASSERT_EQ(v->Open("/a.bin", true, true, &na), 0);
  ASSERT_EQ(v->Open("/b.bin", true, true, &nb), 0);
  auto put = [&](Node* n, const std::string& bytes, size_t at) {
    const size_t k = std::min<size_t>(300000, bytes.size() - at);
    EXPECT_EQ(v->Write(n, at, bytes.data() + at, k), ssize_t(k));
  };
  for (size_t at = 0; at < a.size(); at += 300000) {  // the two chains interleave
    put(na, a, at);
    if (at < b.size()) put(nb, b, at);
  }
  auto expect = [&](uint64_t off, size_t len, bool owned) {
    std::string got;
    ssize_t k;
    if (owned) {
      void* mem = nullptr;
      k = v->ReadBuffer(na, off, len, &mem);
      if (k > 0) got.assign(static_cast<char*>(mem), size_t(k));
      std::free(mem);
    } else {
      got.resize(len);
      k = v->Read(na, off, got.data(), len);
      got.resize(k > 0 ? size_t(k) : 0);
    }
    const std::string want = off < a.size() ? a.substr(off, len) : "";
    EXPECT_EQ(k, ssize_t(want.size())) << off << "+" << len;
    EXPECT_TRUE(got == want) << off << "+" << len << (owned ? " (buffer)" : "");
  };
  constexpr uint64_t M = 1 << 20;
  const uint64_t order[] = {1, 0, 3, 2, 2, 5, 4, 6, 6};
  for (uint64_t i : order) expect(i * M, M, true);
  for (uint64_t i : order) expect(i * M, M, false);
  expect(M - 1000, 300000, true);
  expect(4 * M + 7, 2 * M, false);
  expect(6 * M + 12000, 5000, true);  // across the end
  expect(a.size(), 10, true);         // at the end
  expect(1234, 1, false);
  expect(5 * M + 100, 64, true);  // far from the last read
  const std::string patch = RandomBytes(70000, 23);
  for (uint64_t i : {2u, 3u}) expect(i * M, M, true);
  ASSERT_EQ(v->Write(na, 3 * M - 5000, patch.data(), patch.size()), ssize_t(patch.size()));
  a.replace(3 * M - 5000, patch.size(), patch);
  for (uint64_t i : {2u, 3u, 4u}) expect(i * M, M, true);
  // Windows begun by a read off the megabyte grid (a write drops the ones
  // before): the kernel's first read of a file and the reads that follow
  // it one after another, a read starting inside a sector, then reads
  // across the edges of the chunks such a window made.
  struct Run {
    uint64_t off;
    size_t len;
  };
  const std::vector<std::vector<Run>> windows = {
      {{0, M / 2}, {M / 2, M}, {3 * M / 2, M}, {5 * M / 2, M}, {7 * M / 2, M}, {9 * M / 2, M}, {11 * M / 2, M}},
      {{37, 1000}, {1037, 300000}, {301037, M}, {M + 301037, M}, {M, M}, {3 * M, 4096}, {2 * M + 4000, M}},
      {{3 * M + 511, 513}, {3 * M + 1024, M}, {3 * M, 2 * M}, {5 * M - 1, 3 * M}}};
  for (const auto& w : windows) {
    ASSERT_EQ(v->Write(na, 3 * M - 5000, patch.data(), patch.size()), ssize_t(patch.size()));
    for (const Run& r : w) {
      expect(r.off, r.len, true);
      expect(r.off, r.len, false);
    }
  }
  v->Close(na);
  v->Close(nb);
  EXPECT_TRUE(ReadAll(*v, "/b.bin") == b);
}

// A small file read whole, as the kernel asks for it (whole pages from its
// start), costs one device read and comes back whole: the read that opens
// a window does not split the file's only chunk at a sector inside it.
TEST(FatReadsSmall, WholeFileInOneDeviceRead) {
  std::string image = MakeImage("reads-small.img", 16 << 20, "-F 16 -s 4");
  auto dev = BackgroundReadsDevice::Open(image);
  ASSERT_TRUE(dev);
  int err = 0;
  auto v = Volume::Mount(dev, &err);
  ASSERT_TRUE(v);
  for (size_t size : {100u, 511u, 512u, 4096u, 5000u, 8099u}) {
    const std::string name = "/s" + std::to_string(size) + ".txt", bytes = RandomBytes(size, int(size));
    Node* n;
    ASSERT_EQ(v->Open(name, true, true, &n), 0);
    ASSERT_EQ(v->Write(n, 0, bytes.data(), size), ssize_t(size));
    const int before = dev->asyncReads;
    void* mem = nullptr;
    const ssize_t k = v->ReadBuffer(n, 0, (size + 4095) / 4096 * 4096, &mem);
    EXPECT_EQ(dev->asyncReads - before, 1) << size;
    EXPECT_TRUE(k == ssize_t(size) && std::string(static_cast<char*>(mem), size) == bytes) << size;
    std::free(mem);
    v->Close(n);
  }
}

// The 11 name bytes of the root directory's label entry, read from the
// boot sector's layout; empty when there is none.
std::string RootLabelEntry(const std::string& image) {
  std::ifstream f(image, std::ios::binary);
  uint8_t b[512];
  f.read(reinterpret_cast<char*>(b), 512);
  auto le = [&](int at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
  };
  const uint32_t spc = b[13], reserved = le(14, 2), fats = b[16], rootEntries = le(17, 2);
  const uint32_t fatSectors = le(22, 2) ? le(22, 2) : le(36, 4);
  uint64_t sector = reserved + fats * fatSectors;
  uint32_t entries = rootEntries;
  if (rootEntries == 0) {  // FAT32: the first cluster of the root is enough here
    sector += uint64_t(le(44, 4) - 2) * spc;
    entries = spc * 16;
  }
  std::string dir(entries * 32, '\0');
  f.seekg(std::streamoff(sector * 512));
  f.read(dir.data(), std::streamsize(dir.size()));
  for (size_t at = 0; at + 32 <= dir.size() && dir[at]; at += 32)
    if (uint8_t(dir[at]) != 0xE5 && (dir[at + 11] & 0x1F) == 0x08) return dir.substr(at, 11);
  return {};
}

// The label goes where FAT keeps it, the root's label entry and the boot
// sector's field (and the FAT32 backup boot sector's), so that fsck.fat and
// mlabel agree: replaced, removed, made again; letters upper-cased; GBK
// bytes kept whole, trail bytes that look like ASCII and a 0xE5 lead
// (stored as 0x05 in the entry) included.
TEST_P(FatTypes, LabelWrittenWhereFatKeepsIt) {
  const Layout& l = GetParam();
  std::string image = MakeImage(std::string(l.name) + "-l.img", l.bytes, l.mkfs);
  auto bootField = [&] {
    std::ifstream f(image, std::ios::binary);
    f.seekg(l.type == FatType::Fat32 ? 71 : 43);
    std::string b(11, '\0');
    f.read(b.data(), 11);
    return b;
  };
  auto remount = [&](const char* want) {
    auto v = MountImage(image);
    EXPECT_TRUE(v);
    if (v) {
      EXPECT_EQ(v->Label(), want);
    }
    return v;
  };
  std::string out;
  EXPECT_EQ(RootLabelEntry(image), "BOXVOL     ");
  if (auto v = remount("BOXVOL")) {
    ASSERT_EQ(v->SetLabel("abcdefghijk"), 0);  // exactly 11 bytes
    EXPECT_EQ(v->Label(), "ABCDEFGHIJK");
    ASSERT_EQ(v->SetLabel("Box one"), 0);
  }
  EXPECT_EQ(RootLabelEntry(image), "BOX ONE    ");
  EXPECT_EQ(bootField(), "BOX ONE    ");
  EXPECT_EQ(MtoolsLabel(image), "BOX ONE");
  EXPECT_TRUE(FsckClean(image, &out)) << out;
  if (auto v = remount("BOX ONE")) {
    ASSERT_EQ(v->SetLabel(""), 0);
    EXPECT_EQ(v->Label(), "");
  }
  EXPECT_EQ(RootLabelEntry(image), "");
  EXPECT_EQ(bootField(), "NO NAME    ");
  EXPECT_EQ(MtoolsLabel(image), "");
  EXPECT_TRUE(FsckClean(image, &out)) << out;
  if (auto v = remount("")) {
    ASSERT_EQ(v->SetLabel("乗乤咫"), 0);  // GBK 815C 8161 E5EB
  }
  EXPECT_EQ(bootField(), "\x81\x5C\x81\x61\xE5\xEB     ");
  EXPECT_EQ(MtoolsLabel(image), "乗乤咫");
  EXPECT_TRUE(FsckCleanButOemLabel(image, &out)) << out;
  if (auto v = remount("乗乤咫")) {
    ASSERT_EQ(v->SetLabel("咫1"), 0);
  }
  EXPECT_EQ(RootLabelEntry(image),
            "\x05\xEB"
            "1        ");
  EXPECT_EQ(bootField(),
            "\xE5\xEB"
            "1        ");
  if (auto v = remount("咫1")) {
    ASSERT_EQ(v->SetLabel("保险箱1"), 0);
    struct Bad {
      const char* label;
      int error;
    } bad[] = {
        {"ABCDEFGHIJKL", -ENAMETOOLONG},
        {"保险箱保险箱", -ENAMETOOLONG},
        {"a*b", -EINVAL},
        {"a.b", -EINVAL},
        {"a\tb", -EINVAL},
        {"[ab]", -EINVAL},
        {"a\"b", -EINVAL},
        {"x😀", -EINVAL},
    };
    for (const Bad& b : bad) EXPECT_EQ(v->SetLabel(b.label), b.error) << b.label;
    EXPECT_EQ(v->Label(), "保险箱1");
  }
  EXPECT_EQ(bootField(),
            "\xB1\xA3\xCF\xD5\xCF\xE4"
            "1    ");
  EXPECT_EQ(MtoolsLabel(image), "保险箱1");
  EXPECT_TRUE(FsckCleanButOemLabel(image, &out)) << out;
  remount("保险箱1");
}

// The dirty flag: untouched by a mount that changes nothing, on the disk
// from the first change until a clean unmount, and left set when the volume
// came dirty (a crash) so that a checker still sees it.
TEST_P(FatTypes, DirtyFlagCoversChangesUntilCleanUnmount) {
  const Layout& l = GetParam();
  // FAT32 on one-sector clusters, so that the image stays small.
  const bool fat32 = l.type == FatType::Fat32;
  std::string image =
      MakeImage(std::string(l.name) + "-dirty.img", fat32 ? 40 << 20 : l.bytes, fat32 ? "-F 32 -s 1" : l.mkfs);
  const std::string pristine = ReadHostFile(image);
  std::string out;
  auto dirtyReported = [&] {
    Sh("fsck.fat -n " + Quote(image), &out);
    return out.find("Dirty bit is set") != std::string::npos;
  };
  {
    auto v = MountImage(image);
    ASSERT_TRUE(v);
    std::vector<FileInfo> list;
    ASSERT_EQ(v->List("/", &list), 0);
  }
  EXPECT_TRUE(ReadHostFile(image) == pristine);
  {
    auto v = MountImage(image);
    ASSERT_EQ(WriteAll(*v, "/a.txt", "data"), 0);
    EXPECT_TRUE(dirtyReported()) << out;
    ASSERT_EQ(v->Flush(), 0);
    EXPECT_TRUE(dirtyReported()) << out;  // a plain flush is no unmount
    ASSERT_EQ(v->Flush(true), 0);
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    ASSERT_EQ(v->Remove("/a.txt"), 0);  // a change after it marks it again
    EXPECT_TRUE(dirtyReported()) << out;
  }
  EXPECT_TRUE(FsckClean(image, &out)) << out;
  {
    auto v = MountImage(image);
    ASSERT_EQ(WriteAll(*v, "/b.txt", "more"), 0);
    std::string crashed = ReadHostFile(image);  // what a crash here leaves
    v.reset();
    WriteHostFile(image, crashed);
  }
  {
    auto v = MountImage(image);
    ASSERT_TRUE(v);
    EXPECT_EQ(ReadAll(*v, "/b.txt"), "more");
  }
  EXPECT_TRUE(dirtyReported()) << out;
}

INSTANTIATE_TEST_SUITE_P(Images, FatTypes,
                         ::testing::Values(Layout{"fat12", 3 << 20, "-F 12 -n BOXVOL", FatType::Fat12, 600000},
                                           Layout{"fat16", 40 << 20, "-F 16 -n BOXVOL", FatType::Fat16, 5 << 20},
                                           Layout{"fat32", 3ull << 30, "-F 32 -n BOXVOL", FatType::Fat32, 9 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// Boundary sizes: the largest FAT12 and smallest FAT16 cluster counts.
TEST(FatBoundaries, ClusterCountDecidesType) {
  struct Case {
    uint64_t sectors;
    const char* args;
    FatType type;
  } cases[] = {
      {4141, "-a -F 12 -s 1 -r 512 -R 1", FatType::Fat12},  // 4084 clusters
      {4152, "-a -F 16 -s 1 -r 512 -R 1", FatType::Fat16},  // 4087 clusters
  };
  for (auto& c : cases) {
    std::string image = MakeImage("edge.img", c.sectors * 512, c.args);
    auto v = MountImage(image);
    ASSERT_TRUE(v) << c.args;
    EXPECT_EQ(v->type(), c.type) << c.args;
    ASSERT_EQ(WriteAll(*v, "/edge file.bin", RandomBytes(1 << 20, 2)), 0);
    v->Flush();
    v.reset();
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << c.args << out;
    EXPECT_TRUE(MtoolsRead(image, "/edge file.bin") == RandomBytes(1 << 20, 2));
  }
}

// Damaged images: each fault gives an error, never a hang or a crash.
class Damage {
 public:
  explicit Damage(const std::string& image) : path_(image), f_(image, std::ios::in | std::ios::out | std::ios::binary) {
    unsigned char b[64];
    f_.read(reinterpret_cast<char*>(b), sizeof b);
    fatStart_ = uint64_t(b[14] | b[15] << 8) * 512;
    fatBytes_ = uint64_t(b[22] | b[23] << 8) * 512;
    copies_ = b[16];
  }
  void SetFat16(uint32_t cluster, uint16_t value) {
    for (int i = 0; i < copies_; ++i) {
      f_.seekp(std::streamoff(fatStart_ + i * fatBytes_ + cluster * 2));
      char v[2] = {char(value), char(value >> 8)};
      f_.write(v, 2);
    }
    f_.flush();
  }
  void Poke(uint64_t at, const std::string& bytes) {
    f_.seekp(std::streamoff(at));
    f_.write(bytes.data(), std::streamsize(bytes.size()));
    f_.flush();
  }

 private:
  std::string path_;
  std::fstream f_;
  uint64_t fatStart_, fatBytes_;
  int copies_;
};

// Times come back as the local time FAT keeps read by mktime, in zones
// with and without summer time (its repeated hour too), from 1980 to 2107.
TEST(FatTimes, LocalTimesReadAsMktimeReadsThem) {
  std::string image = MakeImage("times.img", 16 << 20, "-F 16");
  auto v = MountImage(image);
  ASSERT_TRUE(v);
  Node* n;
  ASSERT_EQ(v->Open("/t.txt", true, true, &n), 0);
  v->Close(n);
  auto utc = [](int y, int mon, int d, int h, int mi, int s) {
    struct tm t {};
    t.tm_year = y - 1900, t.tm_mon = mon - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
    return int64_t(timegm(&t));
  };
  const int64_t instants[] = {utc(1980, 1, 2, 0, 0, 0),    utc(1999, 12, 31, 23, 59, 58),
                              utc(2000, 2, 29, 12, 0, 1),  utc(2023, 7, 1, 9, 30, 0),
                              utc(2023, 10, 29, 0, 30, 0), utc(2023, 10, 29, 1, 30, 0),  // Berlin's repeated hour
                              utc(2023, 11, 5, 5, 30, 0),  utc(2023, 11, 5, 6, 30, 0),   // New York's
                              utc(2024, 4, 6, 13, 30, 0),  utc(2024, 4, 6, 14, 30, 0),   // Auckland's
                              utc(2100, 3, 1, 6, 0, 0),    utc(2107, 12, 30, 12, 0, 0)};
  const char* zones[] = {"UTC0", "CST-8", "EST5EDT,M3.2.0,M11.1.0", ":Europe/Berlin", "NZST-12NZDT,M9.5.0,M4.1.0/3"};
  const char* was = std::getenv("TZ");
  const std::string saved = was ? was : "";
  for (const char* zone : zones) {
    setenv("TZ", zone, 1);
    tzset();
    for (int64_t s : instants) {
      const int64_t ns = s * 1000000000 + 370000000;
      ASSERT_EQ(v->SetTimes("/t.txt", ns, ns, ns), 0);
      FileInfo i;
      ASSERT_EQ(v->Stat("/t.txt", &i), 0);
      const time_t at = time_t(s);
      struct tm t {};
      localtime_r(&at, &t);
      const int odd = t.tm_sec & 1;
      t.tm_sec -= odd;  // FAT counts write times in 2 s
      t.tm_isdst = -1;
      const int64_t write = int64_t(mktime(&t)) * 1000000000;
      localtime_r(&at, &t);
      t.tm_hour = t.tm_min = t.tm_sec = 0;  // access times are dates
      t.tm_isdst = -1;
      const int64_t day = int64_t(mktime(&t)) * 1000000000;
      EXPECT_EQ(i.lastWrite, write) << zone << " at " << s;
      EXPECT_EQ(i.creation, write + odd * 1000000000LL + 370000000) << zone << " at " << s;
      EXPECT_EQ(i.lastAccess, day) << zone << " at " << s;
    }
  }
  if (was)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(FatDamage, CorruptStructuresGiveErrors) {
  // An empty FAT16 volume filled by mtools: /A.BIN in clusters 2..5,
  // /D holds ten long-named files and spans clusters 6.. .
  struct Case {
    const char* what;
    std::function<void(Damage&)> damage;
    const char* path;
    bool isDir;
  } cases[] = {
      {"cycle in a file's chain", [](Damage& d) { d.SetFat16(5, 2); }, "/A.BIN", false},
      {"cluster number past the end", [](Damage& d) { d.SetFat16(3, 0xFFF0); }, "/A.BIN", false},
      {"chain into a free cluster", [](Damage& d) { d.SetFat16(3, 0); }, "/A.BIN", false},
      {"chain shorter than the file", [](Damage& d) { d.SetFat16(3, 0xFFFF); }, "/A.BIN", false},
      {"truncated directory", [](Damage& d) { d.SetFat16(6, 0); }, "/D", true},
      {"directory cycle", [](Damage& d) { d.SetFat16(6, 6); }, "/D", true},
  };
  for (auto& c : cases) {
    std::string image = MakeImage("dmg.img", 16 << 20, "-F 16 -s 4");
    std::string src = TempRoot() + "/a.bin";
    WriteHostFile(src, RandomBytes(4 * 2048, 1));
    ASSERT_EQ(Sh("mcopy -i " + Quote(image) + " " + Quote(src) + " ::/A.BIN"), 0);
    ASSERT_EQ(Sh("mmd -i " + Quote(image) + " ::/D"), 0);
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ(
          Sh("mcopy -i " + Quote(image) + " " + Quote(src) + " '::/D/a fairly long name " + std::to_string(i) + "'"),
          0);
    {
      Damage d(image);
      c.damage(d);
    }
    auto v = MountImage(image);
    ASSERT_TRUE(v) << c.what;
    int err = 0;
    if (c.isDir) {
      std::vector<FileInfo> list;
      EXPECT_EQ(v->List(c.path, &list), -EIO) << c.what;
      EXPECT_EQ(WriteAll(*v, std::string(c.path) + "/new", "x"), -EIO) << c.what;
    } else {
      ReadAll(*v, c.path, &err);
      EXPECT_EQ(err, -EIO) << c.what;
      EXPECT_EQ(v->Truncate(c.path, 1), -EIO) << c.what;
    }
    std::vector<FileInfo> list;
    EXPECT_EQ(v->List("/", &list), 0) << c.what;  // the rest stays usable
  }

  // Boot sectors that are not FAT's, or describe more than the device holds.
  struct Boot {
    const char* what;
    uint64_t at;
    std::string bytes;
  } boots[] = {
      {"no signature", 510, std::string("\0\0", 2)},
      {"zero sectors per cluster", 13, std::string("\0", 1)},
      {"bigger than the device", 32, std::string("\xff\xff\xff\x0f", 4)},
      {"FAT too small for the clusters", 22, std::string("\x01\x00", 2)},
  };
  for (auto& b : boots) {
    std::string image = MakeImage("boot.img", 16 << 20, "-F 16");
    {
      Damage d(image);
      d.Poke(b.at, b.bytes);
      if (b.at == 32) d.Poke(19, std::string("\0\0", 2));
    }
    int err = 0;
    EXPECT_FALSE(MountImage(image, &err)) << b.what;
    EXPECT_EQ(err, -EINVAL) << b.what;
  }
}

}  // namespace
