// Windows Sockets over the host: a loopback conversation, non-blocking mode,
// polls, a send to a closed peer, and the argument errors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "win32/base.h"
#include "win32/winsock2.h"

namespace {

// Plays client and server in one thread over loopback, and checks results and error codes of the
// socket calls. BindFree tries the addresses that Loopback builds until one binds, and the client
// then connects to that port. In the conversation test each stage needs the one before: connect,
// transfer, non-blocking reads and polls, then the close. Error codes are read straight after the
// failing call, since a later call may replace them.
sockaddr_in Loopback(USHORT port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds `s` to the first free loopback port from 42000 on.
USHORT BindFree(SOCKET s) {
  // Port 0 is outside the range tried, so callers can take a result of 0 to mean that none was
  // free.
  for (USHORT port = 42000; port < 42400; ++port) {
    sockaddr_in a = Loopback(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return port;
  }
  return 0;
}

TEST(Winsock, LoopbackConversationAndPeerAddress) {
  SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(l, INVALID_SOCKET);
  ASSERT_NE(l, SOCKET(0));
  const char on = 1;
  EXPECT_EQ(setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, 1), 0);
  USHORT port = BindFree(l);
  ASSERT_NE(port, 0);
  ASSERT_EQ(listen(l, 1), 0);

  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in server = Loopback(port);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  sockaddr_in peer{};
  // Goes in as the room in peer and comes back as the size of the address written.
  int len = sizeof peer;
  SOCKET a = accept(l, reinterpret_cast<sockaddr*>(&peer), &len);
  ASSERT_NE(a, INVALID_SOCKET);
  EXPECT_EQ(len, int(sizeof peer));
  EXPECT_EQ(peer.sin_family, AF_INET);
  EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_NE(peer.sin_port, 0);

  EXPECT_EQ(send(c, "hello", 5, 0), 5);
  char buf[16] = {};
  int got = 0;
  // A stream may deliver the five bytes in parts, so each read continues where the last one ended.
  while (got < 5) {
    int n = recv(a, buf + got, sizeof buf - got, 0);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(std::string(buf, 5), "hello");

  // Nothing to read: a non-blocking receive says so, a poll times out.
  ULONG nb = 1;
  ASSERT_EQ(ioctlsocket(a, FIONBIO, &nb), 0);
  EXPECT_EQ(recv(a, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  WSAPOLLFD p[2] = {{a, POLLIN, 0}, {c, POLLOUT, 0}};
  // With only the first entry polled nothing is ready and the result is 0. With both, the writable
  // client makes it 1, the number of ready entries.
  EXPECT_EQ(WSAPoll(p, 1, 30), 0);
  EXPECT_EQ(WSAPoll(p, 2, 30), 1);
  EXPECT_EQ(p[0].revents, 0);
  EXPECT_EQ(p[1].revents, POLLOUT);

  // The client closes: the server reads the end, then its sends fail
  // without ending the process.
  shutdown(c, SD_BOTH);
  closesocket(c);
  p[0] = {a, POLLIN, 0};
  // The end of the stream counts as readable, and the receive then returns 0.
  EXPECT_EQ(WSAPoll(p, 1, 2000), 1);
  EXPECT_EQ(recv(a, buf, sizeof buf, 0), 0);
  int result = 0;
  // The first send can still succeed, because the closed peer's reset arrives only in answer to
  // it. Sending is repeated until the error shows, at most 50 times.
  for (int i = 0; i < 50 && result != SOCKET_ERROR; ++i) result = send(a, "x", 1, 0);
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  EXPECT_EQ(closesocket(a), 0);
  EXPECT_EQ(closesocket(l), 0);
}

TEST(Winsock, RefusedConnectAndBadArguments) {
  SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
  USHORT port = BindFree(probe);  // bound, never listening: connects are refused
  ASSERT_NE(port, 0);
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  // The same address with a length of 4 is too short for a sockaddr_in, which is reported before
  // any connection is tried.
  EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), 4), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  sockaddr_in v6 = a;
  v6.sin_family = 23;  // AF_INET6
  EXPECT_EQ(bind(c, reinterpret_cast<sockaddr*>(&v6), sizeof v6), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(send(c, "x", 1, 0x1), SOCKET_ERROR);  // MSG_OOB is not offered
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(c);
  closesocket(probe);

  EXPECT_EQ(socket(23, SOCK_STREAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
  EXPECT_EQ(socket(AF_INET, 2 /* SOCK_DGRAM */, 0), INVALID_SOCKET);
  EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(closesocket(SOCKET(0)), SOCKET_ERROR);
  WSADATA d;
  EXPECT_EQ(WSAStartup(0x0202, &d), 0);
  EXPECT_EQ(d.wVersion, 0x0202);
  EXPECT_EQ(WSACleanup(), 0);
}

TEST(Winsock, ByteOrderAndDottedAddresses) {
  // On a little-endian machine the swap turns 0x1234 into 0x3412; the round trip on the next line
  // holds for any byte order.
  EXPECT_EQ(htons(0x1234), 0x3412);
  EXPECT_EQ(ntohl(htonl(0x01020304u)), 0x01020304u);
  const unsigned char* b;
  ULONG v = htonl(0x7F000001u);
  // Looks at the bytes as they lie in memory, where network order puts 127 first.
  b = reinterpret_cast<const unsigned char*>(&v);
  EXPECT_EQ(b[0], 127);
  EXPECT_EQ(b[3], 1);
  struct {
    const char* text;
    ULONG host;  // INADDR_NONE for rejected texts
  } cases[] = {
      {"127.0.0.1", 0x7F000001u}, {"0.0.0.0", 0},         {"10.1.2.255", 0x0A0102FFu},
      {"256.0.0.1", INADDR_NONE}, {"1.2.3", INADDR_NONE}, {"1.2.3.4.5", INADDR_NONE},
      {"1.2.3.x", INADDR_NONE},   {"", INADDR_NONE},      {" 1.2.3.4", INADDR_NONE},
  };
  for (const auto& c : cases) {
    ULONG net = inet_addr(c.text);
    EXPECT_EQ(net == INADDR_NONE ? INADDR_NONE : ntohl(net), c.host) << c.text;
  }
}

}  // namespace
