// Ping-pong between two processes: through two named auto-reset events of the
// machine host, and, as the reference, one byte each way over a socketpair.
// Prints the time of one named ping-pong, of one socket round trip, and their
// ratio. A named ping-pong is a SetEvent and a wait on each side; the
// one-way time runs from a SetEvent to the return of the other side's wait.
// Then a RegSetValueEx of a DWORD (committed to the disk before it returns)
// against the least a durable small write costs: a pwrite and an fdatasync
// of a file in the machine's folder. `--root DIR` puts the machine in DIR
// (the default, /tmp, may be a memory file system).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "machine/host.h"
#include "win32/base.h"
#include "win32/registry.h"
#include "win32/sync.h"

namespace {

constexpr int kRounds = 5000;
using Clock = std::chrono::steady_clock;

int64_t Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double SocketRoundTrip() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    char b;
    for (int i = 0; i < kRounds; ++i)
      if (read(sv[1], &b, 1) != 1 || write(sv[1], &b, 1) != 1) _exit(1);
    _exit(0);
  }
  char b = 'x';
  auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i)
    if (write(sv[0], &b, 1) != 1 || read(sv[0], &b, 1) != 1) break;
  auto t1 = Clock::now();
  waitpid(pid, nullptr, 0);
  close(sv[0]);
  close(sv[1]);
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / kRounds;
}

// Also the mean time from SetEvent here to the return of the child's wait.
double NamedPingPong(double* oneWay) {
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, "Global\\BenchPing");
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, "Global\\BenchPong");
  HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "Global\\BenchTimes");
  if (!ping || !pong || !map) return 0;
  auto* times = static_cast<int64_t*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  pid_t pid = fork();
  if (pid == 0) {
    // A new process: exec ourselves so it has its own host connection.
    execl("/proc/self/exe", "machine_bench", "--child", nullptr);
    _exit(1);
  }
  WaitForSingleObject(pong, INFINITE);  // the child is ready
  auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    times[0] = Now();
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  auto t1 = Clock::now();
  waitpid(pid, nullptr, 0);
  *oneWay = static_cast<double>(times[1]) / 1000.0 / kRounds;
  UnmapViewOfFile(times);
  CloseHandle(map);
  CloseHandle(ping);
  CloseHandle(pong);
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / kRounds;
}

int Child() {
  HANDLE ping = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "Global\\BenchPing");
  HANDLE pong = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "Global\\BenchPong");
  HANDLE map = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\BenchTimes");
  if (!ping || !pong || !map) return 1;
  auto* times = static_cast<int64_t*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  SetEvent(pong);
  for (int i = 0; i < kRounds; ++i) {
    WaitForSingleObject(ping, INFINITE);
    times[1] += Now() - times[0];  // from the parent's SetEvent to here
    SetEvent(pong);
  }
  return 0;
}

double LocalPingPong() {
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  struct P {
    HANDLE a, b;
  } p{ping, pong};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](LPVOID v) -> DWORD {
        auto* p = static_cast<P*>(v);
        for (int i = 0; i < kRounds; ++i) {
          WaitForSingleObject(p->a, INFINITE);
          SetEvent(p->b);
        }
        return 0;
      },
      &p, 0, nullptr);
  auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  auto t1 = Clock::now();
  WaitForSingleObject(t, INFINITE);
  for (HANDLE h : {ping, pong, t}) CloseHandle(h);
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / kRounds;
}

constexpr int kRegRounds = 300;

double RegistryWrite() {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return 0;
  auto t0 = Clock::now();
  for (DWORD i = 0; i < kRegRounds; ++i)
    if (RegSetValueExA(key, "Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&i), sizeof i) != ERROR_SUCCESS)
      return 0;
  auto t1 = Clock::now();
  RegCloseKey(key);
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / kRegRounds;
}

double DurableSmallWrite(const std::string& root) {
  const std::string path = root + "/bench-small";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  auto t0 = Clock::now();
  for (uint32_t i = 0; i < kRegRounds; ++i)
    if (pwrite(fd, &i, sizeof i, 0) != sizeof i || fdatasync(fd) != 0) break;
  auto t1 = Clock::now();
  close(fd);
  unlink(path.c_str());
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / kRegRounds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return Child();
  std::string base = "/tmp";
  if (argc > 2 && std::string(argv[1]) == "--root") base = argv[2];
  std::string made = base + "/vandu-bench-XXXXXX";
  char* tmpl = made.data();
  if (!mkdtemp(tmpl)) return 1;
  setenv("VANDU_MACHINE", tmpl, 1);
  int rc = 1;
  {
    vandu::host::InProcessHost host(tmpl);
    if (host.ok()) {
      double sock = SocketRoundTrip();
      double oneWay = 0;
      double named = NamedPingPong(&oneWay);
      double local = LocalPingPong();
      std::printf("socket round trip between two processes: %8.2f us\n", sock);
      std::printf("named-event ping-pong between processes: %8.2f us  (ratio %.2f)\n", named, named / sock);
      std::printf("SetEvent to the other process's wake:    %8.2f us  (ratio %.2f)\n", oneWay, oneWay / sock);
      std::printf("local-event ping-pong between threads:   %8.2f us  (ratio %.2f)\n", local, local / sock);
      double plain = DurableSmallWrite(tmpl);
      double reg = RegistryWrite();
      std::printf("pwrite + fdatasync of 4 bytes:           %8.2f us\n", plain);
      std::printf("RegSetValueEx of a DWORD:                %8.2f us  (ratio %.2f)\n", reg, reg / plain);
      rc = 0;
    }
  }
  std::filesystem::remove_all(tmpl);
  return rc;
}
