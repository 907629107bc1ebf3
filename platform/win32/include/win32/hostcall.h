// Calls from a program of the machine to its machine host.
//
// The host is one daemon per machine root, listening on the Unix-domain
// socket "host.sock" in the root. A process connects on its first call (and
// starts the host when none runs: the program `vmachine host`, found through
// VANDU_HOST_PROGRAM or the build's bin folder; a lock file in the root makes
// sure only one starts). Everything the process holds in the host (named
// object handles, service and device state) belongs to that one connection
// and is released when the process ends.
//
// Frames, both ways: a 16-byte header of little-endian u32 {body size,
// sequence number, code, file descriptor count}, then the body; descriptors
// travel with the header as SCM_RIGHTS. A request's code is its operation; a
// reply carries the request's sequence number and a Win32 error code
// (ERROR_SUCCESS when it worked). A reply may come late: the host answers a
// wait only once it is satisfied.
//
// Operation ranges (each service owns one; the host side registers handlers,
// see platform/machine/include/machine/host.h):
//   0x0000-0x00FF host core (hello, status, stop)
//   0x0100-0x01FF named kernel objects
//   0x0200-0x02FF service control manager
//   0x0300-0x03FF devices and drivers
//   0x0400-0x04FF drive letters and the DosDevices table (0x0400-0x040F:
//                 DefineDosDevice's links, see src/dosdevice_wire.h)
//   0x0500-0x05FF file systems of mounted volumes
//   0x0600-0x06FF the device manager and simulated key devices
//   0x0700-0x07FF accounts, logons and the process table (win32/accounts.h)
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/errors.h"
#include "win32/types.h"

namespace vandu::wire {

constexpr uint32_t kMaxBody = 64u << 20;
constexpr uint32_t kMaxFds = 16;

struct Frame {
  uint32_t seq = 0;
  uint32_t code = 0;
  std::string body;
  std::vector<int> fds;  // owned by whoever holds the frame
};

// Whole-frame I/O on a stream socket; false on a closed or broken socket.
bool SendFrame(int fd, uint32_t seq, uint32_t code, std::string_view body, const std::vector<int>& fds = {});
bool RecvFrame(int fd, Frame* frame);
// Closes the descriptors a frame carried.
void CloseFds(std::vector<int>& fds);

// Little-endian body encoding.
class Writer {
 public:
  Writer& U8(uint8_t v) { return Raw(&v, 1); }
  Writer& U32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return Raw(b, 4);
  }
  Writer& U64(uint64_t v) {
    U32(uint32_t(v));
    return U32(uint32_t(v >> 32));
  }
  Writer& Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    return Raw(s.data(), s.size());
  }
  Writer& Raw(const void* p, size_t n) {
    out_.append(static_cast<const char*>(p), n);
    return *this;
  }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads stop at the end of the body: later reads return zero/empty and ok()
// turns false.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  uint8_t U8() {
    uint8_t v = 0;
    Raw(&v, 1);
    return v;
  }
  uint32_t U32() {
    uint8_t b[4] = {};
    Raw(b, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  uint64_t U64() {
    uint64_t lo = U32();
    return lo | uint64_t(U32()) << 32;
  }
  std::string Str() {
    uint32_t n = U32();
    if (n > in_.size() - pos_) {
      ok_ = false;
      return {};
    }
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  bool Raw(void* p, size_t n) {
    if (n > in_.size() - pos_) {
      ok_ = false;
      std::memset(p, 0, n);
      return false;
    }
    std::memcpy(p, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool ok() const { return ok_; }
  bool done() const { return pos_ == in_.size(); }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace vandu::wire

namespace vandu::hostcall {

// Host core operations.
enum : uint32_t {
  kHello = 0x0001,   // {u32 pid, str, str, u8} -> {u64 client id, str user, str session, u8 admin, u8 system, u32 uid}
  kStatus = 0x0002,  // {} -> {u32 host pid, u32 clients, u32 named objects, str root}
  kStop = 0x0003,    // {} -> {} ; administrators only; the host stops after replying
  kThreadGone = 0x0004,  // {u32 tid}: that thread's named mutexes are abandoned
};

struct Reply {
  DWORD status = ERROR_SUCCESS;
  std::string body;
  std::vector<int> fds;  // owned by the caller
};

// One request, waiting for its reply. False when the host cannot be reached
// (the last error is then set); otherwise the host's answer is in *reply.
// With startHost false the call fails rather than connect or start a host
// (for clean-up that must not bring a stopped machine back).
bool Call(uint32_t op, std::string_view body, Reply* reply, const std::vector<int>& fds = {}, bool startHost = true);

// A request whose reply goes to `done`, called on the connection's reader
// thread (keep it short; it must not make calls itself). Returns the
// request's sequence number, 0 when the host cannot be reached.
uint32_t CallAsync(uint32_t op, std::string_view body, std::function<void(Reply&&)> done,
                   const std::vector<int>& fds = {}, bool startHost = true);

// Handles the host gives out belong to one connection: note the connection's
// generation when making one, and make later calls for that handle with it.
// Such calls fail with ERROR_INVALID_HANDLE once that connection is gone
// (the host stopped), and never connect again. 0 when not connected.
uint64_t CurrentGeneration();
bool CallOn(uint64_t generation, uint32_t op, std::string_view body, Reply* reply, const std::vector<int>& fds = {},
            bool startHost = true);
uint32_t CallAsyncOn(uint64_t generation, uint32_t op, std::string_view body, std::function<void(Reply&&)> done,
                     const std::vector<int>& fds = {}, bool startHost = true);

// Who the host decided this process is (connecting, and starting the host,
// when needed); false when it cannot be reached.
bool HostIdentity(std::string* user, std::string* session, bool* admin, bool* system, uint32_t* uid);

// Connects to the host of this process's machine without starting one.
// Used by the machine tool to tell whether a machine runs.
bool HostRunning();

// Starts the host of the machine root when none runs; true once it listens.
bool EnsureHost();

// Stops the host of this process's machine and returns once it has ended:
// its process has exited (a host in this process: its loop has finished), so
// nothing writes into the machine root any more. True when it ended or none
// ran; false when it refused the stop or did not end within 30 s.
bool StopHost();

// Host socket path of a machine root, and a connection to it (-1 when none
// listens). The path may exceed sun_path; ConnectHost copes.
std::string SocketPath(const std::string& root);
int ConnectHost(const std::string& root);

}  // namespace vandu::hostcall
