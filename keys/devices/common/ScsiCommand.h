// SCSI commands of the flash-drive plug-ins, through the pass-through
// requests of a disk handle. The request blocks never leave the process:
// native layout, sense data behind the header.
#pragma once
#include <cstddef>
#include <cstring>

#include <windows.h>

#include "win32/setupapi.h"

namespace devcommon {

struct ScsiResult {
  UCHAR status = 0;       // SCSI status (0 GOOD)
  ULONG transferred = 0;  // data bytes moved
  UCHAR sense[24] = {};
};

// One command with the data in the caller's buffer (IOCTL_SCSI_PASS_THROUGH_DIRECT);
// false when the control call fails (GetLastError tells why).
inline bool ScsiDirect(HANDLE h, const UCHAR* cdb, UCHAR cdbLength, bool in, void* data, ULONG length, ULONG timeout,
                       UCHAR targetId, ScsiResult* result) {
  struct {
    SCSI_PASS_THROUGH_DIRECT sptd;
    ULONG filler;
    UCHAR sense[24];
  } q{};
  q.sptd.Length = sizeof q.sptd;
  q.sptd.TargetId = targetId;
  q.sptd.CdbLength = cdbLength;
  q.sptd.SenseInfoLength = sizeof q.sense;
  q.sptd.DataIn = in ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  q.sptd.DataTransferLength = length;
  q.sptd.TimeOutValue = timeout;
  q.sptd.DataBuffer = data;
  q.sptd.SenseInfoOffset = offsetof(decltype(q), sense);
  std::memcpy(q.sptd.Cdb, cdb, cdbLength);
  DWORD got = 0;
  if (!DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &q, sizeof q, &q, sizeof q, &got, nullptr)) return false;
  result->status = q.sptd.ScsiStatus;
  result->transferred = q.sptd.DataTransferLength;
  std::memcpy(result->sense, q.sense, sizeof q.sense);
  return true;
}

// INQUIRY of `length` bytes (at most 64) through IOCTL_SCSI_PASS_THROUGH.
inline bool ScsiInquiry(HANDLE h, UCHAR* out, UCHAR length, ULONG timeout, UCHAR targetId, ScsiResult* result) {
  struct {
    SCSI_PASS_THROUGH spt;
    UCHAR sense[24];
    UCHAR data[64];
  } q{};
  if (length > sizeof q.data) return false;
  q.spt.Length = sizeof q.spt;
  q.spt.TargetId = targetId;
  q.spt.CdbLength = 6;
  q.spt.SenseInfoLength = sizeof q.sense;
  q.spt.DataIn = SCSI_IOCTL_DATA_IN;
  q.spt.DataTransferLength = length;
  q.spt.TimeOutValue = timeout;
  q.spt.DataBufferOffset = offsetof(decltype(q), data);
  q.spt.SenseInfoOffset = offsetof(decltype(q), sense);
  q.spt.Cdb[0] = 0x12;
  q.spt.Cdb[4] = length;
  DWORD got = 0;
  if (!DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, &q, sizeof q.spt, &q, sizeof q, &got, nullptr)) return false;
  result->status = q.spt.ScsiStatus;
  result->transferred = q.spt.DataTransferLength;
  std::memcpy(result->sense, q.sense, sizeof q.sense);
  std::memcpy(out, q.data, length);
  return true;
}

}  // namespace devcommon
