// Round-trip latency and throughput of the message channel between two
// processes, against a plain Unix-domain socket between the same two
// processes in the same run, first on an idle machine and then with one
// busy process per processor beside them. This process is the machine's
// host; the server (SYSTEM, as services are: only SYSTEM binds a port) and
// the client are this program run again.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "CCom.h"
#include "nt/devserver.h"
#include "nt/iomgr.h"
#include "win32/identity.h"

namespace {

constexpr DWORD kPort = 7740;
int kSmallTrips = 20000;
constexpr DWORD kSmall = 16;
int kBigTrips = 2000;
constexpr DWORD kBig = 64 * 1024;
constexpr int kRounds = 5;

bool ReadAll(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool WriteAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n) {
    ssize_t r = ::write(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void WaitGo(int fd) {
  char c;
  if (::read(fd, &c, 1) != 1) std::exit(1);
}

// Echoes fixed-size messages: `size` then `trips` messages of that size.
void EchoSocket(int fd) {
  std::vector<char> buf(kBig);
  DWORD size;
  while (ReadAll(fd, &size, sizeof size) && size) {
    buf.resize(size);
    for (;;) {
      if (!ReadAll(fd, buf.data(), size) || !WriteAll(fd, buf.data(), size)) return;
      if (buf[0] == 'E') break;
    }
  }
}

void EchoCom(CCom* com) {
  std::vector<char> buf(kBig);
  DWORD size;
  while (com->Receive(&size, sizeof size, nullptr) && size) {
    buf.resize(size);
    for (;;) {
      if (!com->Receive(buf.data(), size, nullptr) || !com->Send(buf.data(), size, nullptr)) return;
      if (buf[0] == 'E') break;
    }
  }
}

template <class SendFn, class RecvFn>
double Trips(SendFn send, RecvFn recv, DWORD size, int trips) {
  std::vector<char> out(size, 'x'), back(size);
  send(&size, sizeof size);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < trips; ++i) {
    if (i == trips - 1) out[0] = 'E';
    send(out.data(), size);
    recv(back.data(), size);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int ServerMain(int go, int sock) {
  WaitGo(go);
  std::thread plain(EchoSocket, sock);
  std::unique_ptr<CCom> listener(new CNativeCom);
  if (!listener->Bind(kPort) || !listener->Listen()) return 2;
  CCom* c = nullptr;
  if (!listener->Accept(&c)) return 3;
  EchoCom(c);
  delete c;
  plain.join();
  return 0;
}

int ClientMain(int go, int sock) {
  WaitGo(go);
  auto sockSend = [&](const void* p, DWORD n) { WriteAll(sock, p, n); };
  auto sockRecv = [&](void* p, DWORD n) { ReadAll(sock, p, n); };
  std::unique_ptr<CCom> com(new CNativeCom);
  bool connected = false;
  for (int i = 0; i < 200 && !connected; ++i) {
    connected = com->Open(kPort) && com->Connect();
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!connected) return 2;
  auto comSend = [&](const void* p, DWORD n) { com->Send(p, n, nullptr); };
  auto comRecv = [&](void* p, DWORD n) { com->Receive(p, n, nullptr); };
  // Warm-up, then each measurement: rounds alternate between the two,
  // medians are printed.
  Trips(sockSend, sockRecv, kSmall, 1000);
  Trips(comSend, comRecv, kSmall, 1000);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto us = [](double s, int n) { return s * 1e6 / n; };
  auto mbs = [](double s, int n) { return 2.0 * n * kBig / s / (1 << 20); };
  auto measure = [&](const char* label) {
    std::vector<double> sockSmall, comSmall, sockBig, comBig;
    for (int r = 0; r < kRounds; ++r) {
      sockSmall.push_back(Trips(sockSend, sockRecv, kSmall, kSmallTrips));
      comSmall.push_back(Trips(comSend, comRecv, kSmall, kSmallTrips));
      sockBig.push_back(Trips(sockSend, sockRecv, kBig, kBigTrips));
      comBig.push_back(Trips(comSend, comRecv, kBig, kBigTrips));
    }
    double ss = median(sockSmall), cs = median(comSmall), sb = median(sockBig), cb = median(comBig);
    std::printf("%s: round trip, %u-byte messages: channel %.1f us, unix socket %.1f us, ratio %.2f\n", label, kSmall,
                us(cs, kSmallTrips), us(ss, kSmallTrips), cs / ss);
    std::printf("%s: echo throughput, %u-byte messages: channel %.0f MiB/s, unix socket %.0f MiB/s, ratio %.2f\n",
                label, kBig, mbs(cb, kBigTrips), mbs(sb, kBigTrips), cb / sb);
    std::fflush(stdout);
  };
  measure("idle");
  // One busy process per processor.
  const long cpus = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::vector<pid_t> load;
  for (long i = 0; i < cpus; ++i) {
    pid_t p = fork();
    if (p == 0) {
      volatile uint64_t n = 0;
      for (;;) n = n + 1;
    }
    if (p > 0) load.push_back(p);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  char label[64];
  std::snprintf(label, sizeof label, "%ld busy processes", cpus);
  measure(label);
  for (pid_t p : load) ::kill(p, SIGKILL);
  for (pid_t p : load) ::waitpid(p, nullptr, 0);
  DWORD zero = 0;
  sockSend(&zero, sizeof zero);
  comSend(&zero, sizeof zero);
  std::fflush(stdout);
  return 0;
}

}  // namespace

pid_t SpawnRole(const char* self, const char* role, int go, int sock, const char* share, bool system) {
  std::vector<std::string> args = {self, role, std::to_string(go), std::to_string(sock), share};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  if (system) {
    env.push_back("VANDU_USER=SYSTEM");
    env.push_back("VANDU_SCM_TOKEN=" + vandu::ident::IssueSystemToken());
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawn(&pid, self, nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
}

// Optional argument: the share of the default message counts, for a
// quick look (0.1 runs a tenth of them).
int main(int argc, char** argv) {
  const std::string role = argc == 5 ? argv[1] : "";
  if (role == "server" || role == "client") {
    const double share = std::atof(argv[4]);
    if (share > 0) {
      kSmallTrips = std::max(100, static_cast<int>(kSmallTrips * share));
      kBigTrips = std::max(20, static_cast<int>(kBigTrips * share));
    }
    const int go = std::atoi(argv[2]), sock = std::atoi(argv[3]);
    return role == "server" ? ServerMain(go, sock) : ClientMain(go, sock);
  }
  if (argc > 2) return 1;
  const char* share = argc > 1 ? argv[1] : "1";
  char tmpl[] = "/tmp/vandu-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  setenv("VANDU_MACHINE", root.c_str(), 1);
  int pair[2], goS[2], goC[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || ::pipe(goS) != 0 || ::pipe(goC) != 0) return 1;
  if (vandu::nt::LoadDriver("morvane_com") != STATUS_SUCCESS || !vandu::nt::StartDeviceServer()) {
    std::fprintf(stderr, "host start failed\n");
    return 1;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  pid_t server = SpawnRole(self.c_str(), "server", goS[0], pair[0], share, true);
  pid_t client = SpawnRole(self.c_str(), "client", goC[0], pair[1], share, false);
  ::close(pair[0]);
  ::close(pair[1]);
  if (server < 0 || client < 0) return 1;
  if (::write(goS[1], "g", 1) != 1 || ::write(goC[1], "g", 1) != 1) return 1;
  int s1 = 0, s2 = 0;
  ::waitpid(client, &s2, 0);
  ::waitpid(server, &s1, 0);
  vandu::nt::StopDeviceServer();
  std::filesystem::remove_all(root);
  return (WIFEXITED(s1) && WEXITSTATUS(s1) == 0 && WIFEXITED(s2) && WEXITSTATUS(s2) == 0) ? 0 : 1;
}
