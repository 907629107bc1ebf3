// The Alcor flash-controller command layer: SCSI pass-through of 10-byte
// vendor CDBs to the one drive of the process.
#include "ArLib.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <vector>

#include "win32/setupapi.h"
#include "win32/sysinfo.h"
#include <win32/byteorder.h>
#include <win32/memory.h>

namespace {

// The state shared by the whole command layer. Send uses `device`, where both null and
// INVALID_HANDLE_VALUE mean no drive. `opened` becomes TRUE in AR_CheckPassword alone, and most
// operations refuse to run before that. `vendorSector` caches the last configuration page, which
// some functions read or send back without asking the drive. There is no lock around it, so calls
// must not overlap.
struct AR_DRIVE_STATE {
  uint8_t vendorSector[512] = {};
  BOOL opened = FALSE;
  HANDLE device = INVALID_HANDLE_VALUE;
  int revisionFlag = 0;
} g_s;

void Trace(const char* line) { std::fputs(line, stdout); }

// One command. Success: the call went through with GOOD status and, for
// data in, every byte asked for.
bool Send(const arlib::Cdb10& cdb, bool in, ULONG length, void* data, ULONG timeout) {
  // The sense bytes sit right behind the request in one block, because the driver finds them
  // through an offset from the start of that block.
  struct {
    SCSI_PASS_THROUGH_DIRECT sptd;
    UCHAR sense[32];
  } q;
  std::memset(&q, 0, sizeof q);
  q.sptd.Length = sizeof q.sptd;
  q.sptd.TargetId = 1;
  q.sptd.CdbLength = 10;
  q.sptd.SenseInfoLength = 8;
  q.sptd.DataIn = in ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  q.sptd.DataTransferLength = length;
  q.sptd.TimeOutValue = timeout;
  q.sptd.DataBuffer = data;
  q.sptd.SenseInfoOffset = offsetof(decltype(q), sense);
  std::memcpy(q.sptd.Cdb, cdb.data(), cdb.size());
  DWORD got = 0;
  if (g_s.device == INVALID_HANDLE_VALUE || g_s.device == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!DeviceIoControl(g_s.device, IOCTL_SCSI_PASS_THROUGH_DIRECT, &q, sizeof q, &q, sizeof q, &got, nullptr))
    return false;
  // The driver writes the byte count actually moved back into DataTransferLength, so a short read
  // shows up here. The last error is set by hand because the control call itself succeeded.
  if (q.sptd.ScsiStatus != 0 || (in && q.sptd.DataTransferLength != length)) {
    SetLastError(ERROR_IO_DEVICE);
    return false;
  }
  return true;
}

// The page commands move 512 bytes with nothing but the code in the CDB. Time-outs in this group
// are in seconds: 150 here, 2 for TEST UNIT READY and vendor writes.
bool SendPageCommand(uint8_t code, bool in, uint8_t* page) { return Send(arlib::PageCdb(code), in, 512, page, 150); }
bool SendTestUnitReady() { return Send(arlib::PageCdb(0x00), false, 0, nullptr, 2); }
// The data must hold count * 512 bytes; with a one-byte count that is at most 255 sectors, or
// 130560 bytes.
bool SendVendorWrite(uint8_t code, uint32_t sector, uint8_t count, const void* data) {
  return Send(arlib::VendorWriteCdb(code, sector, count), false, count * 512u, const_cast<void*>(data), 2);
}
bool SendVendorRead(uint8_t code, uint32_t sector, uint8_t count, void* data, bool flag51 = false) {
  return Send(arlib::VendorReadCdb(code, sector, count, flag51), true, count * 512u, data, 150);
}

// Leaves `opened` as it is; the callers clear it themselves before coming here.
void CloseDrive() {
  if (g_s.device != INVALID_HANDLE_VALUE && g_s.device != nullptr) CloseHandle(g_s.device);
  g_s.device = INVALID_HANDLE_VALUE;
}

// Reads the status and the configuration page of a drive just opened.
BOOL ReadPages() {
  if (!SendPageCommand(0x75, true, g_s.vendorSector)) {
    Trace("[LIB] Get Password sector FAILED\n");
    CloseDrive();
    SetLastError(AR_ERR_PASSWORD_SECTOR);
    return FALSE;
  }
  if (!SendPageCommand(0x82, true, g_s.vendorSector)) {
    Trace("[LIB] Get Vendor 512bytes sector FAILED\n");
    CloseDrive();
    SetLastError(AR_ERR_VENDOR_SECTOR);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// ---- command bytes ---------------------------------------------------------------
namespace arlib {
// Gives callers outside this file the same path as Send, and with it the same drive.
bool Transfer(const Cdb10& cdb, bool in, ULONG length, void* data, ULONG timeout) {
  return Send(cdb, in, length, data, timeout);
}
Cdb10 PageCdb(uint8_t code) {
  Cdb10 c{};
  c[0] = code;
  return c;
}
Cdb10 CdbCommand(const uint8_t first8[8]) {
  Cdb10 c{};
  std::memcpy(c.data(), first8, 8);
  return c;
}
// The READ(10)/WRITE(10) layout: sector big-endian in bytes 2 to 5, count in byte 8. Sector
// 0x00012345 with count 4 gives 00 01 23 45 and 04. The other sector commands reuse it with their
// own code in byte 0.
Cdb10 VendorWriteCdb(uint8_t code, uint32_t sector, uint8_t count) {
  Cdb10 c{};
  c[0] = code;
  be::Put32(&c[2], sector);
  c[8] = count;
  return c;
}
Cdb10 Write10Cdb(uint32_t sector, uint8_t count) { return VendorWriteCdb(0x2A, sector, count); }
Cdb10 Read10Cdb(uint32_t sector, uint8_t count) { return VendorWriteCdb(0x28, sector, count); }
Cdb10 PassThroughWriteCdb(uint32_t sector, uint8_t selector, uint8_t count) {
  Cdb10 c{};
  c[0] = 0xFA;
  c[1] = 0x2A;
  be::Put32(&c[2], sector);
  c[6] = selector;
  c[8] = count;
  return c;
}
// Byte 1 becomes 0x51 for code 0xF6 with the flag set, and stays 0 in each other case.
Cdb10 VendorReadCdb(uint8_t code, uint32_t sector, uint8_t count, bool flag51) {
  Cdb10 c = VendorWriteCdb(code, sector, count);
  c[1] = code == 0xF6 && flag51 ? 0x51 : 0;
  return c;
}
// Index of the first 0xAA 0x55 pair, or -1. The search starts at 1 so that there is a byte before
// the marker to hold the checksum. The first pair counts, even if the page holds another one
// later.
static int Marker(const uint8_t page[512]) {
  for (int m = 1; m < 511; ++m)
    if (page[m] == 0xAA && page[m + 1] == 0x55) return m;
  return -1;
}
// Adds up the bytes ahead of the checksum byte, modulo 256. With the marker at 100, bytes 0 to 98
// are summed and the result belongs in byte 99.
static uint8_t SumBefore(const uint8_t page[512], int m) {
  unsigned sum = 0;
  for (int i = 0; i <= m - 2; ++i) sum += page[i];
  return static_cast<uint8_t>(sum);
}
// Has to run after the last change to the bytes ahead of the marker. A page without a marker is
// left alone and gives false.
bool ApplyPageChecksum(uint8_t page[512]) {
  const int m = Marker(page);
  if (m < 1) return false;
  page[m - 1] = SumBefore(page, m);
  return true;
}
bool PageChecksumHolds(const uint8_t page[512]) {
  const int m = Marker(page);
  return m >= 1 && page[m - 1] == SumBefore(page, m);
}
// Sums the 48 record bytes from 353, adding each byte's index and counting a zero byte as 1. Index
// 13 is left out, because byte 366 holds the checksum itself. For 48 zero bytes the indexes give
// 1128 - 13 = 1115, the ones add 47, and 1162 modulo 256 is 138.
uint8_t UserRecordChecksum(const uint8_t page[512]) {
  unsigned sum = 0;
  for (unsigned i = 0; i < 48; ++i)
    if (i != 13) sum += i + (page[353 + i] ? page[353 + i] : 1u);
  return static_cast<uint8_t>(sum);
}
// Two masked texts go into the upper part of the first half of the block, and a third, unmasked,
// into the second half. With both masked texts at their limit of 60, the closing seed lands at 135
// + 60 + 60 = 255, the last byte before the third text's length at 256.
void BuildSecurityBlock(const char* text1, const char* text2, const char* text3, uint8_t seed, uint8_t b[512]) {
  std::memset(b, 0, 512);
  // Character i is XORed with bit i modulo 8 of the seed, so at most one bit of it changes. Seed
  // 0x05 turns "ABC" (41 42 43) into 40 42 47. Positions past the end of the text count as zero
  // before masking.
  auto mask = [&](const char* t, size_t n, uint8_t* out) {
    for (size_t i = 0; i < n; ++i)
      out[i] = static_cast<uint8_t>((i < std::strlen(t) ? t[i] : 0) ^ (seed & (1 << (i % 8))));
  };
  size_t l1 = std::min<size_t>(std::strlen(text1), 60), l2 = std::min<size_t>(std::strlen(text2), 60);
  // A single character is stored as two bytes, the second being a masked zero.
  if (l1 == 1) l1 = 2;
  b[128] = seed;
  b[129] = static_cast<uint8_t>(l1);
  mask(text1, l1, b + 130);
  b[130 + l1] = 0xAA;
  b[131 + l1] = 0x55;
  b[132 + l1] = static_cast<uint8_t>(l2);
  mask(text2, l2, b + 133 + l1);
  b[133 + l1 + l2] = 0xAA;
  b[134 + l1 + l2] = 0x55;
  b[135 + l1 + l2] = seed;
  // The text starts at 257, so 255 characters end exactly at the block's last byte.
  const size_t l3 = std::min<size_t>(std::strlen(text3), 255);
  b[256] = static_cast<uint8_t>(l3);
  std::memcpy(b + 257, text3, l3);
}
// Expects a lower-cased path, as DiskPaths delivers it. The first test that fits decides, so the
// two vendor names go before the revision numbers. The flag is left untouched when nothing
// matches.
bool MatchDrivePath(const std::string& p, int* flag) {
  auto has = [&](const char* t) { return p.find(t) != std::string::npos; };
  if (has("usbalcor#disk&ven_generic"))
    *flag = 0;
  else if (has("usbstor#disk&ven_jetflash"))
    *flag = 1;
  else if (has("usbstor#disk&ven") && has("8.01"))
    *flag = 0;
  else if (has("usbstor#disk&ven") && has("8.07"))
    *flag = 1;
  else
    return false;
  return true;
}
}  // namespace arlib

// ---- drive discovery -------------------------------------------------------------
namespace {
// The disk interfaces' paths, lower-cased; at most `limit`.
std::vector<std::string> DiskPaths(const GUID* g, size_t limit) {
  std::vector<std::string> out;
  HDEVINFO set = SetupDiGetClassDevsA(g, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE_DEVINFO) return out;
  // Any failure ends the enumeration, and the paths found so far are still returned.
  for (DWORD i = 0; i < limit; ++i) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, g, i, &data)) break;
    DWORD need = 0;
    // This first call is made just for the size: it has no buffer and is expected to fail, leaving
    // the needed byte count in `need`.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
    if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || need > 4096) break;
    std::vector<char> buffer(need);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    // cbSize must be the size of the fixed structure, not of the buffer with the path behind it,
    // or the call is refused.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr)) break;
    std::string p = detail->DevicePath;
    for (auto& ch : p) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.push_back(p);
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}
HANDLE OpenPath(const char* path) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}
}  // namespace

namespace {
// The major version of Windows; 0 when it cannot be read.
DWORD OsMajor() {
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  return GetVersionExA(&v) ? v.dwMajorVersion : 0;
}
// Gives the form \\.\E: without a closing backslash, which opens the volume itself; with the
// backslash it would name the root directory.
std::string LetterDevice(char letter) { return std::string("\\\\.\\") + letter + ':'; }
// Windows Vista and later: the controller is reached through a drive
// letter, the first that is its CD-ROM drive or a removable drive answering
// the configuration-page read. Empty when none is.
std::string ControllerLetterDevice() {
  for (char l = 'A'; l <= 'Z'; ++l) {
    const char root[] = {l, ':', '\\', 0};
    const UINT type = GetDriveTypeA(root);
    if (type == DRIVE_CDROM && IsAutorunCdDrive(root)) return LetterDevice(l);
    if (type != DRIVE_REMOVABLE) continue;
    const std::string device = LetterDevice(l);
    HANDLE h = OpenPath(device.c_str());
    if (h == INVALID_HANDLE_VALUE) continue;
    // Send talks to the shared handle, so the candidate takes its place for one command. The
    // earlier handle must be back before the candidate is closed, or the state would keep a closed
    // handle.
    const HANDLE kept = g_s.device;
    g_s.device = h;
    uint8_t page[512];
    const bool answers = SendPageCommand(0x82, true, page);
    SecureWipe(page, sizeof page);
    g_s.device = kept;
    CloseHandle(h);
    if (answers) return device;
  }
  return {};
}
}  // namespace

// Windows 2000 to Server 2003 open the interface path itself; later systems
// a drive letter of the controller.
BOOL FindAlcorDrivePath(const GUID* interfaceClass, int n, char path[260]) {
  const DWORD major = OsMajor();
  int count = 0;
  for (const std::string& p : DiskPaths(interfaceClass, 26)) {
    int flag = 0;
    // n counts from 1 and counts matching drives alone: the increment is not reached for a path
    // that does not match.
    if (!arlib::MatchDrivePath(p, &flag) || ++count != n) continue;
    g_s.revisionFlag = flag;
    const std::string out = major >= 6 ? ControllerLetterDevice() : p;
    // The caller's array has 260 bytes, so 259 characters and the terminator are the most that
    // fit.
    if (out.size() >= 260) return FALSE;
    std::memcpy(path, out.c_str(), out.size() + 1);
    return TRUE;
  }
  return FALSE;
}

HANDLE OpenAlcorDrive(int n) {
  // A version that cannot be read counts as 0 and is refused here as well.
  if (OsMajor() < 5) return INVALID_HANDLE_VALUE;
  char path[260];
  if (!FindAlcorDrivePath(&GUID_DEVINTERFACE_DISK, n, path)) return INVALID_HANDLE_VALUE;
  return OpenPath(path);
}

HANDLE OpenAlcorDriveByIndex(int n) {
  int count = 0;
  for (const std::string& p : DiskPaths(&GUID_DEVINTERFACE_DISK, 26)) {
    // Unlike FindAlcorDrivePath, n counts from 0 here, and the test is a looser one: "usbstor" and
    // "8.0" anywhere in the path.
    if (p.find("usbstor") == std::string::npos || p.find("8.0") == std::string::npos || count++ != n) continue;
    g_s.revisionFlag = p.find("8.07") != std::string::npos;
    if (OsMajor() < 6) return OpenPath(p.c_str());
    // The instance part: between the revision's '#' and "#{".
    const size_t end = p.find("#{"), begin = end == std::string::npos ? end : p.rfind('#', end - 1);
    if (end == std::string::npos || begin == std::string::npos) return INVALID_HANDLE_VALUE;
    // Bit 0 of the mask stands for A. A mask of 0x30 means E and F, and E is opened.
    const uint32_t mask = GetDeviceDriveLetters(p.substr(begin + 1, end - begin - 1).c_str());
    for (char l = 'A'; l <= 'Z'; ++l)
      if (mask >> (l - 'A') & 1) return OpenPath(LetterDevice(l).c_str());
    return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

// Uses the same test as OpenAlcorDriveByIndex, so the indexes that function can find run from 0 to
// one less than this count.
int CountAlcorDrives() {
  int n = 0;
  for (const std::string& p : DiskPaths(&GUID_DEVINTERFACE_DISK, 26))
    if (p.find("usbstor") != std::string::npos && p.find("8.0") != std::string::npos) ++n;
  return n;
}

// Drops any earlier drive, then opens drive n and loads its page. `opened` stays FALSE:
// AR_CheckPassword has to follow before the operations that need an opened drive will work.
BOOL AR_InitLibByIndex(int n) {
  std::memset(g_s.vendorSector, 0, sizeof g_s.vendorSector);
  g_s.opened = FALSE;
  CloseDrive();
  g_s.device = OpenAlcorDriveByIndex(n);
  if (g_s.device == INVALID_HANDLE_VALUE || g_s.device == nullptr) {
    Trace("[LIB] Can not find Alcor flash disk\n");
    SetLastError(AR_ERR_NOT_FOUND);
    return FALSE;
  }
  return ReadPages();
}

BOOL IsAutorunCdDrive(const char* root) {
  if (!root || !*root || GetDriveTypeA(root) != DRIVE_CDROM) return FALSE;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
  char name[] = "\\DosDevices\\ :";
  // Index 12 is the blank between the backslash and the colon; the drive letter takes its place.
  name[12] = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  BYTE value[1024] = {};
  DWORD size = sizeof value - 2, type = 0;
  const bool got = RegQueryValueExA(key, name, nullptr, &type, value, &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  if (!got) return FALSE;
  std::string text;
  // The value is taken as UTF-16 text and the low byte of each pair is kept, which is enough for
  // the two plain words searched below. A value longer than the buffer makes the query fail, and
  // the answer is then FALSE.
  for (DWORD i = 0; i + 1 < size; i += 2) text += static_cast<char>(std::tolower(value[i]));
  return text.find("autorun") != std::string::npos && text.find("disk") != std::string::npos;
}

// ---- the plug-in's operations ----------------------------------------------------
BOOL AR_CheckPassword(int n, const char* text) {
  const uint8_t* p = g_s.vendorSector + 404;
  DWORD code = 0;
  if (n == 0) {
    // Length 0 stands for "no password": it passes when text is null and the first two stored
    // characters are zero.
    if (text || p[0] || p[2]) code = AR_ERR_PASSWORD_ABSENT;
  } else if (!text || n < 0) {
    code = AR_ERR_PASSWORD_ABSENT;
  } else {
    for (int i = 0; i < n && !code; ++i)
      if (i >= 24 || static_cast<uint8_t>(text[i]) != p[2 * i]) code = AR_ERR_PASSWORD_MISMATCH;
    // The characters given all agree, but the stored password goes on. With "abcd" stored, "abc"
    // and n = 3 finds 'd' at p[6] and ends here.
    if (!code && n < 24 && p[2 * n] != 0) code = AR_ERR_PASSWORD_LONGER;
  }
  if (code) {
    g_s.opened = FALSE;
    CloseDrive();
    SetLastError(code);
    return FALSE;
  }
  g_s.opened = TRUE;
  return TRUE;
}

// Closes any earlier drive, opens the first matching one, loads its page and checks the password.
// If ReadPages fails, the check is skipped and the error code set there reaches the caller.
BOOL AR_InitLib(int n, const char* text) {
  std::memset(g_s.vendorSector, 0, sizeof g_s.vendorSector);
  g_s.opened = FALSE;
  CloseDrive();
  g_s.device = OpenAlcorDrive(1);
  if (g_s.device == INVALID_HANDLE_VALUE || g_s.device == nullptr) {
    g_s.device = INVALID_HANDLE_VALUE;
    Trace("[LIB] Can not find Alcor flash disk\n");
    SetLastError(AR_ERR_NOT_FOUND);
    return FALSE;
  }
  return ReadPages() && AR_CheckPassword(n, text);
}

// With no drive open this is a success and changes nothing. The cached page is kept after closing.
BOOL CloseUsbDisk() {
  if (g_s.device == INVALID_HANDLE_VALUE || g_s.device == nullptr) return TRUE;
  const BOOL ok = CloseHandle(g_s.device);
  g_s.device = INVALID_HANDLE_VALUE;
  g_s.opened = FALSE;
  return ok;
}

BOOL AR_IsOpened() { return g_s.opened; }
int AR_RevisionFlag() { return g_s.revisionFlag; }

BOOL AR_GetSCSIManufactureProductString(char* vendor, char* product) {
  std::memset(g_s.vendorSector, 0, sizeof g_s.vendorSector);
  if (!g_s.opened) return FALSE;
  const bool ok = SendPageCommand(0x82, true, g_s.vendorSector);
  // Bytes 2 and 3 hold the lengths of the two USB descriptors that start at 22, and the INQUIRY
  // texts follow them. Lengths of 22 and 12 put the texts at 56.
  const size_t o = 22 + g_s.vendorSector[2] + g_s.vendorSector[3];
  const char* p = reinterpret_cast<const char*>(g_s.vendorSector);
  if (vendor) {
    vendor[0] = 0;
    // The caller's buffers need 8 bytes for the vendor and 16 for the product, terminators
    // included. A text that would reach past the page is returned empty.
    if (o + 7 <= 512) {
      std::memcpy(vendor, p + o, 7);
      vendor[7] = 0;
    }
  }
  if (product) {
    product[0] = 0;
    if (o + 23 <= 512) {
      std::memcpy(product, p + o + 8, 15);
      product[15] = 0;
    }
  }
  return ok;
}

// Reads 24 bytes from password whatever its length, so a shorter one must be padded with zeros;
// AR_CheckPassword relies on the zero after the last character. The cached page is sent whole, so
// its other bytes go back as last read.
BOOL AR_SetPassword(const char password[24]) {
  if (!g_s.opened || !password) return FALSE;
  for (int i = 0; i < 24; ++i) g_s.vendorSector[404 + 2 * i] = static_cast<uint8_t>(password[i]);
  return SendPageCommand(0x81, false, g_s.vendorSector);
}

namespace {
bool PrivateBase(uint32_t* base) {
  uint8_t area[512];
  if (!SendPageCommand(0x9A, true, area)) return false;
  *base = le::Get32(area + 20);
  return true;
}
}  // namespace

// The count is cut to one byte, so 255 sectors is the most for one call, and buffer must hold 512
// bytes for each. With a base of 0x10000, first = 3 reads from sector 0x10003.
BOOL AR_ReadPrivateSectors(int first, int count, void* buffer) {
  uint32_t base;
  if (!g_s.opened || !PrivateBase(&base)) return FALSE;
  return SendVendorRead(0xF6, base + static_cast<uint32_t>(first), static_cast<uint8_t>(count), buffer);
}
BOOL AR_WritePrivateSectors(int first, int count, const void* buffer) {
  uint32_t base;
  if (!g_s.opened || !PrivateBase(&base)) return FALSE;
  return SendVendorWrite(0xF7, base + static_cast<uint32_t>(first), static_cast<uint8_t>(count), buffer);
}
BOOL AR_ReadPrivateFirstSector(void* buffer) { return AR_ReadPrivateSectors(0, 1, buffer); }
BOOL AR_WritePrivateFirstSector(const void* buffer) { return AR_WritePrivateSectors(0, 1, buffer); }

// ---- configuration page, security area, packages ----------------------------------
namespace {
// Read, change, checksum, write: the page is read afresh so that the bytes the change does not
// touch go back as the drive holds them. Returns 0 on success, the code of the page command that
// failed (0x82 for the read, 0x81 for the write), or the caller's notOpened value.
int ChangePage(const std::function<void(uint8_t*)>& change, int notOpened) {
  if (!g_s.opened) return notOpened;
  if (!SendPageCommand(0x82, true, g_s.vendorSector)) return 0x82;
  change(g_s.vendorSector);
  // Must come after the change, which may alter summed bytes or move the marker.
  arlib::ApplyPageChecksum(g_s.vendorSector);
  return SendPageCommand(0x81, false, g_s.vendorSector) ? 0 : 0x81;
}
// Blanks first, then the text over them: a short text is padded, a long one cut at n, and null
// leaves blanks.
void Field(uint8_t* at, const char* text, size_t n) {
  std::memset(at, ' ', n);
  if (text) std::memcpy(at, text, strnlen(text, n));
}
}  // namespace

int AR_SetSCSIManufactureProductString(const char* vendor, const char* product) {
  return ChangePage(
      [&](uint8_t* p) {
        const size_t o = 22 + p[2] + p[3];
        if (o + 24 > 512) return;
        Field(p + o, vendor, 8);
        Field(p + o + 8, product, 16);
      },
      0xEC);
}

BOOL AR_GetUsbStrings(char* manufacturer, char* product) {
  if (!g_s.opened) return FALSE;
  const bool ok = SendPageCommand(0x82, true, g_s.vendorSector);
  size_t at = 22;
  for (char* out : {manufacturer, product}) {
    // Each text is a USB string descriptor: its length, its type, then two bytes per character.
    // Length 10 means (10 - 2) / 2 = 4 characters, and the next descriptor starts 10 bytes on.
    // With a one-byte length, each output buffer needs up to 126 characters plus the terminator.
    const size_t length = g_s.vendorSector[at];
    size_t i = 0;
    for (; length >= 2 && i < (length - 2) / 2 && at + 2 + 2 * i < 512; ++i)
      if (out) out[i] = static_cast<char>(g_s.vendorSector[at + 2 + 2 * i]);
    if (out) out[i] = 0;
    at += length;
    if (at >= 512) break;
  }
  return ok;
}

int AR_SetUsbStrings(const char* manufacturer, const char* product) {
  const size_t lm = manufacturer ? std::min<size_t>(std::strlen(manufacturer), 60) : 0;
  const size_t lp = product ? std::min<size_t>(std::strlen(product), 60) : 0;
  return ChangePage(
      [&](uint8_t* p) {
        const size_t o = 22 + p[2] + p[3];
        // The INQUIRY texts move when the descriptor lengths change, so they are set aside before
        // the area is cleared. The limit of 488 keeps the 24-byte copy inside the page.
        uint8_t inquiry[24];
        std::memcpy(inquiry, p + std::min<size_t>(o, 488), 24);
        // The old descriptors, texts and marker make way for the new ones.
        std::memset(p + 22, 0, 128 - 22);
        p[2] = static_cast<uint8_t>(2 + 2 * lm);
        p[3] = static_cast<uint8_t>(2 + 2 * lp);
        size_t at = 22;
        for (auto [text, n] : {std::pair{manufacturer, lm}, std::pair{product, lp}}) {
          p[at] = static_cast<uint8_t>(2 + 2 * n);
          p[at + 1] = 3;
          for (size_t i = 0; i < n; ++i) p[at + 2 + 2 * i] = static_cast<uint8_t>(text[i]);
          at += 2 + 2 * n;
        }
        std::memcpy(p + at, inquiry, 24);
        // The gap at p[at + 24] is for the checksum, which ChangePage fills in right before the
        // marker. Texts of 3 and 4 characters make descriptors of 8 and 10 bytes, so the INQUIRY
        // texts start at 40, the checksum is at 64 and the marker at 65.
        p[at + 25] = 0xAA;
        p[at + 26] = 0x55;
      },
      0xEC);
}

// Reads a third string descriptor, at 128, from the cached page without asking the drive. The stop
// at 352 limits it to 111 characters, so out needs up to 112 bytes.
BOOL AR_GetDescriptorString(char* out) {
  if (!out) return FALSE;
  const size_t length = g_s.vendorSector[128];
  size_t i = 0;
  for (; length >= 2 && i < (length - 2) / 2 && 130 + 2 * i < 352; ++i)
    out[i] = static_cast<char>(g_s.vendorSector[130 + 2 * i]);
  out[i] = 0;
  return TRUE;
}

BOOL AR_SetDescriptorString(const char* text) {
  if (!g_s.opened || !text) return FALSE;
  const size_t n = std::min<size_t>(std::strlen(text), 110);
  uint8_t* p = g_s.vendorSector;
  p[128] = static_cast<uint8_t>(2 * (n + 1));
  p[129] = 3;
  for (size_t i = 0; i < n; ++i) {
    p[130 + 2 * i] = static_cast<uint8_t>(text[i]);
    p[131 + 2 * i] = 0;
  }
  // This descriptor has its own checksum right behind it, over its length, type and characters.
  // "AB" gives 06 03 41 00 42 00, and the sum 0x8C goes to byte 134. With the limit of 110
  // characters the checksum lands at 350, still ahead of the user data at 353.
  unsigned sum = 0;
  for (size_t i = 128; i <= 129 + 2 * n; ++i) sum += p[i];
  p[130 + 2 * n] = static_cast<uint8_t>(sum);
  return SendPageCommand(0x81, false, p);
}

// Copies 24 bytes out of the cached page and adds no terminator; a password of full length fills
// them all.
BOOL AR_GetPassword(char out[24]) {
  if (!out) return FALSE;
  for (int i = 0; i < 24; ++i) out[i] = static_cast<char>(g_s.vendorSector[404 + 2 * i]);
  return TRUE;
}

uint32_t AR_GetDeviceId() {
  if (!g_s.opened || !SendPageCommand(0x82, true, g_s.vendorSector)) return 0;
  const uint8_t* p = g_s.vendorSector;
  return uint32_t(p[13]) << 24 | uint32_t(p[12]) << 16 | uint32_t(p[15]) << 8 | p[14];
}

int AR_SetDeviceId(uint32_t id) {
  return ChangePage(
      [&](uint8_t* p) {
        p[11] = static_cast<uint8_t>(id >> 16);
        p[12] = static_cast<uint8_t>(id >> 24);
        p[13] = static_cast<uint8_t>(id);
        p[14] = static_cast<uint8_t>(id >> 8);
      },
      0xE0);
}

BOOL AR_WriteUserData(int length, const void* data) {
  if (!g_s.opened || !data || length < 0) return FALSE;
  if (!SendPageCommand(0x82, true, g_s.vendorSector)) return FALSE;
  // The user data starts at 353, so 158 bytes are the most accepted. The password begins at 404,
  // that is 51 bytes in, so longer data lies over its characters.
  if (353 + length >= 512) return FALSE;
  std::memcpy(g_s.vendorSector + 353, data, static_cast<size_t>(length));
  return SendPageCommand(0x81, false, g_s.vendorSector);
}

BOOL AR_ReadUserData(int length, void* out) {
  if (!g_s.opened || !out || length < 0) return FALSE;
  const bool ok = SendPageCommand(0x82, true, g_s.vendorSector);
  if (353 + length >= 512) return FALSE;
  std::memcpy(out, g_s.vendorSector + 353, static_cast<size_t>(length));
  return ok;
}

// Works on the cached page, so a page read must come first. The record's first byte is its length,
// 10 to 48, and byte 366 its checksum.
BOOL AR_CheckUserRecord() {
  const uint8_t length = g_s.vendorSector[353];
  return length >= 10 && length <= 48 && g_s.vendorSector[366] == arlib::UserRecordChecksum(g_s.vendorSector);
}

BOOL AR_GetFlashInfo(uint32_t* value, int* kind) {
  if (!g_s.opened || !value || !kind) return FALSE;
  const uint8_t* p = g_s.vendorSector;
  *value = uint32_t(p[381]) << 24 | uint32_t(p[382]) << 16 | uint32_t(p[383]) << 8 | p[384];
  std::vector<uint8_t> block(1024);
  // Tries blocks 4 to 127 and takes the first one that can be read and ends in 0x55 0xAA. That
  // block alone decides: without 0x29 at byte 508 the search is over, not continued.
  for (uint8_t b = 4; b <= 127; ++b) {
    const uint8_t cdb[8] = {0xFA, 0x01, 0x01, 0, 0, 0, 0, b};
    if (!Send(arlib::CdbCommand(cdb), true, 1024, block.data(), 150)) continue;
    if (block[1022] != 0x55 || block[1023] != 0xAA) continue;
    if (block[508] != 0x29) return FALSE;
    *kind = block[509] <= 10 ? 2 : 4;
    return TRUE;
  }
  return FALSE;
}

BOOL AR_ReadPage83() {
  uint8_t page[512];
  // The page contents are dropped; what counts is whether the drive answers the command.
  return g_s.opened && SendPageCommand(0x83, true, page);
}

BOOL AR_GetAreaSizes(uint32_t* cdrom, uint32_t* firstPublic, uint32_t* secondPublic, uint32_t* privateBase,
                     uint32_t* privateSize) {
  if (!g_s.opened) return FALSE;
  uint8_t a[512] = {};
  // A page that cannot be read counts as all zeros, since a failed command may have filled part of
  // the buffer.
  if (!SendPageCommand(0x9A, true, a)) std::memset(a, 0, sizeof a);
  // The first value is big-endian, the others little-endian. With total 1000, cd 100, after 300
  // and first 200, the second public area is 1000 - 100 - 300 - 200 = 400. With first 0 there is
  // one public area, of 600.
  const uint32_t total = be::Get32(a), cd = le::Get32(a + 26), after = le::Get32(a + 12), first = le::Get32(a + 7);
  if (cdrom) *cdrom = cd;
  if (first) {
    if (firstPublic) *firstPublic = first;
    if (secondPublic) *secondPublic = total - cd - after - first;
  } else {
    if (firstPublic) *firstPublic = total - cd - after;
    if (secondPublic) *secondPublic = 0;
  }
  if (privateBase) *privateBase = le::Get32(a + 20);
  if (privateSize) *privateSize = after - le::Get32(a + 20);
  return TRUE;
}

BOOL AR_IsAreaFlagSet() {
  uint8_t a[512];
  return g_s.opened && SendPageCommand(0x9A, true, a) && a[44] == 1;
}

// A stored word of 0 cannot be told from a failed read or a drive not opened, as each gives 0.
uint16_t AR_GetAreaWord() {
  uint8_t a[512];
  if (!g_s.opened || !SendPageCommand(0x9A, true, a)) return 0;
  return static_cast<uint16_t>(a[4] << 8 | a[5]);
}

// Sends the flag block with the write layout, count 1 in byte 8, while AR_SetMode9BPage sends the
// same block with a bare command code. Returns 0 on success, 0xE0 when not opened and 0xE1 when
// the send fails.
int AR_SetMode9B(BOOL flag) {
  if (!g_s.opened) return 0xE0;
  uint8_t b[512] = {};
  if (flag) b[1] = 0x40;
  return SendVendorWrite(0x9B, 0, 1, b) ? 0 : 0xE1;
}

BOOL AR_SetMode9BPage(BOOL flag) {
  if (!g_s.opened) return FALSE;
  uint8_t b[512] = {};
  if (flag) b[1] = 0x40;
  return SendPageCommand(0x9B, false, b);
}

DWORD AR_SetFlashMode(int kind) {
  if (!g_s.opened) return 0;
  uint8_t b[512] = {};
  b[9] = 0x51;
  // Kinds 0, 1 and 3 map to 2, 4 and 16; any other value, 2 included, gives 8.
  b[16] = kind == 0 ? 2 : kind == 1 ? 4 : kind == 3 ? 16 : 8;
  return SendPageCommand(0xF5, false, b) ? 0 : GetLastError();
}

// Null texts are sent as empty ones. The low byte of rand(), seeded from the clock, becomes the
// mask seed and travels inside the block. The block is wiped after sending because it holds the
// texts.
BOOL SendSecurityBlock(const char* text1, const char* text2, const char* text3, uint8_t code) {
  if (!g_s.opened) return FALSE;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  uint8_t block[512];
  arlib::BuildSecurityBlock(text1 ? text1 : "", text2 ? text2 : "", text3 ? text3 : "",
                            static_cast<uint8_t>(std::rand()), block);
  const BOOL ok = SendVendorWrite(code, 0, 1, block);
  SecureWipe(block, sizeof block);
  return ok;
}

BOOL AR_SetSecurity(const char* text1, const char* text2, const char* text3) {
  // The results of both TEST UNIT READY commands are ignored, so a drive that reports not ready
  // here does not keep the block from being sent.
  SendTestUnitReady();
  Sleep(100);
  SendTestUnitReady();
  return SendSecurityBlock(text1, text2, text3, 0x71);
}

// Returns status byte 128 of the answer, 0xE0 when not opened, or 0 when the read fails. If given,
// text receives up to 255 characters and a terminator, so it needs 256 bytes.
int AR_ReadSecurityStatus(char* text) {
  if (!g_s.opened) return 0xE0;
  uint8_t page[512];
  if (!SendVendorRead(0x75, 0, 1, page)) return 0;
  if (text) {
    std::memcpy(text, page + 257, std::min<size_t>(page[256], 255));
    text[std::min<size_t>(page[256], 255)] = 0;
  }
  return page[128];
}

BOOL AR_VerifySecurity(const char* text1, const char* text2) {
  SendTestUnitReady();
  Sleep(100);
  SendTestUnitReady();
  // The block merely hands the texts to the drive; the verdict is in the status read afterwards,
  // where 0xA0 means they were accepted. The order matters, and a failed send skips the status
  // read.
  return SendSecurityBlock(text1, text2, "", 0x74) && AR_ReadSecurityStatus(nullptr) == 0xA0;
}

// ---- package files -----------------------------------------------------------------
namespace {
// One directory entry. The name has a byte more than the 16 stored, so it stays terminated at full
// length. The offset counts from the end of the 1024-byte directory.
struct Entry {
  char name[17];
  uint32_t size, offset;
};
std::vector<Entry> ReadDirectory(HANDLE package) {
  std::vector<Entry> out;
  uint8_t d[1024];
  DWORD got = 0;
  if (SetFilePointer(package, 0, nullptr, FILE_BEGIN) != 0 || !ReadFile(package, d, sizeof d, &got, nullptr) ||
      got != sizeof d)
    return out;
  // The directory is a 4-byte count and 20-byte entries, so (1024 - 4) / 20 = 51 is the most that
  // fit, whatever the count says.
  const uint32_t n = std::min<uint32_t>(le::Get32(d), (1024 - 4) / 20);
  uint32_t offset = 0;
  for (uint32_t i = 0; i < n; ++i) {
    Entry e{};
    std::memcpy(e.name, d + 4 + 20 * i, 16);
    e.size = le::Get32(d + 4 + 20 * i + 16);
    // Offsets are not stored: the contents lie one behind the other in directory order. Sizes of
    // 1000 and 500 give offsets 0 and 1000, that is file positions 1024 and 2024.
    e.offset = offset;
    offset += e.size;
    out.push_back(e);
  }
  return out;
}
}  // namespace

BOOL ExtractPackageEntry(HANDLE package, const char* name, const char* outputPath, BOOL overwrite) {
  if (!name || !outputPath) return FALSE;
  const Entry* found = nullptr;
  const auto entries = ReadDirectory(package);
  for (const Entry& e : entries)
    if (lstrcmpiA(e.name, name) == 0) found = &e;
  if (!found) return FALSE;
  // Written through, except on a system of minor version 1 (XP).
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  const bool minorOne = GetVersionExA(&version) && version.dwMinorVersion == 1;
  HANDLE out = CreateFileA(outputPath, GENERIC_WRITE, 0, nullptr, overwrite ? CREATE_ALWAYS : CREATE_NEW,
                           minorOne ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_WRITE_THROUGH, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    // A file that already exists, or that another program holds open, counts as done and is left
    // as it is.
    return e == ERROR_SHARING_VIOLATION || e == ERROR_FILE_EXISTS;
  }
  // Reads start on a 512-byte boundary, and skip covers the bytes ahead of the entry. Offset 1000
  // gives start 2024: the pointer goes to 1536 and skip is 488. The sum is 64 bits wide because an
  // offset near 4 GB plus 1024 no longer fits in 32.
  const uint64_t start = 1024 + uint64_t{found->offset};
  LONG high = static_cast<LONG>(start >> 32);
  BOOL ok =
      SetFilePointer(package, static_cast<LONG>(start & ~uint64_t{511}), &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
  uint32_t skip = static_cast<uint32_t>(start & 511), left = found->size;
  std::vector<uint8_t> piece(4096 + 512);
  while (ok && left) {
    // Rounds up to whole sectors, which keeps the file pointer aligned for the next read. The
    // largest case, 511 + 4096, rounds to 4608, the size of the buffer.
    const DWORD want = std::min<DWORD>(static_cast<DWORD>(((skip + std::min<uint32_t>(left, 4096)) + 511) / 512 * 512),
                                       static_cast<DWORD>(piece.size()));
    DWORD got = 0, put = 0;
    ok = ReadFile(package, piece.data(), want, &got, nullptr) && got > skip;
    if (!ok) break;
    const DWORD n = std::min<DWORD>(got - skip, left);
    ok = WriteFile(out, piece.data() + skip, n, &put, nullptr) && put == n;
    left -= n;
    // Just the first piece starts inside a sector; the following reads begin with entry data.
    skip = 0;
  }
  // The flush stands first so that it runs even after a failed copy.
  ok = FlushFileBuffers(out) && ok;
  CloseHandle(out);
  if (ok) Sleep(100);
  return ok;
}

BOOL ExtractPackage(const char* packagePath, const char* folder, BOOL overwrite) {
  if (!packagePath || !folder) return FALSE;
  HANDLE p = CreateFileA(packagePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (p == INVALID_HANDLE_VALUE) return FALSE;
  const auto entries = ReadDirectory(p);
  BOOL ok = !entries.empty();
  const size_t length = std::strlen(folder);
  for (const Entry& e : entries) {
    char path[MAX_PATH];
    std::snprintf(path, sizeof path, length && folder[length - 1] == '\\' ? "%s%s" : "%s\\%s", folder, e.name);
    // The call stands ahead of `&& ok`, so the remaining entries are still extracted after one has
    // failed. The shared handle can be reused because each call seeks to the directory again.
    ok = ExtractPackageEntry(p, e.name, path, overwrite) && ok;
  }
  CloseHandle(p);
  return ok;
}

// ---- drive letters and the area map -------------------------------------------------
namespace arlib {
std::vector<std::pair<char, std::string>> MountedNames() {
  std::vector<std::pair<char, std::string>> out;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
  // The registry also keeps names of drives that are no longer attached, so letters without a
  // present drive are skipped.
  const DWORD mask = GetLogicalDrives();
  for (char l = 'A'; l <= 'Z'; ++l) {
    if (!(mask >> (l - 'A') & 1)) continue;
    char name[] = "\\DosDevices\\ :";
    name[12] = l;
    BYTE value[1024] = {};
    DWORD size = sizeof value - 2, type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, value, &size) != ERROR_SUCCESS) continue;
    std::string text;
    // Lower-cased to compare with the paths from DiskPaths, and with each '#' turned into a
    // backslash.
    for (DWORD i = 0; i + 1 < size; i += 2) text += value[i] == '#' ? '\\' : static_cast<char>(std::tolower(value[i]));
    out.emplace_back(l, text);
  }
  RegCloseKey(key);
  return out;
}
}  // namespace arlib

// Finds the drive letters of the disks whose path contains all three texts, by looking for the
// disk's instance text in the mounted names. The texts must be lower-case, as the paths are, and
// letters needs room for 26.
int ListDriveLettersByPath(const char* t1, const char* t2, const char* t3, char* letters) {
  int count = 0;
  const auto names = arlib::MountedNames();
  for (const std::string& p : DiskPaths(&GUID_DEVINTERFACE_DISK, 26)) {
    if (p.find(t1) == std::string::npos || p.find(t2) == std::string::npos || p.find(t3) == std::string::npos) continue;
    // The instance text: the serial between the device's ids and "#{", less its LUN.
    const size_t end = p.find("#{"), begin = p.rfind('#', end == std::string::npos ? 0 : end - 1);
    if (end == std::string::npos || begin == std::string::npos) continue;
    std::string instance = p.substr(begin + 1, end - begin - 1);
    // An instance such as "12345&0" is cut to "12345", so that the loop below can try "12345&0",
    // "12345&1" and "12345&2" in turn. Letters of unit 0 therefore come first.
    if (instance.size() > 2 && instance[instance.size() - 2] == '&') instance.resize(instance.size() - 2);
    for (int lun = 0; lun < 3; ++lun) {
      const std::string wanted = instance + "&" + std::to_string(lun);
      for (const auto& [letter, name] : names) {
        if (name.find(wanted) == std::string::npos) continue;
        if (std::find(letters, letters + count, letter) != letters + count) {
          // A letter already listed is not added twice. If a later unit names the letter at the
          // front, it trades places with the second one.
          if (lun > 0 && count >= 2 && letter == letters[0]) std::swap(letters[0], letters[1]);
          continue;
        }
        if (count < 26) letters[count++] = letter;
      }
    }
  }
  return count;
}

// Uses the standard INQUIRY positions: vendor at 8, product at 16, revision at 32. Vendor and
// product are lower-cased to match the device paths. The padding blanks stay in, and AR_GetAreaMap
// trims the product itself.
BOOL AR_GetInquiryTexts(char vendor[9], char product[17], char revision[5]) {
  uint8_t page[512];
  if (!g_s.opened || !SendPageCommand(0x12, true, page)) return FALSE;
  auto copy = [&](char* out, size_t at, size_t n, bool lower) {
    for (size_t i = 0; i < n; ++i)
      out[i] = lower ? static_cast<char>(std::tolower(page[at + i])) : static_cast<char>(page[at + i]);
    out[n] = 0;
  };
  copy(vendor, 8, 8, true);
  copy(product, 16, 16, true);
  copy(revision, 32, 4, false);
  return TRUE;
}

BOOL AR_GetAreaMap(AREA_RECORD areas[4]) {
  uint32_t cd = 0, first = 0, second = 0, base = 0, size = 0;
  char vendor[9], product[17], revision[5];
  if (!areas || !AR_GetAreaSizes(&cd, &first, &second, &base, &size) || !AR_GetInquiryTexts(vendor, product, revision))
    return FALSE;
  std::string p = product;
  // For a text of blanks alone the search gives npos, and npos + 1 is 0, so the whole text is
  // erased.
  p.erase(p.find_last_not_of(' ') + 1);
  std::string r = revision;
  if (r == "8.00") r = "8.01";
  char letters[26] = {};
  const int n = ListDriveLettersByPath("usbstor", p.c_str(), r.c_str(), letters);
  int cdLetter = 0;
  for (char l = 'A'; l <= 'Z' && !cdLetter; ++l) {
    const char root[] = {l, ':', '\\', 0};
    if (IsAutorunCdDrive(root)) cdLetter = l;
  }
  // Each record holds the area's index, its drive letter or 0, and its size as AR_GetAreaSizes
  // reports it. The first letter found goes to the first public area and the second to the second;
  // the private area has no letter.
  areas[0] = {0, cdLetter, static_cast<int>(cd)};
  areas[1] = {1, n > 0 ? letters[0] : 0, static_cast<int>(first)};
  areas[2] = {2, n > 1 ? letters[1] : 0, static_cast<int>(second)};
  areas[3] = {3, 0, static_cast<int>(size)};
  return TRUE;
}

// Both results are in units of 1024 * 1024 bytes, so 8 GB reads as 8192. They are set to 0 before
// anything is checked, so both pointers must be valid and a failed query leaves zeros.
void AR_GetDiskSpace(const char* drive, double* total, double* free) {
  *total = *free = 0;
  if (!drive || !*drive) return;
  const char root[] = {drive[0], ':', '\\', 0};
  ULARGE_INTEGER avail{}, all{}, left{};
  if (!GetDiskFreeSpaceExA(root, &avail, &all, &left)) return;
  *total = static_cast<double>(all.QuadPart) / (1024.0 * 1024.0);
  *free = static_cast<double>(left.QuadPart) / (1024.0 * 1024.0);
}

// Adds to names without clearing it, and names may be null when the count is enough. An unreadable
// directory gives 0, just like an empty one.
int ReadPackageDirectory(HANDLE package, std::vector<std::string>* names) {
  const auto entries = ReadDirectory(package);
  if (names)
    for (const Entry& e : entries) names->emplace_back(e.name);
  return static_cast<int>(entries.size());
}
