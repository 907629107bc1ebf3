// The service core's round trip for a small request (the key version) with
// 1, 4 and 16 clients, beside a plain echo of the same message sizes over
// the message channel in the same run. This process runs the service core
// and its clients; the channel driver runs in a fresh machine's host.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CCom.h"
#include "DiskService.h"
#include "NamedEvent.h"
#include "ServiceProtocol.h"
#include "win32/hostcall.h"
#include "win32/service.h"

namespace {
std::string g_root;
bool MakeMachine() {
  char tmpl[] = "/tmp/vandu-svcbench-XXXXXX";
  g_root = mkdtemp(tmpl);
  setenv("VANDU_MACHINE", g_root.c_str(), 1);
  return vandu::hostcall::EnsureHost();
}
const bool g_machine = MakeMachine();
}  // namespace

CNamedEvent s_KeyEvent("MV_KEY_EXIST", TRUE);

namespace {

constexpr DWORD kEchoPort = 7741;
constexpr int kRequestsPerClient = 3000;

// The reference: every 17-byte message comes back as it is.
void EchoServer(CCom* listen, std::vector<std::thread>* workers) {
  if (!listen->Listen()) return;
  for (;;) {
    CCom* c = nullptr;
    if (!listen->Accept(&c)) return;
    workers->emplace_back([c] {
      MESSAGE_HEADER h;
      while (c->Receive(&h, sizeof h, nullptr) && c->Send(&h, sizeof h, nullptr)) {}
      delete c;
    });
  }
}

std::unique_ptr<CCom> Connect(DWORD port) {
  for (int i = 0; i < 200; ++i) {
    std::unique_ptr<CCom> c(new CNativeCom);
    if (c->Open(port) && c->Connect()) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

// Seconds for every client to make its requests, all clients at once.
double Run(DWORD port, int clients, int requests) {
  std::vector<std::unique_ptr<CCom>> coms;
  for (int i = 0; i < clients; ++i) {
    coms.push_back(Connect(port));
    if (!coms.back()) {
      std::fprintf(stderr, "cannot connect to port %u\n", port);
      std::exit(1);
    }
  }
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, failed{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, com = coms[i].get()] {
      MESSAGE_HEADER h = MakeMessageHeader(TYPE_REQUEST, 0, REQUEST_GET_KEY_VERSION, 0, 0);
      ++ready;
      while (!go) std::this_thread::yield();
      for (int r = 0; r < requests; ++r) {
        MESSAGE_HEADER back;
        h.cookie = static_cast<uint32_t>(r);
        if (!com->Send(&h, sizeof h, nullptr) || !com->Receive(&back, sizeof back, nullptr) ||
            back.cookie != h.cookie || back.length != 0) {
          failed = true;
          return;
        }
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  const auto t0 = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed) {
    std::fprintf(stderr, "a request failed\n");
    std::exit(1);
  }
  for (auto& c : coms) c->Close();
  return s;
}

}  // namespace

int main() {
  if (!g_machine) return 1;
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE channel = scm ? CreateServiceA(scm, "morvane_com", "morvane_com", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                           SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL,
                                           "C:\\WINDOWS\\system32\\drivers\\morvane_com.sys", nullptr, nullptr, nullptr,
                                           nullptr, nullptr)
                          : nullptr;
  if (!channel || !StartServiceA(channel, 0, nullptr)) {
    std::fprintf(stderr, "the channel driver does not start (%u)\n", GetLastError());
    return 1;
  }
  int rc = 0;
  {
    static const char* none[] = {nullptr};
    DISK_SERVICE service(nullptr, none);
    if (!service.StartListen(SERVICE_PORT)) return 1;
    CNativeCom echo;
    if (!echo.Bind(kEchoPort)) return 1;
    std::vector<std::thread> workers;
    std::thread echoThread(EchoServer, &echo, &workers);

    Run(SERVICE_PORT, 1, 500);  // warm-up
    Run(kEchoPort, 1, 500);
    std::printf("%-8s %14s %14s %14s %14s %8s\n", "clients", "service req/s", "service us", "channel req/s",
                "channel us", "ratio");
    for (int clients : {1, 4, 16}) {
      const int n = kRequestsPerClient;
      const double svc = Run(SERVICE_PORT, clients, n);
      const double ref = Run(kEchoPort, clients, n);
      const double total = static_cast<double>(clients) * n;
      // Latency: mean time of one request as each client sees it.
      std::printf("%-8d %14.0f %14.1f %14.0f %14.1f %8.2f\n", clients, total / svc, svc * 1e6 / n, total / ref,
                  ref * 1e6 / n, svc / ref);
    }
    std::fflush(stdout);
    echo.Close();
    {  // the pending accept ends with one last connection that is refused
      auto last = Connect(kEchoPort);
    }
    echoThread.join();
    for (auto& w : workers) w.join();
    service.Stop();
  }
  SERVICE_STATUS st{};
  ControlService(channel, SERVICE_CONTROL_STOP, &st);
  CloseServiceHandle(channel);
  CloseServiceHandle(scm);
  vandu::hostcall::StopHost();
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  return rc;
}
