// The manager as a module of the machine host, and `vmachine services`.
#include <cstdio>
#include <vector>

#include "machine/host.h"
#include "machine/tool.h"
#include "scm/manager.h"
#include "win32/base.h"
#include "win32/hostcall.h"
#include "win32/machine.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/service.h"

namespace {

// A failure only goes to stderr; nothing is returned, so the module start itself does not fail.
void Start() {
  if (!vandu::scm::StartManager()) std::fprintf(stderr, "service control manager: cannot listen\n");
}

void Stop() { vandu::scm::StopManager(); }

// The index is the Win32 state number, so 4 gives RUNNING and 7 gives PAUSED. 0 and everything
// from 8 up give "?".
const char* StateName(DWORD state) {
  static const char* const names[] = {"?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
                                      "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  return state < 8 ? names[state] : "?";
}

int Services(const std::vector<std::string>&) {
  // Listing does not boot a machine that is down.
  if (!vandu::hostcall::HostRunning()) {
    std::printf("machine %s is not running\n", vandu::MachineRoot().c_str());
    return 1;
  }
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (!scm) {
    std::fprintf(stderr, "cannot reach the service control manager (error %u)\n", GetLastError());
    return 1;
  }
  std::vector<BYTE> buf(64 * 1024);
  DWORD needed = 0, count = 0, resume = 0;
  BOOL ok;
  // The buffer grows by the size the call reports as still needed, and only while not even one
  // entry fitted into it.
  while (!(ok = EnumServicesStatusA(scm, SERVICE_TYPE_ALL, SERVICE_STATE_ALL,
                                    reinterpret_cast<LPENUM_SERVICE_STATUSA>(buf.data()),
                                    static_cast<DWORD>(buf.size()), &needed, &count, &resume)) &&
         GetLastError() == ERROR_MORE_DATA && count == 0) {
    buf.resize(buf.size() + needed);
  }
  if (!ok && GetLastError() != ERROR_MORE_DATA) {
    std::fprintf(stderr, "cannot list the services (error %u)\n", GetLastError());
    CloseServiceHandle(scm);
    return 1;
  }
  auto* items = reinterpret_cast<LPENUM_SERVICE_STATUSA>(buf.data());
  std::printf("%-20s %-8s %-14s %s\n", "NAME", "TYPE", "STATE", "DISPLAY NAME");
  for (DWORD i = 0; i < count; ++i) {
    const SERVICE_STATUS& st = items[i].ServiceStatus;
    std::printf("%-20s %-8s %-14s %s\n", items[i].lpServiceName,
                (st.dwServiceType & SERVICE_DRIVER) ? "driver" : "process", StateName(st.dwCurrentState),
                items[i].lpDisplayName);
  }
  CloseServiceHandle(scm);
  return 0;
}

// Runs a program of the machine and waits for it; its exit code.
DWORD RunProgram(std::string line) {
  std::fflush(stdout);  // its output follows ours
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcess takes a writable command line, which is why `line` comes by value.
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::printf("  %s could not be started (error %u)\n", line.c_str(), GetLastError());
    return 0xFFFF;
  }
  // 0xFFFF stands both for a program that did not start and for one still running after the wait,
  // so callers see a nonzero code in either case.
  DWORD code = 0xFFFF;
  if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0)
    GetExitCodeProcess(pi.hProcess, &code);
  else
    std::printf("  %s has not ended after 30 s\n", line.c_str());
  // Closing the handles does not end the program; one that ran past the 30 s goes on running.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

// The safe-box service installed, started, seen, stopped and removed.
int Demo(const std::vector<std::string>& args) {
  // The path holds a space, so it is quoted and the options are appended after the closing quote.
  const std::string program = "\"C:\\Program Files\\Vandu\\VanduService.exe\"";
  std::printf("service control manager:\n");
  std::string host;
  if (!vandu::ResolveProgram(u"C:\\Program Files\\Vandu\\VanduService.exe", &host)) {
    std::printf("  no VanduService built: nothing to show\n");
    return 0;
  }
  if (RunProgram(program + " -i") != 0) {
    std::printf("  VanduService cannot be installed here\n");
    return 1;
  }
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE svc = scm ? OpenServiceA(scm, "VanduService", SERVICE_ALL_ACCESS) : nullptr;
  if (!svc || !StartServiceA(svc, 0, nullptr)) {
    std::printf("  VanduService does not start (error %u)\n", GetLastError());
    return 1;
  }
  SERVICE_STATUS st{};
  // StartServiceA returns once the process has taken its start, which can be before it reports
  // RUNNING. This polls for that state for at most 100 times 20 ms, about 2 s.
  for (int i = 0; i < 100 && QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_RUNNING; ++i) Sleep(20);
  Services(args);
  using Exist = int (*)(int);
  // Stays null when the library or its export is missing; the demo then runs without the lines
  // that depend on it.
  Exist exist = nullptr;
  if (HMODULE lib = LoadLibraryA("Signalpost.dll"))
    exist = reinterpret_cast<Exist>(reinterpret_cast<void*>(GetProcAddress(lib, "IsApplicationExist")));
  if (exist) std::printf("  Signalpost: the service %s\n", exist(2) ? "runs" : "does not run");
  // RunProgram runs before this printf writes, so a message of its own appears above this line.
  std::printf("  a second copy ends with exit code %u\n", RunProgram(program));
  // `st` holds the state at the time the control was answered, which can still be STOP_PENDING.
  if (ControlService(svc, SERVICE_CONTROL_STOP, &st)) std::printf("  stopped: %s\n", StateName(st.dwCurrentState));
  if (exist && exist(2)) std::printf("  its process takes itself down (two pauses of 3 s)...\n");
  std::fflush(stdout);
  // Its events go with the process.
  for (int i = 0; exist && exist(2) && i < 300; ++i) Sleep(100);
  // The loop above waits at most 300 times 100 ms, so after about 30 s the process may still
  // exist.
  if (exist) std::printf("  its process %s\n", exist(2) ? "is still taking itself down" : "has ended");
  // Both handles are closed before `-d` runs, because the manager keeps a service marked for
  // deletion in the registry until its last handle is gone.
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  std::printf("  removed: exit code %u\n", RunProgram(program + " -d"));
  return 0;
}

}  // namespace

VANDU_HOST_MODULE(scm, Start, Stop);
VANDU_TOOL_COMMAND(services, "services          list the services and their states", Services);
VANDU_TOOL_DEMO(services, Demo);
