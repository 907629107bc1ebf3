// IsRemovableDrive: the removable-medium bit of the drive's INQUIRY data.
#include "RemovableDrive.h"

#include <win32/byteorder.h>

#include <cstdio>
#include <cstring>

namespace {
using le::Put16;
using le::Put32;
}  // namespace

BOOL ScsiInquiry(HANDLE device, uint8_t* b, DWORD* error) {
  *error = 0;
  std::memset(b, 0, SCSI_INQUIRY_BUFFER_SIZE);
  Put16(b + 0, 44);   // record length
  b[4] = 1;           // target id
  b[6] = 6;           // command length
  b[7] = 24;          // sense length
  b[8] = 1;           // data in
  Put32(b + 12, 36);  // data length
  Put32(b + 16, 3000);
  Put32(b + 20, 80);  // data offset
  Put32(b + 24, 48);  // sense offset
  b[28] = 0x12;       // INQUIRY
  b[32] = 36;
  Sleep(100);
  DWORD returned = 0;
  BOOL ok = DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH, b, 44, b, 80 + 36, &returned, nullptr);
  Sleep(100);
  if (!ok) *error = GetLastError();
  return ok;
}

BOOL IsRemovableDrive(char letter) {
  char path[8];
  std::snprintf(path, sizeof path, "\\\\.\\%c:", letter);
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  uint8_t buffer[SCSI_INQUIRY_BUFFER_SIZE];
  DWORD error = 0;
  BOOL removable = ScsiInquiry(h, buffer, &error) && (buffer[81] & 0x80) != 0;
  CloseHandle(h);
  return removable;
}
