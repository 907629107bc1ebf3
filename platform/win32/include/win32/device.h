// Device access from user processes: CreateFile of "\\.\NAME[\rest]"
// reaches the driver that owns NAME's symbolic link in the machine host;
// DeviceIoControl, ReadFile/WriteFile, CancelIo and GetOverlappedResult on
// such handles send I/O requests to the driver. Overlapped requests always
// return ERROR_IO_PENDING; their completion sets the OVERLAPPED and its event.
#pragma once
#include "win32/errors.h"
#include "win32/types.h"

#ifndef CTL_CODE
#define CTL_CODE(type, function, method, access) \
  ((DWORD)(((type) << 16) | ((access) << 14) | ((function) << 2) | (method)))
#endif
#ifndef METHOD_BUFFERED
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#endif
#ifndef FILE_ANY_ACCESS
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#endif
#ifndef FILE_DEVICE_UNKNOWN
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_UNKNOWN 0x00000022
#endif

#ifndef ERROR_HANDLES_CLOSED
#define ERROR_HANDLES_CLOSED 676L
#endif
#ifndef ERROR_NETNAME_DELETED
#define ERROR_NETNAME_DELETED 64L
#endif
#ifndef ERROR_NO_SYSTEM_RESOURCES
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#endif
#ifndef ERROR_MR_MID_NOT_FOUND
#define ERROR_MR_MID_NOT_FOUND 317L
#endif

// Disk performance counters of a physical drive ("\\.\PhysicalDriveN").
#define IOCTL_DISK_PERFORMANCE 0x00070020
typedef struct _DISK_PERFORMANCE {
  LARGE_INTEGER BytesRead;
  LARGE_INTEGER BytesWritten;
  LARGE_INTEGER ReadTime;   // 100 ns units
  LARGE_INTEGER WriteTime;  // 100 ns units
  LARGE_INTEGER IdleTime;   // 100 ns units
  DWORD ReadCount;
  DWORD WriteCount;
  DWORD QueueDepth;
  DWORD SplitCount;
  LARGE_INTEGER QueryTime;
  DWORD StorageDeviceNumber;
  WCHAR StorageManagerName[8];
} DISK_PERFORMANCE, *PDISK_PERFORMANCE;
// The counters' bytes without the structure's tail padding.
#define DISK_PERFORMANCE_BYTES 84

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                     LPOVERLAPPED ov);
BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait);
// Cancels the calling thread's requests on the handle.
BOOL CancelIo(HANDLE h);

namespace vandu {

// The Win32 error of a kernel status, as the system maps them.
DWORD NtStatusToWin32Error(LONG status);

class KObject;
// DeviceIoControl of IOCTL_SCSI_PASS_THROUGH_DIRECT.
BOOL ScsiPassThroughDirect(KObject& obj, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                           LPOVERLAPPED ov);

}  // namespace vandu
