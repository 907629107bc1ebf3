// The manager as a module of the machine host, and `vmachine services`.
#include <cstdio>
#include <vector>

#include "machine/host.h"
#include "machine/tool.h"
#include "scm/manager.h"
#include "win32/base.h"
#include "win32/hostcall.h"
#include "win32/machine.h"
#include "win32/service.h"

namespace {

void Start() {
  if (!vandu::scm::StartManager()) std::fprintf(stderr, "service control manager: cannot listen\n");
}

void Stop() { vandu::scm::StopManager(); }

const char* StateName(DWORD state) {
  static const char* const names[] = {"?",        "STOPPED",          "START_PENDING", "STOP_PENDING",
                                      "RUNNING",  "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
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

int Demo(const std::vector<std::string>& args) {
  std::printf("service control manager: the registered services\n");
  return Services(args);
}

}  // namespace

VANDU_HOST_MODULE(scm, Start, Stop);
VANDU_TOOL_COMMAND(services, "services          list the services and their states", Services);
VANDU_TOOL_DEMO(services, Demo);
