// The service program: its process-wide objects, the command line that
// registers and removes the service, the hand-over to the service control
// manager, the service main routine and its control handler.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "DebugTrace.h"
#include "DiskService.h"
#include "NamedEvent.h"
#include "StorageFolders.h"
#include "win32/files.h"
#include "win32/memory.h"
#include "win32/service.h"
#include "win32/sync.h"

// --- Process-wide objects, in construction order ------------------------------------

namespace {

// True while the service manager is starting this service, so that no
// other process of it counts as running.
bool StartingAsService() {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return false;
  SERVICE_STATUS st{};
  SC_HANDLE service = OpenServiceA(scm, "VanduService", SERVICE_QUERY_STATUS);
  const bool starting = service && QueryServiceStatus(service, &st) && st.dwCurrentState == SERVICE_START_PENDING;
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(scm);
  return starting;
}

// A stop reports the service stopped before its take-down, which lasts
// seconds while clients are connected. A start in that time met the ending
// process's events, took itself for a second copy and ended (the manager's
// "process ended" 1067). Started by the manager, this process first waits
// for such an ending one to go; a copy beside a running service still ends.
bool WaitForEndingService() {
  auto present = [] {
    return IsNamedEventExist("MV_KEY_EXIST", TRUE) || IsNamedEventExist("MV_Manager_Service", TRUE);
  };
  if (!present()) return true;
  if (!StartingAsService()) return false;
  DebugTrace("VanduService: an earlier service process is still ending; waiting for it.\n");
  HANDLE pause = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // never set: waits in real time
  for (int i = 0; i < 200 && present(); ++i) WaitForSingleObject(pause, 100);
  if (pause) CloseHandle(pause);
  if (!present()) return true;
  DebugTrace("VanduService: an earlier service process did not end in 20 s; this one does not start.\n");
  return false;
}

[[maybe_unused]] const bool s_earlier_gone = WaitForEndingService();

}  // namespace

CNamedEvent s_KeyEvent("MV_KEY_EXIST", TRUE);
static CNamedEvent s_ManagerServiceEvent("MV_Manager_Service", TRUE);
static DISK_SERVICE s_disk_service;
[[maybe_unused]] static const bool s_seeded = [] {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  return true;
}();

namespace {

char g_serviceName[64];
char g_displayName[64];

std::atomic<DWORD> s_service_running{0};

std::mutex g_statusLock;
SERVICE_STATUS g_status;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;

// Set when the service main routine has returned.
HANDLE g_serviceMainDone = nullptr;
std::atomic<bool> g_serviceMainStarted{false};

void SetServiceNames() {
  std::snprintf(g_serviceName, sizeof g_serviceName, "%s", "VanduService");
  std::snprintf(g_displayName, sizeof g_displayName, "%s", "Morvane Vandu Service");
}

void ReportStatus() { SetServiceStatus(g_statusHandle, &g_status); }

BOOL InstallService() {
  // The module path is quoted; a path that does not fit is not registered cut.
  std::string path(32768, '\0');
  DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return FALSE;
  path.resize(n);
  std::string quoted = "\"" + path + "\"";
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return FALSE;
  SC_HANDLE service = CreateServiceA(scm, g_serviceName, g_displayName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, quoted.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(scm);
  return service != nullptr;
}

BOOL UninstallService() {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return FALSE;
  BOOL ok = FALSE;
  if (SC_HANDLE service = OpenServiceA(scm, g_serviceName, SERVICE_ALL_ACCESS)) {
    ok = DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(scm);
  return ok;
}

void OnDeviceEvent(DWORD eventType, LPVOID eventData) {
  const auto* record = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(eventData);
  if (eventType == 0x8000)
    PostDeviceEvent(1, record);  // arrival
  else if (eventType == 0x8004)
    PostDeviceEvent(0, record);  // removal complete
}

DWORD WINAPI ServiceHandler(DWORD control, DWORD eventType, LPVOID eventData, LPVOID) {
  std::lock_guard lock(g_statusLock);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      g_status.dwWin32ExitCode = 0;
      g_status.dwCurrentState = SERVICE_STOPPED;
      ++g_status.dwCheckPoint;
      g_status.dwWaitHint = 0;
      ReportStatus();
      s_service_running = 0;
      return 0;
    case SERVICE_CONTROL_PAUSE: g_status.dwCurrentState = SERVICE_PAUSED; break;
    case SERVICE_CONTROL_CONTINUE: g_status.dwCurrentState = SERVICE_RUNNING; break;
    case SERVICE_CONTROL_DEVICEEVENT: OnDeviceEvent(eventType, eventData); break;
    default: break;
  }
  ++g_status.dwCheckPoint;
  g_status.dwWin32ExitCode = 0;
  ReportStatus();
  return 0;
}

void WINAPI ServiceMain(DWORD, LPSTR*) {
  g_serviceMainStarted = true;
  {
    std::lock_guard lock(g_statusLock);
    g_status.dwServiceType = 0x30;
    g_status.dwCurrentState = SERVICE_START_PENDING;
    g_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    g_status.dwWin32ExitCode = 0;
    g_status.dwServiceSpecificExitCode = 0;
    g_status.dwCheckPoint = 0;
    g_status.dwWaitHint = 0;
  }
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExA("Service1", ServiceHandler, nullptr);
  if (!h) {
    SetEvent(g_serviceMainDone);
    return;
  }
  {
    std::lock_guard lock(g_statusLock);
    g_statusHandle = h;
    g_status.dwCurrentState = SERVICE_RUNNING;
    g_status.dwCheckPoint = 0;
    g_status.dwWaitHint = 0;
    s_disk_service.m_key_manager.Register_PNP_Msg(h);
    s_service_running = 1;
    ReportStatus();
  }
  while (s_service_running) Sleep(3000);
  s_disk_service.m_key_manager.Unregister_PNP_Msg();
  SetEvent(g_serviceMainDone);
}

DWORD StartDispatcher() {
  char name[] = "NONCE";
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) return GetLastError();
  return 0;
}

void ServiceInit() {
  // Box creations that the last run did not finish, before any new one.
  uint8_t drives[26];
  GetRealLogicalDrives(drives, nullptr);
  for (uint32_t d = 0; d < 26; ++d)
    if (drives[d]) RecoverUnfinishedImages(d, NEW_BOX_FOLDER);
  s_disk_service.StartDeviceEventThread();
  s_disk_service.StartListen(SERVICE_PORT);
  s_disk_service.m_key_manager.Refresh_Device_Array();
  // Volumes an earlier run left open wait for their key's logon, or close.
  s_disk_service.TakeBackVolumes();
}

// Takes the service down. Unlike a plain exit while threads still run, the
// service main routine is waited for first, so the static objects are
// destroyed after every thread of the service has ended.
void ServiceStop() {
  s_service_running = 0;
  if (g_serviceMainStarted) WaitForSingleObject(g_serviceMainDone, INFINITE);
  s_disk_service.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  vandu::KeepMemoryPrivate();
  SetServiceNames();
  if (argc > 1) {
    std::printf("argv[1]:%s\n", argv[1]);
    if (std::strcmp(argv[1], "-i") == 0) {
      std::printf(InstallService() ? "\n\nService Installed Sucessfully\n" : "\n\nError Installing Service\n");
    } else if (std::strcmp(argv[1], "-d") == 0) {
      std::printf(UninstallService() ? "\n\nService UnInstalled Sucessfully\n" : "\n\nError UnInstalling Service\n");
    } else {
      std::printf("\n\nUnknown Switch Usage\n\nFor Install use Gatewatcher -i\n\nFor UnInstall use Gatewatcher -d\n");
    }
    return 0;
  }
  if (s_ManagerServiceEvent.IsExist()) return 0;
  g_serviceMainDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ServiceInit();
  StartDispatcher();
  ServiceStop();
  CloseHandle(g_serviceMainDone);
  return 0;
}
