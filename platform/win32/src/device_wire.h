// Wire records between a process's device handles and the machine host's
// device server. One Unix-domain connection per open device handle: an
// open request first, then requests and their completions, in any order.
// Closing the sending direction means the handle was closed.
#pragma once
#include <cstdint>
#include <string>

namespace vandu::devwire {

enum Op : uint32_t { kOpen = 1, kIoctl = 2, kRead = 3, kWrite = 4, kCancel = 5, kFlush = 6 };

struct Request {
  uint32_t size;       // payload bytes that follow (input data; open: UTF-16 NT path)
  uint32_t op;
  uint64_t id;         // chosen by the client, echoed in the completion
  uint64_t owner;      // issuing thread (CancelIo cancels the caller's requests)
  uint32_t code;       // control code; open: desired access
  uint32_t outLength;  // output / read length; open: share mode
  int64_t offset;      // read/write offset
};
static_assert(sizeof(Request) == 40);

struct Completion {
  uint32_t size;  // output bytes that follow
  int32_t status;
  uint64_t id;
  uint64_t information;
};
static_assert(sizeof(Completion) == 24);

constexpr uint32_t kMaxPayload = 64u << 20;

// The server's socket in the machine root.
inline std::string SocketName() { return "nt.sock"; }

}  // namespace vandu::devwire
