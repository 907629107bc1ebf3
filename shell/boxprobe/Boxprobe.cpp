// Boxprobe: whether a drive letter is at this moment a mounted volume of the
// virtual-disk driver (an open safe box). Keeps no state.
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "VDiskControl.h"

extern "C" __attribute__((visibility("default"))) int IsSafeBox(int drive) {
  HANDLE h = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  static_assert(sizeof(VDISK_DRIVE_LIST) == 3748);
  uint8_t list[sizeof(VDISK_DRIVE_LIST)];
  std::memset(list, 0, sizeof list);
  DWORD got = 0;
  DeviceIoControl(h, VDISK_MOUNT_LIST, list, sizeof list, list, sizeof list, &got, nullptr);
  uint32_t mask;
  std::memcpy(&mask, list, 4);
  CloseHandle(h);
  return (mask & (1u << (drive & 31))) ? 1 : 0;
}
