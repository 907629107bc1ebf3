// The host's socket calls behind the Windows Sockets API. Kept apart from
// win32/winsock2.h, whose names are the host's own. Every call returns -1 on
// failure with the thread's last error set to a WSAE* value.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vandu::hostsock {

long long Open();  // an IPv4 stream socket, close-on-exec
int Close(long long s);
int Bind(long long s, uint32_t addrNet, uint16_t portNet);
int Listen(long long s, int backlog);
// The peer's address in network order into *addrNet / *portNet.
long long Accept(long long s, uint32_t* addrNet, uint16_t* portNet);
int Connect(long long s, uint32_t addrNet, uint16_t portNet);
int ReuseAddress(long long s, bool on);
int NoDelay(long long s, bool on);
// The socket's own address in network order.
int LocalAddress(long long s, uint32_t* addrNet, uint16_t* portNet);
long long Send(long long s, const void* p, size_t n);
long long Receive(long long s, void* p, size_t n);
int Shutdown(long long s, int how);  // 0 receive, 1 send, 2 both
int SetNonBlocking(long long s, bool on);

// events/revents: bit 0 readable, bit 1 writable, bit 2 error, bit 3 hang-up,
// bit 4 not a descriptor.
struct PollEntry {
  long long fd;
  int events;
  int revents;
};
int Poll(PollEntry* entries, unsigned count, int timeoutMs);

}  // namespace vandu::hostsock
