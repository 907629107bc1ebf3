// The kernel socket layer over the host's sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "nt/ksock.h"

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kIoTimeoutSeconds = 30;

}  // namespace

struct KSOCKET {
  LONG type;
  UCHAR opened;
  UCHAR connected;
  UCHAR listening;
  UCHAR shared;
  int fd;
  KSOCK_ADDRESS peer;
};

KSOCKET* ksock_create(LONG type) {
  if (type != KSOCK_TCP && type != KSOCK_UDP) return nullptr;
  auto* s = new (std::nothrow) KSOCKET{};
  if (!s) return nullptr;
  s->type = type;
  s->fd = -1;
  return s;
}

NTSTATUS ksock_connect(KSOCKET* s, const KSOCK_ADDRESS& peer) {
  if (!s) return static_cast<NTSTATUS>(-1);
  if (s->type == KSOCK_UDP) {
    s->peer = peer;
    return STATUS_SUCCESS;
  }
  if (s->connected || s->listening) return static_cast<NTSTATUS>(-1);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return STATUS_INSUFFICIENT_RESOURCES;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = peer.port;  // already in network byte order
  a.sin_addr.s_addr = peer.address;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    r = ::poll(&p, 1, kConnectTimeoutMs);
    if (r == 0) {
      ::close(fd);
      return STATUS_IO_TIMEOUT;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    r = err ? -1 : 0;
    errno = err;
  }
  if (r != 0) {
    NTSTATUS st = errno == ECONNREFUSED ? STATUS_CONNECTION_REFUSED : STATUS_UNSUCCESSFUL;
    ::close(fd);
    return st;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  s->fd = fd;
  s->opened = s->connected = 1;
  s->peer = peer;
  return STATUS_SUCCESS;
}

LONG ksock_send(KSOCKET* s, const void* buffer, ULONG length) {
  if (!s || !s->connected) return static_cast<LONG>(0xFFFFFFFF);
  const auto* p = static_cast<const char*>(buffer);
  ULONG sent = 0;
  while (sent < length) {
    ssize_t n = ::send(s->fd, p + sent, length - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return STATUS_CONNECTION_ABORTED;
    sent += static_cast<ULONG>(n);
  }
  return static_cast<LONG>(sent);
}

LONG ksock_recv(KSOCKET* s, void* buffer, ULONG length) {
  if (!s || s->type != KSOCK_TCP || !s->connected) return -1;
  for (;;) {
    ssize_t n = ::recv(s->fd, buffer, length, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<LONG>(n) : 0;
  }
}

void ksock_close(KSOCKET* s) {
  if (!s) return;
  if (s->fd >= 0) {
    if (s->connected) ::shutdown(s->fd, SHUT_RDWR);
    ::close(s->fd);
  }
  delete s;
}
