// The kernel socket layer over the host's sockets. A connected TCP socket
// has a watcher thread that stands in for the transport's disconnect
// indication: it sets the socket's disconnect event when the peer closes or
// resets the connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "nt/ksock.h"

namespace {

// Wraps TCP and UDP host sockets in a KSOCKET and reports results as NTSTATUS values or byte
// counts. ksock_create makes the object without a host socket; ksock_open makes and binds one, and
// ksock_connect and ksock_sendto call it themselves when the caller has not. A TCP connect starts
// the Watch thread, which shares the descriptor and the disconnect event with the caller, and
// ksock_send reads that event before it sends. ksock_close ends the thread before it frees
// anything, so it must be the last call on a socket.
constexpr int kConnectTimeoutMs = 10000;
constexpr int kIoTimeoutSeconds = 30;

NTSTATUS FromErrno(int e) {
  switch (e) {
    case ECONNREFUSED: return STATUS_CONNECTION_REFUSED;
    case ECONNRESET: return STATUS_CONNECTION_RESET;
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN: return STATUS_CONNECTION_DISCONNECTED;
    case ECONNABORTED: return STATUS_CONNECTION_ABORTED;
    // EAGAIN is what a blocking send reports once its SO_SNDTIMEO limit runs out, so it counts as
    // a timeout.
    case EAGAIN:
    case ETIMEDOUT: return STATUS_IO_TIMEOUT;
    case EADDRINUSE: return STATUS_ADDRESS_ALREADY_EXISTS;
    case EADDRNOTAVAIL: return STATUS_INVALID_ADDRESS;
    case ENETUNREACH: return STATUS_NETWORK_UNREACHABLE;
    case EHOSTUNREACH: return STATUS_HOST_UNREACHABLE;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE: return STATUS_INSUFFICIENT_RESOURCES;
    default: return STATUS_UNSUCCESSFUL;
  }
}

sockaddr_in ToHost(const KSOCK_ADDRESS& a) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = a.port;  // already in network byte order
  out.sin_addr.s_addr = a.address;
  return out;
}

KSOCK_ADDRESS FromHost(const sockaddr_in& a) {
  KSOCK_ADDRESS out{};
  // 2 is the value of AF_INET. ksock_send takes a nonzero family as the sign that a UDP peer is
  // set.
  out.family = 2;
  out.port = a.sin_port;
  out.address = a.sin_addr.s_addr;
  return out;
}

// Limits blocking sends and receives to 30 seconds. poll ignores these options, so Watch can still
// wait without end.
void SetTimeouts(int fd) {
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

struct KSOCKET {
  LONG type;
  UCHAR opened;
  UCHAR connected;
  UCHAR listening;  // never set here
  UCHAR shared;
  int fd;
  // For UDP this is the default destination of ksock_send; family 0 means none was set.
  KSOCK_ADDRESS peer;
  KEVENT disconnected;
  int stopWatch;  // eventfd that ends the watcher
  // Null when no thread was started; otherwise ksock_close joins and deletes it.
  std::thread* watcher;
};

KSOCKET* ksock_create(LONG type, bool shared) {
  if (type != KSOCK_TCP && type != KSOCK_UDP) return nullptr;
  auto* s = new (std::nothrow) KSOCKET{};
  if (!s) return nullptr;
  s->type = type;
  s->shared = shared ? 1 : 0;
  // The object starts zeroed, but 0 is a valid descriptor, so "none" has to be -1 for the tests in
  // ksock_close.
  s->fd = -1;
  s->stopWatch = -1;
  // A notification event stays set once signalled, so a later ksock_send still sees a disconnect
  // that a waiter has already seen.
  KeInitializeEvent(&s->disconnected, NotificationEvent, FALSE);
  return s;
}

// Fails with -1 on a socket that is already open. A null local address binds to all interfaces
// with port 0, which lets the host pick a free port.
NTSTATUS ksock_open(const KSOCK_ADDRESS* local, KSOCKET* s) {
  if (!s || s->opened || (s->type != KSOCK_TCP && s->type != KSOCK_UDP)) return static_cast<NTSTATUS>(-1);
  int fd = ::socket(AF_INET, (s->type == KSOCK_TCP ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return FromErrno(errno);
  int one = 1;
  if (s->shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  KSOCK_ADDRESS any{2, 0, 0, {}};
  sockaddr_in a = ToHost(local ? *local : any);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // errno is translated before close, which may overwrite it.
    NTSTATUS st = FromErrno(errno);
    ::close(fd);
    return st;
  }
  SetTimeouts(fd);
  s->fd = fd;
  s->opened = 1;
  return STATUS_SUCCESS;
}

namespace {

// Waits for the peer's close or reset (or the socket's own close).
void Watch(KSOCKET* s) {
  // Both descriptors are read once here, so they must be set before the thread starts and stay
  // open until it is joined.
  pollfd p[2] = {{s->fd, POLLRDHUP, 0}, {s->stopWatch, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
      KeSetEvent(&s->disconnected, IO_NO_INCREMENT, FALSE);
      return;
    }
  }
}

}  // namespace

NTSTATUS ksock_connect(KSOCKET* s, const KSOCK_ADDRESS& peer) {
  if (!s) return static_cast<NTSTATUS>(-1);
  // Nothing is sent for UDP: the peer is just remembered, and a later call replaces it.
  if (s->type == KSOCK_UDP) {
    s->peer = peer;
    return STATUS_SUCCESS;
  }
  if (s->connected || s->listening) return static_cast<NTSTATUS>(-1);
  if (!s->opened) {
    NTSTATUS st = ksock_open(nullptr, s);
    if (!NT_SUCCESS(st)) return st;
  }
  // The socket is non-blocking during the connect so that poll can limit the wait to 10 seconds;
  // blocking mode comes back afterwards, as send and recv rely on it.
  const int fd = s->fd;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_in a = ToHost(peer);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    do r = ::poll(&p, 1, kConnectTimeoutMs);
    while (r < 0 && errno == EINTR);
    if (r == 0) {
      r = -1;
      errno = ETIMEDOUT;
    } else {
      // Writable means the attempt has ended, not that it worked. SO_ERROR holds the outcome: a
      // refused connect gives ECONNREFUSED, so r becomes -1 and the caller gets
      // STATUS_CONNECTION_REFUSED.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err ? -1 : 0;
      errno = err;
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (r != 0) {
    // Only the connection is undone: a socket whose connect failed cannot
    // connect again, so the address object is opened afresh on the same
    // local address and stays open.
    NTSTATUS st = FromErrno(errno);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // The bound address has to be read before the close. With it, a port the host picked at the
    // first bind is asked for again.
    const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
    ::close(fd);
    s->fd = -1;
    s->opened = 0;
    if (named) {
      const KSOCK_ADDRESS again = FromHost(local);
      ksock_open(&again, s);
    }
    return st;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Without an eventfd there would be no way to stop the thread, so none is started; the
  // connection still works but its disconnect event stays unset.
  s->stopWatch = ::eventfd(0, EFD_CLOEXEC);
  if (s->stopWatch >= 0) s->watcher = new (std::nothrow) std::thread(Watch, s);
  s->connected = 1;
  s->peer = peer;
  return STATUS_SUCCESS;
}

// Returns the byte count once the whole buffer is handed over, or a negative status. An error
// after a partial send returns the status, not the bytes already taken.
LONG ksock_send(KSOCKET* s, const void* buffer, ULONG length, ULONG flags) {
  if (!s) return static_cast<LONG>(0xFFFFFFFF);
  if (s->type == KSOCK_UDP)
    return s->peer.family ? ksock_sendto(s, buffer, length, s->peer) : static_cast<LONG>(0xFFFFFFFF);
  if (!s->connected) return static_cast<LONG>(0xFFFFFFFF);
  // The peer went: what is sent now would be lost.
  if (KeReadStateEvent(&s->disconnected)) return STATUS_CONNECTION_DISCONNECTED;
  const auto* p = static_cast<const char*>(buffer);
  // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would
  // end the process.
  const int how = MSG_NOSIGNAL | (flags & KSOCK_EXPEDITED ? MSG_OOB : 0);
  ULONG sent = 0;
  while (sent < length) {
    // send may take part of the data: with 1000 bytes and 600 taken, the next round sends 400 from
    // offset 600.
    ssize_t n = ::send(s->fd, p + sent, length - sent, how);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno);
    if (n == 0) return STATUS_CONNECTION_ABORTED;
    sent += static_cast<ULONG>(n);
  }
  return static_cast<LONG>(sent);
}

// Returns what has arrived, up to length, without waiting to fill the buffer. End of stream, a
// timeout and a socket error all come back as 0; -1 means the socket is not a connected TCP one.
LONG ksock_recv(KSOCKET* s, void* buffer, ULONG length, ULONG flags) {
  if (!s || s->type != KSOCK_TCP || !s->connected) return -1;
  const int how = flags & KSOCK_EXPEDITED ? MSG_OOB : 0;
  for (;;) {
    ssize_t n = ::recv(s->fd, buffer, length, how);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<LONG>(n) : 0;
  }
}

LONG ksock_sendto(KSOCKET* s, const void* buffer, ULONG length, const KSOCK_ADDRESS& peer) {
  if (!s || s->type != KSOCK_UDP) return -1;
  if (!s->opened) {
    NTSTATUS st = ksock_open(nullptr, s);
    if (!NT_SUCCESS(st)) return st;
  }
  sockaddr_in a = ToHost(peer);
  for (;;) {
    ssize_t n = ::sendto(s->fd, buffer, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? FromErrno(errno) : static_cast<LONG>(n);
  }
}

// The socket must be open already, by ksock_open or an earlier ksock_sendto. An empty datagram
// returns 0 like an error, and from is then left unwritten.
LONG ksock_recvfrom(KSOCKET* s, void* buffer, ULONG length, KSOCK_ADDRESS* from) {
  if (!s || s->type != KSOCK_UDP || !s->opened) return -1;
  for (;;) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = ::recvfrom(s->fd, buffer, length, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    if (from) *from = FromHost(a);
    return static_cast<LONG>(n);
  }
}

BOOLEAN ksock_local_address(KSOCKET* s, KSOCK_ADDRESS* local) {
  if (!s || !s->opened || !local) return FALSE;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(s->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return FALSE;
  *local = FromHost(a);
  return TRUE;
}

// The event lives inside the KSOCKET, so the pointer is good until ksock_close.
PKEVENT ksock_disconnect_event(KSOCKET* s) {
  return s && s->type == KSOCK_TCP && s->connected ? &s->disconnected : nullptr;
}

void ksock_close(KSOCKET* s) {
  if (!s) return;
  if (s->watcher) {
    // Adding to the eventfd's counter makes it readable and wakes the poll. If the thread has
    // already ended, the write does no harm and join returns at once.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s->stopWatch, &one, sizeof one);
    s->watcher->join();
    delete s->watcher;
  }
  if (s->stopWatch >= 0) ::close(s->stopWatch);
  if (s->fd >= 0) {
    // A release: the peer reads the end of the stream.
    if (s->connected && !KeReadStateEvent(&s->disconnected)) ::shutdown(s->fd, SHUT_RDWR);
    ::close(s->fd);
  }
  delete s;
}
