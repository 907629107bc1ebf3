// A process at one end of a transport, driven by the machine tests.
//   transport_peer server native|tcp PORT CLIENTS [hold]
//     binds, prints "ready", serves CLIENTS connections (each message echoed
//     with every byte plus one) and exits 0 when all have said goodbye; with
//     "hold" it keeps the connections open until it is killed.
//   transport_peer client native|tcp PORT [lost]
//     connects and checks echoes of many sizes; with "lost" it prints
//     "connected" and waits for the server to vanish instead, exiting 0 when
//     its receive fails.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CCom.h"

namespace {

constexpr DWORD kGoodbye = 0xFFFFFFFFu;

CCom* Make(const std::string& kind) {
  if (kind == "tcp") return new CTcpCom;
  CCom* c = nullptr;
  g_ComFactory.CreateCom(&c);
  return c;
}

void Echo(std::unique_ptr<CCom> com) {
  std::vector<unsigned char> buf;
  for (;;) {
    DWORD len = 0;
    if (!com->Receive(&len, sizeof len, nullptr) || len == kGoodbye) return;
    buf.resize(len);
    if (len && !com->Receive(buf.data(), len, nullptr)) return;
    for (auto& b : buf) ++b;
    if (!com->Send(&len, sizeof len, nullptr) || (len && !com->Send(buf.data(), len, nullptr))) return;
  }
}

int Server(const std::string& kind, DWORD port, int clients, bool hold) {
  std::unique_ptr<CCom> listener(Make(kind));
  if (!listener->Bind(port) || !listener->Listen()) {
    std::fprintf(stderr, "bind failed\n");
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<CCom>> held;
  for (int i = 0; i < clients; ++i) {
    CCom* c = nullptr;
    if (!listener->Accept(&c)) {
      std::fprintf(stderr, "accept failed\n");
      return 3;
    }
    if (hold)
      held.emplace_back(c);
    else
      threads.emplace_back(Echo, std::unique_ptr<CCom>(c));
  }
  if (hold) {
    for (;;) ::pause();
  }
  for (auto& t : threads) t.join();
  return 0;
}

int Client(const std::string& kind, DWORD port, bool lost) {
  std::unique_ptr<CCom> com(Make(kind));
  if (!com->Open(port) || !com->Connect()) {
    std::fprintf(stderr, "connect failed\n");
    return 2;
  }
  if (lost) {
    std::printf("connected\n");
    std::fflush(stdout);
    char b;
    return com->Receive(&b, 1, nullptr) ? 4 : 0;
  }
  const DWORD sizes[] = {1, 17, 19, 20, 21, 100, 4095, 4096, 65537, 1 << 20};
  const unsigned seed = static_cast<unsigned>(::getpid());
  for (DWORD n : sizes) {
    std::vector<unsigned char> out(n), back(n);
    for (DWORD i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 31 + n + seed);
    bool sent = com->Send(&n, sizeof n, nullptr);
    if (n == 17) {
      // The payload in two messages of 10 and 7 bytes.
      sent = sent && com->Send(out.data(), 10, nullptr) && com->Send(out.data() + 10, 7, nullptr);
    } else {
      sent = sent && com->Send(out.data(), n, nullptr);
    }
    DWORD len = 0;
    if (!sent || !com->Receive(&len, sizeof len, nullptr) || len != n || !com->Receive(back.data(), n, nullptr)) {
      std::fprintf(stderr, "exchange of %u bytes failed\n", n);
      return 3;
    }
    for (DWORD i = 0; i < n; ++i)
      if (back[i] != static_cast<unsigned char>(out[i] + 1)) {
        std::fprintf(stderr, "byte %u of %u wrong\n", i, n);
        return 3;
      }
  }
  DWORD bye = kGoodbye;
  com->Send(&bye, sizeof bye, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 1;
  std::string role = argv[1], kind = argv[2];
  DWORD port = static_cast<DWORD>(std::stoul(argv[3]));
  if (role == "server") {
    std::string mode = argc > 5 ? argv[5] : "";
    return Server(kind, port, argc > 4 ? std::atoi(argv[4]) : 1, mode == "hold");
  }
  if (role == "client") return Client(kind, port, argc > 4 && !std::strcmp(argv[4], "lost"));
  return 1;
}
