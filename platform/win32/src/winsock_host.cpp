// The host socket calls behind Windows Sockets, each failure mapped to a WSAE* error.
#include "winsock_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "win32/base.h"

namespace vandu::hostsock {
namespace {

DWORD WsaError(int e) {
  switch (e) {
    case EBADF: return 10038;  // WSAENOTSOCK
    case EACCES:
    case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE:
    case ENFILE: return 10024;
    case EAGAIN: return 10035;  // WSAEWOULDBLOCK (EWOULDBLOCK is the same value)
    case EINPROGRESS:
    case EALREADY: return 10036;
    case ENOTSOCK: return 10038;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETUNREACH: return 10051;
    case ECONNABORTED: return 10053;
    case EPIPE:
    case ECONNRESET: return 10054;
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    default: return 10022;
  }
}

template <typename T>
T Fail() {
  SetLastError(WsaError(errno));
  return T(-1);
}

sockaddr_in Address(uint32_t addrNet, uint16_t portNet) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = portNet;
  a.sin_addr.s_addr = addrNet;
  return a;
}

}  // namespace

long long Open() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return s < 0 ? Fail<long long>() : s;
}

int Close(long long s) { return ::close(int(s)) == 0 || errno == EINTR ? 0 : Fail<int>(); }

int Bind(long long s, uint32_t addrNet, uint16_t portNet) {
  sockaddr_in a = Address(addrNet, portNet);
  return ::bind(int(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : Fail<int>();
}

int Listen(long long s, int backlog) { return ::listen(int(s), backlog) == 0 ? 0 : Fail<int>(); }

long long Accept(long long s, uint32_t* addrNet, uint16_t* portNet) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int c;
  do c = ::accept4(int(s), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  while (c < 0 && errno == EINTR);
  if (c < 0) return Fail<long long>();
  *addrNet = peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0;
  *portNet = peer.sin_port;
  return c;
}

int Connect(long long s, uint32_t addrNet, uint16_t portNet) {
  sockaddr_in a = Address(addrNet, portNet);
  if (::connect(int(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 0;
  if (errno != EINTR) return Fail<int>();
  // An interrupted connect goes on in the background: wait for its outcome.
  pollfd p{int(s), POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return Fail<int>();
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(int(s), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err == 0) return 0;
  errno = err;
  return Fail<int>();
}

int ReuseAddress(long long s, bool on) {
  int v = on;
  return ::setsockopt(int(s), SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) == 0 ? 0 : Fail<int>();
}

int NoDelay(long long s, bool on) {
  int v = on;
  return ::setsockopt(int(s), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0 ? 0 : Fail<int>();
}

int LocalAddress(long long s, uint32_t* addrNet, uint16_t* portNet) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(int(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return Fail<int>();
  *addrNet = a.sin_family == AF_INET ? a.sin_addr.s_addr : 0;
  *portNet = a.sin_port;
  return 0;
}

long long Send(long long s, const void* p, size_t n) {
  ssize_t r;
  do r = ::send(int(s), p, n, MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  return r < 0 ? Fail<long long>() : r;
}

long long Receive(long long s, void* p, size_t n) {
  ssize_t r;
  do r = ::recv(int(s), p, n, 0);
  while (r < 0 && errno == EINTR);
  return r < 0 ? Fail<long long>() : r;
}

int Shutdown(long long s, int how) {
  const int h = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(int(s), h) == 0 ? 0 : Fail<int>();
}

int SetNonBlocking(long long s, bool on) {
  int flags = ::fcntl(int(s), F_GETFL);
  if (flags < 0) return Fail<int>();
  flags = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  return ::fcntl(int(s), F_SETFL, flags) == 0 ? 0 : Fail<int>();
}

int Poll(PollEntry* entries, unsigned count, int timeoutMs) {
  std::vector<pollfd> p(count);
  for (unsigned i = 0; i < count; ++i)
    p[i] = {int(entries[i].fd), short(((entries[i].events & 1) ? POLLIN : 0) | ((entries[i].events & 2) ? POLLOUT : 0)),
            0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  int r;
  for (;;) {
    int wait = timeoutMs;
    if (timeoutMs >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      wait = left.count() < 0 ? 0 : int(left.count());
    }
    r = ::poll(p.data(), count, wait);
    if (r >= 0 || errno != EINTR) break;
  }
  if (r < 0) return Fail<int>();
  for (unsigned i = 0; i < count; ++i) {
    const short e = p[i].revents;
    entries[i].revents = ((e & POLLIN) ? 1 : 0) | ((e & POLLOUT) ? 2 : 0) | ((e & POLLERR) ? 4 : 0) |
                         ((e & POLLHUP) ? 8 : 0) | ((e & POLLNVAL) ? 16 : 0);
  }
  return r;
}

}  // namespace vandu::hostsock
