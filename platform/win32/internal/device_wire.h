// Wire records between a process's device handles and the machine host's
// device server. One Unix-domain connection per open device handle: an
// open request first, then requests and their completions, in any order.
// Closing the sending direction means the handle was closed. The open's
// completion carries in `information` the length of a whole disk or volume
// opened for reading (0 for anything else): large writes that lie inside it
// may go as several requests at once.
//
// Large data does not go through the socket: the client maps shared
// buffers (sealed memfds, each sent once with kMapBuffer and SCM_RIGHTS)
// and names one in a request; the input is read from it and the output
// written to it. A read's driver may report parts of its output final
// before it completes: the client then copies them out while the rest is
// at work.
#pragma once
#include "win32/memory.h"
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace vandu::devwire {

// Room for one descriptor passed with a message.
struct FdControl {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
};
// Makes `m` carry descriptor `fd` with it (nothing when fd < 0).
inline void AttachFd(msghdr& m, FdControl& control, int fd) {
  if (fd < 0) return;
  m.msg_control = control.bytes;
  m.msg_controllen = sizeof control.bytes;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
}

// kMapBuffer: the descriptor that comes with it is shared buffer `code`
// (replacing any before it) of `offset` bytes; no completion.
enum Op : uint32_t { kOpen = 1, kIoctl = 2, kRead = 3, kWrite = 4, kCancel = 5, kFlush = 6, kMapBuffer = 7 };

struct Request {
  uint32_t size;  // payload bytes that follow (input data; open: UTF-16 NT path)
  uint32_t op;
  uint64_t id;         // chosen by the client, echoed in the completion
  uint64_t owner;      // issuing thread (CancelIo cancels the caller's requests)
  uint32_t code;       // control code; open: desired access
  uint32_t outLength;  // output / read length; open: share mode
  int64_t offset;      // read/write offset
  uint32_t buffer;     // shared buffer + 1 holding input and receiving output; 0: none
  uint32_t inLength;   // input bytes in the shared buffer
};
static_assert(sizeof(Request) == 48);

// With kProgress in `flags`, not the request's completion but word that
// bytes [information, information + shared) of a read's shared buffer
// hold their final data; the completion follows.
enum CompletionFlags : uint32_t { kProgress = 1 };

struct Completion {
  uint32_t size;  // output bytes that follow
  int32_t status;
  uint64_t id;
  uint64_t information;
  uint32_t shared;  // output bytes written to the request's shared buffer
  uint32_t flags;
};
static_assert(sizeof(Completion) == 32);

constexpr uint32_t kMaxPayload = 64u << 20;
// Shared buffers of one connection, and the request size from which the
// client uses one.
constexpr uint32_t kMaxBuffers = 8;
constexpr uint32_t kSharedMin = 8192;

// Copies n bytes between a shared buffer and a caller's. memcpy moves large
// blocks with the processor's string move, which some processors run more
// than ten times slower when the destination lies less than 64 bytes past
// the source modulo 4 KiB (a heap buffer at 16 bytes into its page against
// a page-aligned shared one is just that); such copies go 64 bytes at a time.
inline void CopyData(void* to, const void* from, size_t n) {
  const auto distance = (reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from)) & 4095;
  if (distance == 0 || distance >= 64 || n < 256) {
    std::memcpy(to, from, n);
    return;
  }
  auto* d = static_cast<char*>(to);
  auto* s = static_cast<const char*>(from);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) __builtin_memcpy(d + i, s + i, 64);
  std::memcpy(d + i, s + i, n - i);
}

// The server's socket in the machine root.
inline std::string SocketName() { return "nt.sock"; }

// Reads a stream of records with as few system calls as the data allows:
// whatever has arrived is taken in one receive and handed out from there.
// With `takeFds`, descriptors that come along are kept, in order, for
// TakeFd (records that announce them are read after they arrived).
//
// A record that comes within a few tens of microseconds is taken without
// going to sleep: a completion of a request or the next request of a
// conversation usually comes that soon, and waking a sleeping thread costs
// more than the whole exchange. Only while processors are to spare: on a
// busy machine a thread that polls loses its turn to run when the record
// comes. A reader whose waits go past the poll polls less and less often,
// so idle connections cost nothing.
class Reader {
 public:
  explicit Reader(int fd, bool takeFds = false) : fd_(fd), takeFds_(takeFds), buffer_(kChunk) {}
  ~Reader() {
    for (int f : fds_) ::close(f);
    SecureWipe(buffer_.data(), buffer_.size());  // requests carry passwords and keys
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The oldest descriptor received and not yet taken, or -1.
  int TakeFd() {
    if (fds_.empty()) return -1;
    int f = fds_.front();
    fds_.pop_front();
    return f;
  }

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
  static constexpr size_t kMaxFds = 16;  // kept at most; more are closed
  static constexpr auto kSpin = std::chrono::microseconds(50);
  static constexpr int kMaxSkip = 64;

  // Whether at most half of this process's processors have work: the
  // machine's runnable tasks, looked at every 50 ms at most.
  static bool ProcessorsToSpare() {
    static std::atomic<int64_t> checked{0};
    static std::atomic<bool> spare{false};
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    int64_t last = checked.load(std::memory_order_relaxed);
    if (now - last < 50 || !checked.compare_exchange_strong(last, now)) return spare.load(std::memory_order_relaxed);
    cpu_set_t set;
    const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    int running = 0, total = 0;
    bool ok = false;
    if (FILE* f = std::fopen("/proc/loadavg", "re")) {
      ok = std::fscanf(f, "%*f %*f %*f %d/%d", &running, &total) == 2;
      std::fclose(f);
    }
    const bool s = ok && cpus > 1 && running * 2 <= cpus;
    spare.store(s, std::memory_order_relaxed);
    return s;
  }

  ssize_t Receive(void* p, size_t n) {
    ssize_t r;
    if (skip_ == 0 && ProcessorsToSpare()) {
      const auto until = std::chrono::steady_clock::now() + kSpin;
      for (;;) {
        r = ReceiveOnce(p, n, MSG_DONTWAIT);
        if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          backoff_ = 0;
          return r;
        }
        if (std::chrono::steady_clock::now() >= until) break;
      }
      backoff_ = std::min(std::max(1, backoff_ * 2), kMaxSkip);
      skip_ = backoff_;
    } else if (skip_ > 0) {
      --skip_;
    }
    do r = ReceiveOnce(p, n, 0);
    while (r < 0 && errno == EINTR);
    return r;
  }

  ssize_t ReceiveOnce(void* p, size_t n, int flags) {
    if (!takeFds_) return ::recv(fd_, p, n, flags);
    ssize_t r;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    iovec iov{p, n};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    r = ::recvmsg(fd_, &m, MSG_CMSG_CLOEXEC | flags);
    if (r >= 0) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int f;
          std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
          if (fds_.size() < kMaxFds)
            fds_.push_back(f);
          else
            ::close(f);
        }
      }
    }
    return r;
  }
  int fd_;
  bool takeFds_;
  int skip_ = 0;     // receives left that go straight to sleep
  int backoff_ = 0;  // skip_ after the next spin that comes to nothing
  std::deque<int> fds_;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace vandu::devwire
