// A small kernel socket layer in the style of BSD sockets, for the network
// volume client: TCP connect, send and receive, close. Connects and waits
// end after a time-out, so a silent peer cannot hold the caller for ever.
#pragma once
#include "ntddk.h"

enum : LONG { KSOCK_TCP = 1, KSOCK_UDP = 2 };

// Peer address: family 2, the port as stored (read in network byte order),
// the IPv4 address in network byte order.
#ifndef STATUS_IO_TIMEOUT
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#endif

struct KSOCK_ADDRESS {
  USHORT family;
  USHORT port;
  ULONG address;
  UCHAR zero[8];
};
static_assert(sizeof(KSOCK_ADDRESS) == 16);

struct KSOCKET;

// A new unconnected socket; nullptr when memory is short or the type unknown.
KSOCKET* ksock_create(LONG type);
// 0 or a failure status; blocks until the peer accepts, refuses or the
// connect time-out passes.
NTSTATUS ksock_connect(KSOCKET* s, const KSOCK_ADDRESS& peer);
// Bytes sent, or a negative status (0xFFFFFFFF when not connected).
LONG ksock_send(KSOCKET* s, const void* buffer, ULONG length);
// Bytes received; 0 on failure (including the peer's close and the time-out);
// -1 when not a connected TCP socket.
LONG ksock_recv(KSOCKET* s, void* buffer, ULONG length);
void ksock_close(KSOCKET* s);
