// Cmdfob: the device plug-in of the backup key, a flash drive that keeps
// its password itself: logon, password check and change through the
// 64-byte command exchange over the vendor SCSI commands, the private area
// as the disk's first 200 sectors through READ(10) and WRITE(10).
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <windows.h>

#include "DiskPaths.h"
#include "KeyDeviceOps.h"
#include "ScsiCommand.h"
#include "SynLock.h"
#include "win32/setupapi.h"

namespace {

void Debug(const char* format, long long value) {
  char line[160];
  std::snprintf(line, sizeof line, format, value);
  OutputDebugStringA(line);
}
int LastError() { return static_cast<int>(GetLastError()); }

// One command with the data in the caller's buffer; true when the control
// call worked (and, for the sector commands, the drive answered GOOD).
bool Direct(HANDLE h, const UCHAR* cdb, UCHAR cdbLength, bool in, void* data, ULONG length, ULONG timeout,
            bool checkStatus) {
  // The vendor commands pass checkStatus as false and so succeed once the control call works. The
  // sector commands pass true and also need status 0 and the full 512 bytes, so a short transfer
  // counts as a failure.
  devcommon::ScsiResult r;
  if (!devcommon::ScsiDirect(h, cdb, cdbLength, in, data, length, timeout, 1, &r)) return false;
  if (checkStatus && (r.status != 0 || r.transferred != length)) {
    // The control call itself succeeded here, so an error code has to be set by hand for the
    // callers that log LastError().
    SetLastError(ERROR_IO_DEVICE);
    return false;
  }
  return true;
}

bool MassStorageReadSector(HANDLE h, uint32_t lba, void* buffer) {
  // The sector number goes in big-endian at bytes 2 to 5 and the count of one sector at byte 8.
  // Sector 0x00012345 gives 00 01 23 45.
  const UCHAR cdb[10] = {0x28, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0, 0, 1, 0};
  if (Direct(h, cdb, 10, true, buffer, 512, 6000, true)) return true;
  Debug("MassStorageReadSector::DeviceIoControl::Error<%d>\n", LastError());
  return false;
}

bool MassStorageWriteSector(HANDLE h, uint32_t lba, const void* buffer) {
  const UCHAR cdb[10] = {0x2A, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0, 0, 1, 0};
  if (Direct(h, cdb, 10, false, const_cast<void*>(buffer), 512, 8000, true)) return true;
  Debug("MassStorageWriteSector::DeviceIoControl::Error<%d>\n", LastError());
  return false;
}

// The first 36 bytes of the INQUIRY data.
bool MassStorageInquiry(HANDLE h, UCHAR out[36]) {
  // The drive is asked for 44 bytes, but the caller's array is filled with 36, and with none when
  // the command fails.
  UCHAR data[44];
  devcommon::ScsiResult r;
  Sleep(100);
  const bool ok = devcommon::ScsiInquiry(h, data, sizeof data, 3000, 1, &r);
  Sleep(100);
  if (!ok) {
    char line[96];
    std::snprintf(line, sizeof line, "MassStorageInquiry::DeviceIoControl::ERROR<fileHandle:%x,%d>\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)), LastError());
    OutputDebugStringA(line);
    return false;
  }
  std::memcpy(out, data, 36);
  return true;
}

bool MassStorageQueryTagData(HANDLE h, char tag[40]) {
  const UCHAR cdb[6] = {0xFB, '0', '0', '0', '0', 0};
  return Direct(h, cdb, 6, true, tag, 40, 3000, false);
}

bool MassStorageChangeInqueryData(HANDLE h, UCHAR data[44]) {
  const UCHAR cdb[10] = {0xFC, '0', '0', '0', '0', 0, 0, 0, 0, 0};
  if (Direct(h, cdb, 10, false, data, 44, 3000, false)) return true;
  Debug("MassStorageChangeInqueryData::DeviceIoControl::Error<%d>\n", LastError());
  return false;
}

bool MassStorageInData(HANDLE h, const UCHAR request[64]) {
  const UCHAR cdb[10] = {0xFD, 'P', 'L', 'R', 'C', 0, 0, 0, 0, 0};
  if (Direct(h, cdb, 10, false, const_cast<UCHAR*>(request), 64, 3000, false)) return true;
  Debug("MassStorageInData::DeviceIoControl::Error<%d>\n", LastError());
  return false;
}

bool MassStorageGetData(HANDLE h, UCHAR reply[64]) {
  const UCHAR cdb[6] = {0xFE, 'P', 'L', 'R', 'C', 0};
  return Direct(h, cdb, 6, true, reply, 64, 3000, false);
}

// One exchange is two commands in fixed order: 0xFD carries the 64-byte request out, then 0xFE
// fetches the 64-byte reply. If the request fails, no reply is asked for. Other lengths are
// refused, since both transfers move 64 bytes whatever the caller's buffers hold.
bool doTransaction(HANDLE h, const UCHAR* request, int requestLength, UCHAR* reply, int replyLength) {
  if (requestLength != 0x40 || replyLength != 0x40) {
    OutputDebugStringA("doTransaction::s_len!=0x40 ||  r_len!=0x40\n");
    return false;
  }
  if (!MassStorageInData(h, request)) {
    Debug("doTransaction::MassStorageInData...error..<%d>...\n", LastError());
    return false;
  }
  if (!MassStorageGetData(h, reply)) {
    Debug("doTransaction::MassStorageGetData...error..<%d>...\n", LastError());
    return false;
  }
  return true;
}

// One command; its reply value, or 0 when the exchange failed or the text
// does not fit.
uint32_t Command(HANDLE h, uint32_t number, UCHAR code, const char* text) {
  // The text starts at byte 5 and needs its terminator, so 5 + 58 + 1 = 64 fills the request
  // exactly; 59 characters would run past it. A null text also gives 0, which makes logon, check
  // and change fail alike.
  if (!text || std::strlen(text) > 58) return 0;
  UCHAR request[64] = {}, reply[64] = {};
  // Request layout: the number in bytes 0 to 3, the command code in byte 4, the zero-terminated
  // text from byte 5. The number is 0 for the logon and the logon's reply value for the later
  // commands.
  std::memcpy(request, &number, 4);
  request[4] = code;
  std::memcpy(request + 5, text, std::strlen(text) + 1);
  const bool ok = doTransaction(h, request, 64, reply, 64);
  uint32_t value = 0;
  std::memcpy(&value, reply, 4);
  // The request holds the password in plain form, so it is cleared before the stack frame is given
  // up, whether or not the exchange worked.
  std::memset(request, 0, sizeof request);
  return ok ? value : 0;
}

HANDLE OpenPath(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// Asks the drive for its 40-byte tag and looks for the marker text in it. The handle is opened for
// this question alone and closed again; OpenDevice opens the chosen drive anew.
bool is_morvane_3_0_key(const std::string& path) {
  OutputDebugStringA("is_morvane_3_0_key \n");
  HANDLE h = OpenPath(path);
  if (h == INVALID_HANDLE_VALUE) return false;
  // One byte more than the drive fills, so the last zero ends the text for strstr and the trace
  // line.
  char tag[41] = {};
  bool yes = false;
  if (!MassStorageQueryTagData(h, tag)) {
    Debug("MassStorageQueryTagData Error: %d\n", LastError());
  } else if (std::strstr(tag, "Morvane")) {
    char line[80];
    std::snprintf(line, sizeof line, "device tag : %s\n", tag);
    OutputDebugStringA(line);
    yes = true;
  }
  Sleep(1);
  CloseHandle(h);
  return yes;
}

// What a KEY_DEVICE_HANDLE points to: the open disk, which the object owns until CloseDevice, and
// the logon value that goes with password commands. The lock serves Locked, which runs one
// operation on the handle at a time.
class CMDFOB_HANDLE {
 public:
  CMDFOB_HANDLE(HANDLE disk, uint32_t logon) : disk(disk), logon(logon) {}
  virtual ~CMDFOB_HANDLE() = default;
  SynLock lock;
  HANDLE disk;
  uint32_t logon;
};

// Runs body with the handle's lock held and passes on its result. A null handle or a lock that
// cannot be taken gives 0 without running body. The unlock is a plain call after body, so body
// must come back by returning, not by an exception.
template <class F>
BOOL Locked(KEY_DEVICE_HANDLE h, F body) {
  auto* d = static_cast<CMDFOB_HANDLE*>(h);
  if (!d || !d->lock.Lock()) return 0;
  const BOOL result = body(d);
  d->lock.Unlock();
  return result;
}

// The INQUIRY data with one field replaced by the text, blank-padded.
BOOL ChangeField(KEY_DEVICE_HANDLE h, const char* text, size_t at, size_t width) {
  return Locked(h, [&](CMDFOB_HANDLE* d) -> BOOL {
    UCHAR data[44];
    std::memset(data, 0, sizeof data);
    if (MassStorageInquiry(d->disk, data)) {
      // The blanks go in before the text, so a short text is padded and a null one leaves the
      // field blank. "ABC" as vendor becomes the three letters and five blanks. Text beyond the
      // width is cut off, with no terminator stored.
      std::memset(data + at, ' ', width);
      const size_t n = text ? strnlen(text, width) : 0;
      if (n) std::memcpy(data + at, text, n);
      MassStorageChangeInqueryData(d->disk, data);
    }
    return 1;
  });
}
// In INQUIRY data the product text takes bytes 16 to 31 and the vendor text bytes 8 to 15.
BOOL SetProduct(KEY_DEVICE_HANDLE h, const char* text) { return ChangeField(h, text, 16, 16); }
BOOL SetVendor(KEY_DEVICE_HANDLE h, const char* text) { return ChangeField(h, text, 8, 8); }

// Asks each disk for its tag, then logs on to the first that answers as a key; further keys are
// left alone. A logon reply of 0 means failure, so the value kept in the object is nonzero. The
// disk handle is closed on each failing path, as no object owns it yet.
KEY_DEVICE_HANDLE OpenDevice(const char* text) {
  std::vector<std::string> keys;
  for (const auto& p : devcommon::DiskPaths(255))
    if (is_morvane_3_0_key(p)) keys.push_back(p);
  if (keys.empty()) return nullptr;
  HANDLE disk = OpenPath(keys.front());
  const uint32_t logon = disk == INVALID_HANDLE_VALUE ? 0 : Command(disk, 0, 4, text);
  if (logon == 0) {
    if (disk != INVALID_HANDLE_VALUE) CloseHandle(disk);
    return nullptr;
  }
  auto* d = new (std::nothrow) CMDFOB_HANDLE(disk, logon);
  if (!d) CloseHandle(disk);
  return d;
}

// Takes no lock and frees the object, so no other call on this handle may be running or follow.
// Null is accepted.
void CloseDevice(KEY_DEVICE_HANDLE h) {
  auto* d = static_cast<CMDFOB_HANDLE*>(h);
  if (!d) return;
  CloseHandle(d->disk);
  delete d;
}

// 200 sectors of 512 bytes.
unsigned PrivateSize(KEY_DEVICE_HANDLE) { return 102400; }

// The old password is not looked at: the command carries the logon value from OpenDevice and the
// new text.
BOOL ChangePassword(KEY_DEVICE_HANDLE h, const char*, const char* newText) {
  return Locked(h, [&](CMDFOB_HANDLE* d) -> BOOL { return Command(d->disk, d->logon, 1, newText) != 0; });
}

BOOL VerifyPassword(KEY_DEVICE_HANDLE h, const char* text) {
  return Locked(h, [&](CMDFOB_HANDLE* d) -> BOOL { return Command(d->disk, d->logon, 7, text) != 0; });
}

// Passes through the lock once, then returns 0 whatever the lock gave.
int GetLastErrorSlot(KEY_DEVICE_HANDLE h) {
  Locked(h, [](CMDFOB_HANDLE*) -> BOOL { return 1; });
  return 0;
}

// Moves one sector per command and stops at the first failure, leaving the earlier sectors in the
// buffer. The low eight bits of count are used, and buffer must hold 512 bytes for each sector.
BOOL ReadSectors(KEY_DEVICE_HANDLE h, unsigned first, void* buffer, unsigned count, int) {
  return Locked(h, [&](CMDFOB_HANDLE* d) -> BOOL {
    for (unsigned i = 0; i < (count & 0xFF); ++i)
      if (!MassStorageReadSector(d->disk, first + i, static_cast<char*>(buffer) + i * 512)) return 0;
    return 1;
  });
}

// Sectors written before a failing one stay written; there is no way back to the old contents.
BOOL WriteSectors(KEY_DEVICE_HANDLE h, unsigned first, const void* buffer, unsigned count, int) {
  return Locked(h, [&](CMDFOB_HANDLE* d) -> BOOL {
    for (unsigned i = 0; i < (count & 0xFF); ++i)
      if (!MassStorageWriteSector(d->disk, first + i, static_cast<const char*>(buffer) + i * 512)) return 0;
    return 1;
  });
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fill_misc(KEY_DEVICE_OPS* table) {
  if (!table) return 0;
  // Clears the slots ahead of write_bytes, so an operation this plug-in lacks reads as null.
  // write_bytes and what follows it keep the caller's values.
  std::memset(table, 0, offsetof(KEY_DEVICE_OPS, write_bytes));  // slots 0 to 14
  table->set_product_string = SetProduct;
  table->set_vendor_string = SetVendor;
  table->open_device = OpenDevice;
  table->close_device = CloseDevice;
  table->get_private_size = PrivateSize;
  table->change_password = ChangePassword;
  table->verify_password = VerifyPassword;
  table->get_last_error = GetLastErrorSlot;
  table->read_sectors = ReadSectors;
  table->write_sectors = WriteSectors;
  return 0;
}
