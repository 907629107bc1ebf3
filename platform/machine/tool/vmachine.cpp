// vmachine: boots, stops and inspects a machine; `vmachine host` is the
// machine host daemon itself.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/host.h"
#include "machine/tool.h"
#include "win32/codepage.h"
#include "win32/files.h"
#include "win32/hostcall.h"
#include "win32/hostfile.h"
#include "win32/machine.h"
#include "win32/memory.h"
#include "win32/sync.h"

// Runs the vmachine command line: main picks a handler by the first argument, and the handler's
// return value becomes the exit status. Boot, stop and status reach the host through
// vandu::hostcall, while "host" turns this very process into the daemon. The demo chains these
// steps, creates named objects and starts the same program again as "demo-child" to open them from
// a second process. Names that main does not know itself are looked up in vandu::tool::Commands().
extern char** environ;

namespace {

int Usage() {
  std::fprintf(
      stderr,
      "usage: vmachine COMMAND\n"
      "  boot              start the machine host of $VANDU_MACHINE\n"
      "  stop              stop it\n"
      "  status            tell whether it runs\n"
      "  demo              boot a fresh machine, show what works, stop it\n"
      "  fault [PATH ENOSPC|EIO|short-write|vanish [after N] | clear]\n"
      "                    inject a host-file fault under PATH (C:, C:\\dir, /host/path), list or clear them\n");
  for (auto& c : vandu::tool::Commands()) std::fprintf(stderr, "  %s\n", c.help.c_str());
  return 2;
}

// Offset 11 is the length of "--ready-fd=", so "--ready-fd=5" yields 5. Without the option -1 is
// passed on, and when it is repeated the last one wins.
int Host(const std::vector<std::string>& args) {
  int readyFd = -1;
  for (auto& a : args)
    if (a.rfind("--ready-fd=", 0) == 0) readyFd = std::atoi(a.c_str() + 11);
  int rc = vandu::host::RunHost(vandu::MachineRoot(), readyFd);
  return rc == 1 ? 0 : rc;  // another host serves the root: nothing to do
}

int Boot() {
  if (!vandu::hostcall::EnsureHost()) {
    std::fprintf(stderr, "vmachine: the machine host of %s did not start\n", vandu::MachineRoot().c_str());
    return 1;
  }
  std::printf("machine %s is up\n", vandu::MachineRoot().c_str());
  return 0;
}

// Stops the host and returns once it has ended.
int Stop() {
  if (!vandu::hostcall::HostRunning()) {
    vandu::ClearDeadMountPoints();  // what a host that died left
    std::printf("machine %s is not running\n", vandu::MachineRoot().c_str());
    return 0;
  }
  if (!vandu::hostcall::StopHost()) {
    // The error code is read before anything is printed, since library calls in between could
    // change it.
    if (GetLastError() == ERROR_ACCESS_DENIED)
      std::fprintf(stderr, "vmachine: only an administrator stops the machine\n");
    else
      std::fprintf(stderr, "vmachine: the host did not stop\n");
    return 1;
  }
  std::printf("machine %s stopped\n", vandu::MachineRoot().c_str());
  return 0;
}

// Returns 0 when the host answers, 3 when none runs and 1 when the call or its reply fails, so
// scripts can tell the cases apart. Demo relies on the zero.
int Status() {
  if (!vandu::hostcall::HostRunning()) {
    std::printf("machine %s is not running\n", vandu::MachineRoot().c_str());
    return 3;
  }
  vandu::hostcall::Reply r;
  if (!vandu::hostcall::Call(vandu::hostcall::kStatus, {}, &r) || r.status != ERROR_SUCCESS) return 1;
  vandu::wire::Reader rd(r.body);
  // Fields must be read in the order they lie in the body: three 32-bit numbers, then the root's
  // name. The numbers get their own declarations because the order in which function arguments are
  // evaluated is not fixed.
  uint32_t pid = rd.U32(), clients = rd.U32(), objects = rd.U32();
  std::printf("machine %s is running: host pid %u, %u processes connected, %u named objects\n", rd.Str().c_str(), pid,
              clients, objects);
  return 0;
}

// Leaves *n untouched on failure. An empty string or one starting with a minus sign skips strtoul,
// so end stays null and the check below fails. "12x" fails because end stops at the x, and
// 4294967296 because it is one above UINT32_MAX.
bool ParseCount(const std::string& s, uint32_t* n) {
  char* end = nullptr;
  unsigned long v = s.empty() || s[0] == '-' ? 0 : std::strtoul(s.c_str(), &end, 10);
  if (!end || *end || v > UINT32_MAX) return false;
  *n = static_cast<uint32_t>(v);
  return true;
}

// Sets, lists or clears the machine's host-file faults.
int Fault(const std::vector<std::string>& args) {
  namespace hf = vandu::hostfile;
  const std::string& root = vandu::MachineRoot();
  if (args.empty()) {
    std::vector<hf::FaultRule> rules;
    if (int e = hf::ListFaults(root, &rules)) {
      std::fprintf(stderr, "vmachine: the faults cannot be read: %s\n", std::strerror(e));
      return 1;
    }
    for (auto& r : rules)
      std::printf("%s %s after %u (%u operations seen)\n", r.path.c_str(), hf::FaultName(r.fault), r.after, r.seen);
    return 0;
  }
  if (args.size() == 1 && args[0] == "clear") {
    if (int e = hf::ClearFaults(root)) {
      std::fprintf(stderr, "vmachine: the faults cannot be cleared: %s\n", std::strerror(e));
      return 1;
    }
    return 0;
  }
  hf::Fault fault;
  uint32_t after = 0;
  // Two forms pass: PATH FAULT, which keeps after at 0, and PATH FAULT after N. The size test
  // comes first, so args[1] is read only when it exists.
  if ((args.size() != 2 && args.size() != 4) || !hf::ParseFault(args[1], &fault) ||
      (args.size() == 4 && (args[2] != "after" || !ParseCount(args[3], &after))))
    return Usage();
  std::string host = args[0];
  // A leading slash marks a host path, which is taken as it stands; anything else is a Windows
  // path and has to be resolved.
  if (host.empty() || host[0] != '/') {
    std::u16string win = vandu::Utf8ToWide(host);
    // "C:" becomes "C:\", since by Windows rules a bare drive means the current directory on it,
    // not its root.
    if (win.size() == 2 && win[1] == u':') win += u'\\';
    DWORD err = 0;
    if (!vandu::ResolvePath(win, &host, &err)) {
      std::fprintf(stderr, "vmachine: %s is on no drive of the machine (error %u)\n", args[0].c_str(), err);
      return 1;
    }
  }
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  if (int e = hf::SetFault(root, host, fault, after)) {
    std::fprintf(stderr, "vmachine: the fault cannot be set: %s\n", std::strerror(e));
    return 1;
  }
  std::printf("%s: %s after %u\n", host.c_str(), hf::FaultName(fault), after);
  return 0;
}

// The child side of the demo: sets the parent's event and writes into the
// shared section.
int DemoChild() {
  // Nothing is inherited from the parent: both objects are found by name alone, so Demo must hold
  // them open until this process has opened them.
  HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\VanduDemoEvent");
  HANDLE map = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Local\\VanduDemoSection");
  if (!ev || !map) return 1;
  char* view = static_cast<char*>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!view) return 1;
  std::snprintf(view, 128, "hello from process %d", static_cast<int>(getpid()));
  UnmapViewOfFile(view);
  // The event is set only after the text is written, because the parent takes it as the sign that
  // the section is filled.
  SetEvent(ev);
  CloseHandle(map);
  CloseHandle(ev);
  return 0;
}

// Runs in $VANDU_MACHINE when that names an empty folder, else in a
// temporary root removed afterwards.
int Demo() {
  std::string root;
  bool own = false;
  std::error_code ec;
  // The overloads taking an error_code answer false for a missing path instead of throwing, so
  // such a path also leads to the temporary root.
  if (const char* m = std::getenv("VANDU_MACHINE");
      m && *m && std::filesystem::is_directory(m, ec) && std::filesystem::is_empty(m, ec)) {
    root = m;
  } else {
    // mkdtemp replaces the X's in place, hence a writable array. The variable is then set before
    // Boot, and the child inherits it through environ.
    char tmpl[] = "/tmp/vandu-demo-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    root = tmpl;
    own = true;
    ::setenv("VANDU_MACHINE", root.c_str(), 1);
  }
  int rc = 1;
  do {
    if (Boot() != 0) break;
    std::printf("  %s\n", Status() == 0 ? "the host answers" : "the host does not answer");
    // This is a manual-reset event that starts unset, so it stays set once the child has signalled
    // it.
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, "Global\\VanduDemoEvent");
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "Local\\VanduDemoSection");
    if (!ev || !map) {
      std::printf("  named objects: failed (error %u)\n", GetLastError());
      break;
    }
    std::printf("  named event \"Global\\VanduDemoEvent\" and section \"Local\\VanduDemoSection\" created\n");
    char self[4096];
    // readlink adds no terminator, so one byte is kept free for the zero written below.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) break;
    self[n] = 0;
    char arg1[] = "demo-child";
    char* argv[] = {self, arg1, nullptr};
    pid_t child;
    if (posix_spawn(&child, self, nullptr, nullptr, argv, environ) != 0) break;
    // Gives the child ten seconds to signal. It is then reaped whatever the outcome, and the
    // section is read after it has ended.
    DWORD w = WaitForSingleObject(ev, 10000);
    int status = 0;
    ::waitpid(child, &status, 0);
    char* view = static_cast<char*>(MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0));
    std::printf("  child process %d %s the event; the section reads \"%s\"\n", static_cast<int>(child),
                w == WAIT_OBJECT_0 ? "set" : "did not set", view ? view : "");
    if (view) UnmapViewOfFile(view);
    CloseHandle(map);
    CloseHandle(ev);
    rc = w == WAIT_OBJECT_0 ? 0 : 1;
    // Each registered demo runs even after an earlier one failed; a single failure is enough to
    // make the result 1.
    for (auto& d : vandu::tool::Demos())
      if (d.fn({}) != 0) rc = 1;
  } while (false);
  // Failed steps break out of the block above and land here with rc still 1. The host is stopped
  // before the folder is removed, so that it does not lose its root while serving it.
  Stop();
  if (own) std::filesystem::remove_all(root, ec);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "host") {
    vandu::KeepMemoryPrivate();  // the drivers' password caches live here
    return Host(args);
  }
  if (cmd == "boot") return Boot();
  if (cmd == "stop") return Stop();
  if (cmd == "status") return Status();
  if (cmd == "demo") return Demo();
  if (cmd == "demo-child") return DemoChild();
  // "fault" with a host-file fault (ENOSPC, EIO, ...) is the seam's; with a
  // device's fault (short-inquiry, ...) it goes to the device manager below.
  if (cmd == "fault") {
    vandu::hostfile::Fault kind;
    // Parsing here only probes the name. "fault C: EIO" goes to Fault, as do "fault" and "fault
    // clear", which have fewer than two arguments; an unknown fault name falls through to the
    // registered commands.
    if (args.size() < 2 || vandu::hostfile::ParseFault(args[1], &kind)) return Fault(args);
  }
  for (auto& c : vandu::tool::Commands())
    if (c.name == cmd) return c.fn(args);
  return Usage();
}
