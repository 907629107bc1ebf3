// Tests: one raw SCSI command to a disk handle through IOCTL_SCSI_PASS_THROUGH,
// the data and sense behind the request header, as a key tool sends them.
#pragma once
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "win32/setupapi.h"

namespace vandu::test {

struct ScsiReply {
  DWORD error = 0;        // the Win32 error of a refused request, 0 when it was sent
  UCHAR status = 0xFF;    // SCSI status (0 GOOD, 2 CHECK CONDITION)
  ULONG transferred = 0;  // data length the device reports
  std::vector<UCHAR> data, sense;
  bool Sent() const { return error == 0; }
  // The sense key of a CHECK CONDITION, -1 otherwise.
  int SenseKey() const { return status == 2 && sense.size() > 2 ? sense[2] & 0x0F : -1; }
};

// `data` is the buffer sent (out) or its size read (in), at most 1024 bytes.
// GetLastError still tells why a refused request failed.
inline ScsiReply ScsiPassThrough(HANDLE h, const std::vector<UCHAR>& cdb, bool in, const std::vector<UCHAR>& data,
                                 ULONG timeout = 10) {
  struct {
    SCSI_PASS_THROUGH spt;
    UCHAR sense[24];
    UCHAR data[1024];
  } q{};
  q.spt.Length = sizeof q.spt;
  q.spt.CdbLength = static_cast<UCHAR>(std::min(cdb.size(), sizeof q.spt.Cdb));
  q.spt.SenseInfoLength = sizeof q.sense;
  q.spt.DataIn = in ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  q.spt.DataTransferLength = static_cast<ULONG>(std::min(data.size(), sizeof q.data));
  q.spt.TimeOutValue = timeout;
  q.spt.DataBufferOffset = offsetof(decltype(q), data);
  q.spt.SenseInfoOffset = offsetof(decltype(q), sense);
  if (q.spt.CdbLength) std::memcpy(q.spt.Cdb, cdb.data(), q.spt.CdbLength);
  if (q.spt.DataTransferLength) std::memcpy(q.data, data.data(), q.spt.DataTransferLength);
  DWORD got = 0;
  ScsiReply r;
  if (!DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, &q, sizeof q, &q, sizeof q, &got, nullptr)) {
    r.error = GetLastError();
    return r;
  }
  r.status = q.spt.ScsiStatus;
  r.transferred = q.spt.DataTransferLength;
  r.data.assign(q.data, q.data + std::min<size_t>(q.spt.DataTransferLength, sizeof q.data));
  r.sense.assign(q.sense, q.sense + std::min<size_t>(q.spt.SenseInfoLength, sizeof q.sense));
  return r;
}

}  // namespace vandu::test
