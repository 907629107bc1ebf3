// Files through an open box: large files and many small files written into
// the drive of an open set-1 box (each file fsynced before it is closed),
// caches dropped, then read back and compared byte for byte; beside the
// same work in a plain host folder and in a gocryptfs mount, in one run.
// This process hosts the machine (mount manager and VexDisk loaded): the
// box is made by the product's volume creation (quick format) and opened
// through the control device, and its FAT drive is served through FUSE at
// the drive's folder, which the work below uses with plain system calls.
//
// Before the reads, the box is closed and opened again, and gocryptfs
// unmounted and mounted again; then the host's cached pages are dropped
// (again before each read of small files):
// with `echo 3 > /proc/sys/vm/drop_caches` when that is allowed, else with
// posix_fadvise(DONTNEED) over every file of the side (for the box its image
// file, for gocryptfs its cipher folder). The line "caches:" says which.
//
// Environment: OPENBOX_LARGE_MIB (total of the large files, default 1024;
// 0 leaves out their rows), OPENBOX_CALL_KIB (the large files' read and
// write calls, default 128 KiB as cp makes them; 4 to 1024), OPENBOX_SMALL (number of small files, default
// 20000; 0 leaves out theirs), OPENBOX_SMALL_MORE (a second, larger number
// of small files written and read in the same rounds, in folders of their
// own, for the growth of the time per file; default 0, none), OPENBOX_ROUNDS
// (default 1; the sides take turns going first; times and ratios are
// medians with the min and max over the rounds, a ratio per round of the
// two sides' times in that round), OPENBOX_DIR (work folder's parent,
// default /var/tmp: a disk, not tmpfs), OPENBOX_SIDES (letters of the sides
// to run: b box, h host folder, g gocryptfs; default bhg), OPENBOX_EACH=1
// (every round's times printed as they come).
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
// after the user-mode headers, whose definitions it shares
#include "VDiskControl.h"
#include "VolumeCreate.h"
#include "crypto/rand_pool.h"
#include "nt/devserver.h"
#include "nt/iomgr.h"
#include "load_average.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kBlock = 1 << 20;  // the large files' bytes are made and checked by the MiB
constexpr size_t kLargeFileBytes = 128u << 20;
constexpr int kSmallFolders = 100;
constexpr const char* kKeyText = "OpenBoxBenchDataKeyTextOpenBoxBe";
constexpr const char* kGocryptfsPassword = "openbox-bench";

size_t g_largeBytes = 1024u << 20;
size_t g_call = 128u << 10;  // the large files' read and write calls: cp's
int g_small = 20000;
int g_smallMore = 0;             // a second, larger count of small files, 0 for none
std::vector<uint8_t> g_pattern;  // source of every file's bytes
bool g_procDrop = false;
bool g_each = false;  // OPENBOX_EACH=1: every round's times as they come
const char* const kRows[] = {"large write", "small write", "large read", "small read"};

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

// ---- the work, the same on every side

size_t LargeFiles() { return (g_largeBytes + kLargeFileBytes - 1) / kLargeFileBytes; }
size_t LargeSize(size_t f) { return std::min(kLargeFileBytes, g_largeBytes - f * kLargeFileBytes); }
std::string LargePath(const std::string& dir, size_t f) { return dir + "/large/file" + std::to_string(f) + ".bin"; }

// Block b of large file f: the pattern, stamped with its place.
void LargeBlock(size_t f, size_t b, uint8_t* out) {
  std::memcpy(out, g_pattern.data(), kBlock);
  const uint64_t mark[2] = {f, b};
  std::memcpy(out, mark, sizeof mark);
}

size_t SmallSize(int i) { return 100 + size_t(uint32_t(i) * 2654435761u >> 7) % 8000; }
const uint8_t* SmallBytes(int i) { return g_pattern.data() + size_t(i) * 7919 % (kBlock - 8192); }
// Files first.. of one count, in kSmallFolders folders of that count's own.
std::string SmallDir(const std::string& dir, int first, int k) {
  return dir + "/small/set" + std::to_string(first) + "/dir" + std::to_string(k);
}
std::string SmallPath(const std::string& dir, int first, int i) {
  return SmallDir(dir, first, i % kSmallFolders) + "/file" + std::to_string(i) + ".txt";
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t k = write(fd, p, std::min(n, g_call));
    if (k <= 0) return false;
    p += k, n -= size_t(k);
  }
  return true;
}

bool WriteLarge(const std::string& dir) {
  fs::create_directories(dir + "/large");
  std::vector<uint8_t> buf(kBlock);
  for (size_t f = 0; f < LargeFiles(); ++f) {
    int fd = open(LargePath(dir, f).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    for (size_t off = 0, b = 0; off < LargeSize(f); off += kBlock, ++b) {
      LargeBlock(f, b, buf.data());
      if (!WriteAll(fd, buf.data(), std::min(kBlock, LargeSize(f) - off))) return close(fd), false;
    }
    if (fsync(fd) != 0) return close(fd), false;
    if (close(fd) != 0) return false;
  }
  return true;
}

// The small files are copied in and out as a user's copy does, by a
// program of its own (this one, started again with "--small"): not a
// thread of the process serving the drive, whose switches to the drive's
// threads would not change address spaces. Writes: each file created,
// written, fsynced and closed. Reads: each folder listed, and each file
// stat'ed, opened, read to its end and closed, as cp -r does. A step's
// time includes starting its program (about 5 ms with warm caches; 0.1-0.5%
// of a step of 10,000 files).
bool SmallWork(const std::string& dir, int count, int first, bool write) {
  std::vector<uint8_t> buf(16384);
  if (write) {
    for (int k = 0; k < kSmallFolders; ++k) fs::create_directories(SmallDir(dir, first, k));
    for (int i = first; i < first + count; ++i) {
      int fd = open(SmallPath(dir, first, i).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return false;
      if (!WriteAll(fd, SmallBytes(i), SmallSize(i)) || fsync(fd) != 0) return close(fd), false;
      if (close(fd) != 0) return false;
    }
    return true;
  }
  int seen = 0;
  for (int k = 0; k < kSmallFolders; ++k) {
    const std::string folder = SmallDir(dir, first, k);
    DIR* d = opendir(folder.c_str());
    if (!d) return false;
    while (struct dirent* e = readdir(d)) {
      int i;
      if (std::sscanf(e->d_name, "file%d.txt", &i) != 1) continue;
      const std::string path = folder + "/" + e->d_name;
      struct stat st;
      int fd = -1;
      bool ok = lstat(path.c_str(), &st) == 0 && size_t(st.st_size) == SmallSize(i) &&
                (fd = open(path.c_str(), O_RDONLY)) >= 0 && fstat(fd, &st) == 0;
      size_t got = 0;
      for (ssize_t n = 1; ok && n > 0; got += size_t(n))
        if ((n = read(fd, buf.data() + got, buf.size() - got)) < 0) ok = false;
      if (fd >= 0) close(fd);
      if (!ok || got != SmallSize(i) || std::memcmp(buf.data(), SmallBytes(i), got) != 0) return closedir(d), false;
      ++seen;
    }
    closedir(d);
  }
  return seen == count;
}

// The work of one small-file step in a child program; true when it did it all.
bool SmallChild(const std::string& dir, int count, int first, bool write) {
  const std::string n = std::to_string(count), f = std::to_string(first);
  const char* argv[] = {"openbox_bench", "--small", write ? "write" : "read", dir.c_str(), n.c_str(),
                        f.c_str(),       nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteSmall(const std::string& dir) { return SmallChild(dir, g_small, 0, true); }
bool ReadSmall(const std::string& dir) { return SmallChild(dir, g_small, 0, false); }
// The larger count, in folders of their own beside the first count's.
bool WriteSmallMore(const std::string& dir) { return SmallChild(dir, g_smallMore, g_small, true); }
bool ReadSmallMore(const std::string& dir) { return SmallChild(dir, g_smallMore, g_small, false); }

// Reads `n` bytes (and then the end of the file) into buf.
bool ReadExact(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = read(fd, buf + got, std::min(n - got, g_call));
    if (k <= 0) return false;
    got += size_t(k);
  }
  return true;
}

bool ReadLarge(const std::string& dir) {
  std::vector<uint8_t> buf(kBlock), want(kBlock);
  for (size_t f = 0; f < LargeFiles(); ++f) {
    int fd = open(LargePath(dir, f).c_str(), O_RDONLY);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t off = 0, b = 0; ok && off < LargeSize(f); off += kBlock, ++b) {
      const size_t n = std::min(kBlock, LargeSize(f) - off);
      LargeBlock(f, b, want.data());
      ok = ReadExact(fd, buf.data(), n) && std::memcmp(buf.data(), want.data(), n) == 0;
    }
    ok = ok && read(fd, buf.data(), 1) == 0;
    close(fd);
    if (!ok) return false;
  }
  return true;
}

// ---- caches

bool TryProcDrop() {
  if (geteuid() != 0) return false;
  sync();
  int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
  if (fd < 0) return false;
  bool ok = write(fd, "3\n", 2) == 2;
  close(fd);
  return ok;
}

void FadviseTree(const std::string& path) {
  auto drop = [](const fs::path& p) {
    int fd = open(p.c_str(), O_RDONLY);
    if (fd < 0) return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  };
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) return drop(path);
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file(ec)) drop(it->path());
}

void DropCaches(const std::string& backing) {
  if (!(g_procDrop && TryProcDrop())) FadviseTree(backing);
}

bool MountPoint(const std::string& dir) {
  struct stat a, b;
  return stat(dir.c_str(), &a) == 0 && stat((dir + "/..").c_str(), &b) == 0 && a.st_dev != b.st_dev;
}

// ---- sides

struct Side {
  std::string name;
  std::string dir;               // where the files go
  std::function<bool()> reopen;  // drops the side's own caches
  std::string backing;           // what holds the side's bytes on the host
  bool present = false;
  // large write, small write, large read, small read, then the small ones at the larger count
  std::vector<double> t[6];
};

bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The box: made by volume creation on C:, opened as E:.
struct Box {
  std::string root, image;
  bool Open() {
    HANDLE control = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (control == INVALID_HANDLE_VALUE) return false;
    VDISK_MOUNT_RECORD r{};
    const std::u16string path = u"C:\\Vandu\\IMAGE1";
    std::memcpy(r.wszVolume, path.c_str(), path.size() * 2);
    std::strcpy(r.szPassword, kKeyText);
    r.nPasswordLen = int32_t(std::strlen(kKeyText));
    r.nDosDriveNo = 4;
    r.bMountManager = 1;
    r.nReservedSize = VOLUME_RESERVED_AREA;
    DWORD got = 0;
    BOOL ok = DeviceIoControl(control, VDISK_MOUNT, &r, sizeof r, &r, sizeof r, &got, nullptr);
    CloseHandle(control);
    return ok && r.nResult == 0 && MountPoint(root + "/drives/E");
  }
  bool Close() {
    HANDLE control = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (control == INVALID_HANDLE_VALUE) return false;
    VDISK_UNMOUNT_RECORD u{4, 0, -1};
    DWORD got = 0;
    BOOL ok = FALSE;
    // A closed host file is released by the kernel shortly after close().
    for (int i = 0; i < 200; ++i) {
      ok = DeviceIoControl(control, VDISK_UNMOUNT, &u, sizeof u, &u, sizeof u, &got, nullptr);
      if (!ok || u.nReturnCode != VDISK_ERR_FILES_OPEN) break;
      usleep(10000);
    }
    CloseHandle(control);
    return ok && u.nReturnCode == 0;
  }
};

double Min(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "median (min-max)" of v, scaled.
std::string Spread(std::vector<double> v, double scale, const char* format) {
  if (v.empty()) return "absent";
  std::sort(v.begin(), v.end());
  char b[96], x[3][24];
  const double at[3] = {v[v.size() / 2], v.front(), v.back()};
  for (int k = 0; k < 3; ++k) std::snprintf(x[k], sizeof x[k], format, at[k] * scale);
  std::snprintf(b, sizeof b, "%s (%s-%s)", x[0], x[1], x[2]);
  return b;
}

// Round by round a[i] / b[i] (the sides ran the same rounds).
std::vector<double> PerRound(const std::vector<double>& a, double aScale, const std::vector<double>& b, double bScale) {
  std::vector<double> r;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) r.push_back(a[i] * aScale / (b[i] * bScale));
  return r;
}

// The small-file rows: time per file and ratios per round, each as median
// (min-max) over the rounds, with the machine's load around the run; and
// with a larger count, how the time per file grows from one count to the
// other on each side.
void PrintSmall(const std::vector<Side>& sides, int rounds, double loadBefore) {
  std::printf(
      "\nsmall files: time per file in us and ratios of each round, median (min-max) of %d round(s); "
      "load average %.1f before, %.1f after\n",
      rounds, loadBefore, bench::LoadAverage());
  std::printf("%-12s %7s %22s %22s %22s %20s %20s\n", "", "files", "open box", "host folder", "gocryptfs", "box/host",
              "box/gocrypt");
  const Side& box = sides[0];
  for (int slot : {1, 3, 4, 5}) {
    const int n = slot < 4 ? g_small : g_smallMore;
    if (!n) continue;
    std::string cell[3], ratio[2];
    for (int k = 0; k < 3; ++k) cell[k] = sides[k].present ? Spread(sides[k].t[slot], 1e6 / n, "%.0f") : "absent";
    for (int k = 1; k < 3; ++k)
      ratio[k - 1] =
          sides[k].present && box.present ? Spread(PerRound(box.t[slot], 1, sides[k].t[slot], 1), 1, "%.2f") : "absent";
    std::printf("%-12s %7d %22s %22s %22s %20s %20s\n", slot == 1 || slot == 4 ? "small write" : "small read", n,
                cell[0].c_str(), cell[1].c_str(), cell[2].c_str(), ratio[0].c_str(), ratio[1].c_str());
  }
  if (g_smallMore) {
    std::printf("time per file at %d files / at %d:", g_smallMore, g_small);
    for (int slot : {1, 3})
      for (const Side& s : sides)
        if (s.present)
          std::printf(
              " %s %s %s;", s.name.c_str(), slot == 1 ? "write" : "read",
              Spread(PerRound(s.t[slot == 1 ? 4 : 5], 1.0 / g_smallMore, s.t[slot], 1.0 / g_small), 1, "%.2f").c_str());
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_pattern.resize(kBlock);
  std::mt19937_64 rng(20);
  for (size_t i = 0; i < kBlock; i += 8) {
    const uint64_t v = rng();
    std::memcpy(&g_pattern[i], &v, 8);
  }
  if (argc == 6 && std::strcmp(argv[1], "--small") == 0)
    return SmallWork(argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::strcmp(argv[2], "write") == 0) ? 0 : 1;

  g_largeBytes = size_t(std::max(0L, EnvNumber("OPENBOX_LARGE_MIB", 1024))) << 20;
  g_small = int(std::max(0L, EnvNumber("OPENBOX_SMALL", 20000)));
  g_smallMore = g_small ? int(std::max(0L, EnvNumber("OPENBOX_SMALL_MORE", 0))) : 0;
  g_each = EnvNumber("OPENBOX_EACH", 0) == 1;
  g_call = size_t(std::clamp(EnvNumber("OPENBOX_CALL_KIB", 128), 4L, 1024L)) << 10;
  const int rounds = int(std::max(1L, EnvNumber("OPENBOX_ROUNDS", 1)));
  const char* parent = std::getenv("OPENBOX_DIR");
  std::string tmpl = std::string(parent && *parent ? parent : "/var/tmp") + "/vandu-openbox-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return std::perror("mkdtemp"), 1;
  const std::string work = tmpl;

  g_procDrop = TryProcDrop();

  // The machine and the box.
  Box box;
  box.root = work + "/machine";
  box.image = box.root + "/drives/C/Vandu/IMAGE1";
  setenv("VANDU_MACHINE", box.root.c_str(), 1);
  vandu::EnsureMachineLayout();
  fs::create_directories(box.root + "/drives/C/Vandu");
  if (rand_pool_init() || vandu::nt::LoadDriver("mountmgr") || vandu::nt::LoadDriver("VexDisk") ||
      !vandu::nt::StartDeviceServer()) {
    std::fprintf(stderr, "machine did not start\n");
    return 1;
  }
  const uint64_t boxBytes = g_largeBytes + uint64_t(g_small + g_smallMore) * 16384 + (256u << 20);
  if (CreateVolume("C:\\Vandu\\IMAGE1", boxBytes, kKeyText, 1, PRF_HMAC_SHA1, 1, TRUE, VOLUME_RESERVED_AREA, nullptr,
                   0) != CREATE_VOLUME_OK ||
      !box.Open()) {
    std::fprintf(stderr, "the box could not be made or opened\n");
    return 1;
  }

  std::vector<Side> sides(3);
  sides[0].name = "open box";
  sides[0].dir = box.root + "/drives/E";
  sides[0].backing = box.image;
  sides[0].reopen = [&box] { return box.Close() && (FadviseTree(box.image), box.Open()); };
  sides[0].present = true;

  sides[1].name = "host folder";
  sides[1].dir = work + "/host";
  sides[1].backing = sides[1].dir;
  sides[1].reopen = [] { return true; };
  fs::create_directories(sides[1].dir);
  sides[1].present = true;

  const std::string cipher = work + "/gocryptfs.cipher", plain = work + "/gocryptfs";
  fs::create_directories(cipher);
  fs::create_directories(plain);
  const std::string pass = " -extpass 'echo " + std::string(kGocryptfsPassword) + "' ";
  const std::string mountCmd = "gocryptfs -q -nosyslog" + pass + "'" + cipher + "' '" + plain + "'";
  sides[2].name = "gocryptfs";
  sides[2].dir = plain;
  sides[2].backing = cipher;
  sides[2].reopen = [&] { return Run("fusermount3 -u '" + plain + "'") && Run(mountCmd); };
  sides[2].present = Run("gocryptfs -init -q -scryptn 10" + pass + "'" + cipher + "' >/dev/null 2>&1") &&
                     Run(mountCmd + " 2>/dev/null") && MountPoint(plain);

  const unsigned cores = std::thread::hardware_concurrency();
  const double load = bench::LoadAverage();
  std::printf(
      "open box benchmark: %zu MiB in %zu large files (%zu KiB calls), %d small files (100-8099 bytes) in %d "
      "folders, every file fsynced; %d round(s), times and ratios median (min-max)\n",
      g_largeBytes >> 20, LargeFiles(), g_call >> 10, g_small, kSmallFolders, rounds);
  std::printf("machine: %u processors, load average %.1f; work folder %s\n", cores, load, work.c_str());
  std::printf("caches: %s before the reads (the box closed and opened again, gocryptfs mounted again)\n",
              g_procDrop ? "echo 3 > /proc/sys/vm/drop_caches"
                         : "posix_fadvise(DONTNEED) over the files, the box's image and gocryptfs's cipher folder "
                           "(drop_caches not allowed here)");
  if (!sides[2].present)
    std::printf("gocryptfs: not available (not installed or its FUSE mount failed); its column is absent\n");
  std::fflush(stdout);

  if (const char* only = std::getenv("OPENBOX_SIDES"); only && *only) {
    const char letters[] = {'b', 'h', 'g'};
    for (int k = 0; k < 3; ++k)
      if (!std::strchr(only, letters[k])) sides[size_t(k)].present = false;
  }
  int rc = 0;
  for (int round = 0; round < rounds && !rc; ++round) {
    // The sides take turns first: odd rounds run them in reverse.
    for (size_t k = 0; k < sides.size(); ++k) {
      Side& s = sides[round % 2 ? sides.size() - 1 - k : k];
      if (!s.present) continue;
      std::error_code ec;
      fs::remove_all(s.dir + "/large", ec);
      fs::remove_all(s.dir + "/small", ec);
      DropCaches(s.backing);
      struct Step {
        bool (*fn)(const std::string&);
        int slot;
      } steps[] = {{WriteLarge, 0}, {WriteSmall, 1}, {WriteSmallMore, 4}, {nullptr, -1},
                   {ReadLarge, 2},  {ReadSmall, 3},  {ReadSmallMore, 5}};
      for (const Step& st : steps) {
        if (st.fn && ((st.slot % 2 == 0 && st.slot < 4 && !g_largeBytes) || (st.slot % 2 == 1 && !g_small) ||
                      (st.slot >= 4 && !g_smallMore)))
          continue;
        if (st.slot == 3 || st.slot == 5) DropCaches(s.backing);  // every read of small files starts cold
        if (!st.fn) {
          if (!s.reopen()) {
            std::printf("%s: could not be opened again\n", s.name.c_str());
            rc = 1;
            break;
          }
          DropCaches(s.backing);
          continue;
        }
        const double t0 = Now();
        const bool ok = st.fn(s.dir);
        s.t[st.slot].push_back(Now() - t0);
        if (g_each)
          std::printf("round %d, %s, %s: %.2f s\n", round + 1, s.name.c_str(),
                      kRows[st.slot == 4   ? 1
                            : st.slot == 5 ? 3
                                           : st.slot],
                      Now() - t0);
        if (!ok) {
          std::printf("%s: FAILED (%s)\n", s.name.c_str(),
                      st.slot == 0                   ? "large write"
                      : st.slot == 1 || st.slot == 4 ? "small write"
                      : st.slot == 2                 ? "large read: bytes differ"
                                                     : "small read: bytes differ");
          rc = 1;
          break;
        }
      }
      if (rc) break;
    }
  }

  if (!rc) {
    const double largeMb = double(g_largeBytes) / 1e6;
    if (g_largeBytes)
      std::printf("\n%-12s %-26s %-26s %-26s %-19s %-19s\n", "", "open box", "host folder", "gocryptfs", "box/host",
                  "box/gocryptfs");
    for (int r = 0; r < 4; ++r) {
      const bool large = r == 0 || r == 2;
      if (!large || !g_largeBytes) continue;  // the small files' rows follow
      auto cell = [&](const Side& s) {
        char b[64];
        if (!s.present) return std::string("absent");
        const double t = Median(s.t[r]);
        std::snprintf(b, sizeof b, "%.2f s (%.2f-%.2f) %.0f MB/s", t, Min(s.t[r]), Max(s.t[r]), largeMb / t);
        return std::string(b);
      };
      // The ratio of each round, the two sides measured in it.
      auto ratio = [&](const Side& s) {
        char b[48] = "absent";
        if (!s.present || !sides[0].present) return std::string(b);
        std::vector<double> q;
        for (size_t i = 0; i < std::min(s.t[r].size(), sides[0].t[r].size()); ++i)
          q.push_back(sides[0].t[r][i] / s.t[r][i]);
        std::snprintf(b, sizeof b, "%.2f (%.2f-%.2f)", Median(q), Min(q), Max(q));
        return std::string(b);
      };
      std::printf("%-12s %-26s %-26s %-26s %-19s %-19s\n", kRows[r], cell(sides[0]).c_str(), cell(sides[1]).c_str(),
                  cell(sides[2]).c_str(), ratio(sides[1]).c_str(), ratio(sides[2]).c_str());
    }
    std::printf("load average %.1f at the start, %.1f at the end\n", load, bench::LoadAverage());
    std::printf(
        "(ratios: time of the open box / time of the reference; goals: below 1 against gocryptfs on every "
        "row, at most 1.3 against the host folder for large files and 1.5 for small ones)\n");
    if (g_small) PrintSmall(sides, rounds, load);
  }

  if (MountPoint(plain)) Run("fusermount3 -u '" + plain + "'");
  box.Close();
  vandu::nt::StopDeviceServer();
  vandu::nt::UnloadDriver("VexDisk");
  vandu::nt::UnloadDriver("mountmgr");
  rand_pool_stop();
  fs::remove_all(work);
  return rc;
}
