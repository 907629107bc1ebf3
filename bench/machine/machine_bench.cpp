// Ping-pong between two processes: through two named auto-reset events of the
// machine host, and, as the reference, one byte each way over a socketpair.
// Prints the time of one named ping-pong, of one socket round trip, and their
// ratio. A named ping-pong is a SetEvent and a wait on each side.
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
#include "win32/sync.h"

namespace {

constexpr int kRounds = 5000;
using Clock = std::chrono::steady_clock;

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

double NamedPingPong() {
  HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, "Global\\BenchPing");
  HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, "Global\\BenchPong");
  if (!ping || !pong) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    // A new process: exec ourselves so it has its own host connection.
    execl("/proc/self/exe", "machine_bench", "--child", nullptr);
    _exit(1);
  }
  WaitForSingleObject(pong, INFINITE);  // the child is ready
  auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  auto t1 = Clock::now();
  waitpid(pid, nullptr, 0);
  CloseHandle(ping);
  CloseHandle(pong);
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / kRounds;
}

int Child() {
  HANDLE ping = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "Global\\BenchPing");
  HANDLE pong = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "Global\\BenchPong");
  if (!ping || !pong) return 1;
  SetEvent(pong);
  for (int i = 0; i < kRounds; ++i) {
    WaitForSingleObject(ping, INFINITE);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--child") return Child();
  char tmpl[] = "/tmp/vandu-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  setenv("VANDU_MACHINE", tmpl, 1);
  int rc = 1;
  {
    vandu::host::InProcessHost host(tmpl);
    if (host.ok()) {
      double sock = SocketRoundTrip();
      double named = NamedPingPong();
      double local = LocalPingPong();
      std::printf("socket round trip between two processes: %8.2f us\n", sock);
      std::printf("named-event ping-pong between processes: %8.2f us  (ratio %.2f)\n", named, named / sock);
      std::printf("local-event ping-pong between threads:   %8.2f us  (ratio %.2f)\n", local, local / sock);
      rc = 0;
    }
  }
  std::filesystem::remove_all(tmpl);
  return rc;
}
