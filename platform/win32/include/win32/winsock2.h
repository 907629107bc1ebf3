// Windows Sockets 2, as far as the loopback transports use it: IPv4 stream
// sockets, WSAPoll, non-blocking mode and the byte-order helpers.
//
// A SOCKET is a host descriptor; it is never 0 while open. Sockets do not
// leak into child processes, a send to a closed peer fails with
// WSAECONNRESET instead of ending the process, and interrupted host calls
// are retried inside the call. Errors are read with WSAGetLastError (the
// thread's last error, as on Windows). WSAStartup is accepted but not
// required.
#pragma once
#include "win32/types.h"

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET ((SOCKET) ~(UINT_PTR)0)
#define SOCKET_ERROR (-1)

#define AF_INET 2
#define SOCK_STREAM 1
// The longest listen queue the system allows.
#define SOMAXCONN 0x7fffffff
#define IPPROTO_TCP 6
#define SOL_SOCKET 0xFFFF
#define SO_REUSEADDR 0x0004
#define TCP_NODELAY 0x0001
#define INADDR_ANY 0x00000000u
#define INADDR_LOOPBACK 0x7F000001u
#define INADDR_NONE 0xFFFFFFFFu

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define FIONBIO 0x8004667Eu

#define POLLRDNORM 0x0100
#define POLLRDBAND 0x0200
#define POLLIN (POLLRDNORM | POLLRDBAND)
#define POLLWRNORM 0x0010
#define POLLOUT POLLWRNORM
#define POLLERR 0x0001
#define POLLHUP 0x0002
#define POLLNVAL 0x0004

#define WSAEINTR 10004L
#define WSAEBADF 10009L
#define WSAEACCES 10013L
#define WSAEFAULT 10014L
#define WSAEINVAL 10022L
#define WSAEMFILE 10024L
#define WSAEWOULDBLOCK 10035L
#define WSAEINPROGRESS 10036L
#define WSAENOTSOCK 10038L
#define WSAEAFNOSUPPORT 10047L
#define WSAEADDRINUSE 10048L
#define WSAEADDRNOTAVAIL 10049L
#define WSAENETUNREACH 10051L
#define WSAECONNABORTED 10053L
#define WSAECONNRESET 10054L
#define WSAENOBUFS 10055L
#define WSAEISCONN 10056L
#define WSAENOTCONN 10057L
#define WSAETIMEDOUT 10060L
#define WSAECONNREFUSED 10061L

struct in_addr {
  ULONG s_addr;
};
struct sockaddr {
  USHORT sa_family;
  CHAR sa_data[14];
};
struct sockaddr_in {
  SHORT sin_family;
  USHORT sin_port;
  struct in_addr sin_addr;
  CHAR sin_zero[8];
};
typedef struct sockaddr SOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;

typedef struct pollfd {
  SOCKET fd;
  SHORT events;
  SHORT revents;
} WSAPOLLFD, *LPWSAPOLLFD;

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
} WSADATA, *LPWSADATA;

int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

// Only AF_INET stream sockets (protocol 0 or IPPROTO_TCP); others fail with
// WSAEAFNOSUPPORT.
SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
int bind(SOCKET s, const struct sockaddr* name, int nameLength);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, struct sockaddr* address, int* addressLength);
int connect(SOCKET s, const struct sockaddr* name, int nameLength);
// The socket's own address (a port bound to 0 is the one the system chose).
int getsockname(SOCKET s, struct sockaddr* name, int* nameLength);
// Only SO_REUSEADDR at SOL_SOCKET and TCP_NODELAY at IPPROTO_TCP.
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
int send(SOCKET s, const char* buffer, int length, int flags);
int recv(SOCKET s, char* buffer, int length, int flags);
int shutdown(SOCKET s, int how);
// Only FIONBIO.
int ioctlsocket(SOCKET s, long command, ULONG* argument);
// Waits up to timeout ms (negative: without end); the number of ready
// entries, 0 on time-out, SOCKET_ERROR on failure.
int WSAPoll(LPWSAPOLLFD fds, ULONG count, INT timeout);

ULONG htonl(ULONG host);
USHORT htons(USHORT host);
ULONG ntohl(ULONG net);
USHORT ntohs(USHORT net);
// Dotted IPv4 text to an address in network order; INADDR_NONE when malformed.
ULONG inet_addr(const char* text);
