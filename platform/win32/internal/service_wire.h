// Messages between the service API of a process and the service control
// manager in the machine host, over the socket "scm.sock" in the machine
// root. A frame is a u32 length and that many bytes: a u32 op, then fields,
// each a u32 length and its bytes (texts are UTF-8, numbers u32 LE).
//
// Handle connections: one per SC_HANDLE; the first request (kOpenManager,
// kOpenService, kCreateService) says what the connection is, and closing it
// closes the handle. Every request is answered by one reply whose first
// field is the Win32 error (0 for success).
//
// Dispatcher connection: a service process started by the manager sends
// kHello with the token it was given; the manager answers kStart (service
// name and arguments), then sends kControl frames, each answered by
// kControlDone, and kExit once the service reported SERVICE_STOPPED. The
// process sends kStarted and kStatus at any time.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vandu::scmwire {

enum Op : uint32_t {
  kOpenManager = 1,  // access -> error, granted
  kCreateService,    // name, display, access, type, start, errorControl, path, group, deps, account -> error, granted
  kOpenService,      // name, access -> error, granted
  kDeleteService,    // -> error
  kStartService,     // args... -> error
  kControlService,   // control -> error, status[9]
  kQueryStatus,      // -> error, status[9]
  kEnumServices,     // type, state -> error, count, then per service name, display, status[7]
  kHello = 100,      // token
  kStart,            // name, args...
  kStarted,
  kStatus,       // status[7]
  kControl,      // id, control, eventType, data
  kControlDone,  // id, result
  kExit,
  kFail,  // error
};

constexpr uint32_t kMaxFrame = 1u << 20;

// Environment of a service process the manager starts.
constexpr const char* kTokenVar = "VANDU_SCM_TOKEN";

inline std::string SocketName() { return "scm.sock"; }

class Msg {
 public:
  Msg() = default;
  explicit Msg(uint32_t op) { U32(op); }
  Msg& U32(uint32_t v);
  Msg& Str(std::string_view s);
  size_t Count() const { return fields_.size(); }
  uint32_t GetU32(size_t i) const;
  const std::string& GetStr(size_t i) const;
  uint32_t Op() const { return GetU32(0); }

  std::string Encode() const;
  bool Decode(std::string_view frame);

 private:
  std::vector<std::string> fields_;
};

// Blocking frame I/O on a stream socket; false when the peer is gone or the
// frame is malformed.
bool SendMsg(int fd, const Msg& m);
bool RecvMsg(int fd, Msg* m);

// Connects to the manager of this machine (-1 with errno when none listens).
int ConnectManager();
// Binds and listens on the manager's socket (-1 on failure).
int ListenManager();

}  // namespace vandu::scmwire
