// The RAM test plug-in: the device plug-in of the machine's "ramkey"
// simulated flash key (a disk of model "flashkey" whose private area is
// reached with vendor command 0xF0, see platform/devices/src/ramkey.cpp).
// open_device finds the first such disk that the device password unlocks.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <windows.h>

#include "DiskPaths.h"
#include "KeyDeviceOps.h"
#include "win32/setupapi.h"

namespace {

struct Device {
  HANDLE h;
  int lastError;
};

// One vendor command; true on GOOD status.
bool Vendor(Device* d, UCHAR sub, uint32_t lba, uint16_t count, bool in, void* data, ULONG length) {
  struct {
    SCSI_PASS_THROUGH_DIRECT sptd;
    ULONG filler;
    UCHAR sense[24];
  } q{};
  q.sptd.Length = sizeof q.sptd;
  q.sptd.CdbLength = 10;
  q.sptd.SenseInfoLength = sizeof q.sense;
  q.sptd.DataIn = in ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  q.sptd.DataTransferLength = length;
  q.sptd.TimeOutValue = 10;
  q.sptd.DataBuffer = data;
  q.sptd.SenseInfoOffset = offsetof(decltype(q), sense);
  const UCHAR cdb[10] = {
      0xF0, sub, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), UCHAR(count >> 8), UCHAR(count),
      0,    0};
  std::memcpy(q.sptd.Cdb, cdb, sizeof cdb);
  DWORD got = 0;
  if (!DeviceIoControl(d->h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &q, sizeof q, &q, sizeof q, &got, nullptr)) {
    d->lastError = static_cast<int>(GetLastError());
    return false;
  }
  if (q.sptd.ScsiStatus != 0) {
    d->lastError = (q.sense[2] & 0x0F) << 16 | q.sense[12] << 8 | q.sense[13];
    return false;
  }
  if (q.sptd.DataTransferLength != length) {
    d->lastError = ERROR_IO_DEVICE;
    return false;
  }
  return true;
}

bool IsRamKey(HANDLE h) {
  struct {
    SCSI_PASS_THROUGH spt;
    UCHAR sense[24];
    UCHAR data[36];
  } q{};
  q.spt.Length = sizeof q.spt;
  q.spt.CdbLength = 6;
  q.spt.SenseInfoLength = sizeof q.sense;
  q.spt.DataIn = SCSI_IOCTL_DATA_IN;
  q.spt.DataTransferLength = sizeof q.data;
  q.spt.TimeOutValue = 10;
  q.spt.DataBufferOffset = offsetof(decltype(q), data);
  q.spt.SenseInfoOffset = offsetof(decltype(q), sense);
  q.spt.Cdb[0] = 0x12;
  q.spt.Cdb[4] = 36;
  DWORD got;
  return DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, &q, sizeof q.spt, &q, sizeof q, &got, nullptr) &&
         q.spt.ScsiStatus == 0 && q.spt.DataTransferLength == 36 && std::memcmp(q.data + 8, "KT.Mrv  ", 8) == 0;
}

KEY_DEVICE_HANDLE OpenDevice(const char* password) {
  if (!password || std::strlen(password) != 24) return nullptr;
  for (const auto& path : devcommon::DiskPaths()) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    Device probe{h, 0};
    char pw[24];
    std::memcpy(pw, password, 24);
    if (IsRamKey(h) && Vendor(&probe, 0x01, 0, 0, false, pw, 24)) {
      SecureWipe(pw, sizeof pw);
      return new (std::nothrow) Device{h, 0};
    }
    SecureWipe(pw, sizeof pw);
    CloseHandle(h);
  }
  return nullptr;
}

void CloseDevice(KEY_DEVICE_HANDLE h) {
  auto* d = static_cast<Device*>(h);
  if (!d) return;
  Vendor(d, 0x06, 0, 0, false, nullptr, 0);
  CloseHandle(d->h);
  delete d;
}

unsigned PrivateSize(KEY_DEVICE_HANDLE h) {
  UCHAR v[4] = {};
  if (!h || !Vendor(static_cast<Device*>(h), 0x02, 0, 0, true, v, 4)) return 0;
  return unsigned(v[0]) << 24 | unsigned(v[1]) << 16 | unsigned(v[2]) << 8 | v[3];
}

BOOL ChangePassword(KEY_DEVICE_HANDLE h, const char* old, const char* now) {
  if (!h || !old || !now || std::strlen(old) != 24 || std::strlen(now) != 24) return FALSE;
  char both[48];
  std::memcpy(both, old, 24);
  std::memcpy(both + 24, now, 24);
  const bool ok = Vendor(static_cast<Device*>(h), 0x05, 0, 0, false, both, 48);
  SecureWipe(both, sizeof both);
  return ok;
}

int LastError(KEY_DEVICE_HANDLE h) { return h ? static_cast<Device*>(h)->lastError : 0; }

BOOL ReadSectors(KEY_DEVICE_HANDLE h, unsigned first, void* buffer, unsigned count, int) {
  if (!h || !buffer || count == 0 || count > 128) return FALSE;
  return Vendor(static_cast<Device*>(h), 0x03, first, static_cast<uint16_t>(count), true, buffer, count * 512);
}

BOOL WriteSectors(KEY_DEVICE_HANDLE h, unsigned first, const void* buffer, unsigned count, int) {
  if (!h || !buffer || count == 0 || count > 128) return FALSE;
  return Vendor(static_cast<Device*>(h), 0x04, first, static_cast<uint16_t>(count), false, const_cast<void*>(buffer),
                count * 512);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fill_misc(KEY_DEVICE_OPS* table) {
  if (!table) return 0;
  table->open_device = OpenDevice;
  table->close_device = CloseDevice;
  table->get_private_size = PrivateSize;
  table->change_password = ChangePassword;
  table->get_last_error = LastError;
  table->read_sectors = ReadSectors;
  table->write_sectors = WriteSectors;
  return 1;
}
