// Writing and reading files through a FAT drive served by FUSE beside the
// same files in a plain host folder, in the same run. Both sides write with
// 1 MiB calls and fsync; before each side's writes and reads the host's
// caches are dropped (`echo 3 > /proc/sys/vm/drop_caches` where allowed,
// else posix_fadvise(DONTNEED) over the files and the image) and the drive
// is mounted afresh for its reads. Rounds alternate the sides (host first,
// then the drive first, ...); printed are the medians with the min and max
// over the rounds, a ratio per round, and the load.
// Usage: fat_bench [MiB of files, default 1024] [rounds, default 5]
//                  [KiB of each read and write call, default 128 as cp makes them]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fat/fuse_drive.h"
#include "load_average.h"

using namespace vandu::fat;

namespace {

constexpr size_t kChunk = 1 << 20;  // files are whole MiB
size_t g_call = 128 << 10;
constexpr int kFiles = 8;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

bool g_procDrop = false;

bool ProcDrop() {
  sync();
  int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, "3\n", 2) == 2;
  close(fd);
  return ok;
}

void Drop(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

bool WriteFiles(const std::string& dir, size_t perFile, const std::vector<char>& buf) {
  for (int i = 0; i < kFiles; ++i) {
    int fd = open((dir + "/file " + std::to_string(i) + ".bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    for (size_t off = 0; off < perFile; off += g_call)
      if (write(fd, buf.data(), g_call) != ssize_t(g_call)) return close(fd), false;
    if (fsync(fd) != 0 || close(fd) != 0) return false;
  }
  return true;
}

bool ReadFiles(const std::string& dir, size_t perFile, std::vector<char>& buf) {
  for (int i = 0; i < kFiles; ++i) {
    int fd = open((dir + "/file " + std::to_string(i) + ".bin").c_str(), O_RDONLY);
    if (fd < 0) return false;
    size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buf.data(), g_call)) > 0) total += size_t(n);
    close(fd);
    if (total != perFile) return false;
  }
  return true;
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::unique_ptr<FuseDrive> Serve(const std::string& image, const std::string& mnt) {
  int err = 0;
  std::shared_ptr<SectorDevice> dev(ImageFileDevice::Open(image));
  std::shared_ptr<Volume> vol = dev ? Volume::Mount(dev, &err) : nullptr;
  return vol ? FuseDrive::Start(vol, mnt, &err) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? size_t(std::atoi(argv[1])) : 1024;
  if (argc > 3) g_call = size_t(std::clamp(std::atoi(argv[3]), 4, 1024)) << 10;
  if (kChunk % g_call) return std::fprintf(stderr, "the call size must divide 1 MiB\n"), 2;
  const size_t perFile = (mib << 20) / kFiles / kChunk * kChunk;
  char t[] = "/var/tmp/vandu-fat-bench-XXXXXX";
  if (!mkdtemp(t)) return 1;
  const std::string root = t, host = root + "/host", mnt = root + "/drive", image = root + "/box.img";
  std::filesystem::create_directories(host);
  std::filesystem::create_directories(mnt);
  {
    FILE* f = fopen(image.c_str(), "w");
    if (!f) return 1;
    fclose(f);
    std::filesystem::resize_file(image, (mib << 20) * 2 + (64 << 20));
  }
  std::string cmd = "mkfs.fat -F 32 -s 8 -n BENCH '" + image + "' >/dev/null";
  if (system(cmd.c_str()) != 0) return 1;
  std::vector<char> buf(kChunk);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = char(i * 2654435761u >> 13);

  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const double load = bench::LoadAverage();
  g_procDrop = ProcDrop();
  // The host's cached pages of `files` (or all of them) go.
  auto drop = [&](const std::vector<std::string>& files) {
    if (g_procDrop && ProcDrop()) return;
    for (const auto& f : files) Drop(f);
  };
  auto names = [&](const std::string& dir) {
    std::vector<std::string> v;
    for (int i = 0; i < kFiles; ++i) v.push_back(dir + "/file " + std::to_string(i) + ".bin");
    return v;
  };
  int rc = 0;
  std::vector<double> hostW, hostR, fatW, fatR;
  auto host1 = [&] {
    for (int i = 0; i < kFiles; ++i) std::filesystem::remove(host + "/file " + std::to_string(i) + ".bin");
    drop({});
    double t0 = Now();
    if (!WriteFiles(host, perFile, buf)) rc = 1;
    hostW.push_back(Now() - t0);
    drop(names(host));
    t0 = Now();
    if (!ReadFiles(host, perFile, buf)) rc = 1;
    hostR.push_back(Now() - t0);
  };
  auto fat1 = [&] {
    auto drive = Serve(image, mnt);
    if (!drive) return void(rc = 1);
    for (int i = 0; i < kFiles; ++i) std::filesystem::remove(mnt + "/file " + std::to_string(i) + ".bin");
    drop({image});
    double t0 = Now();
    if (!WriteFiles(mnt, perFile, buf)) rc = 1;
    fatW.push_back(Now() - t0);
    drive->Stop();
    drive.reset();
    drop({image});
    drive = Serve(image, mnt);
    if (!drive) return void(rc = 1);
    t0 = Now();
    if (!ReadFiles(mnt, perFile, buf)) rc = 1;
    fatR.push_back(Now() - t0);
    drive->Stop();
  };
  for (int r = 0; r < rounds && !rc; ++r) {
    if (r % 2 == 0)
      host1(), fat1();
    else
      fat1(), host1();
  }
  if (rc) {
    std::filesystem::remove_all(root);
    std::printf("FAILED: a file could not be written or read back\n");
    return rc;
  }
  const double mb = double(perFile * kFiles) / 1e6;
  std::printf("files: %d x %zu MiB in %zu KiB calls, %d rounds alternating the sides, median (min-max); caches: %s\n",
              kFiles, perFile >> 20, g_call >> 10, rounds,
              g_procDrop ? "echo 3 > /proc/sys/vm/drop_caches before each side's writes and reads"
                         : "posix_fadvise(DONTNEED) over the files and the image (drop_caches not allowed)");
  auto row = [&](const char* what, const std::vector<double>& h, const std::vector<double>& f) {
    std::vector<double> q;
    for (size_t i = 0; i < std::min(h.size(), f.size()); ++i) q.push_back(f[i] / h[i]);
    std::printf(
        "%-6s host %.2f s (%.2f-%.2f) %.0f MB/s, FAT drive %.2f s (%.2f-%.2f) %.0f MB/s, ratio %.2f (%.2f-%.2f)\n",
        what, Median(h), Min(h), Max(h), mb / Median(h), Median(f), Min(f), Max(f), mb / Median(f), Median(q), Min(q),
        Max(q));
  };
  row("write:", hostW, fatW);
  row("read:", hostR, fatR);
  std::printf("load average %.1f at the start, %.1f at the end\n", load, bench::LoadAverage());
  std::printf("(ratio: time of the FAT drive / time of the host folder; goal at most 1.3x)\n");
  std::filesystem::remove_all(root);
  return 0;
}
