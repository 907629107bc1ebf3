// Transport objects without a peer: names, states, the factory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "CCom.h"

TEST(Transport, PortNames) {
  struct Case {
    DWORD port;
    const char* name;
  } cases[] = {{7740, "VQZ_1e3c"}, {0x12345, "VQZ_2345"}, {0, "VQZ_0"}, {0xFFFF, "VQZ_ffff"}};
  for (const Case& c : cases) {
    char name[32];
    MakePortName(c.port, name, sizeof name);
    EXPECT_STREQ(name, c.name);
  }
}

TEST(Transport, FactoryNamesAndStateRules) {
  CCom* made = nullptr;
  ASSERT_TRUE(g_ComFactory.CreateCom(&made));
  std::unique_ptr<CCom> native(made);
  EXPECT_STREQ(native->GetName(), "CNativeCom");
  EXPECT_FALSE(native->Reserved0(0, 0, 0, 0));
  EXPECT_TRUE(native->Reserved8());
  EXPECT_FALSE(native->Listen());  // never bound
  EXPECT_TRUE(native->Attach(7740));
  EXPECT_FALSE(native->Listen());
  char b;
  EXPECT_FALSE(native->Receive(&b, 1, nullptr));  // no handle

  CTcpCom tcp;
  EXPECT_STREQ(tcp.GetName(), "CTcpCom");
  EXPECT_FALSE(tcp.Attach(0));
  EXPECT_FALSE(tcp.Listen());
  ASSERT_TRUE(tcp.Open(1));
  EXPECT_FALSE(tcp.Listen());  // a client end
  CCom* none = nullptr;
  EXPECT_FALSE(tcp.Accept(&none));
}

// A free loopback port.
DWORD FreePort() {
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(probe);
  return ntohs(a.sin_port);
}

// A free loopback port `server` is bound to and listens on: another when
// the one found free was taken before the bind.
DWORD ListenOnFreePort(CTcpCom& server) {
  for (int tries = 0; tries < 5; ++tries) {
    const DWORD port = FreePort();
    if (server.Bind(port) && server.Listen()) return port;
    server.Close();
  }
  return 0;
}

TEST(Transport, TcpQuitEventEndsABlockedReceive) {
  CTcpCom server;
  const DWORD port = ListenOnFreePort(server);
  ASSERT_NE(port, 0u);
  CCom* accepted = nullptr;
  std::thread acceptor([&] { server.Accept(&accepted); });
  CTcpCom client;
  ASSERT_TRUE(client.Open(port));
  ASSERT_TRUE(client.Connect());
  acceptor.join();
  ASSERT_NE(accepted, nullptr);
  std::unique_ptr<CCom> conn(accepted);
  EXPECT_STREQ(conn->GetName(), "CTcpCom");

  ASSERT_TRUE(client.Send("hello", 5, nullptr));
  char buf[8] = {};
  ASSERT_TRUE(conn->Receive(buf, 5, nullptr));
  EXPECT_STREQ(buf, "hello");

  HANDLE quit = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  BOOL got = TRUE;
  std::thread receiver([&] { got = conn->Receive(buf, 1, quit); });
  SetEvent(quit);
  receiver.join();
  EXPECT_FALSE(got);
  CloseHandle(quit);
  // The peer closing ends a receive too.
  ASSERT_TRUE(client.Send("x", 1, nullptr));
  client.Close();
  EXPECT_FALSE(conn->Receive(buf, 2, nullptr));
}

// Clients that connect while the service is busy wait in the listener's
// queue: none is turned away before the service comes to accept it.
TEST(Transport, TcpListenerQueuesClientsThatConnectAtOnce) {
  CTcpCom server;
  const DWORD port = ListenOnFreePort(server);
  ASSERT_NE(port, 0u);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One after another, nothing accepted yet: each handshake completes. A
  // client beyond a full queue has its handshake dropped and keeps waiting.
  constexpr int kClients = 6;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    clients.push_back(c);
    ::fcntl(c, F_SETFL, O_NONBLOCK);
    ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{c, POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "client " << i << " not taken into the queue";
    int error = -1;
    socklen_t n = sizeof error;
    ::getsockopt(c, SOL_SOCKET, SO_ERROR, &error, &n);
    ASSERT_EQ(error, 0) << i;
  }
  for (int i = 0; i < kClients; ++i) {
    CCom* accepted = nullptr;
    ASSERT_TRUE(server.Accept(&accepted)) << i;
    delete accepted;
  }
  for (int c : clients) ::close(c);
}
