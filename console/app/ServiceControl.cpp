// CServiceControl: the two drivers and the safe-box service registered, started and watched.
#include "ServiceControl.h"

#include "ConsoleShared.h"

namespace {

CString WithoutTrailingSlash(const char* folder) {
  CString s(folder);
  if (EndsWithBackslash(s)) s = s.Left(s.GetLength() - 1);
  return s;
}

CString DriverPath(const char* file) {
  char windows[MAX_PATH] = {};
  GetWindowsDirectoryA(windows, sizeof windows);
  return WithoutTrailingSlash(windows) + "\\system32\\drivers\\" + file;
}

SERVICE_STATUS Status(SC_HANDLE s) {
  SERVICE_STATUS st{};
  if (!ControlService(s, SERVICE_CONTROL_INTERROGATE, &st)) QueryServiceStatus(s, &st);
  return st;
}

}  // namespace

using NativeInfoProc = void (*)(LPSYSTEM_INFO);

BOOL IsWindows64() {
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  auto proc =
      kernel ? reinterpret_cast<NativeInfoProc>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetNativeSystemInfo")))
             : nullptr;
  if (!proc) return FALSE;
  SYSTEM_INFO info{};
  proc(&info);
  return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
         info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
}

CString VanduServicePath() {
  if (!IsWindows64()) return "VanduService.exe";
  char windows[MAX_PATH] = {};
  GetWindowsDirectoryA(windows, sizeof windows);
  return WithoutTrailingSlash(windows) + "\\SysWOW64\\VanduService.exe";
}

CServiceControl::~CServiceControl() {
  if (m_scm) CloseServiceHandle(m_scm);
}

BOOL CServiceControl::Open() {
  if (!m_scm) m_scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  return m_scm != nullptr;
}

BOOL CServiceControl::ServiceExists(LPCSTR name) {
  if (!Open()) return FALSE;
  SC_HANDLE s = OpenServiceA(m_scm, name, READ_CONTROL);
  if (!s) return FALSE;
  CloseServiceHandle(s);
  return TRUE;
}

BOOL CServiceControl::Install(LPCSTR name, LPCSTR display, DWORD type, DWORD start, LPCSTR path, LPCSTR group) {
  if (!Open()) return FALSE;
  if (ServiceExists(name)) return TRUE;
  SC_HANDLE s = CreateServiceA(m_scm, name, display, SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_NORMAL, path, group,
                               nullptr, nullptr, nullptr, nullptr);
  if (!s) return FALSE;
  CloseServiceHandle(s);
  return TRUE;
}

BOOL CServiceControl::InstallComDriver() {
  return Install("morvane_com", "Morvane Communicate Driver", SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START,
                 DriverPath("morvane_com.sys"), nullptr);
}

BOOL CServiceControl::InstallVexDisk() {
  return Install("VexDisk", "Morvane VirtualDisk Driver", SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START,
                 DriverPath("VexDisk.sys"), "Primary disk");
}

BOOL CServiceControl::InstallVanduService() {
  return Install("VanduService", "Morvane Vandu Service", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                 VanduServicePath(), nullptr);
}

// Starts a stopped service and asks up to `tries` times, `pauseMs` apart,
// whether it runs; TRUE for one that was not stopped.
BOOL CServiceControl::StartAndWait(LPCSTR name, int tries, DWORD pauseMs) {
  if (!Open()) return FALSE;
  SC_HANDLE s = OpenServiceA(m_scm, name, SERVICE_ALL_ACCESS);
  if (!s) return FALSE;
  BOOL ok = TRUE;
  if (Status(s).dwCurrentState == SERVICE_STOPPED) {
    ok = StartServiceA(s, 0, nullptr);
    for (int i = 0; ok && i < tries && Status(s).dwCurrentState != SERVICE_RUNNING; ++i) Sleep(pauseMs);
    ok = ok && Status(s).dwCurrentState == SERVICE_RUNNING;
  }
  CloseServiceHandle(s);
  return ok;
}

BOOL CServiceControl::StartServiceByName(LPCSTR name) { return StartAndWait(name, 10, 100); }

BOOL CServiceControl::QueryRunning(LPCSTR name, BOOL* running) {
  *running = FALSE;
  if (!Open()) return FALSE;
  SC_HANDLE s = OpenServiceA(m_scm, name, SERVICE_ALL_ACCESS);
  if (!s) return FALSE;
  *running = Status(s).dwCurrentState == SERVICE_RUNNING;
  CloseServiceHandle(s);
  return TRUE;
}

BOOL CServiceControl::StartIfStopped(LPCSTR name) { return StartAndWait(name, 10, 2000); }

void InstallDriversAndService() {
  CServiceControl control;
  control.InstallComDriver();
  control.StartServiceByName("morvane_com");
  control.InstallVexDisk();
  control.StartServiceByName("VexDisk");
  control.InstallVanduService();
}
