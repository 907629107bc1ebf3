// A small kernel socket layer in the style of BSD sockets: TCP open, connect,
// send and receive (normal or expedited data), UDP open, send and receive of
// datagrams, close. Connects and waits end after a time-out, so a silent
// peer cannot hold the caller for ever.
#pragma once
#include "ntddk.h"

enum : LONG { KSOCK_TCP = 1, KSOCK_UDP = 2 };
// Send and receive flag: expedited (urgent) TCP data.
enum : ULONG { KSOCK_EXPEDITED = 1 };

#ifndef STATUS_IO_TIMEOUT
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#endif
#ifndef STATUS_ADDRESS_ALREADY_EXISTS
#define STATUS_ADDRESS_ALREADY_EXISTS ((NTSTATUS)0xC000020AL)
#endif
#ifndef STATUS_NETWORK_UNREACHABLE
#define STATUS_NETWORK_UNREACHABLE ((NTSTATUS)0xC000023CL)
#endif
#ifndef STATUS_HOST_UNREACHABLE
#define STATUS_HOST_UNREACHABLE ((NTSTATUS)0xC000023DL)
#endif
#ifndef STATUS_INVALID_ADDRESS
#define STATUS_INVALID_ADDRESS ((NTSTATUS)0xC0000141L)
#endif

// Address: family 2, the port as stored (read in network byte order), the
// IPv4 address in network byte order.
struct KSOCK_ADDRESS {
  USHORT family;
  USHORT port;
  ULONG address;
  UCHAR zero[8];
};
static_assert(sizeof(KSOCK_ADDRESS) == 16);

struct KSOCKET;

// A new socket, not opened yet; `shared` opens its address shared. nullptr
// when memory is short or the type is unknown.
KSOCKET* ksock_create(LONG type, bool shared = false);
// Opens the socket's transport address on `local` (any address and port
// when nullptr); a TCP socket also starts watching for the peer's
// disconnect. 0 or a failure status; -1 for no socket or one opened already.
NTSTATUS ksock_open(const KSOCK_ADDRESS* local, KSOCKET* s);
// TCP: opens the socket on any local address when it is not yet, then
// connects; blocks until the peer accepts, refuses or the connect time-out
// passes. 0 or a failure status; -1 for no socket or one connected already.
// A failed connect leaves the socket open on its local address.
// UDP: only stores the peer for ksock_send.
NTSTATUS ksock_connect(KSOCKET* s, const KSOCK_ADDRESS& peer);
// Bytes sent, or a negative status (0xFFFFFFFF when not connected): TCP to
// its peer (KSOCK_EXPEDITED: urgent data), UDP to the stored peer.
LONG ksock_send(KSOCKET* s, const void* buffer, ULONG length, ULONG flags = 0);
// Bytes received (KSOCK_EXPEDITED: the urgent byte); 0 on failure
// (including the peer's close and the time-out); -1 when not a connected TCP
// socket.
LONG ksock_recv(KSOCKET* s, void* buffer, ULONG length, ULONG flags = 0);
// One datagram to `peer`: bytes sent or a negative status; -1 when not a UDP
// socket. Opens the socket on any local address when it is not yet.
LONG ksock_sendto(KSOCKET* s, const void* buffer, ULONG length, const KSOCK_ADDRESS& peer);
// One datagram (cut to `length`), its sender in `from` when given: bytes
// received, 0 on failure or time-out, -1 when not an opened UDP socket.
LONG ksock_recvfrom(KSOCKET* s, void* buffer, ULONG length, KSOCK_ADDRESS* from);
// The local address the socket is open on (its port chosen by the system
// when it asked for 0); FALSE when it is not opened.
BOOLEAN ksock_local_address(KSOCKET* s, KSOCK_ADDRESS* local);
// Set (notification event) once the transport reports that the peer of a
// connected TCP socket disconnected; nullptr for a socket without one.
PKEVENT ksock_disconnect_event(KSOCKET* s);
// Disconnects a connected TCP socket, closes its address and frees it.
void ksock_close(KSOCKET* s);
