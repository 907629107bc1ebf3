// `vmachine demo`, its safe-box part: the road demo program runs on this
// machine and tells, step by step, a client's whole way through the service
// (soft-key logon, a box created, opened, written, closed, opened again,
// read, renamed and deleted, the key leaving, the service stopping).
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "machine/tool.h"
#include "win32/process.h"

namespace {

constexpr char16_t kProgram[] = u"C:\\Program Files\\Vandu\\BoxRoadDemo.exe";

int Demo(const std::vector<std::string>&) {
  std::string host;
  if (!vandu::ResolveProgram(kProgram, &host)) {
    std::printf("safe box: no BoxRoadDemo built, nothing to show\n");
    return 0;
  }
  std::fflush(stdout);  // its output follows ours
  std::string line = "\"C:\\Program Files\\Vandu\\BoxRoadDemo.exe\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::printf("safe box: BoxRoadDemo does not start (error %u)\n", GetLastError());
    return 1;
  }
  DWORD code = 1;
  if (WaitForSingleObject(pi.hProcess, 10 * 60 * 1000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (code != 0) std::printf("safe box: the road stopped short (exit code %u)\n", code);
  return code == 0 ? 0 : 1;
}

}  // namespace

VANDU_TOOL_DEMO(box, Demo);
