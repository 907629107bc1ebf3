// Sequential reads and writes through "\\.\E:" (cipher sets 1 and 12), by one
// thread and by four at once, beside plain reads and writes of the image file,
// in the same run: this process hosts the machine (mount manager and VexDisk
// loaded, devices served) and is its client. Prints MB/s and the ratio of
// times; for one thread also the same requests submitted inside the host,
// which shows what the device path between program and host costs, and the
// image file written in pieces the way the volume writes (no cipher), which
// shows what that way of writing costs by itself. The cipher sets to run may
// be given as arguments (default: 1 12).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
// after the user-mode headers, whose definitions it shares
#include "VDiskControl.h"
#include "VolumeHeader.h"
#include "crypto/rand_pool.h"
#include "nt/devserver.h"
#include "nt/iomgr.h"

namespace {

constexpr size_t kData = 64u << 20;
constexpr DWORD kChunk = 1u << 20;
constexpr int kRounds = 9;

double Seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One pass over [from, to) of the data, at `base` in the file; false on any
// failure.
bool Pass(HANDLE h, bool write, std::vector<uint8_t>& buf, uint64_t base, uint64_t from = 0, uint64_t to = kData) {
  for (uint64_t off = from; off < to; off += kChunk) {
    OVERLAPPED ov{};
    ov.Offset = DWORD(base + off);
    ov.OffsetHigh = DWORD((base + off) >> 32);
    DWORD n = 0;
    BOOL ok = write ? WriteFile(h, buf.data(), kChunk, &n, &ov) : ReadFile(h, buf.data(), kChunk, &n, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &n, TRUE);
    if (!ok || n != kChunk) return false;
  }
  return true;
}

// The same requests submitted to the volume inside this process, without
// the device path between a program and the host.
bool HostPass(PFILE_OBJECT file, bool write, std::vector<uint8_t>& buf) {
  for (uint64_t off = 0; off < kData; off += kChunk) {
    vandu::nt::IoRequest r;
    r.major = write ? IRP_MJ_WRITE : IRP_MJ_READ;
    r.offset = static_cast<LONGLONG>(off);
    r.buffer = buf.data();
    if (write) {
      r.input = buf.data();
      r.inputLength = kChunk;
    } else {
      r.outputLength = kChunk;
    }
    ULONG_PTR n = 0;
    if (vandu::nt::SubmitAndWait(file, r, nullptr, &n) != STATUS_SUCCESS || n != kChunk) return false;
  }
  return true;
}

// The image file written the way the volume writes a request, without the
// cipher: pieces of a private copy are filled by other threads (which spin,
// so no wake-up is counted) and this thread writes each one once it is
// ready. Data made on other processors and written by one thread: what a
// volume that writes its image through the file cannot do much better than.
class PieceWriter {
 public:
  static constexpr int kPieces = 9;  // as many as the volume's slices of 1 MiB
  PieceWriter() : work_(kChunk) {
    for (int t = 0; t < kPieces; ++t) threads_.emplace_back([this, t] { Fill(t); });
  }
  ~PieceWriter() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  bool Pass(HANDLE h, const std::vector<uint8_t>& buf, uint64_t base) {
    src_ = buf.data();
    for (uint64_t off = 0; off < kData; off += kChunk) {
      const uint32_t g = ++generation_;
      for (int i = 0; i < kPieces; ++i) {
        while (ready_[i].load(std::memory_order_acquire) != g) {}
        OVERLAPPED ov{};
        ov.Offset = DWORD(base + off + i * kPer);
        ov.OffsetHigh = DWORD((base + off + i * kPer) >> 32);
        const DWORD n = DWORD(std::min<uint64_t>(kPer, kChunk - i * kPer));
        DWORD done = 0;
        if (!WriteFile(h, work_.data() + i * kPer, n, &done, &ov) || done != n) return false;
      }
    }
    return true;
  }

 private:
  static constexpr uint64_t kPer = (kChunk / 8192 + kPieces - 1) / kPieces * 8192;
  void Fill(int t) {
    uint32_t seen = 0;
    while (!stop_) {
      const uint32_t g = generation_.load(std::memory_order_acquire);
      if (g == seen) continue;
      seen = g;
      const uint64_t at = t * kPer, n = std::min<uint64_t>(kPer, kChunk - at);
      std::memcpy(work_.data() + at, src_ + at, n);
      ready_[t].store(g, std::memory_order_release);
    }
  }
  std::vector<uint8_t> work_;
  const uint8_t* src_ = nullptr;
  std::atomic<uint32_t> generation_{0};
  std::atomic<uint32_t> ready_[kPieces] = {};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The same pass by kThreads threads at once, each over its own part.
constexpr int kThreads = 4;
bool ParallelPass(HANDLE h, bool write, std::vector<std::vector<uint8_t>>& bufs, uint64_t base) {
  std::vector<std::thread> threads;
  std::vector<char> ok(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back(
        [&, t] { ok[t] = Pass(h, write, bufs[t], base, kData / kThreads * t, kData / kThreads * (t + 1)); });
  for (auto& th : threads) th.join();
  return std::count(ok.begin(), ok.end(), 1) == kThreads;
}

bool Mount(int set, const std::string& root) {
  std::vector<uint8_t> header(512);
  CRYPTO_CONTEXT* ctx = nullptr;
  if (create_volume_header(header.data(), set, "BenchKeyText", nullptr, PRF_HMAC_SHA1, nullptr, 0, &ctx, 0))
    return false;
  crypto_context_free(ctx);
  std::string host = root + "/drives/C/Vandu/IMAGE1";
  {
    std::ofstream f(host, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<char*>(header.data()), 512);
  }
  std::filesystem::resize_file(host, 1536 + kData);
  HANDLE control = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  VDISK_MOUNT_RECORD r{};
  std::u16string path = u"C:\\Vandu\\IMAGE1";
  std::memcpy(r.wszVolume, path.c_str(), path.size() * 2);
  std::strcpy(r.szPassword, "BenchKeyText");
  r.nDosDriveNo = 4;
  r.bMountManager = 1;
  r.bExclusiveAccess = 0;
  r.nReservedSize = 1024;
  DWORD got = 0;
  BOOL ok = DeviceIoControl(control, VDISK_MOUNT, &r, sizeof r, &r, sizeof r, &got, nullptr);
  CloseHandle(control);
  return ok && r.nResult == 0;
}

void Unmount() {
  HANDLE control = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  VDISK_UNMOUNT_RECORD u{0, 1, 0};
  DWORD got = 0;
  DeviceIoControl(control, VDISK_UNMOUNT_ALL, &u, sizeof u, &u, sizeof u, &got, nullptr);
  CloseHandle(control);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sets;
  for (int i = 1; i < argc; ++i) sets.push_back(std::atoi(argv[i]));
  if (sets.empty()) sets = {1, 12};
  char tmpl[] = "/tmp/vandu-vdisk-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("VANDU_MACHINE", root.c_str(), 1);
  vandu::EnsureMachineLayout();
  std::filesystem::create_directories(root + "/drives/C/Vandu");
  if (rand_pool_init() || vandu::nt::LoadDriver("mountmgr") || vandu::nt::LoadDriver("VexDisk") ||
      !vandu::nt::StartDeviceServer()) {
    std::fprintf(stderr, "machine did not start\n");
    return 1;
  }
  std::vector<uint8_t> buf(kChunk);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  // What else the machine runs: the load average and the tasks running now.
  double load = 0;
  int running = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %*f %*f %d", &load, &running) != 2) load = running = 0;
    std::fclose(f);
  }
  std::printf(
      "sequential %zu MiB in 1 MiB requests, best of %d alternating rounds; %u processors, load %.1f, "
      "%d running\n",
      kData >> 20, kRounds, std::thread::hardware_concurrency(), load, running);
  int status = 0;
  for (int set : sets) {
    if (!Mount(set, root)) {
      std::fprintf(stderr, "mount of set %d failed\n", set);
      return 1;
    }
    // Overlapped: the four threads' requests are in flight at once.
    HANDLE volume = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    HANDLE plain = CreateFileA("C:\\Vandu\\IMAGE1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    PFILE_OBJECT inHost = nullptr;
    if (volume == INVALID_HANDLE_VALUE || plain == INVALID_HANDLE_VALUE ||
        vandu::nt::OpenFile(u"\\??\\E:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inHost) !=
            STATUS_SUCCESS) {
      std::fprintf(stderr, "open failed\n");
      return 1;
    }
    // [one|four threads][volume|plain][write|read]
    double best[2][2][2] = {{{1e9, 1e9}, {1e9, 1e9}}, {{1e9, 1e9}, {1e9, 1e9}}};
    double hostBest[2] = {1e9, 1e9};  // [write|read], one thread
    double piecesBest = 1e9;          // the image file written in pieces made by other threads
    std::vector<std::vector<uint8_t>> bufs(kThreads, buf);
    for (int round = 0; round < kRounds; ++round) {
      for (int write = 1; write >= 0; --write) {
        bool ok = true;
        for (int par = 0; par < 2; ++par) {
          int side = 0;
          for (HANDLE h : {volume, plain}) {
            const uint64_t base = h == plain ? 1536 : 0;
            auto t0 = std::chrono::steady_clock::now();
            ok = (par ? ParallelPass(h, write, bufs, base) : Pass(h, write, buf, base)) && ok;
            double& b = best[par][side++][1 - write];
            b = std::min(b, Seconds(t0));
          }
        }
        auto t0 = std::chrono::steady_clock::now();
        ok = HostPass(inHost, write, buf) && ok;
        hostBest[1 - write] = std::min(hostBest[1 - write], Seconds(t0));
        if (write) {
          PieceWriter pieces;  // its threads spin only during the pass
          t0 = std::chrono::steady_clock::now();
          ok = pieces.Pass(plain, buf, 1536) && ok;
          piecesBest = std::min(piecesBest, Seconds(t0));
        }
        if (!ok) {
          std::fprintf(stderr, "I/O failed\n");
          return 1;
        }
      }
    }
    const double mb = double(kData) / 1e6;
    for (int par = 0; par < 2; ++par)
      for (int k = 0; k < 2; ++k) {
        std::printf("set %2d %-5s %s: volume %7.1f MB/s, image file %7.1f MB/s, time ratio %.2f", set,
                    k ? "read" : "write", par ? "4 threads" : "1 thread ", mb / best[par][0][k], mb / best[par][1][k],
                    best[par][0][k] / best[par][1][k]);
        // One thread: the same requests in the host process, for what the device path costs.
        if (!par) std::printf(" (in the host %7.1f MB/s, ratio %.2f)", mb / hostBest[k], hostBest[k] / best[par][1][k]);
        std::printf("\n");
        // What the volume's way of writing costs with no cipher at all.
        if (!par && !k)
          std::printf(
              "set %2d write 1 thread : image file written in %d pieces made by other threads, no cipher: "
              "%7.1f MB/s, time ratio %.2f\n",
              set, PieceWriter::kPieces, mb / piecesBest, piecesBest / best[par][1][k]);
      }
    vandu::nt::CloseFile(inHost);
    CloseHandle(volume);
    CloseHandle(plain);
    Unmount();
  }
  vandu::nt::StopDeviceServer();
  vandu::nt::UnloadDriver("VexDisk");
  vandu::nt::UnloadDriver("mountmgr");
  std::filesystem::remove_all(root);
  return status;
}
