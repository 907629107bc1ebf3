// FAT volumes served through FUSE: Linux programs and the platform's file
// calls write through the drive folder; after unmount fsck.fat and mtools
// agree with what was written.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <thread>

#include <windows.h>

#include "background_device.h"
#include "fat/drive_hook.h"
#include "fat/fuse_drive.h"
#include "fat_test_support.h"

using namespace vandu::fat;
using namespace fattest;

namespace {

const bool kMachine = [] {
  setenv("VANDU_MACHINE", (TempRoot() + "/machine").c_str(), 1);
  return true;
}();

// With `background`, over a device that reads ahead of readers meanwhile,
// as an open box's does.
std::unique_ptr<FuseDrive> Serve(const std::string& image, const std::string& folder, bool background = false) {
  std::filesystem::create_directories(folder);
  int err = 0;
  std::shared_ptr<SectorDevice> dev;
  if (background)
    dev = BackgroundReadsDevice::Open(image);
  else
    dev.reset(ImageFileDevice::Open(image));
  std::shared_ptr<Volume> vol = Volume::Mount(dev, &err);
  if (!vol) return nullptr;
  return FuseDrive::Start(vol, folder, &err);
}

// Every path below root, folders with a trailing '/'.
std::set<std::string> HostPaths(const std::string& root) {
  std::set<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = e.path().string().substr(root.size());
    out.insert(e.is_directory() ? rel + "/" : rel);
  }
  return out;
}

// A tree with Chinese long names, deep folders, empty and large files copied
// in by cp through the drive folder of a multi-GiB sparse FAT32 image.
TEST(FatFuse, TreeCopiedByLinuxProgramsIsCleanAndSeenByMtools) {
  std::string src = TempRoot() + "/tree";
  std::map<std::string, std::string> files = {
      {"/文档/季度报告（第一季）.txt", "报告正文"},
      {"/文档/empty file", ""},
      {"/大文件.bin", RandomBytes(24 << 20, 11)},
      {"/Mixed Case Name.TXT", "mixed"},
  };
  std::string deep;
  for (int i = 0; i < 10; ++i) deep += "/深 " + std::to_string(i);
  files[deep + "/最底层.txt"] = "bottom";
  for (auto& [p, d] : files) {
    std::filesystem::create_directories(std::filesystem::path(src + p).parent_path());
    WriteHostFile(src + p, d);
  }
  std::string image = MakeImage("fuse32.img", 5ull << 30, "-F 32 -n FUSEVOL");
  std::string mnt = TempRoot() + "/mnt32";
  auto drive = Serve(image, mnt);
  ASSERT_TRUE(drive);
  std::string out;
  ASSERT_EQ(Sh("cp -r " + Quote(src) + "/. " + Quote(mnt) + "/", &out), 0) << out;
  EXPECT_EQ(Sh("diff -r " + Quote(src) + " " + Quote(mnt), &out), 0) << out;
  EXPECT_EQ(HostPaths(mnt), HostPaths(src));
  // Names are case-insensitive and keep their case.
  EXPECT_EQ(ReadHostFile(mnt + "/mixed case name.txt"), "mixed");
  EXPECT_EQ(Sh("mv " + Quote(mnt + "/mixed case name.txt") + " " + Quote(mnt + "/MIXED case name.txt")), 0);
  struct statvfs sv;
  ASSERT_EQ(statvfs(mnt.c_str(), &sv), 0);
  EXPECT_GT(uint64_t(sv.f_bfree) * sv.f_frsize, 4ull << 30);
  ASSERT_EQ(drive->Stop(), 0);
  drive.reset();
  EXPECT_TRUE(FsckClean(image, &out)) << out;
  std::set<std::string> want = HostPaths(src);
  want.erase("/Mixed Case Name.TXT");
  want.insert("/MIXED case name.txt");
  EXPECT_EQ(MtoolsPaths(image), want);
  for (auto& [p, d] : files) {
    if (p != "/Mixed Case Name.TXT") {
      EXPECT_TRUE(MtoolsRead(image, p) == d) << p;
    }
  }
}

// Files mtools put in an image are read through the drive; a full volume
// gives ENOSPC and keeps what was written before.
TEST(FatFuse, MtoolsFilesReadBackAndFullDiskGivesEnospc) {
  std::string image = MakeImage("fuse12.img", 2 << 20, "-F 12");
  std::string src = TempRoot() + "/m.bin";
  std::string data = RandomBytes(300000, 4);
  WriteHostFile(src, data);
  ASSERT_EQ(Sh("mmd -i " + Quote(image) + " ::/从工具来"), 0);
  ASSERT_EQ(Sh("mcopy -i " + Quote(image) + " " + Quote(src) + " ::/从工具来/数据.bin"), 0);
  std::string mnt = TempRoot() + "/mnt12";
  auto drive = Serve(image, mnt);
  ASSERT_TRUE(drive);
  EXPECT_TRUE(ReadHostFile(mnt + "/从工具来/数据.bin") == data);

  int fd = open((mnt + "/fill.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  std::string chunk = RandomBytes(64 << 10, 6);
  ssize_t n;
  uint64_t total = 0;
  while ((n = write(fd, chunk.data(), chunk.size())) > 0) total += uint64_t(n);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(close(fd), 0);
  struct stat st;
  ASSERT_EQ(stat((mnt + "/fill.bin").c_str(), &st), 0);
  EXPECT_EQ(uint64_t(st.st_size), total);
  EXPECT_TRUE(ReadHostFile(mnt + "/从工具来/数据.bin") == data);
  ASSERT_EQ(drive->Stop(), 0);
  drive.reset();
  std::string out;
  EXPECT_TRUE(FsckClean(image, &out)) << out;
  EXPECT_TRUE(MtoolsRead(image, "/从工具来/数据.bin") == data);
}

// The drive hook: a FAT volume becomes drive E:, seen by the platform's
// file and volume calls; DOS attributes travel as extended attributes; a
// lock fails while a file is open; dismount flushes.
TEST(FatFuse, DriveLetterThroughPlatformCalls) {
  std::string image = MakeImage("drive.img", 64 << 20, "-F 16 -n BOXDRIVE -i 1234ABCD");
  std::shared_ptr<SectorDevice> dev(ImageFileDevice::Open(image));
  ASSERT_TRUE(MountFatDrive(dev, 'E'));
  struct Unmount {
    ~Unmount() {
      if (FatDriveMounted('E')) DismountFatDrive('E');
    }
  } unmount;
  EXPECT_FALSE(MountFatDrive(dev, 'E'));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));

  WCHAR label[64], fs[16];
  DWORD serial = 0;
  ASSERT_TRUE(GetVolumeInformationW(u"E:\\", label, 64, &serial, nullptr, nullptr, fs, 16));
  EXPECT_EQ(std::u16string(label), u"BOXDRIVE");
  EXPECT_EQ(std::u16string(fs), u"FAT");
  EXPECT_EQ(serial, 0x1234ABCDu);

  ASSERT_TRUE(CreateDirectoryW(u"E:\\资料", nullptr));
  HANDLE h = CreateFileW(u"E:\\资料\\说明.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(h, "hello", 5, &done, nullptr));
  EXPECT_FALSE(LockFatDrive('E'));  // a file is open
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // The three times: creation keeps 10 ms, last write 2 s, last access the day.
  auto ft = [](uint64_t v) { return FILETIME{DWORD(v), DWORD(v >> 32)}; };
  const uint64_t created = 132000000000000000ull + 1230000, written = 132100000000000000ull + 30000000;
  FILETIME c = ft(created), w = ft(written);
  ASSERT_TRUE(SetFileTime(h, &c, nullptr, &w));
  CloseHandle(h);
  h = CreateFileW(u"E:\\资料\\说明.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME c2, a2, w2;
  ASSERT_TRUE(GetFileTime(h, &c2, &a2, &w2));
  CloseHandle(h);
  auto value = [](const FILETIME& f) { return uint64_t(f.dwHighDateTime) << 32 | f.dwLowDateTime; };
  EXPECT_EQ(value(c2), created / 100000 * 100000);
  EXPECT_EQ(value(w2), written / 20000000 * 20000000);
  ASSERT_TRUE(SetFileAttributesW(u"e:\\资料\\说明.TXT", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(u"E:\\资料\\说明.txt"), DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(u"E:\\资料"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  // Read-only files refuse writers, as on Windows.
  h = CreateFileW(u"E:\\资料\\说明.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);

  // A full disk fails with ERROR_DISK_FULL and keeps what was written.
  h = CreateFileW(u"E:\\big.bin", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string chunk = RandomBytes(1 << 20, 8);
  uint64_t total = 0;
  BOOL ok;
  while ((ok = WriteFile(h, chunk.data(), DWORD(chunk.size()), &done, nullptr)) && done == chunk.size()) total += done;
  if (ok) {
    total += done;
    ok = WriteFile(h, chunk.data(), DWORD(chunk.size()), &done, nullptr);
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
  CloseHandle(h);
  EXPECT_GT(total, 60ull << 20);

  ASSERT_TRUE(LockFatDrive('E'));
  EXPECT_EQ(CreateFileW(u"E:\\after-lock.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  ASSERT_TRUE(DismountFatDrive('E'));
  EXPECT_FALSE(FatDriveMounted('E'));
  dev.reset();
  std::string out;
  EXPECT_TRUE(FsckClean(image, &out)) << out;
  EXPECT_EQ(MtoolsRead(image, "/资料/说明.txt"), "hello");
  EXPECT_EQ(Sh("mattrib -i " + Quote(image) + " ::/资料/说明.txt", &out), 0);
  EXPECT_NE(out.find("H"), std::string::npos) << out;
  EXPECT_NE(out.find("R"), std::string::npos) << out;
  EXPECT_EQ(std::filesystem::file_size(image), uint64_t(64 << 20));

  // A volume that is not FAT is refused.
  std::string blank = TempRoot() + "/blank.img";
  WriteHostFile(blank, std::string(1 << 20, '\0'));
  std::shared_ptr<SectorDevice> none(ImageFileDevice::Open(blank));
  EXPECT_FALSE(MountFatDrive(none, 'F'));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_UNRECOGNIZED_VOLUME));
}

// Writers on several threads at once through the drive: every file comes
// back whole and the volume stays consistent.
TEST(FatFuse, ConcurrentWritersKeepVolumeConsistent) {
  std::string image = MakeImage("fuse-mt.img", 128 << 20, "-F 16");
  std::string mnt = TempRoot() + "/mnt-mt";
  auto drive = Serve(image, mnt);
  ASSERT_TRUE(drive);
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::vector<std::string> data;
  for (int t = 0; t < kThreads; ++t) data.push_back(RandomBytes((3 << 20) + t * 4097, 100 + t));
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::string dir = mnt + "/线程 " + std::to_string(t);
      mkdir(dir.c_str(), 0755);
      for (int k = 0; k < 3; ++k) {
        int fd = open((dir + "/part " + std::to_string(k)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (size_t off = 0; fd >= 0 && off < data[t].size(); off += 65536)
          if (write(fd, data[t].data() + off, std::min<size_t>(65536, data[t].size() - off)) < 0) break;
        if (fd >= 0) close(fd);
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (int k = 0; k < 3; ++k)
      EXPECT_TRUE(ReadHostFile(mnt + "/线程 " + std::to_string(t) + "/part " + std::to_string(k)) == data[t]) << t;
  ASSERT_EQ(drive->Stop(), 0);
  drive.reset();
  std::string out;
  EXPECT_TRUE(FsckClean(image, &out)) << out;
  EXPECT_TRUE(MtoolsRead(image, "/线程 5/part 2") == data[5]);
}

// Readers beside writers, through the drive without the kernel's cache
// (O_DIRECT), so every read reaches the volume's read-ahead windows while
// files are appended to, cut short and rewritten: every 4 KiB block read
// carries its own offset, a version no older than the last rewrite that had
// ended before the read began, and that version's bytes.
TEST(FatFuse, ReadersBesideWritersSeeWhatWasWritten) {
  std::string image = MakeImage("fuse-rw.img", 96 << 20, "-F 32 -s 1");
  std::string mnt = TempRoot() + "/mnt-rw";
  auto drive = Serve(image, mnt, true);
  ASSERT_TRUE(drive);
  constexpr size_t kBlock = 4096, kFileBlocks = 1536;  // 6 MiB: windows and the one read meanwhile
  auto block = [](uint32_t version, uint32_t index, char* out) {
    uint32_t x = version * 2654435761u ^ index * 40503u;
    for (size_t i = 0; i < kBlock; i += 4) {
      x = x * 1664525u + 1013904223u;
      std::memcpy(out + i, &x, 4);
    }
    std::memcpy(out, &version, 4);
    std::memcpy(out + 4, &index, 4);
  };
  // Empty when `got` (n bytes read at block `first`) is whole blocks of one
  // version each, none older than `oldest`.
  auto check = [&](const char* got, size_t n, uint32_t first, uint32_t oldest) -> std::string {
    char want[kBlock];
    for (size_t off = 0; off + kBlock <= n; off += kBlock) {
      uint32_t version, index;
      std::memcpy(&version, got + off, 4);
      std::memcpy(&index, got + off + 4, 4);
      if (index != first + off / kBlock) return "block " + std::to_string(first + off / kBlock) + " holds another";
      if (version < oldest) return "stale block " + std::to_string(index);
      block(version, index, want);
      if (std::memcmp(want, got + off, kBlock) != 0) return "torn block " + std::to_string(index);
    }
    return n % kBlock ? "a read ends inside a block" : "";
  };
  auto writeBlocks = [&](int fd, uint32_t version, uint32_t from, uint32_t count) {
    std::vector<char> buf(size_t(count) * kBlock);
    for (uint32_t i = 0; i < count; ++i) block(version, from + i, &buf[size_t(i) * kBlock]);
    return pwrite(fd, buf.data(), buf.size(), off_t(from) * off_t(kBlock)) == ssize_t(buf.size());
  };

  constexpr int kAppenders = 3, kRewrites = 20;
  std::atomic<uint32_t> rewritten{0};  // the last version written whole
  std::atomic<int> writersLeft{kAppenders + 1};
  std::vector<std::string> faults(2 * kAppenders + 2);
  std::vector<std::thread> threads;
  // The rewriter: every other version first cuts the file to half; each
  // writes it whole.
  threads.emplace_back([&] {
    int fd = open((mnt + "/rewritten.bin").c_str(), O_RDWR | O_CREAT, 0644);
    bool ok = fd >= 0 && writeBlocks(fd, 1, 0, kFileBlocks);
    rewritten = 1;
    for (uint32_t v = 2; ok && v <= kRewrites; ++v) {
      ok = v % 2 == 0 || ftruncate(fd, off_t(kFileBlocks / 2 * kBlock)) == 0;
      for (uint32_t b = 0; ok && b < kFileBlocks; b += 64) ok = writeBlocks(fd, v, b, 64);
      rewritten = v;
    }
    if (!ok) faults[0] = "rewrite failed";
    if (fd >= 0) close(fd);
    --writersLeft;
  });
  // Its reader: sequential reads in 128 KiB, back to the start at the end.
  threads.emplace_back([&] {
    while (rewritten == 0) std::this_thread::yield();
    int fd = open((mnt + "/rewritten.bin").c_str(), O_RDONLY | O_DIRECT);
    std::vector<char> buf(128 << 10);
    for (off_t off = 0; fd >= 0 && faults[1].empty() && writersLeft > 0;) {
      const uint32_t oldest = rewritten;
      ssize_t n = pread(fd, buf.data(), buf.size(), off);
      if (n < 0)
        faults[1] = "read failed";
      else if (n == 0 || off >= off_t(kFileBlocks * kBlock))
        off = 0;
      else if (n % kBlock == 0)
        faults[1] = check(buf.data(), size_t(n), uint32_t(off / kBlock), oldest), off += n;
      else
        faults[1] = "short read";  // the file is cut only at whole blocks
    }
    if (fd < 0)
      faults[1] = "open failed";
    else
      close(fd);
  });
  // Appenders, each followed by a reader of its file.
  std::vector<std::atomic<uint32_t>> appended(kAppenders);
  for (int t = 0; t < kAppenders; ++t) {
    threads.emplace_back([&, t] {
      int fd = open((mnt + "/appended " + std::to_string(t)).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      std::mt19937 rng(t);
      bool ok = fd >= 0;
      for (uint32_t b = 0; ok && b < kFileBlocks;) {
        const uint32_t n = std::min<uint32_t>(1 + rng() % 80, uint32_t(kFileBlocks) - b);
        std::vector<char> buf(size_t(n) * kBlock);
        for (uint32_t i = 0; i < n; ++i) block(uint32_t(t) + 100, b + i, &buf[size_t(i) * kBlock]);
        ok = write(fd, buf.data(), buf.size()) == ssize_t(buf.size());
        if (ok && rng() % 4 == 0) ok = fsync(fd) == 0;
        appended[size_t(t)] = b += n;
      }
      if (!ok) faults[2 + size_t(t)] = "append failed";
      if (fd >= 0) close(fd);
      --writersLeft;
    });
    threads.emplace_back([&, t] {
      while (appended[size_t(t)] == 0) std::this_thread::yield();
      int fd = open((mnt + "/appended " + std::to_string(t)).c_str(), O_RDONLY | O_DIRECT);
      std::vector<char> buf(96 << 10);
      std::string& fault = faults[2 + kAppenders + size_t(t)];
      for (off_t off = 0; fd >= 0 && fault.empty() && off < off_t(kFileBlocks * kBlock);) {
        const uint32_t there = appended[size_t(t)];
        ssize_t n = pread(fd, buf.data(), buf.size(), off);
        if (n < 0)
          fault = "read failed";
        else if (n == 0 && off < off_t(there) * off_t(kBlock))
          fault = "appended bytes not seen";
        else
          fault = check(buf.data(), size_t(n), uint32_t(off / kBlock), uint32_t(t) + 100), off += n;
      }
      if (fd < 0)
        fault = "open failed";
      else
        close(fd);
    });
  }
  for (auto& th : threads) th.join();
  for (size_t i = 0; i < faults.size(); ++i) EXPECT_EQ(faults[i], "") << "thread " << i;
  std::string last(kFileBlocks * kBlock, '\0');
  for (uint32_t b = 0; b < kFileBlocks; ++b) block(kRewrites, b, &last[size_t(b) * kBlock]);
  EXPECT_TRUE(ReadHostFile(mnt + "/rewritten.bin") == last);
  ASSERT_EQ(drive->Stop(), 0);
  drive.reset();
  std::string out;
  EXPECT_TRUE(FsckClean(image, &out)) << out;
  EXPECT_TRUE(MtoolsRead(image, "/rewritten.bin") == last);
}

// A stop while a file on the drive is open (a forced dismount) ends the
// loop and returns; no worker is left reading a descriptor number that a
// new pipe of this process gets meanwhile.
// The drive clears no privileges on write (the kernel leaves that to it):
// that holds because a file here can carry none, no set-user-ID or
// set-group-ID bit and no capability, while writes go on as before.
TEST(FatFuse, FilesCarryNoPrivilegesToClearOnWrite) {
  std::string image = MakeImage("fuse-priv.img", 16 << 20, "-F 16");
  std::string mnt = TempRoot() + "/mnt-priv";
  auto drive = Serve(image, mnt);
  ASSERT_TRUE(drive);
  const std::string f = mnt + "/tool.bin";
  int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0755);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "one", 3), 3);
  EXPECT_EQ(chmod(f.c_str(), 06755), 0);
  const unsigned char cap[20] = {0, 0, 0, 2};  // a version 2 capability set
  EXPECT_NE(setxattr(f.c_str(), "security.capability", cap, sizeof cap, 0), 0);
  char buf[32];
  EXPECT_LT(getxattr(f.c_str(), "security.capability", buf, sizeof buf), 0);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(pwrite(fd, "two", 3, 3 + 3 * i), 3);
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
  EXPECT_EQ(st.st_size, 153);
  EXPECT_EQ(drive->Stop(), 0);
  drive.reset();
  std::string out;
  EXPECT_TRUE(FsckClean(image, &out)) << out;
}

TEST(FatFuse, StopWithAFileOpenReturnsAndLeavesNoWorkerBehind) {
  std::string image = MakeImage("fuse-stop.img", 16 << 20, "-F 16");
  std::string mnt = TempRoot() + "/mnt-stop";
  auto drive = Serve(image, mnt);
  ASSERT_TRUE(drive);
  int held = open((mnt + "/held open.txt").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(write(held, "kept", 4), 4);
  ASSERT_EQ(fsync(held), 0);

  std::atomic<bool> done{false};
  std::atomic<int> pipes{0}, lost{0};
  std::thread reuser([&] {
    while (!done) {
      int p[2];
      if (pipe(p) != 0) continue;
      char c = 'x';
      if (write(p[1], &c, 1) == 1) {
        struct pollfd pf {
          p[0], POLLIN, 0
        };
        if (poll(&pf, 1, 500) != 1 || read(p[0], &c, 1) != 1) ++lost;
      }
      close(p[0]);
      close(p[1]);
      ++pipes;
    }
  });
  std::promise<int> stopped;
  std::future<int> result = stopped.get_future();
  std::thread stopper([&] { stopped.set_value(drive->Stop()); });
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "Stop is wedged with a file open";
    std::_Exit(1);
  }
  stopper.join();
  EXPECT_EQ(result.get(), 0);
  done = true;
  reuser.join();
  EXPECT_GT(pipes.load(), 0);
  EXPECT_EQ(lost.load(), 0);
  close(held);
  drive.reset();
  std::string out;
  EXPECT_TRUE(FsckClean(image, &out)) << out;
  EXPECT_EQ(MtoolsRead(image, "/held open.txt"), "kept");
}

}  // namespace

// A direct reader of the half a writer keeps cutting off and writing again
// sees that half as it was or not at all, never zeros: its reads go to the
// volume, not on into pages the kernel fills meanwhile (dropped before each
// read, as memory pressure or a changed time stamp would).
TEST(FatFuse, DirectReadsBesideACutSeeNoZeros) {
  std::string image = MakeImage("fuse-cut.img", 64 << 20, "-F 32 -s 1");
  std::string mnt = TempRoot() + "/mnt-cut";
  auto drive = Serve(image, mnt);
  ASSERT_TRUE(drive);
  constexpr size_t kHalf = 1 << 20, kRead = 128 << 10;
  const std::string data(2 * kHalf, 'x');
  int fd = open((mnt + "/cut.bin").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), ssize_t(data.size()));
  std::atomic<bool> done{false};
  std::atomic<int> zeros{0}, failed{0};
  std::thread reader([&] {
    int rfd = open((mnt + "/cut.bin").c_str(), O_RDONLY | O_DIRECT);
    void* buf = nullptr;
    if (rfd < 0 || posix_memalign(&buf, 4096, kRead) != 0) ++failed;
    while (!done && !failed) {
      posix_fadvise(rfd, 0, 0, POSIX_FADV_DONTNEED);
      ssize_t n = pread(rfd, buf, kRead, off_t(kHalf));
      if (n < 0) ++failed;
      for (ssize_t i = 0; i < n; i += 4096)
        if (static_cast<char*>(buf)[i] != 'x') ++zeros;
    }
    std::free(buf);
    if (rfd >= 0) close(rfd);
  });
  bool written = true;
  for (int k = 0; written && k < 3000 && !zeros; ++k)
    written = ftruncate(fd, off_t(kHalf)) == 0 && pwrite(fd, data.data(), kHalf, off_t(kHalf)) == ssize_t(kHalf);
  done = true;
  reader.join();
  close(fd);
  EXPECT_TRUE(written);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(zeros.load(), 0);
  ASSERT_EQ(drive->Stop(), 0);
}

// A shared mapping of a file sees its writes and is seen by its reads, on a
// drive whose opens bypass the page cache (an image) and on one that keeps it.
TEST(FatFuse, SharedMappingsStayInStepWithReadsAndWrites) {
  for (bool background : {false, true}) {
    SCOPED_TRACE(background ? "device reading ahead" : "image file");
    const std::string tag = background ? "ahead" : "image";
    std::string image = MakeImage("fuse-map-" + tag + ".img", 64 << 20, "-F 32 -s 1");
    std::string mnt = TempRoot() + "/mnt-map-" + tag;
    auto drive = Serve(image, mnt, background);
    ASSERT_TRUE(drive);
    constexpr size_t kSize = 3 << 20;
    const std::string first = RandomBytes(kSize, 21), second = RandomBytes(kSize, 22), third = RandomBytes(4096, 23);
    const std::string path = mnt + "/mapped.bin";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, first.data(), kSize, 0), ssize_t(kSize));
    void* map = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
    auto* bytes = static_cast<char*>(map);
    EXPECT_EQ(std::memcmp(bytes, first.data(), kSize), 0) << "the mapping misses the write before it";
    ASSERT_EQ(pwrite(fd, second.data(), kSize, 0), ssize_t(kSize));
    EXPECT_EQ(std::memcmp(bytes, second.data(), kSize), 0) << "the mapping misses a later write";
    std::memcpy(bytes + (1 << 20), third.data(), third.size());
    ASSERT_EQ(msync(map, kSize, MS_SYNC), 0);
    int rfd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(rfd, 0);
    std::string got(third.size(), '\0');
    EXPECT_EQ(pread(rfd, got.data(), got.size(), 1 << 20), ssize_t(got.size()));
    EXPECT_EQ(got, third) << "a read misses what the mapping stored";
    close(rfd);
    munmap(map, kSize);
    close(fd);
    ASSERT_EQ(drive->Stop(), 0);
  }
}
