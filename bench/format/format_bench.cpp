// Full format of a 1 GiB box (cipher sets 1 and 12) beside writing the same
// number of bytes to a file on the same drive in 64 KiB pieces, and a quick
// format beside truncate + mkfs.fat + sync of a file of the same size, in one
// run. Prints MB/s of each and the ratio of times.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>

#include "VolumeCreate.h"
#include "crypto/rand_pool.h"

namespace {

constexpr uint64_t kBoxBytes = 1ull << 30;

double Seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The reference: the image's bytes written to a plain file.
double PlainWrite(const char* path, uint64_t bytes) {
  std::vector<uint8_t> buf(65536, 0x5A);
  auto t0 = std::chrono::steady_clock::now();
  HANDLE h = CreateFileA(path, GENERIC_ALL, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  for (uint64_t done = 0; done < bytes;) {
    DWORD n = static_cast<DWORD>(std::min<uint64_t>(buf.size(), bytes - done)), w = 0;
    if (!WriteFile(h, buf.data(), n, &w, nullptr) || w != n) return -1;
    done += n;
  }
  CloseHandle(h);
  double s = Seconds(t0);
  DeleteFileA(path);
  return s;
}

double FullFormat(const char* path, uint32_t set) {
  FORMAT_PARAMS p;
  p.image_path = path;
  p.size_mib = kBoxBytes >> 20;
  p.size_bytes = kBoxBytes;
  std::strcpy(p.key_text, "BenchDataKeyTextBenchDataKeyText");
  p.cipher_set = set;
  auto t0 = std::chrono::steady_clock::now();
  BOOL ok = CreateVolumeOnDrive(&p);
  double s = Seconds(t0);
  DeleteFileA(path);
  return ok ? s : -1;
}

// The reference of a quick format: a sparse file of the box's size made
// FAT32 by mkfs.fat and synced.
double MkfsFat(const std::string& path, uint64_t bytes) {
  const std::string cmd = "truncate -s " + std::to_string(bytes) + " '" + path + "' && mkfs.fat -F 32 -S 512 '" + path +
                          "' >/dev/null && sync '" + path + "'";
  auto t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double s = Seconds(t0);
  std::filesystem::remove(path);
  return rc == 0 ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // "quick": the quick-format row alone.
  const bool quickOnly = argc > 1 && std::strcmp(argv[1], "quick") == 0;
  char t[] = "/tmp/vandu-format-bench-XXXXXX";
  if (!mkdtemp(t)) return 1;
  std::string scratch = t;
  setenv("VANDU_MACHINE", (scratch + "/machine").c_str(), 1);
  // F: a fixed drive formatted FAT32: creation there is a full format.
  vandu::DriveInfo d;
  d.letter = 'F';
  d.hostRoot = scratch + "/F";
  d.fsName = "FAT32";
  std::filesystem::create_directories(d.hostRoot);
  if (!vandu::AddDrive(d) || rand_pool_init() != 0) return 1;

  const uint64_t bytes = (IMAGE_START_SECTOR + VolumeTotalSectors(kBoxBytes, VOLUME_RESERVED_AREA)) * 512;
  const double mb = bytes / 1e6;
  std::printf("full format of a 1 GiB box (%llu bytes) beside a plain file write of the same bytes\n",
              static_cast<unsigned long long>(bytes));
  int rc = 0;
  for (uint32_t set : {1u, 12u}) {
    if (quickOnly) break;
    double plain = PlainWrite("F:\\PLAIN", bytes);
    double format = FullFormat("F:\\IMAGE1", set);
    if (plain <= 0 || format <= 0) {
      std::printf("set %u: failed\n", set);
      rc = 1;
      continue;
    }
    std::printf("set %2u: format %7.1f MB/s (%.2f s), plain write %7.1f MB/s (%.2f s), time ratio %.2f\n", set,
                mb / format, format, mb / plain, plain, format / plain);
    std::fflush(stdout);
  }
  // G: a fixed NTFS drive: creation there writes the headers and the file
  // system's own areas only.
  vandu::DriveInfo q;
  q.letter = 'G';
  q.hostRoot = scratch + "/G";
  q.fsName = "NTFS";
  std::filesystem::create_directories(q.hostRoot);
  if (!vandu::AddDrive(q)) return 1;
  double quick = 1e30, mkfs = 1e30;
  for (int round = 0; round < 5; ++round) {
    double a = FullFormat("G:\\IMAGE1", 1), b = MkfsFat(q.hostRoot + "/plain", bytes);
    if (a <= 0 || b <= 0) {
      std::printf("quick format: failed\n");
      rc = 1;
      break;
    }
    quick = std::min(quick, a);
    mkfs = std::min(mkfs, b);
  }
  if (!rc)
    std::printf(
        "quick format of the 1 GiB box %.3f s, truncate + mkfs.fat + sync %.3f s, time ratio %.2f (best of 5)\n", quick,
        mkfs, quick / mkfs);
  rand_pool_stop();
  std::filesystem::remove_all(scratch);
  return rc;
}
