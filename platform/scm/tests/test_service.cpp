// A small service program for the manager's tests. Command line "crash":
// the service process ends before it reports anything. "probe": no service,
// a client that checks what its identity may open and exits with the error
// of the refused requests (0 when something else happened). Otherwise it
// runs until stopped; its running status carries the number of start
// arguments in dwWaitHint and accepts stop only.
#include <unistd.h>

#include <cstring>

#include "win32/base.h"
#include "win32/service.h"

namespace {

SERVICE_STATUS_HANDLE g_status = nullptr;
SERVICE_STATUS g_state{};
bool g_crash = false;

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    g_state.dwCurrentState = SERVICE_STOPPED;
    g_state.dwControlsAccepted = 0;
  } else if (control != SERVICE_CONTROL_INTERROGATE) {
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  ++g_state.dwCheckPoint;
  SetServiceStatus(g_status, &g_state);
  return NO_ERROR;
}

void WINAPI Main(DWORD argc, LPSTR*) {
  if (g_crash) ::_exit(7);
  g_status = RegisterServiceCtrlHandlerExA("any", Handler, nullptr);
  if (!g_status) return;
  g_state.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_state.dwCurrentState = SERVICE_RUNNING;
  g_state.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  g_state.dwWaitHint = argc;
  SetServiceStatus(g_status, &g_state);
}

}  // namespace

// Standard users may connect and query, not administer.
int Probe() {
  if (OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) return 0;
  DWORD denied = GetLastError();
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return 0;
  if (OpenServiceA(scm, "Probed", SERVICE_ALL_ACCESS) || GetLastError() != denied) return 0;
  SC_HANDLE s = OpenServiceA(scm, "Probed", SERVICE_QUERY_STATUS);
  SERVICE_STATUS st{};
  if (!s || !QueryServiceStatus(s, &st)) return 0;
  return static_cast<int>(denied);
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "probe") == 0) return Probe();
  g_crash = argc > 1 && std::strcmp(argv[1], "crash") == 0;
  char name[] = "ignored";
  SERVICE_TABLE_ENTRYA table[] = {{name, Main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) return static_cast<int>(GetLastError());
  return 0;
}
