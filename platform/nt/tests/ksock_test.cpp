// Kernel sockets against real TCP and UDP peers on the loopback address.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "nt/ksock.h"

namespace {

// Runs the kernel-socket calls against ordinary host sockets in the same process, so that what one
// side sends or reports can be checked on the other. A test makes a socket with ksock_create,
// opens or connects it, checks its results and releases it with ksock_close. Order matters,
// because the same call gives different results as the socket's state changes: a second open or
// TCP connect is expected to return -1. Ports and addresses stay in network byte order, so they
// compare directly with sockaddr_in fields.
KSOCK_ADDRESS Loopback(USHORT portNet) { return KSOCK_ADDRESS{2, portNet, htonl(INADDR_LOOPBACK), {}}; }

// A peer socket bound to 127.0.0.1 on a port of the system's choice.
int Peer(int type, USHORT* portNet) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The bind used port 0, so the port chosen must be read back before the caller can connect or
  // send to it.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *portNet = a.sin_port;
  // With a five-second limit, data that does not come fails the test instead of blocking it for
  // good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool Signalled(PKEVENT e, int ms) {
  LARGE_INTEGER t;
  // A negative due time is relative, in units of 100 ns: 50 ms becomes -500000. Running out of
  // time gives a status other than STATUS_SUCCESS, hence false.
  t.QuadPart = -10000LL * ms;
  return KeWaitForSingleObject(e, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS;
}

TEST(KernelSockets, TcpCarriesNormalAndExpeditedDataAndSignalsTheDisconnect) {
  USHORT port;
  int listener = Peer(SOCK_STREAM, &port);
  ASSERT_EQ(::listen(listener, 1), 0);
  KSOCKET* s = ksock_create(KSOCK_TCP);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ksock_send(s, "x", 1), static_cast<LONG>(0xFFFFFFFF)) << "not connected";
  EXPECT_EQ(ksock_recv(s, nullptr, 0), -1);
  EXPECT_EQ(ksock_disconnect_event(s), nullptr);
  // This returns before accept runs on the same thread, because the listening side completes the
  // handshake and queues the connection.
  ASSERT_EQ(ksock_connect(s, Loopback(port)), STATUS_SUCCESS);
  EXPECT_EQ(ksock_connect(s, Loopback(port)), -1) << "connected already";
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  timeval tv{5, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  EXPECT_EQ(ksock_send(s, "hello", 5), 5);
  char buf[16] = {};
  ASSERT_EQ(::recv(peer, buf, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  ASSERT_EQ(::send(peer, "world", 5, 0), 5);
  std::string got;
  // TCP keeps no message boundaries, so "world" may come as "wo" and then "rld"; the pieces are
  // joined until five bytes are there.
  while (got.size() < 5) {
    LONG n = ksock_recv(s, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got, "world");

  EXPECT_EQ(ksock_send(s, "!", 1, KSOCK_EXPEDITED), 1);
  char urgent = 0;
  LONG n = -1;
  // An out-of-band receive fails rather than waits while no urgent byte has come, so it is polled:
  // 200 tries 10 ms apart, about two seconds.
  for (int i = 0; i < 200 && n <= 0; ++i) {
    n = ::recv(peer, &urgent, 1, MSG_OOB | MSG_DONTWAIT);
    if (n <= 0) usleep(10000);
  }
  EXPECT_EQ(n, 1);
  EXPECT_EQ(urgent, '!');
  ASSERT_EQ(::send(peer, "?", 1, MSG_OOB), 1);
  // The first loop left n at 1, which would end the next loop before its first receive.
  n = 0;
  for (int i = 0; i < 200 && n <= 0; ++i) {
    n = ksock_recv(s, &urgent, 1, KSOCK_EXPEDITED);
    if (n <= 0) usleep(10000);
  }
  EXPECT_EQ(n, 1);
  EXPECT_EQ(urgent, '?');

  PKEVENT gone = ksock_disconnect_event(s);
  ASSERT_NE(gone, nullptr);
  // Without this check, an event that was set from the start would also pass the wait after the
  // close.
  EXPECT_FALSE(Signalled(gone, 50));
  ::close(peer);
  EXPECT_TRUE(Signalled(gone, 5000)) << "the peer's close sets the disconnect event";
  EXPECT_EQ(ksock_send(s, "late", 4), STATUS_CONNECTION_DISCONNECTED);
  // Nothing is left unread, so the peer's orderly close shows as 0, the end of the stream, and not
  // as an error.
  EXPECT_EQ(ksock_recv(s, buf, sizeof buf), 0);
  ksock_close(s);
  ::close(listener);
}

TEST(KernelSockets, BadCallsAndRefusedConnectsFail) {
  EXPECT_EQ(ksock_create(3), nullptr);
  EXPECT_EQ(ksock_open(nullptr, nullptr), -1);
  EXPECT_EQ(ksock_connect(nullptr, Loopback(1)), -1);
  USHORT port;
  ::close(Peer(SOCK_STREAM, &port));  // a port nobody listens on
  KSOCKET* s = ksock_create(KSOCK_TCP);
  EXPECT_EQ(ksock_connect(s, Loopback(port)), STATUS_CONNECTION_REFUSED);
  EXPECT_EQ(ksock_send(s, "x", 1), static_cast<LONG>(0xFFFFFFFF));
  EXPECT_EQ(ksock_sendto(s, "x", 1, Loopback(port)), -1) << "datagrams only on UDP";
  ksock_close(s);
}

// A refused connect undoes only the connection: the local address the
// caller opened stays, and the next connect leaves from it.
TEST(KernelSockets, RefusedConnectKeepsTheOpenedLocalAddress) {
  USHORT refusing, local;
  ::close(Peer(SOCK_STREAM, &refusing));
  ::close(Peer(SOCK_STREAM, &local));  // a free port to open on
  USHORT port;
  int listener = Peer(SOCK_STREAM, &port);
  ASSERT_EQ(::listen(listener, 1), 0);
  KSOCKET* s = ksock_create(KSOCK_TCP);
  const KSOCK_ADDRESS mine = Loopback(local);
  ASSERT_EQ(ksock_open(&mine, s), STATUS_SUCCESS);
  // The second round shows that a refused connect can be repeated, with the local address still in
  // place after each one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(ksock_connect(s, Loopback(refusing)), STATUS_CONNECTION_REFUSED) << attempt;
    // If the refusal had dropped the local address, this open would succeed.
    EXPECT_EQ(ksock_open(&mine, s), -1) << "still opened";
    KSOCK_ADDRESS bound{};
    ASSERT_TRUE(ksock_local_address(s, &bound));
    EXPECT_EQ(bound.port, local);
    EXPECT_EQ(bound.address, mine.address);
  }
  ASSERT_EQ(ksock_connect(s, Loopback(port)), STATUS_SUCCESS);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  int peer = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &len);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(from.sin_port, local) << "connected from the opened port";
  ::close(peer);
  ksock_close(s);
  ::close(listener);
}

TEST(KernelSockets, UdpSendsAndReceivesDatagramsWithTheirSenders) {
  USHORT peerPort;
  int peer = Peer(SOCK_DGRAM, &peerPort);
  KSOCKET* s = ksock_create(KSOCK_UDP);
  EXPECT_EQ(ksock_recvfrom(s, nullptr, 0, nullptr), -1) << "not opened";
  KSOCK_ADDRESS local = Loopback(0);
  ASSERT_EQ(ksock_open(&local, s), STATUS_SUCCESS);
  EXPECT_EQ(ksock_open(&local, s), -1) << "opened already";
  // Replaces the requested port 0 with the real one, which the sender check and the address
  // conflict below depend on.
  ASSERT_TRUE(ksock_local_address(s, &local));
  EXPECT_NE(local.port, 0);

  EXPECT_EQ(ksock_sendto(s, "ping", 4, Loopback(peerPort)), 4);
  char buf[16] = {};
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ASSERT_EQ(::recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(from.sin_port, local.port);
  ASSERT_EQ(::sendto(peer, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len), 4);
  KSOCK_ADDRESS sender{};
  EXPECT_EQ(ksock_recvfrom(s, buf, sizeof buf, &sender), 4);
  EXPECT_EQ(std::string(buf, 4), "pong");
  EXPECT_EQ(sender.family, 2);
  EXPECT_EQ(sender.port, peerPort);
  EXPECT_EQ(sender.address, htonl(INADDR_LOOPBACK));

  // A stored peer takes plain sends; receiving on UDP is by datagram only.
  EXPECT_EQ(ksock_connect(s, Loopback(peerPort)), STATUS_SUCCESS);
  EXPECT_EQ(ksock_send(s, "again", 5), 5);
  ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "again");
  // The socket has a stored peer by now, so the -1 comes from the socket's type and not from a
  // missing connection.
  EXPECT_EQ(ksock_recv(s, buf, sizeof buf), -1);
  ASSERT_EQ(::sendto(peer, "x", 1, 0, reinterpret_cast<sockaddr*>(&from), len), 1);
  EXPECT_EQ(ksock_recvfrom(s, buf, sizeof buf, nullptr), 1);

  // A port taken is refused unless both sockets share it.
  KSOCKET* other = ksock_create(KSOCK_UDP);
  // The first socket still holds this port and was not created as shared.
  EXPECT_EQ(ksock_open(&local, other), STATUS_ADDRESS_ALREADY_EXISTS);
  ksock_close(other);
  KSOCKET* a = ksock_create(KSOCK_UDP, true);
  KSOCKET* b = ksock_create(KSOCK_UDP, true);
  KSOCK_ADDRESS shared = Loopback(0);
  ASSERT_EQ(ksock_open(&shared, a), STATUS_SUCCESS);
  // Reading the port back makes the second socket ask for the same one; with port 0 it would get a
  // port of its own and prove nothing about sharing.
  ASSERT_TRUE(ksock_local_address(a, &shared));
  EXPECT_EQ(ksock_open(&shared, b), STATUS_SUCCESS);
  ksock_close(a);
  ksock_close(b);
  ksock_close(s);
  ::close(peer);
}

}  // namespace
