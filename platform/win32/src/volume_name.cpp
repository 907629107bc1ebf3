// GetVolumeNameForVolumeMountPointA: the volume behind a drive letter or a
// volume interface, named by the storage device that serves it.
#include <cstdio>
#include <cstring>
#include <string>

#include "win32/errors.h"
#include "win32/files.h"
#include "win32/base.h"
#include "win32/device.h"
#include "win32/setupapi.h"

BOOL GetVolumeNameForVolumeMountPointA(LPCSTR mountPoint, LPSTR volumeName, DWORD size) {
  if (!mountPoint || !volumeName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string at = mountPoint;
  if (at.empty() || at.back() != '\\') {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  at.pop_back();
  std::string device;
  if (at.size() == 2 && at[1] == ':')
    device = "\\\\.\\" + at;
  else if (at.rfind("\\\\?\\", 0) == 0)
    device = at;
  else {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  HANDLE h = CreateFileA(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  STORAGE_DEVICE_NUMBER number{};
  DWORD got = 0;
  const BOOL ok =
      DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &got, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) {
    SetLastError(error == ERROR_SUCCESS ? ERROR_NOT_SUPPORTED : error);
    return FALSE;
  }
  char name[64];
  std::snprintf(name, sizeof name, "\\\\?\\Volume{4b56616e-6475-0000-0000-%012lx}\\",
                static_cast<unsigned long>(number.DeviceNumber));
  if (std::strlen(name) + 1 > size) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  std::strcpy(volumeName, name);
  return TRUE;
}
