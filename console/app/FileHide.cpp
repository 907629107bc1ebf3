// CFileHide, the client of \\.\FileHide, and the pass that hides the storage folder on each fixed disk.
#include "FileHide.h"

CFileHide::CFileHide() {
  m_handle = CreateFileA("\\\\.\\FileHide", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  m_bIsOpen = m_handle != INVALID_HANDLE_VALUE;
}

void CFileHide::Close() {
  if (m_bIsOpen) CloseHandle(m_handle);
  m_handle = INVALID_HANDLE_VALUE;
  m_bIsOpen = FALSE;
}

BOOL CFileHide::HideDrive(DWORD drive) {
  if (!m_bIsOpen) return FALSE;
  DWORD status = 1, returned = 0;
  if (!DeviceIoControl(m_handle, FILEHIDE_HIDE_DRIVE, &drive, sizeof drive, &status, sizeof status, &returned, nullptr))
    return FALSE;
  return returned >= sizeof status && status == 0;
}

BOOL HideDrives(IRemoteService* service, CWnd* main, int* failures) {
  CFileHide device;
  BYTE drives[26] = {};
  BOOL ok = device.m_bIsOpen && service && service->GetRealLogicalDrives(drives, sizeof drives);
  if (ok) {
    for (DWORD n = 0; n < 26; ++n) {
      if (drives[n] != 1) continue;
      char root[] = "?:\\";
      root[0] = static_cast<char>('A' + n);
      if (GetDriveTypeA(root) != DRIVE_FIXED) continue;
      // A drive that is not hidden fails the pass; the others are still sent.
      if (!device.HideDrive(n)) ok = FALSE;
    }
  }
  if (!ok) {
    if (*failures < HIDE_DRIVES_REPEATS && main && main->m_hWnd)
      main->SetTimer(TIMER_HIDE_DRIVES, HIDE_DRIVES_PERIOD_MS);
    ++*failures;
  }
  device.Close();
  return ok;
}
