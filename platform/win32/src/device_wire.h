// Wire records between a process's device handles and the machine host's
// device server. One Unix-domain connection per open device handle: an
// open request first, then requests and their completions, in any order.
// Closing the sending direction means the handle was closed.
#pragma once
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// Reads a stream of records with as few system calls as the data allows:
// whatever has arrived is taken in one receive and handed out from there.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buffer_(kChunk) {}

  // Exactly n bytes into p (p null: skip them); false at end or error.
  bool Read(void* p, size_t n) {
    auto* out = static_cast<char*>(p);
    while (n) {
      if (begin_ == end_) {
        // Large pieces go straight to the destination.
        if (out && n >= kChunk) {
          ssize_t r = Receive(out, n);
          if (r <= 0) return false;
          out += r;
          n -= static_cast<size_t>(r);
          continue;
        }
        ssize_t r = Receive(buffer_.data(), buffer_.size());
        if (r <= 0) return false;
        begin_ = 0;
        end_ = static_cast<size_t>(r);
      }
      size_t k = std::min(n, end_ - begin_);
      if (out) {
        std::memcpy(out, buffer_.data() + begin_, k);
        out += k;
      }
      begin_ += k;
      n -= k;
    }
    return true;
  }

 private:
  static constexpr size_t kChunk = 16384;
  ssize_t Receive(void* p, size_t n) {
    ssize_t r;
    do r = ::recv(fd_, p, n, 0);
    while (r < 0 && errno == EINTR);
    return r;
  }
  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace vandu::devwire
