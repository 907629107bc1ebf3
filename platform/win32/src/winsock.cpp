// Windows Sockets over the host's sockets (winsock_host.cpp).
#include "win32/winsock2.h"

#include <cstring>
#include <vector>

#include "win32/base.h"
#include "winsock_host.h"

namespace hs = vandu::hostsock;

namespace {

int Error(int code) {
  SetLastError(DWORD(code));
  return SOCKET_ERROR;
}

bool BadSocket(SOCKET s) { return s == 0 || s == INVALID_SOCKET; }

// An IPv4 address record, or false with WSAEFAULT / WSAEAFNOSUPPORT set.
bool ReadAddress(const sockaddr* name, int length, uint32_t* addr, uint16_t* port) {
  if (!name || length < int(sizeof(sockaddr_in))) {
    Error(WSAEFAULT);
    return false;
  }
  sockaddr_in a;
  std::memcpy(&a, name, sizeof a);
  if (a.sin_family != AF_INET) {
    Error(WSAEAFNOSUPPORT);
    return false;
  }
  *addr = a.sin_addr.s_addr;
  *port = a.sin_port;
  return true;
}

}  // namespace

int WSAStartup(WORD versionRequested, LPWSADATA data) {
  if (!data) return WSAEFAULT;
  std::memset(data, 0, sizeof *data);
  data->wVersion = versionRequested;
  data->wHighVersion = 0x0202;
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  return 0;
}

int WSACleanup() { return 0; }
int WSAGetLastError() { return int(GetLastError()); }
void WSASetLastError(int error) { SetLastError(DWORD(error)); }

SOCKET socket(int af, int type, int protocol) {
  if (af != AF_INET || type != SOCK_STREAM || (protocol != 0 && protocol != IPPROTO_TCP)) {
    Error(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  long long s = hs::Open();
  return s < 0 ? INVALID_SOCKET : SOCKET(s);
}

int closesocket(SOCKET s) {
  if (BadSocket(s)) return Error(WSAENOTSOCK);
  return hs::Close(static_cast<long long>(s));
}

int bind(SOCKET s, const sockaddr* name, int length) {
  uint32_t addr;
  uint16_t port;
  if (BadSocket(s)) return Error(WSAENOTSOCK);
  if (!ReadAddress(name, length, &addr, &port)) return SOCKET_ERROR;
  return hs::Bind(static_cast<long long>(s), addr, port);
}

int listen(SOCKET s, int backlog) {
  if (BadSocket(s)) return Error(WSAENOTSOCK);
  return hs::Listen(static_cast<long long>(s), backlog);
}

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
  if (BadSocket(s)) {
    Error(WSAENOTSOCK);
    return INVALID_SOCKET;
  }
  if (address && (!length || *length < int(sizeof(sockaddr_in)))) {
    Error(WSAEFAULT);
    return INVALID_SOCKET;
  }
  uint32_t addr = 0;
  uint16_t port = 0;
  long long c = hs::Accept(static_cast<long long>(s), &addr, &port);
  if (c < 0) return INVALID_SOCKET;
  if (address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = addr;
    std::memcpy(address, &a, sizeof a);
    *length = sizeof a;
  }
  return SOCKET(c);
}

int connect(SOCKET s, const sockaddr* name, int length) {
  uint32_t addr;
  uint16_t port;
  if (BadSocket(s)) return Error(WSAENOTSOCK);
  if (!ReadAddress(name, length, &addr, &port)) return SOCKET_ERROR;
  return hs::Connect(static_cast<long long>(s), addr, port);
}

int getsockname(SOCKET s, sockaddr* name, int* length) {
  if (BadSocket(s)) return Error(WSAENOTSOCK);
  if (!name || !length || *length < int(sizeof(sockaddr_in))) return Error(WSAEFAULT);
  uint32_t addr;
  uint16_t port;
  if (hs::LocalAddress(static_cast<long long>(s), &addr, &port) != 0) return SOCKET_ERROR;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = port;
  a.sin_addr.s_addr = addr;
  std::memcpy(name, &a, sizeof a);
  *length = sizeof a;
  return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  if (BadSocket(s)) return Error(WSAENOTSOCK);
  const bool reuse = level == SOL_SOCKET && name == SO_REUSEADDR;
  if (!reuse && !(level == IPPROTO_TCP && name == TCP_NODELAY)) return Error(WSAEINVAL);
  if (!value || length < 1) return Error(WSAEFAULT);
  bool on = false;
  for (int i = 0; i < length; ++i) on = on || value[i];
  return reuse ? hs::ReuseAddress(static_cast<long long>(s), on) : hs::NoDelay(static_cast<long long>(s), on);
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  if (BadSocket(s)) return Error(WSAENOTSOCK);
  if (flags != 0 || length < 0 || (!buffer && length)) return Error(WSAEINVAL);
  return int(hs::Send(static_cast<long long>(s), buffer, size_t(length)));
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  if (BadSocket(s)) return Error(WSAENOTSOCK);
  if (flags != 0 || length < 0 || (!buffer && length)) return Error(WSAEINVAL);
  return int(hs::Receive(static_cast<long long>(s), buffer, size_t(length)));
}

int shutdown(SOCKET s, int how) {
  if (BadSocket(s)) return Error(WSAENOTSOCK);
  if (how < SD_RECEIVE || how > SD_BOTH) return Error(WSAEINVAL);
  return hs::Shutdown(static_cast<long long>(s), how);
}

int ioctlsocket(SOCKET s, long command, ULONG* argument) {
  if (BadSocket(s)) return Error(WSAENOTSOCK);
  if (static_cast<unsigned long>(command) != FIONBIO) return Error(WSAEINVAL);
  if (!argument) return Error(WSAEFAULT);
  return hs::SetNonBlocking(static_cast<long long>(s), *argument != 0);
}

int WSAPoll(LPWSAPOLLFD fds, ULONG count, INT timeout) {
  if (!fds || count == 0) return Error(WSAEINVAL);
  std::vector<hs::PollEntry> e(count);
  for (ULONG i = 0; i < count; ++i)
    e[i] = {static_cast<long long>(fds[i].fd), ((fds[i].events & POLLIN) ? 1 : 0) | ((fds[i].events & POLLOUT) ? 2 : 0),
            0};
  int r = hs::Poll(e.data(), count, timeout);
  if (r < 0) return SOCKET_ERROR;
  for (ULONG i = 0; i < count; ++i) {
    const int v = e[i].revents;
    fds[i].revents = SHORT(((v & 1) ? fds[i].events & POLLIN : 0) | ((v & 2) ? fds[i].events & POLLOUT : 0) |
                           ((v & 4) ? POLLERR : 0) | ((v & 8) ? POLLHUP : 0) | ((v & 16) ? POLLNVAL : 0));
  }
  return r;
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "network order is the byte swap of host order");

ULONG htonl(ULONG v) { return __builtin_bswap32(v); }
USHORT htons(USHORT v) { return __builtin_bswap16(v); }
ULONG ntohl(ULONG v) { return __builtin_bswap32(v); }
USHORT ntohs(USHORT v) { return __builtin_bswap16(v); }

ULONG inet_addr(const char* text) {
  if (!text) return INADDR_NONE;
  ULONG parts[4];
  int n = 0;
  const char* p = text;
  while (n < 4) {
    if (*p < '0' || *p > '9') return INADDR_NONE;
    ULONG v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + ULONG(*p++ - '0');
      if (++digits > 3 || v > 255) return INADDR_NONE;
    }
    parts[n++] = v;
    if (n < 4 && *p++ != '.') return INADDR_NONE;
  }
  if (*p) return INADDR_NONE;
  return htonl(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
}
