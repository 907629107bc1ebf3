// CTcpCom over the host's sockets, loopback only. A blocking send or
// receive also watches the quit event (checked between short socket waits).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "CCom.h"

namespace {

constexpr int kSliceMs = 20;

bool QuitSet(HANDLE quit) { return quit && WaitForSingleObject(quit, 0) == WAIT_OBJECT_0; }

// Waits until the socket is ready for `events`; false when quit is set.
bool WaitReady(int fd, short events, HANDLE quit) {
  for (;;) {
    if (QuitSet(quit)) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, quit ? kSliceMs : -1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

sockaddr_in Loopback(WORD port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

CTcpCom::CTcpCom() = default;

CTcpCom::~CTcpCom() { Close(); }

BOOL CTcpCom::Send(const void* buffer, DWORD length, HANDLE quit) {
  const char* p = static_cast<const char*>(buffer);
  DWORD left = length;
  while (left) {
    if (!WaitReady(m_socket, POLLOUT, quit)) {
      ::shutdown(m_socket, SHUT_WR);
      return FALSE;
    }
    ssize_t n = ::send(m_socket, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      ::shutdown(m_socket, SHUT_WR);
      return FALSE;
    }
    p += n;
    left -= static_cast<DWORD>(n);
  }
  return TRUE;
}

BOOL CTcpCom::Receive(void* buffer, DWORD length, HANDLE quit) {
  char* p = static_cast<char*>(buffer);
  DWORD left = length;
  while (left) {
    if (!WaitReady(m_socket, POLLIN, quit)) {
      ::shutdown(m_socket, SHUT_RD);
      return FALSE;
    }
    ssize_t n = ::recv(m_socket, p, left, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {  // 0: the peer closed
      ::shutdown(m_socket, SHUT_RD);
      return FALSE;
    }
    p += n;
    left -= static_cast<DWORD>(n);
  }
  return TRUE;
}

BOOL CTcpCom::Bind(DWORD port) {
  m_state = COM_STATE_BOUND;
  m_port = static_cast<WORD>(port);
  m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0) {
    m_socket = 0;
    return FALSE;
  }
  int on = 1;
  ::setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = Loopback(m_port);
  if (::bind(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Close();
    return FALSE;
  }
  return TRUE;
}

BOOL CTcpCom::Open(DWORD port) {
  m_state = COM_STATE_CLIENT;
  m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0) m_socket = 0;
  m_port = static_cast<WORD>(port);
  return m_socket != 0;
}

BOOL CTcpCom::Attach(DWORD port) {
  m_state = COM_STATE_ACCEPTED;
  m_port = static_cast<WORD>(port);
  m_socket = 0;
  return FALSE;  // the caller sets the socket afterwards
}

BOOL CTcpCom::Listen() {
  return m_socket && m_state == COM_STATE_BOUND && ::listen(m_socket, 1) == 0;
}

BOOL CTcpCom::Accept(CCom** out) {
  if (m_state != COM_STATE_BOUND || !m_socket) return FALSE;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int s;
  do s = ::accept4(m_socket, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  while (s < 0 && errno == EINTR);
  if (s < 0) return FALSE;
  if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
    ::close(s);
    return FALSE;
  }
  auto* com = new CTcpCom;
  com->Attach(0);
  com->SetSocket(s);
  *out = com;
  return TRUE;
}

BOOL CTcpCom::Connect() {
  sockaddr_in local = Loopback(0);
  sockaddr_in server = Loopback(m_port);
  if (!m_socket || ::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(m_socket, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    Close();
    return FALSE;
  }
  // Windows' zero-size socket buffers (sends straight from the caller's
  // buffer) have no counterpart here; the host's default buffers stay.
  return TRUE;
}

BOOL CTcpCom::Close() {
  if (m_socket) {
    ::close(m_socket);
    m_socket = 0;
  }
  return TRUE;
}
