// The console's hold on the service control manager: the two drivers and
// the safe-box service registered, started and watched.
#pragma once
#include "afxwin.h"

class CServiceControl {
 public:
  CServiceControl() = default;
  ~CServiceControl();
  CServiceControl(const CServiceControl&) = delete;
  CServiceControl& operator=(const CServiceControl&) = delete;
  BOOL Open();
  BOOL IsOpen() const { return m_scm != nullptr; }
  BOOL ServiceExists(LPCSTR name);
  BOOL InstallComDriver();
  BOOL InstallVexDisk();
  BOOL InstallVanduService();
  BOOL StartServiceByName(LPCSTR name);
  BOOL QueryRunning(LPCSTR name, BOOL* running);
  BOOL StartIfStopped(LPCSTR name);

 private:
  BOOL StartAndWait(LPCSTR name, int tries, DWORD pauseMs);
  BOOL Install(LPCSTR name, LPCSTR display, DWORD type, DWORD start, LPCSTR path, LPCSTR group);
  SC_HANDLE m_scm = nullptr;
};

// Registers and starts the drivers, registers the service (every start;
// failures are ignored).
void InstallDriversAndService();
// TRUE on 64-bit Windows (GetNativeSystemInfo of kernel32, when it exists).
BOOL IsWindows64();
// The image path the service is registered with.
CString VanduServicePath();
