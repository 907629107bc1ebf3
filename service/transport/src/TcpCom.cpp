// CTcpCom over Windows Sockets, loopback only. A blocking send or receive
// also watches the quit event (checked between short socket waits); the
// connected sockets are non-blocking so that no call outlasts a wait.
#include "CCom.h"
#include "win32/winsock2.h"

namespace {

constexpr int kSliceMs = 20;

bool QuitSet(HANDLE quit) { return quit && WaitForSingleObject(quit, 0) == WAIT_OBJECT_0; }

// Waits until the socket is ready for `events`; false when quit is set.
bool WaitReady(SOCKET s, SHORT events, HANDLE quit) {
  for (;;) {
    if (QuitSet(quit)) return false;
    WSAPOLLFD p{s, events, 0};
    int r = WSAPoll(&p, 1, quit ? kSliceMs : -1);
    if (r > 0) return true;
    if (r < 0) return false;
  }
}

sockaddr_in Loopback(WORD port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool NonBlocking(SOCKET s) {
  ULONG on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

CTcpCom::CTcpCom() = default;

CTcpCom::~CTcpCom() { Close(); }

BOOL CTcpCom::Send(const void* buffer, DWORD length, HANDLE quit) {
  const char* p = static_cast<const char*>(buffer);
  DWORD left = length;
  while (left) {
    if (!WaitReady(m_socket, POLLOUT, quit)) {
      shutdown(m_socket, SD_SEND);
      return FALSE;
    }
    int n = send(m_socket, p, left > 0x7FFFFFFFu ? 0x7FFFFFFF : int(left), 0);
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (n <= 0) {
      shutdown(m_socket, SD_SEND);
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
      shutdown(m_socket, SD_RECEIVE);
      return FALSE;
    }
    int n = recv(m_socket, p, left > 0x7FFFFFFFu ? 0x7FFFFFFF : int(left), 0);
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) continue;
    if (n <= 0) {  // 0: the peer closed
      shutdown(m_socket, SD_RECEIVE);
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
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) {
    m_socket = 0;
    return FALSE;
  }
  m_socket = s;
  const char on = 1;
  setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = Loopback(m_port);
  if (bind(m_socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Close();
    return FALSE;
  }
  return TRUE;
}

BOOL CTcpCom::Open(DWORD port) {
  m_state = COM_STATE_CLIENT;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  m_socket = s == INVALID_SOCKET ? 0 : s;
  m_port = static_cast<WORD>(port);
  return m_socket != 0;
}

BOOL CTcpCom::Attach(DWORD port) {
  m_state = COM_STATE_ACCEPTED;
  m_port = static_cast<WORD>(port);
  m_socket = 0;
  return FALSE;  // the caller sets the socket afterwards
}

// The longest queue the system allows: clients that connect while the
// service is busy wait to be accepted rather than being turned away.
BOOL CTcpCom::Listen() { return m_socket && m_state == COM_STATE_BOUND && listen(m_socket, SOMAXCONN) == 0; }

BOOL CTcpCom::Accept(CCom** out) {
  if (m_state != COM_STATE_BOUND || !m_socket) return FALSE;
  sockaddr_in peer{};
  int len = sizeof peer;
  SOCKET s = accept(m_socket, reinterpret_cast<sockaddr*>(&peer), &len);
  if (s == INVALID_SOCKET) return FALSE;
  if (peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || !NonBlocking(s)) {
    closesocket(s);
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
  if (!m_socket || bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(m_socket, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 || !NonBlocking(m_socket)) {
    Close();
    return FALSE;
  }
  // Windows' zero-size socket buffers (sends straight from the caller's
  // buffer) have no counterpart here; the host's default buffers stay.
  return TRUE;
}

BOOL CTcpCom::Close() {
  if (m_socket) {
    closesocket(m_socket);
    m_socket = 0;
  }
  m_peer.reset();
  return TRUE;
}
