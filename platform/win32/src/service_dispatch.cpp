// The service side of the manager: the control dispatcher, the control
// handler and the status reports of a service process.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service_wire.h"
#include "win32/base.h"
#include "win32/codepage.h"
#include "win32/service.h"

using vandu::scmwire::Msg;

namespace {

// The one service of this process.
struct Dispatcher {
  std::mutex mutex;  // guards everything below and writes to fd
  // Stays -1 until Connect has finished the handshake, and becomes -1 again when Serve ends. Send
  // and Register take a negative value to mean that there is no manager to talk to.
  int fd = -1;
  // Set before the connection attempt and not reset when that attempt fails, so a process gets one
  // try.
  bool used = false;
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handlerEx = nullptr;
  LPVOID context = nullptr;
  std::vector<std::string> args;  // ANSI: the service name, then the start arguments
  // Points into the strings of args and ends with a null, so args must not change once Connect has
  // filled both.
  std::vector<char*> argv;
  std::vector<std::u16string> wargs;
  std::vector<char16_t*> wargv;
};

// The object is never deleted: the detached service main thread may still use its arguments while
// the process runs its exit handlers.
Dispatcher& D() {
  static auto* d = new Dispatcher;
  return *d;
}

// A fixed value that is only compared, never dereferenced.
const auto kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(uintptr_t{0x5E5C0001});

// The lock is held for the whole write, so a status report and a control result sent from two
// threads cannot mix their bytes in the stream.
bool Send(const Msg& m) {
  Dispatcher& d = D();
  std::lock_guard lock(d.mutex);
  return d.fd >= 0 && vandu::scmwire::SendMsg(d.fd, m);
}

// Connects and takes the start; false with the last error.
bool Connect() {
  Dispatcher& d = D();
  const char* token = std::getenv(vandu::scmwire::kTokenVar);
  {
    std::lock_guard lock(d.mutex);
    if (d.used) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return false;
    }
    if (!token || !*token) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return false;
    }
    // Claimed under the lock before the slower handshake, so a second caller is turned away
    // instead of connecting as well.
    d.used = true;
  }
  int fd = vandu::scmwire::ConnectManager();
  Msg start;
  if (fd < 0 || !vandu::scmwire::SendMsg(fd, Msg(vandu::scmwire::kHello).Str(token)) ||
      !vandu::scmwire::RecvMsg(fd, &start) || start.Op() != vandu::scmwire::kStart) {
    if (fd >= 0) ::close(fd);
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return false;
  }
  std::lock_guard lock(d.mutex);
  d.fd = fd;
  // The arguments start at field 1, as the payload does in Serve.
  for (size_t i = 1; i < start.Count(); ++i) {
    d.args.push_back(vandu::Utf8ToGbk(start.GetStr(i)));
    d.wargs.push_back(vandu::Utf8ToWide(start.GetStr(i)));
  }
  // Pointers are taken only once all strings are in place: a growing vector moves its strings, and
  // short ones hold their characters inside the object.
  for (auto& a : d.args) d.argv.push_back(a.data());
  d.argv.push_back(nullptr);
  for (auto& a : d.wargs) d.wargv.push_back(a.data());
  d.wargv.push_back(nullptr);
  return true;
}

// Runs controls on this thread until the manager says the service has
// stopped.
BOOL Serve() {
  Dispatcher& d = D();
  for (;;) {
    Msg m;
    // Read without the lock. Holding it here would block status reports from the service's thread
    // until the next control arrived.
    if (!vandu::scmwire::RecvMsg(d.fd, &m)) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
    if (m.Op() == vandu::scmwire::kExit) break;
    if (m.Op() != vandu::scmwire::kControl) continue;
    const DWORD id = m.GetU32(1), control = m.GetU32(2), eventType = m.GetU32(3);
    std::string data = m.GetStr(4);
    LPHANDLER_FUNCTION handler;
    LPHANDLER_FUNCTION_EX handlerEx;
    LPVOID context;
    {
      // The handler is copied out and called unlocked, because it may call SetServiceStatus, which
      // takes this same non-recursive mutex through Send.
      std::lock_guard lock(d.mutex);
      handler = d.handler;
      handlerEx = d.handlerEx;
      context = d.context;
    }
    // This answer goes back if the service has not registered a handler yet.
    DWORD result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    if (handlerEx) {
      // The event data lives in a local string, so the handler may use the pointer only until it
      // returns.
      result = handlerEx(control, eventType, data.empty() ? nullptr : data.data(), context);
    } else if (handler) {
      handler(control);
      // A plain handler returns nothing, so having run counts as success.
      result = NO_ERROR;
    }
    if (!Send(Msg(vandu::scmwire::kControlDone).U32(id).U32(result))) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
  }
  // Closing under the lock keeps a status report on another thread from writing to a descriptor
  // number that is already closed.
  std::lock_guard lock(d.mutex);
  ::close(d.fd);
  d.fd = -1;
  return TRUE;
}

// Works only while the manager is connected, thus after Connect and before Serve ends. A later
// registration replaces the earlier one, and the exported callers pass null for the kind they do
// not use.
SERVICE_STATUS_HANDLE Register(LPHANDLER_FUNCTION handler, LPHANDLER_FUNCTION_EX handlerEx, LPVOID context) {
  Dispatcher& d = D();
  std::lock_guard lock(d.mutex);
  if (d.fd < 0) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (!handler && !handlerEx) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  d.handler = handler;
  d.handlerEx = handlerEx;
  d.context = context;
  return kStatusHandle;
}

}  // namespace

// Only the first table entry is used. The calling thread stays in Serve until the manager ends the
// service or the connection breaks.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (!table || !table[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!Connect()) return FALSE;
  Dispatcher& d = D();
  LPSERVICE_MAIN_FUNCTIONA main = table[0].lpServiceProc;
  // The service main needs its own thread because this one goes on to serve controls. The count
  // leaves out the closing null: a name and two arguments give 3, with argv[3] null.
  std::thread([main, &d] { main(static_cast<DWORD>(d.args.size()), d.argv.data()); }).detach();
  Send(Msg(vandu::scmwire::kStarted));
  return Serve();
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (!table || !table[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!Connect()) return FALSE;
  Dispatcher& d = D();
  LPSERVICE_MAIN_FUNCTIONW main = table[0].lpServiceProc;
  std::thread([main, &d] { main(static_cast<DWORD>(d.wargs.size()), d.wargv.data()); }).detach();
  Send(Msg(vandu::scmwire::kStarted));
  return Serve();
}

// An own-process service has one handler: the name is not looked at.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR, LPHANDLER_FUNCTION handler) {
  return Register(handler, nullptr, nullptr);
}
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR, LPHANDLER_FUNCTION handler) {
  return Register(handler, nullptr, nullptr);
}
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR, LPHANDLER_FUNCTION_EX handler, LPVOID context) {
  return Register(nullptr, handler, context);
}
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR, LPHANDLER_FUNCTION_EX handler, LPVOID context) {
  return Register(nullptr, handler, context);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  if (handle != kStatusHandle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  Msg m(vandu::scmwire::kStatus);
  // The structure is read as seven DWORDs in a row, from dwServiceType to dwWaitHint, so the order
  // of the wire fields is the order of its members.
  const DWORD* f = &status->dwServiceType;
  for (int i = 0; i < 7; ++i) m.U32(f[i]);
  if (!Send(m)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
