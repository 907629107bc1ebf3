// Sequential reads and writes through "\\.\E:" (cipher sets 1 and 12), by one
// thread and by four at once, beside plain reads and writes of the image file,
// in the same run: this process hosts the machine (mount manager and VexDisk
// loaded, devices served) and runs a program of its own, a second process,
// that opens the volume and the image file and times the passes. Prints
// MB/s and the median (min-max) of the rounds' ratios of times; for one
// thread also the same requests submitted inside the host, which shows what
// the device path between program and host costs, and the image file
// written in pieces made by other threads (no cipher), which shows what
// writing bytes made on other processors costs by itself. The cipher sets
// to run may be given as arguments (default: 1 12); VDISK_BENCH_ROUNDS sets
// the rounds (15).
#include <spawn.h>
#include <sys/wait.h>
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

extern char** environ;

namespace {

constexpr size_t kData = 64u << 20;
constexpr DWORD kChunk = 1u << 20;
constexpr int kRounds = 15;

double Seconds(const std::chrono::steady_clock::time_point& t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "median (min-max)" of the rounds' ratios of `ours` to `ref`.
std::string Ratios(const std::vector<double>& ours, const std::vector<double>& ref) {
  std::vector<double> r;
  for (size_t i = 0; i < ours.size() && i < ref.size(); ++i) r.push_back(ours[i] / ref[i]);
  if (r.empty()) return "-";
  char out[64];
  std::snprintf(out, sizeof out, "%.2f (%.2f-%.2f)", Median(r), *std::min_element(r.begin(), r.end()),
                *std::max_element(r.begin(), r.end()));
  return out;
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

// What else the machine runs: the load average and the tasks running now.
void Load(double* load, int* running) {
  *load = 0;
  *running = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %*f %*f %d", load, running) != 2) *load = *running = 0;
    std::fclose(f);
  }
}

// The program's side: a process of its own that opens the volume and the
// image file as any program does and times the passes the host asks for on
// its standard input ("write 1", "read 4", ...), one line of two times (the
// volume's, the image file's) each.
int Program() {
  // Overlapped: the four threads' requests are in flight at once.
  HANDLE volume = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  HANDLE plain = CreateFileA("C:\\Vandu\\IMAGE1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE || plain == INVALID_HANDLE_VALUE) return 1;
  std::vector<uint8_t> buf(kChunk);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  std::vector<std::vector<uint8_t>> bufs(kThreads, buf);
  char what[16];
  int threads = 0;
  while (std::scanf("%15s %d", what, &threads) == 2) {
    const bool write = std::strcmp(what, "write") == 0;
    double t[2] = {0, 0};
    bool ok = true;
    int side = 0;
    for (HANDLE h : {volume, plain}) {
      const uint64_t base = h == plain ? 1536 : 0;
      auto t0 = std::chrono::steady_clock::now();
      ok = (threads > 1 ? ParallelPass(h, write, bufs, base) : Pass(h, write, buf, base)) && ok;
      t[side++] = Seconds(t0);
    }
    std::printf("%d %.9f %.9f\n", ok ? 1 : 0, t[0], t[1]);
    std::fflush(stdout);
  }
  CloseHandle(volume);
  CloseHandle(plain);
  return 0;
}

// The host's end of a program run by Program().
struct ProgramProcess {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  bool Start() {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char self[] = "/proc/self/exe", flag[] = "--program";
    char* args[] = {self, flag, nullptr};
    const int e = posix_spawn(&pid, self, &fa, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
    return e == 0 && to && from;
  }
  // The volume's and the image file's times of one pass; false on failure.
  bool Run(bool write, int threads, double* volume, double* plain) {
    int ok = 0;
    std::fprintf(to, "%s %d\n", write ? "write" : "read", threads);
    std::fflush(to);
    return std::fscanf(from, "%d %lf %lf", &ok, volume, plain) == 3 && ok == 1;
  }
  void Stop() {
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--program") == 0) return Program();
  std::vector<int> sets;
  for (int i = 1; i < argc; ++i) sets.push_back(std::atoi(argv[i]));
  const char* roundsEnv = std::getenv("VDISK_BENCH_ROUNDS");
  const int rounds = roundsEnv && std::atoi(roundsEnv) > 0 ? std::atoi(roundsEnv) : kRounds;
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
  double load = 0;
  int running = 0;
  Load(&load, &running);
  std::printf(
      "sequential %zu MiB in 1 MiB requests, %d alternating rounds, median (min-max) of the rounds' ratios; "
      "%u processors, load %.1f, %d running\n",
      kData >> 20, rounds, std::thread::hardware_concurrency(), load, running);
  int status = 0;
  for (int set : sets) {
    if (!Mount(set, root)) {
      std::fprintf(stderr, "mount of set %d failed\n", set);
      return 1;
    }
    ProgramProcess program;
    HANDLE plain = CreateFileA("C:\\Vandu\\IMAGE1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    PFILE_OBJECT inHost = nullptr;
    if (!program.Start() || plain == INVALID_HANDLE_VALUE ||
        vandu::nt::OpenFile(u"\\??\\E:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inHost) !=
            STATUS_SUCCESS) {
      std::fprintf(stderr, "open failed\n");
      return 1;
    }
    // Times of each round: [one|four threads][volume|plain][write|read].
    std::vector<double> times[2][2][2], host[2], pieces;  // host: [write|read], one thread
    std::vector<std::vector<uint8_t>> bufs(kThreads, buf);
    for (int round = 0; round < rounds; ++round) {
      for (int write = 1; write >= 0; --write) {
        bool ok = true;
        for (int par = 0; par < 2; ++par) {
          double t[2] = {0, 0};
          ok = program.Run(write, par ? kThreads : 1, &t[0], &t[1]) && ok;
          for (int side = 0; side < 2; ++side) times[par][side][1 - write].push_back(t[side]);
        }
        auto t0 = std::chrono::steady_clock::now();
        ok = HostPass(inHost, write, buf) && ok;
        host[1 - write].push_back(Seconds(t0));
        if (write) {
          PieceWriter writer;  // its threads spin only during the pass
          t0 = std::chrono::steady_clock::now();
          ok = writer.Pass(plain, buf, 1536) && ok;
          pieces.push_back(Seconds(t0));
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
        const std::vector<double>& ref = times[par][1][k];
        std::printf("set %2d %-5s %s: volume %7.1f MB/s, image file %7.1f MB/s, time ratio %s", set,
                    k ? "read" : "write", par ? "4 threads" : "1 thread ", mb / Median(times[par][0][k]),
                    mb / Median(ref), Ratios(times[par][0][k], ref).c_str());
        // One thread: the same requests in the host process, for what the device path costs.
        if (!par)
          std::printf(" (in the host %7.1f MB/s, ratio %s)", mb / Median(host[k]), Ratios(host[k], ref).c_str());
        std::printf("\n");
        // What writing data made on other processors costs, with no cipher at all.
        if (!par && !k)
          std::printf(
              "set %2d write 1 thread : image file written in %d pieces made by other threads, no cipher: "
              "%7.1f MB/s, time ratio %s\n",
              set, PieceWriter::kPieces, mb / Median(pieces), Ratios(pieces, ref).c_str());
      }
    vandu::nt::CloseFile(inHost);
    program.Stop();
    CloseHandle(plain);
    Unmount();
  }
  Load(&load, &running);
  std::printf("load at the end %.1f, %d running\n", load, running);
  vandu::nt::StopDeviceServer();
  vandu::nt::UnloadDriver("VexDisk");
  vandu::nt::UnloadDriver("mountmgr");
  std::filesystem::remove_all(root);
  return status;
}
