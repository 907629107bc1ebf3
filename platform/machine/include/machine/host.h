// The machine host: the daemon that is the "kernel and system" of one
// machine root. Programs reach it through win32/hostcall.h; this header is
// the host side.
//
// Adding a service to the host:
//   1. Pick the operation range of your service (listed in win32/hostcall.h).
//   2. In a static library of yours, register the handlers from a module's
//      start function and declare the module once:
//
//        static void Start() {
//          vandu::host::RegisterHandler(0x0200, 0x02FF, [](const vandu::host::CallPtr& call) {
//            ... call->Reply(ERROR_SUCCESS, body);   // now, or later from any thread
//          });
//          vandu::host::OnClientGone([](const vandu::host::Client& c) { ... drop c's state ... });
//        }
//        static void Stop() { ... }
//        VANDU_HOST_MODULE(scm, Start, Stop);
//
//   3. In your CMakeLists.txt: vandu_host_module(<your library target>). The
//      host program (vmachine) and the in-process test host link every such
//      library whole, so the module's registration always runs.
//
// Handlers run on the calling client's connection thread, one request at a
// time per client; a handler that must block (device I/O, a service start)
// keeps the CallPtr and replies later from another thread, so the client's
// other threads are not held up. Modules start in link order when the host
// starts and stop in reverse order when it stops.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win32/errors.h"
#include "win32/types.h"

namespace vandu::host {

// One connected process.
struct Client {
  uint64_t id = 0;
  // Decided by the machine's identity rule (win32/identity.h), never taken
  // from what the process says.
  pid_t pid = 0;
  std::string user;     // process identity (UTF-8); "SYSTEM" for LocalSystem
  std::string session;  // logon session ("Local\" namespace)
  bool system = false;
  bool admin = false;  // administrators (SYSTEM included)
  uint32_t uid = 0;    // Linux uid
};

class Connection;

class Call {
 public:
  Call(std::shared_ptr<Connection> conn, const Client& client, uint32_t seq, uint32_t op, std::string body,
       std::vector<int> fds);
  ~Call();  // closes the descriptors that came with the request
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const Client& client() const { return client_; }
  uint32_t op() const { return op_; }
  uint32_t seq() const { return seq_; }  // the request's sequence number
  const std::string& body() const { return body_; }
  // Descriptors the request carried; take them to keep them open.
  std::vector<int>& fds() { return fds_; }

  // Sends the reply (once; later calls are ignored). The descriptors are
  // sent as copies and stay the caller's. Nothing is sent when the client
  // is gone.
  void Reply(DWORD status, std::string_view body = {}, const std::vector<int>& fds = {});
  bool Replied() const { return replied_; }

 private:
  std::shared_ptr<Connection> conn_;
  const Client client_;
  const uint32_t seq_, op_;
  std::string body_;
  std::vector<int> fds_;
  bool replied_ = false;
};
using CallPtr = std::shared_ptr<Call>;
using Handler = std::function<void(const CallPtr&)>;

// Registers the handler of operations first..last (overlapping a range
// already registered fails). Calls nobody handles fail with
// ERROR_INVALID_FUNCTION; a handler that returns without replying and keeps
// no reference gets ERROR_INTERNAL_ERROR sent for it.
bool RegisterHandler(uint32_t first, uint32_t last, Handler handler);
// Called, on the dying connection's thread, when a client process is gone.
void OnClientGone(std::function<void(const Client&)> fn);
// The machine root this host serves.
const std::string& Root();

struct ModuleRegistrar {
  ModuleRegistrar(const char* name, void (*start)(), void (*stop)());
};
#define VANDU_HOST_MODULE(name, start, stop) \
  static ::vandu::host::ModuleRegistrar vandu_host_module_##name(#name, start, stop)

// Runs the host for a machine root until it is told to stop, or until the
// root folder or its socket is removed or renamed. Writes one
// byte to readyFd (when >= 0) once it listens, or when another host already
// serves the root. Returns 0 after a clean stop, 1 when another host runs,
// 2 on failure.
int RunHost(const std::string& root, int readyFd);

// The host on a thread of this process, for tests: listens once the
// constructor returns, stops in the destructor.
class InProcessHost {
 public:
  explicit InProcessHost(const std::string& root);
  ~InProcessHost();
  bool ok() const { return ok_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
};

}  // namespace vandu::host
