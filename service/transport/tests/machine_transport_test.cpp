// Transports between real processes: this process is the machine's host
// (the channel driver loaded, its devices served), transport_peer processes
// are the server and the clients.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CCom.h"
#include "ChannelApi.h"
#include "channel.h"
#include "nt/devserver.h"
#include "nt/iomgr.h"
#include "peer_child.h"
#include "vandu/testing/channel_env.h"

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new ChannelMachineEnv("transport"));

Child Spawn(std::vector<std::string> args) {
  const std::string exe = std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/transport_peer";
  // Only SYSTEM binds a channel port: servers run as the services do.
  if (args[0] == "server") return ::SpawnAsSystem(exe, std::move(args));
  return ::Spawn(exe, std::move(args));
}

std::string FreeTcpPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return std::to_string(ntohs(a.sin_port));
}

class Transports : public ::testing::TestWithParam<const char*> {
 protected:
  // A server on the channel port `native`, or on a free TCP port: a port
  // found free can be taken by another program before the server binds
  // it, and then the server tries another.
  Child Server(int native, std::string* port, std::vector<std::string> rest) {
    const bool tcp = std::string(GetParam()) == "tcp";
    for (int tries = 0;; ++tries) {
      *port = tcp ? FreeTcpPort() : std::to_string(native);
      std::vector<std::string> args = {"server", GetParam(), *port};
      args.insert(args.end(), rest.begin(), rest.end());
      Child server = Spawn(args);
      const std::string line = server.Line();
      if (line == "ready\n") return server;
      ::kill(server.pid, SIGKILL);  // when it did not end on its own
      if (server.Wait() != 2 || !tcp || tries == 4) {
        ADD_FAILURE() << "the server did not start: " << line;
        return Child{};
      }
    }
  }
};

TEST_P(Transports, SeveralClientsExchangeMessagesOfManySizes) {
  std::string port;
  Child server = Server(7740, &port, {"3"});
  ASSERT_GT(server.pid, 0);
  std::vector<Child> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Spawn({"client", GetParam(), port}));
  for (Child& c : clients) EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(server.Wait(), 0);
}

TEST_P(Transports, ClientsSeeTheServerCrash) {
  std::string port;
  Child server = Server(7741, &port, {"2", "hold"});
  ASSERT_GT(server.pid, 0);
  Child a = Spawn({"client", GetParam(), port, "lost"});
  Child b = Spawn({"client", GetParam(), port, "lost"});
  // Killed once both are connected: a server dying within a connect may
  // fail that connect instead.
  EXPECT_EQ(a.Line(), "connected\n");
  EXPECT_EQ(b.Line(), "connected\n");
  ::kill(server.pid, SIGKILL);
  EXPECT_EQ(server.Wait(), -SIGKILL);
  EXPECT_EQ(a.Wait(), 0);
  EXPECT_EQ(b.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Transports, ::testing::Values("native", "tcp"));

// This process as a client of a server process that holds its connection.
class NativeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Spawn({"server", "native", "7742", "1", "hold"});
    ASSERT_EQ(server_.Line(), "ready\n");
  }
  void TearDown() override {
    if (server_.pid > 0) {
      ::kill(server_.pid, SIGKILL);
      server_.Wait();
    }
  }
  Child server_;
};

TEST_F(NativeClient, PendingReceiveCancelledThenHandleClosedUnderAReceive) {
  HANDLE h = ChannelOpenClient();
  ASSERT_NE(h, nullptr);
  char name[32];
  MakePortName(7742, name, sizeof name);
  ASSERT_TRUE(ChannelConnect(h, name));
  // The server holds the connection open until it is killed.

  // A pending overlapped receive, cancelled.
  char buf[64];
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD got = 0;
  EXPECT_FALSE(DeviceIoControl(h, CHANNEL_RECEIVE, nullptr, 0, buf, sizeof buf, &got, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  EXPECT_TRUE(CancelIo(h));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &got, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
  CloseHandle(ov.hEvent);

  // Another thread blocks in a receive; closing the handle ends it.
  BOOL received = TRUE;
  std::thread t([&] {
    DWORD len = 0;
    received = ChannelReceive(h, buf, sizeof buf, &len, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(CloseHandle(h));
  t.join();
  EXPECT_FALSE(received);
}

TEST(NativeErrors, ConnectToAMissingPortAndListenOnAClient) {
  CNativeCom com;
  ASSERT_TRUE(com.Open(7799));
  EXPECT_FALSE(com.Connect());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEV_NOT_EXIST));
  EXPECT_FALSE(com.Listen());
  // The same port bound twice: the second bind fails.
  CNativeCom a, b;
  EXPECT_TRUE(a.Bind(7798));
  EXPECT_FALSE(b.Bind(7798));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

// The direct stream of a channel connection, driven by hand from this
// process: only the channel's own peer holding the offered token gets it.
int ConnectLoopback(uint16_t portNet) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = portNet;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
}

// Sends the token; true when the server closed the stream (not when it
// kept it open until the receive timed out).
bool TurnedAway(int fd, const uint8_t* token) {
  char b;
  if (::send(fd, token, 16, MSG_NOSIGNAL) != 16) return errno == EPIPE || errno == ECONNRESET;
  ssize_t r = ::recv(fd, &b, 1, 0);
  return r == 0 || (r < 0 && errno == ECONNRESET);
}

TEST(NativeLink, OnlyTheChannelPeerWithTheTokenGetsTheStream) {
  Child server = Spawn({"server", "native", "7743", "1"});
  ASSERT_EQ(server.Line(), "ready\n");
  HANDLE h = ChannelOpenClient();
  char name[32];
  MakePortName(7743, name, sizeof name);
  ASSERT_TRUE(ChannelConnect(h, name));
  const char ask[16] = {'V', 'Q', 'Z', '-', 'L', 'I', 'N', 'K', '-', 'A', 'S', 'K', 0, 1, 0x7F, 0x55};
  ASSERT_TRUE(ChannelSend(h, ask, sizeof ask));
#pragma pack(push, 1)
  struct {
    char magic[16];
    uint16_t port;
    uint8_t token[16];
  } offer{};
#pragma pack(pop)
  DWORD got = 0;
  ASSERT_TRUE(ChannelReceive(h, &offer, sizeof offer, &got, nullptr));
  ASSERT_EQ(got, sizeof offer);
  ASSERT_NE(offer.port, 0);

  // Another process of the same user with the right token.
  pid_t other = ::fork();
  if (other == 0) {
    int fd = ConnectLoopback(offer.port);
    ::_exit(fd >= 0 && TurnedAway(fd, offer.token) ? 0 : 1);
  }
  int status = -1;
  ::waitpid(other, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a stranger was given the stream";
  // The peer with a wrong token.
  uint8_t wrong[16];
  std::memcpy(wrong, offer.token, sizeof wrong);
  wrong[7] ^= 1;
  int fd = ConnectLoopback(offer.port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(TurnedAway(fd, wrong));
  ::close(fd);

  // The peer with the token: the server's echo runs over the stream.
  fd = ConnectLoopback(offer.port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, offer.token, 16, MSG_NOSIGNAL), 16);
  const char message[] = "\x05\0\0\0hello";
  ASSERT_EQ(::send(fd, message, 9, MSG_NOSIGNAL), 9);
  char back[9] = {};
  size_t have = 0;
  while (have < sizeof back) {
    ssize_t r = ::recv(fd, back + have, sizeof back - have, 0);
    ASSERT_GT(r, 0);
    have += static_cast<size_t>(r);
  }
  EXPECT_EQ(std::string(back + 4, 5), "ifmmp");
  const DWORD bye = 0xFFFFFFFFu;
  ::send(fd, &bye, sizeof bye, MSG_NOSIGNAL);
  ::close(fd);
  CloseHandle(h);
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
