// keyAssist.dll's stand-in: the flash-drive vendor library over the
// machine's "kvdrmkey" drives (disks of INQUIRY model "KvDrmKey", hidden
// area behind vendor command 0xF5, see platform/devices/src/kvdrmkey.cpp).
//
// Drives are numbered from 1 in the disk interfaces' order. OpenUSBDisk
// opens the first; SetCurrentDrive(handle, n, password) moves the handle
// to drive n and unlocks its hidden area. Results are 1 or 0, a handle or
// NULL; the reason of the last failure (of any thread) is GetTheLastError:
//   0 none, 1 no such drive, 2 bad argument, 3 wrong password,
//   4 the drive failed the command, 5 no drive selected and unlocked,
//   6 not offered by this library.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <windows.h>

#include "DiskPaths.h"
#include "ScsiCommand.h"
#include "win32/setupapi.h"

namespace {

enum : uint32_t {
  kNone = 0,
  kNoDrive = 1,
  kBadArgument = 2,
  kWrongPassword = 3,
  kDriveFailed = 4,
  kNotReady = 5,
  kNotOffered = 6
};
std::atomic<uint32_t> g_lastError{kNone};
int Fail(uint32_t code) {
  g_lastError = code;
  return 0;
}

struct Drive {
  HANDLE h = INVALID_HANDLE_VALUE;
  int number = 0;
  bool unlocked = false;
};

// One vendor command; 0 on GOOD status, else the error code.
uint32_t Vendor(HANDLE h, UCHAR sub, uint32_t lba, uint16_t count, bool in, void* data, ULONG length) {
  const UCHAR cdb[10] = {
      0xF5, sub, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), UCHAR(count >> 8), UCHAR(count),
      0,    0};
  devcommon::ScsiResult r;
  if (!devcommon::ScsiDirect(h, cdb, sizeof cdb, in, data, length, 30, 0, &r)) return kDriveFailed;
  if (r.status != 0) return (r.sense[2] & 0x0F) == 0x07 ? kWrongPassword : kDriveFailed;
  return r.transferred == length ? kNone : kDriveFailed;
}

bool Inquiry(HANDLE h, UCHAR data[36]) {
  devcommon::ScsiResult r;
  return devcommon::ScsiInquiry(h, data, 36, 10, 0, &r) && r.status == 0 && r.transferred == 36;
}

bool IsKvDrm(HANDLE h) {
  UCHAR d[36];
  return Inquiry(h, d) && std::memcmp(d + 8, "KT.Mrv  KvDrmKey", 16) == 0;
}

// Drive n (from 1), opened; INVALID_HANDLE_VALUE when there is none.
HANDLE OpenDrive(int n) {
  for (const std::string& path : devcommon::DiskPaths()) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    if (IsKvDrm(h) && --n == 0) return h;
    CloseHandle(h);
  }
  return INVALID_HANDLE_VALUE;
}

Drive* Ready(void* handle) {
  auto* d = static_cast<Drive*>(handle);
  if (!d) return Fail(kBadArgument), nullptr;
  if (!d->unlocked) return Fail(kNotReady), nullptr;
  return d;
}

// A password field: at most 15 characters and a zero.
bool Field(const char* password, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (!password) return false;
  const size_t n = strnlen(password, 16);
  if (n > 15) return false;
  std::memcpy(out, password, n);
  return true;
}

void Trim(const UCHAR* from, size_t n, char* to) {
  while (n && from[n - 1] == ' ') --n;
  std::memcpy(to, from, n);
  to[n] = 0;
}

}  // namespace

#define KEYASSIST_EXPORT extern "C" __attribute__((visibility("default")))

KEYASSIST_EXPORT void* OpenUSBDisk() {
  HANDLE h = OpenDrive(1);
  if (h == INVALID_HANDLE_VALUE) return Fail(kNoDrive), nullptr;
  auto* d = new (std::nothrow) Drive{h, 1, false};
  if (!d) CloseHandle(h);
  g_lastError = d ? kNone : kDriveFailed;
  return d;
}

KEYASSIST_EXPORT void CloseUSBDisk(void* handle) {
  auto* d = static_cast<Drive*>(handle);
  if (!d) return;
  if (d->unlocked) Vendor(d->h, 0x06, 0, 0, false, nullptr, 0);
  CloseHandle(d->h);
  delete d;
}

KEYASSIST_EXPORT int SetCurrentDrive(void* handle, int number, const char* password) {
  auto* d = static_cast<Drive*>(handle);
  uint8_t field[16];
  if (!d || number < 1 || !Field(password, field)) return Fail(kBadArgument);
  if (number != d->number) {
    HANDLE h = OpenDrive(number);
    if (h == INVALID_HANDLE_VALUE) return Fail(kNoDrive);
    CloseHandle(d->h);
    d->h = h;
    d->number = number;
  }
  d->unlocked = false;
  const uint32_t e = Vendor(d->h, 0x01, 0, 0, false, field, 16);
  std::memset(field, 0, sizeof field);
  if (e) return Fail(e);
  d->unlocked = true;
  g_lastError = kNone;
  return 1;
}

KEYASSIST_EXPORT int GetPVNameInfo(void* handle, char* vendor, char* product) {
  auto* d = static_cast<Drive*>(handle);
  UCHAR data[36];
  if (!d || !vendor || !product) return Fail(kBadArgument);
  if (!Inquiry(d->h, data)) return Fail(kDriveFailed);
  Trim(data + 8, 8, vendor);
  Trim(data + 16, 16, product);
  return 1;
}

KEYASSIST_EXPORT int CheckAuthorizeKey(void* handle, const char* password) {
  auto* d = static_cast<Drive*>(handle);
  uint8_t field[16];
  if (!d || !Field(password, field)) return Fail(kBadArgument);
  const uint32_t e = Vendor(d->h, 0x02, 0, 0, false, field, 16);
  std::memset(field, 0, sizeof field);
  return e ? Fail(e) : 1;
}

KEYASSIST_EXPORT int ChangeAuthorizeKey(void* handle, const char* oldPassword, const char* newPassword) {
  auto* d = static_cast<Drive*>(handle);
  uint8_t both[32];
  if (!d || !Field(oldPassword, both) || !Field(newPassword, both + 16)) return Fail(kBadArgument);
  const uint32_t e = Vendor(d->h, 0x03, 0, 0, false, both, 32);
  std::memset(both, 0, sizeof both);
  return e ? Fail(e) : 1;
}

KEYASSIST_EXPORT int ReadHiddenArea(void* handle, uint32_t first, uint16_t count, void* buffer) {
  Drive* d = Ready(handle);
  if (!d) return 0;
  if (!buffer || count == 0 || count > 128) return Fail(kBadArgument);
  const uint32_t e = Vendor(d->h, 0x04, first, count, true, buffer, count * 512u);
  return e ? Fail(e) : 1;
}

KEYASSIST_EXPORT int WriteHiddenArea(void* handle, uint32_t first, uint16_t count, const void* buffer) {
  Drive* d = Ready(handle);
  if (!d) return 0;
  if (!buffer || count == 0 || count > 128) return Fail(kBadArgument);
  const uint32_t e = Vendor(d->h, 0x05, first, count, false, const_cast<void*>(buffer), count * 512u);
  return e ? Fail(e) : 1;
}

KEYASSIST_EXPORT uint32_t GetTheLastError() { return g_lastError; }

KEYASSIST_EXPORT int GetNumberOfDrive() {
  int n = 0;
  for (HANDLE h; (h = OpenDrive(n + 1)) != INVALID_HANDLE_VALUE; ++n) CloseHandle(h);
  return n;
}

KEYASSIST_EXPORT uint32_t GetLibVersion() { return 0x00010000; }

// Not offered by this stand-in: they fail with code 6.
KEYASSIST_EXPORT int GetDriveLetter(void*) { return Fail(kNotOffered); }
KEYASSIST_EXPORT int GetCDRomDriveLetter(void*) { return Fail(kNotOffered); }
KEYASSIST_EXPORT int SetPVNameInfo(void*, const char*, const char*) { return Fail(kNotOffered); }
KEYASSIST_EXPORT int DiskPartition(void*, uint32_t, uint32_t) { return Fail(kNotOffered); }
KEYASSIST_EXPORT int GetFormatProgress(void*) { return Fail(kNotOffered); }
#ifndef KEYASSIST_WITHOUT_LOADISO  // a library that lacks a function, for tests
KEYASSIST_EXPORT int LoadISO(void*, const char*) { return Fail(kNotOffered); }
#endif
