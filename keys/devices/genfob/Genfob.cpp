// Genfob: the key-device plug-in of USB flash drives on ChipsBank 209x
// controllers. The controller is reached with its vendor SCSI commands
// (CbCommands.h) by SCSI pass-through on the drive's volume; the private
// area is the drive's area 2, its size, texts and device password live in
// the controller's disk record. One device object per drive identity,
// shared by reference-counted handles; every slot runs under one lock.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <windows.h>

#include "CbCommands.h"
#include "CbTransport.h"
#include "KeyDeviceOps.h"
#include "SynLock.h"
#include "win32/setupapi.h"

namespace {

using namespace genfob;

// ---- the flash disk: a probed drive, its family, record cache and table -------
struct CB_FLASH_DISK {
  // Owned here. It is null until Probe succeeds, and the methods below use it without a check, so
  // nothing else may be called before that.
  CB_TRANSPORT* transport = nullptr;
  int family = kFamilyOther;
  char letter = 0;
  uint8_t cache[kRecordBytes] = {};
  // Filled by ReadDiskRecord and sent by SendTable, which does nothing while tableLoaded is false.
  uint8_t table[4096] = {};
  bool tableLoaded = false;
  ~CB_FLASH_DISK() { delete transport; }

  bool ReadInfo(uint8_t info[128]) { return transport->Execute(Op(kInfo), 12, 128, info, true); }
  // Tests one mode per call. A failed probe deletes the transport and nulls the pointer, so
  // ProbeLetter can try the next mode on the same object; after a success further calls return
  // false.
  bool Probe(char l, uint32_t mode) {
    if (transport) return false;
    transport = new (std::nothrow) CB_TRANSPORT;
    uint8_t info[128];
    // The order of the tests matters: info holds nothing usable until Open and ReadInfo have both
    // succeeded.
    if (!transport || !transport->Open(l) || !ReadInfo(info) || !IsChipsBank(info) || InfoMode(info) != mode) {
      delete transport;
      transport = nullptr;
      return false;
    }
    letter = transport->letter();
    family = ReadInfo(info) && Family(info) >= 0 ? Family(info) : kFamilyOther;
    return true;
  }
  // Units of byte length / count, in chunks of at most 64 KiB.
  bool Transfer(uint32_t first, uint32_t count, uint8_t* buffer, ULONG length, bool write, bool raw) {
    // A zero count would divide by zero on the next line. Callers pass a length that is a whole
    // multiple of count, with a unit of at most 65536 bytes; a larger unit would make the chunk
    // zero and the loop endless.
    if (count == 0) return false;
    const ULONG unit = length / count;
    ULONG done = 0;
    while (done < length) {
      // Rounding down keeps units whole. With 100 units of 2048 bytes the chunks are 32, 32, 32
      // and 4 units.
      const ULONG chunk = std::min<ULONG>(65536 / unit * unit, length - done);
      const uint32_t units = chunk / unit;
      bool ok = false;
      if (raw) {
        ok = write ? transport->Execute(RawWriteCdb(first, static_cast<uint16_t>(units), 0xFFFF), 12, chunk,
                                        buffer + done, false)
                   : transport->Execute(RawReadCdb(first, static_cast<uint16_t>(units), false), 12, chunk,
                                        buffer + done, true);
      } else {
        // Block commands get up to five attempts with a TEST UNIT READY after each failure, while
        // raw commands get one.
        for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
          ok = transport->Blocks(first, units, buffer + done, write ? 1 : 0, chunk);
          if (!ok) transport->TestUnitReady();
        }
      }
      // Chunks already written stay written, so a failed write can leave the range partly changed.
      if (!ok) return false;
      first += units;
      done += chunk;
    }
    return true;
  }
  // Success means that the same range, read back into a separate buffer, equals what was sent. A
  // false result doesn't mean the drive is unchanged.
  bool WriteVerified(uint32_t first, uint32_t count, uint8_t* buffer, ULONG length, bool raw) {
    if (!Transfer(first, count, buffer, length, true, raw)) return false;
    std::vector<uint8_t> back(length, 0);
    return Transfer(first, count, back.data(), length, false, raw) && std::memcmp(back.data(), buffer, length) == 0;
  }
  void SendTable(const uint8_t* record) {
    // The command's argument is the record's 16-bit value at 348 less 1536, so 2048 there gives
    // 512. The send's result is dropped, and callers can't tell whether the controller took the
    // table.
    if (tableLoaded)
      transport->Execute(TableCdb(static_cast<uint16_t>(le::Get16(record + 348) - 1536)), 12, 4096, table, false);
  }
  void HandOver(const uint8_t* record, bool masked, uint8_t value) {
    uint8_t page[512];
    HandOverPage(record, masked, page);
    transport->Execute(HandOverCdb(value), 12, 512, page, false);
  }
};

// ---- the device object and its handles ----------------------------------------
struct GENFOB_DEVICE {
  // Deleting the device deletes its disk, which deletes the transport, which closes the drive.
  virtual ~GENFOB_DEVICE() { delete disk; }
  uint32_t lastError = 0;
  CB_FLASH_DISK* disk = nullptr;
  // Set at the end of a successful ReadDiskRecord; WriteDiskRecord uses it as the place to write.
  int32_t recordPage = 0;
  // The working copy of the record. Setters change it first and then call WriteDiskRecord, and
  // they put the old bytes back if that fails.
  uint8_t record[512] = {};
  // The area the controller was last switched to, as far as this object knows. SelectArea trusts
  // it to skip needless selects, so it must change only together with a successful select.
  uint8_t currentArea = 0;
  std::string identity;
  // Counts handle cells, not slot calls. It stays 0 until NewHandle makes the first cell.
  std::atomic<int32_t> refs{0};
};
using GENFOB_HANDLE = GENFOB_DEVICE**;

SynLock g_lock;
// Guards g_devices and the making and dropping of handles. It is taken after g_lock, and that
// order must be kept to avoid a deadlock.
std::mutex g_listLock;
// Holds the objects that have live handles. CloseDevice takes an object out before deleting it, so
// the list never points at a dead one.
std::vector<GENFOB_DEVICE*> g_devices;
uint32_t g_lastError = 0;

// Holds g_lock for the length of a slot. Helpers such as AreaBytes take no Guard of their own and
// rely on the calling slot's.
struct Guard {
  Guard() : held(g_lock.Lock()) {}
  ~Guard() {
    if (held) g_lock.Unlock();
  }
  BOOL held;
};

void Fail(GENFOB_DEVICE* d, uint32_t code) {
  if (d) d->lastError = code;
  // Code 18, a failed record write, is kept on the device only; the other codes also reach the
  // global value that LastError gives for a null handle.
  if (code != 18) g_lastError = code;
}

// The handle's device object when it has a drive; code 5 otherwise.
GENFOB_DEVICE* Open(KEY_DEVICE_HANDLE h) {
  // A null handle returns without recording a code. Otherwise the handle is a heap cell that holds
  // the device pointer, so several handles can share one device.
  if (!h) return nullptr;
  GENFOB_DEVICE* d = *static_cast<GENFOB_HANDLE>(h);
  if (!d || !d->disk) {
    Fail(d, 5);
    return nullptr;
  }
  return d;
}

bool PasswordMatches(const GENFOB_DEVICE* d, const char* text) {
  // The comparison stops after kPasswordBytes, because a password that fills the field has no
  // terminator. A null text never matches.
  return text && std::strncmp(text, reinterpret_cast<const char*>(d->record + kPassword), kPasswordBytes) == 0;
}

bool SelectArea(GENFOB_DEVICE* d, uint8_t area) {
  if (area == d->currentArea) return true;
  // On failure currentArea keeps its old value, so the next call sends the select again instead of
  // skipping it.
  if (!d->disk->transport->Select(area, 0)) return false;
  d->currentArea = area;
  return true;
}

// The serial part of the USB device instance above the letter's disk.
std::string DriveIdentity(char letter) {
  // Finds the letter's device number, looks for the disk or CD-ROM interface with the same number,
  // and takes the identity from that device's parent. A failure on the way gives an empty string.
  const char path[] = {'\\', '\\', '.', '\\', letter, ':', 0};
  HANDLE v = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (v == INVALID_HANDLE_VALUE) return {};
  STORAGE_DEVICE_NUMBER number{};
  DWORD got = 0;
  STORAGE_PROPERTY_QUERY q{};
  q.PropertyId = StorageDeviceProperty;
  q.QueryType = PropertyStandardQuery;
  uint8_t descriptor[1024];
  const bool asked =
      DeviceIoControl(v, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &got, nullptr) &&
      DeviceIoControl(v, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, descriptor, sizeof descriptor, &got, nullptr);
  CloseHandle(v);
  if (!asked) return {};
  for (const GUID* g : {&GUID_DEVINTERFACE_DISK, &GUID_DEVINTERFACE_CDROM}) {
    HDEVINFO set = SetupDiGetClassDevsA(g, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE_DEVINFO) continue;
    DEVINST found = 0;
    bool match = false;
    // Entries that can't be sized, described or opened are skipped; the loop ends at a match or
    // when the enumeration runs out.
    for (DWORD i = 0; !match; ++i) {
      SP_DEVICE_INTERFACE_DATA data{};
      data.cbSize = sizeof data;
      if (!SetupDiEnumDeviceInterfaces(set, nullptr, g, i, &data)) break;
      DWORD need = 0;
      // This first call only fetches the needed size, so its failure is expected and need is
      // checked instead.
      SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
      if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || need > 4096) continue;
      std::vector<char> buffer(need);
      auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
      // The API wants the size of the fixed structure here, not of the whole buffer, which is
      // longer because the path follows.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      SP_DEVINFO_DATA info{};
      info.cbSize = sizeof info;
      if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, &info)) continue;
      HANDLE h = CreateFileA(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) continue;
      STORAGE_DEVICE_NUMBER other{};
      // Device numbers are unique only within a device type, so both must agree.
      if (DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &other, sizeof other, &got, nullptr) &&
          other.DeviceType == number.DeviceType && other.DeviceNumber == number.DeviceNumber) {
        match = true;
        found = info.DevInst;
      }
      CloseHandle(h);
    }
    SetupDiDestroyDeviceInfoList(set);
    if (!match) continue;
    DEVINST parent = 0;
    char id[2048] = {};
    if (CM_Get_Parent(&parent, found, 0) != CR_SUCCESS || CM_Get_Device_IDA(parent, id, sizeof id, 0) != CR_SUCCESS)
      return {};
    id[sizeof id - 1] = 0;
    return IdentityFromInstanceId(id);
  }
  return {};
}

// The record, from the information block's page; then handed to the
// controller with the controller table.
bool ReadDiskRecord(GENFOB_DEVICE* d) {
  CB_FLASH_DISK* disk = d->disk;
  uint8_t info[128];
  if (!disk->ReadInfo(info)) return false;
  const uint32_t page = RecordPageNumber(info);
  // The number of record sectors to read; zero means there is no record to load.
  const int n = RecordSectors(info);
  if (n == 0) return false;
  // A sector is read as 512 bytes for kFamily2090 and as 528 for the other families, and the flag
  // passed to RawReadCdb below must agree with that size.
  const size_t pageBytes = disk->family == kFamily2090 ? 512 : 528;
  std::vector<uint8_t> data(pageBytes * static_cast<size_t>(n), 0);
  const uint32_t first = page * SectorsAPage(info);
  for (int i = 0; i < n; ++i)
    if (!disk->transport->Execute(RawReadCdb(first + static_cast<uint32_t>(i), 1, pageBytes == 528), 12,
                                  static_cast<ULONG>(pageBytes), data.data() + pageBytes * static_cast<size_t>(i),
                                  true))
      return false;
  uint8_t record[512];
  RecordFromSectors(data.data(), n, record);
  // The device's copy is replaced only after all sectors were read, so an earlier failure leaves
  // it alone. Bytes past kRecordBytes stay zero.
  std::memset(d->record, 0, sizeof d->record);
  std::memcpy(d->record, record, kRecordBytes);
  std::memcpy(disk->cache, record, kRecordBytes);
  disk->HandOver(d->record, false, 0);
  // Zero means the record names no table; tableLoaded then stays false and SendTable sends
  // nothing.
  const uint16_t distance = le::Get16(d->record + 42);
  if (distance) {
    uint8_t raw[4096];
    // The table lies distance pages after the record page. Page 100, distance 2 and 4 sectors a
    // page give sector 408, from which 8 sectors make 4096 bytes. A failed read is tolerated: the
    // record still counts as loaded.
    if (disk->transport->Execute(RawReadCdb((page + distance) * le::Get16(d->record + 20), 8, false), 12, sizeof raw,
                                 raw, true)) {
      // The two halves change places: raw bytes 2048 to 4095 come first and bytes 0 to 2047
      // follow. The first and last four bytes are then zeroed, which must come after the copies.
      std::memcpy(disk->table, raw + 2048, 2048);
      std::memcpy(disk->table + 2048, raw, 2048);
      std::memset(disk->table, 0, 4);
      std::memset(disk->table + 4092, 0, 4);
      disk->tableLoaded = true;
    }
  }
  disk->HandOver(d->record, false, 0);
  disk->SendTable(d->record);
  d->recordPage = static_cast<int32_t>(page);
  return true;
}

// Writes the record copy into the flash. A failure after the record page
// was rewritten puts the page read at open back, so that the drive keeps
// the password and texts the copy is restored to.
bool WriteDiskRecord(GENFOB_DEVICE* d, const uint8_t* previous) {
  CB_FLASH_DISK* disk = d->disk;
  CB_TRANSPORT* t = disk->transport;
  std::memcpy(disk->cache, d->record, kRecordBytes);
  // As used below, s is sectors a page and b pages a block. With s = 4, b = 32 and P = 64, the
  // block starts at sector 256, has 128 sectors and is block 2.
  const uint32_t P = static_cast<uint32_t>(d->recordPage), s = le::Get16(d->record + 20), b = le::Get16(d->record + 22);
  // Refused before the flash is touched: a zero would break the division by b, and the limit of
  // 128 sectors keeps the block buffer within 64 KiB.
  if (s == 0 || b == 0 || s * b > 128) return false;
  std::vector<uint8_t> block(size_t{s} * b * 512);
  // The block must be read before the rewrite command below, since its other pages are later
  // written back from this buffer. The read starts at P, so P has to be the block's first page.
  if (!disk->Transfer(P * s, s * b, block.data(), static_cast<ULONG>(block.size()), false, true)) return false;
  t->Execute(BlockRewriteCdb(P / b), 12, 0, nullptr, false);
  // Writes one record page and compares all 512 bytes read back. The checksum goes in after the
  // record is copied, and the record is handed to the controller whether or not the page verified.
  auto writePage = [&](const uint8_t* record) {
    uint8_t page[512] = {}, back[512];
    std::memcpy(page, record, kRecordBytes);
    le::Put(page + 508, RecordChecksum(page), 4);
    bool ok = t->Execute(PageCdb(kPageWrite, P), 12, 512, page, false) &&
              t->Execute(PageCdb(kPageRead, P), 12, 512, back, true) && std::memcmp(page, back, 512) == 0;
    disk->HandOver(record, false, 0);
    return ok;
  };
  if (!writePage(d->record)) {
    // The outcome of putting the old page back isn't reported; callers see false either way and
    // restore their own copy.
    writePage(previous);
    return false;
  }
  // Writes back the pages after the record page. With s = 4 and b = 32 that is 124 sectors, taken
  // from byte 2048 of the buffer; a block of one page has nothing more to write.
  if (s * b > s && !disk->WriteVerified(P * s + s, s * b - s, block.data() + size_t{s} * 512,
                                        static_cast<ULONG>(block.size() - size_t{s} * 512), true)) {
    writePage(previous);
    return false;
  }
  const uint8_t* r = d->record;
  // The order of table and masked hand-over depends on the family: kFamily2090 gets the hand-over
  // first, the other two the table first. Results of these steps are not checked.
  switch (disk->family) {
    case kFamily2090:
      disk->HandOver(r, true, 1);
      disk->SendTable(r);
      break;
    case kFamily209XE:
      if (le::Get16(r + 32) == 0) {
        const uint16_t entries = le::Get16(r + 354);
        // Entries take 8 bytes and the sector count rounds up: 100 entries are 800 bytes, so 2
        // sectors. With no entries the buffer still gets one sector, but nothing is read.
        const uint32_t listFirst = (le::Get32(r + 260) + le::Get32(r + 36)) * s, sectors = (entries * 8u + 511) / 512;
        std::vector<uint8_t> list(size_t{std::max<uint32_t>(sectors, 1)} * 512, 0);
        if (sectors && t->Execute(RawReadCdb(listFirst, static_cast<uint16_t>(sectors), false), 12,
                                  static_cast<ULONG>(list.size()), list.data(), true)) {
          std::vector<uint8_t> ff(512, 0xFF);
          // The first two 16-bit values of each entry are block numbers, and the first sector of
          // each such block is overwritten with 0xFF. Block 5 with b = 32 and s = 4 is sector 640.
          for (uint16_t e = 0; e < entries; ++e)
            for (int k = 0; k < 2; ++k)
              t->Execute(RawWriteCdb(le::Get16(&list[e * 8u + 2u * k]) * b * s, 1, 0), 12, 512, ff.data(), false);
        }
      }
      disk->SendTable(r);
      disk->HandOver(r, true, 1);
      {
        uint8_t unused[512];
        t->Execute(FamilyStepA(0, le::Get16(r + 354)), 12, 512, unused, true);
        // Only the high four bits of byte 244 decide: 0x2C runs the extra step, 0x12 doesn't.
        if ((r[244] >> 4) == 0x2) t->Execute(FamilyStepB(), 12, 512, unused, true);
      }
      break;
    case kFamily2091: {
      disk->SendTable(r);
      disk->HandOver(r, true, 1);
      uint8_t unused[512];
      t->Execute(FamilyStepA(0, le::Get16(r + 354)), 12, 512, unused, true);
      break;
    }
    default: break;
  }
  disk->HandOver(r, false, 1);
  disk->SendTable(r);
  // Sent directly, because SelectArea would see that currentArea already matches and skip the
  // command.
  t->Select(d->currentArea, 0);
  return true;
}

KEY_DEVICE_HANDLE NewHandle(GENFOB_DEVICE* d) {
  auto* cell = new (std::nothrow) GENFOB_DEVICE*(d);
  // The count rises only when the cell exists, so a failed allocation leaves no reference behind.
  // Callers hold g_listLock.
  if (cell) ++d->refs;
  return cell;
}

// Opening a probed drive (the new object holds its flash disk).
KEY_DEVICE_HANDLE OpenFound(GENFOB_DEVICE* fresh, uint32_t mode, const char* text) {
  // Takes ownership of fresh: each way out either deletes it or leaves it in g_devices, so callers
  // must not touch it afterwards.
  uint8_t info[128];
  if (!fresh->disk->ReadInfo(info) || !CanOpen(info)) {
    // The code survives the delete because Fail also stores it globally.
    Fail(fresh, 1);
    delete fresh;
    return nullptr;
  }
  fresh->identity = DriveIdentity(fresh->disk->letter);
  auto same = [&](const GENFOB_DEVICE* o) {
    // Letter case is ignored. Sizes are compared first because std::equal is given no end for the
    // second string.
    return o->identity.size() == fresh->identity.size() &&
           std::equal(o->identity.begin(), o->identity.end(), fresh->identity.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  {
    // A drive that is already open keeps its one object: the new probe is dropped, the password is
    // checked against the record in memory, and the existing current area stays as it is.
    std::lock_guard list(g_listLock);
    for (GENFOB_DEVICE* o : g_devices)
      if (same(o)) {
        delete fresh;
        if (!PasswordMatches(o, text)) {
          Fail(o, 9);
          return nullptr;
        }
        return NewHandle(o);
      }
  }
  if (!ReadDiskRecord(fresh)) {
    Fail(nullptr, 2);
    delete fresh;
    return nullptr;
  }
  // The password is compared with the record just read, so this can't move above ReadDiskRecord.
  // The mode test also protects the index on kModeAreas below.
  if (!PasswordMatches(fresh, text) || mode > 2) {
    Fail(nullptr, mode > 2 ? 1 : 9);
    delete fresh;
    return nullptr;
  }
  fresh->currentArea = fresh->record[kModeAreas + mode];
  // The list lock was not held while the record was read, so the list is searched again before the
  // new object goes in.
  std::lock_guard list(g_listLock);
  for (GENFOB_DEVICE* o : g_devices)
    if (same(o)) {
      delete fresh;
      return NewHandle(o);
    }
  // The handle is made before the object is listed; if that fails, the object can be deleted
  // without taking it out of the list.
  KEY_DEVICE_HANDLE h = NewHandle(fresh);
  if (!h) {
    delete fresh;
    return nullptr;
  }
  g_devices.push_back(fresh);
  return h;
}

// Returns a device with an empty disk attached, or null with nothing left allocated. The transport
// comes later, from Probe.
GENFOB_DEVICE* NewDevice() {
  auto* d = new (std::nothrow) GENFOB_DEVICE;
  if (d && !(d->disk = new (std::nothrow) CB_FLASH_DISK)) {
    delete d;
    d = nullptr;
  }
  return d;
}

bool ProbeLetter(GENFOB_DEVICE* d, char letter, uint32_t* mode) {
  const char root[] = {letter, ':', '\\', 0};
  if (GetDriveTypeA(root) == DRIVE_CDROM) return false;
  // Modes 0, 1 and 2 are tried in turn, and the one that fits later picks the starting area in
  // OpenFound.
  for (uint32_t m = 0; m < 3; ++m)
    if (d->disk->Probe(letter, m)) {
      *mode = m;
      return true;
    }
  return false;
}

// ---- the slots -------------------------------------------------------------------
KEY_DEVICE_HANDLE OpenDevice(const char* text) {
  Guard g;
  GENFOB_DEVICE* d = NewDevice();
  if (!d) return nullptr;
  const DWORD mask = GetLogicalDrives();
  uint32_t mode = 0;
  // Bit 0 of the mask is A:, so E: is bit 4. The first letter that probes decides the outcome: if
  // OpenFound then fails, later letters are not tried.
  for (char l = 'C'; l <= 'Z'; ++l)
    if ((mask >> (l - 'A') & 1) && ProbeLetter(d, l, &mode)) return OpenFound(d, mode, text);
  Fail(nullptr, 1);
  delete d;
  return nullptr;
}

KEY_DEVICE_HANDLE OpenDrive(const char* text, int letterArgument) {
  Guard g;
  // Only the low byte counts, in either case. Digits fail the isalpha test, so physical drives
  // can't be opened through this slot.
  const char letter = static_cast<char>(std::toupper(letterArgument & 0xFF));
  uint32_t mode = 0;
  GENFOB_DEVICE* d = std::isalpha(static_cast<unsigned char>(letter)) ? NewDevice() : nullptr;
  if (d && ProbeLetter(d, letter, &mode)) return OpenFound(d, mode, text);
  Fail(nullptr, 1);
  delete d;
  return nullptr;
}

void CloseDevice(KEY_DEVICE_HANDLE h) {
  Guard g;
  if (!h) return;
  auto cell = static_cast<GENFOB_HANDLE>(h);
  // A handle without a usable device skips the release but still has its cell freed below. After
  // this call the handle is dangling and must not be used again.
  if (GENFOB_DEVICE* d = Open(h)) {
    std::lock_guard list(g_listLock);
    if (--d->refs == 0) {
      // Unlisting comes before the delete, under the list lock, so OpenFound can't hand out a
      // dying object.
      g_devices.erase(std::remove(g_devices.begin(), g_devices.end(), d), g_devices.end());
      delete d;
    }
  }
  delete cell;
}

unsigned AreaBytes(GENFOB_DEVICE* d, int area) {
  if (area < 0 || area > 3) {
    Fail(d, 10);
    return 0;
  }
  // AreaSize counts 512-byte sectors, so 2000 sectors give 1024000 bytes.
  return AreaSize(d->record, area) * 512;
}

unsigned PrivateSize(KEY_DEVICE_HANDLE h) {
  Guard g;
  GENFOB_DEVICE* d = Open(h);
  return d ? AreaBytes(d, 2) : 0;
}

unsigned char KeyKind(KEY_DEVICE_HANDLE h, unsigned char* kind) {
  Guard g;
  if (!Open(h)) return 0;
  if (kind) *kind = 2;
  return 2;
}

char* GetText(KEY_DEVICE_HANDLE h, char* out, size_t offset, size_t n) {
  Guard g;
  GENFOB_DEVICE* d = Open(h);
  if (!d || !out) return nullptr;
  // Exactly n bytes are copied and no terminator is added: callers need room for 16 bytes of
  // product or 8 of vendor text and must end the string themselves.
  std::memcpy(out, d->record + offset, n);
  return out;
}
char* GetProduct(KEY_DEVICE_HANDLE h, char* out) { return GetText(h, out, kProduct, 16); }
char* GetVendor(KEY_DEVICE_HANDLE h, char* out) { return GetText(h, out, kVendor, 8); }

BOOL SetText(KEY_DEVICE_HANDLE h, const char* text, size_t offset, size_t n) {
  Guard g;
  GENFOB_DEVICE* d = Open(h);
  if (!d || !text) return FALSE;
  uint8_t previous[512];
  // Taken before the edit, since WriteDiskRecord needs the old record to put back if the write
  // fails.
  std::memcpy(previous, d->record, sizeof previous);
  // Longer text is cut at n and shorter text padded with spaces, so a vendor of "ABC" is stored
  // with five spaces after it.
  const size_t length = strnlen(text, n);
  std::memset(d->record + offset, ' ', n);
  std::memcpy(d->record + offset, text, length);
  if (WriteDiskRecord(d, previous)) return TRUE;
  std::memcpy(d->record + kVendor, previous + kVendor, 28);
  Fail(d, 18);
  return FALSE;
}
BOOL SetProduct(KEY_DEVICE_HANDLE h, const char* text) { return SetText(h, text, kProduct, 16); }
BOOL SetVendor(KEY_DEVICE_HANDLE h, const char* text) { return SetText(h, text, kVendor, 8); }

BOOL ChangePassword(KEY_DEVICE_HANDLE h, const char* old, const char* now) {
  Guard g;
  GENFOB_DEVICE* d = Open(h);
  if (!d) return FALSE;
  if (!PasswordMatches(d, old) || !now) {
    Fail(d, 9);
    return FALSE;
  }
  uint8_t previous[512];
  std::memcpy(previous, d->record, sizeof previous);
  // The whole field is cleared first, so a shorter new password leaves no tail of the old one.
  SecureWipe(d->record + kPassword, kPasswordBytes);
  std::memcpy(d->record + kPassword, now, strnlen(now, kPasswordBytes));
  const bool ok = WriteDiskRecord(d, previous);
  if (!ok) {
    // With the old field back in memory, PasswordMatches goes on accepting the old password after
    // a failed change.
    std::memcpy(d->record + kPassword, previous + kPassword, kPasswordBytes);
    Fail(d, 18);
  }
  // The saved record contains the old password, so it is wiped on success and failure alike.
  SecureWipe(previous, sizeof previous);
  return ok;
}

BOOL VerifyPassword(KEY_DEVICE_HANDLE h, const char* text) {
  Guard g;
  GENFOB_DEVICE* d = Open(h);
  if (!d) return FALSE;
  // Compares with the record in memory, without a drive command. A mismatch is told by FALSE
  // alone; only a null text records code 9.
  if (PasswordMatches(d, text)) return TRUE;
  if (!text) Fail(d, 9);
  return FALSE;
}

int LastError(KEY_DEVICE_HANDLE h) {
  Guard g;
  // A null handle gives the global code, which is how a failed open can be explained. Neither
  // reading a code nor a later success resets it.
  if (!h) return static_cast<int>(g_lastError);
  GENFOB_DEVICE* d = Open(h);
  return d ? static_cast<int>(d->lastError) : 0;
}

// Sectors of area 2 through its blocks: the blocks around the range are
// read, and for a write changed and written back.
BOOL Sectors(KEY_DEVICE_HANDLE h, unsigned first, uint8_t* buffer, unsigned countArgument, bool write) {
  Guard g;
  GENFOB_DEVICE* d = Open(h);
  if (!d) return FALSE;
  // Only the low byte is used, so one call moves at most 255 sectors and a count of 256 becomes 0
  // and is refused.
  const unsigned count = countArgument & 0xFF;
  const uint32_t failCode = write ? 20 : 19;
  if (count == 0 || !buffer) {
    Fail(d, 23);
    return FALSE;
  }
  const uint32_t size = AreaSize(d->record, 2);
  // Subtracting avoids the overflow that first + count could have. With 1000 sectors, first 998
  // and count 3 fail because only 2 remain.
  if (first >= size || count > size - first) {
    Fail(d, failCode);
    return FALSE;
  }
  const uint8_t remembered = d->currentArea;
  uint32_t blocks = 0, blockLength = 0;
  bool ok = SelectArea(d, 2) && d->disk->transport->ReadCapacity(&blocks, &blockLength) && blockLength != 0 &&
            blockLength % 512 == 0;
  uint32_t code = failCode;
  if (ok) {
    // Worked in 64 bits since the byte position can pass 4 GiB. With 2048-byte blocks, first 5 and
    // count 4 start at byte 2560: block 1, offset 512, and 2 blocks to move.
    const uint64_t byte = uint64_t{first} * 512;
    const uint32_t firstBlock = static_cast<uint32_t>(byte / blockLength),
                   offset = static_cast<uint32_t>(byte % blockLength);
    const uint32_t n = (offset + count * 512 + blockLength - 1) / blockLength;
    std::vector<uint8_t> data(size_t{n} * blockLength, 0);
    // Writes need this read too, because the sectors that share the outer blocks with the range
    // must keep their contents.
    ok = d->disk->Transfer(firstBlock, n, data.data(), static_cast<ULONG>(data.size()), false, false);
    // A write that fails while reading the surrounding blocks reports the read code 19, not 20.
    if (!ok) code = 19;
    if (ok && write) {
      std::memcpy(data.data() + offset, buffer, count * 512);
      ok = d->disk->Transfer(firstBlock, n, data.data(), static_cast<ULONG>(data.size()), true, false);
    } else if (ok) {
      std::memcpy(buffer, data.data() + offset, count * 512);
    }
    SecureWipe(data.data(), data.size());
  }
  // The earlier area is selected again after success and failure alike, so the drive's visible
  // area doesn't stay switched.
  SelectArea(d, remembered);
  if (!ok) Fail(d, code);
  return ok;
}
BOOL ReadSectors(KEY_DEVICE_HANDLE h, unsigned first, void* buffer, unsigned count, int) {
  return Sectors(h, first, static_cast<uint8_t*>(buffer), count, false);
}
BOOL WriteSectors(KEY_DEVICE_HANDLE h, unsigned first, const void* buffer, unsigned count, int) {
  // The cast is sound because Sectors only reads from the buffer when write is true.
  return Sectors(h, first, const_cast<uint8_t*>(static_cast<const uint8_t*>(buffer)), count, true);
}

int LoadIsoImage(KEY_DEVICE_HANDLE h, int areaArgument, const char* path) {
  Guard g;
  GENFOB_DEVICE* d = Open(h);
  if (!d) return 0;
  const int area = areaArgument & 0xFF;
  // The range test comes first and protects the index. The top bit of the kind byte is ignored, so
  // 0x58 and 0xD8 both count as 'X'.
  if (area > 3 || (d->record[kAreaKinds + area] & 0x7F) != 'X') {
    Fail(d, 1);
    return -1;
  }
  const size_t length = path ? std::strlen(path) : 0;
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  // The length test must come first, as the others index back from the end. Case doesn't matter:
  // ".ISO" passes.
  if (length < 4 || lower(path[length - 4]) != '.' || lower(path[length - 3]) != 'i' ||
      lower(path[length - 2]) != 's' || lower(path[length - 1]) != 'o') {
    Fail(d, 13);
    return -2;
  }
  const uint8_t remembered = d->currentArea;
  const bool selected = SelectArea(d, static_cast<uint8_t>(area));
  int result = 0;
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  LARGE_INTEGER size{};
  if (!selected) {
    Fail(d, 17);
    result = -6;
  } else if (f == INVALID_HANDLE_VALUE) {
    Fail(d, 14);
    result = -4;
  } else if (!GetFileSizeEx(f, &size) || size.QuadPart <= 0) {
    Fail(d, 15);
    result = -3;
  } else if (static_cast<uint64_t>(size.QuadPart) > AreaBytes(d, area)) {
    Fail(d, 16);
    result = -5;
  } else {
    // The image is padded with zeros to whole 2048-byte units: 5000 bytes become 3 units, or 6144
    // bytes.
    const uint32_t units = static_cast<uint32_t>((size.QuadPart + 2047) / 2048);
    std::vector<uint8_t> image(size_t{units} * 2048, 0);
    DWORD got = 0;
    const bool read = ReadFile(f, image.data(), static_cast<DWORD>(size.QuadPart), &got, nullptr) &&
                      got == static_cast<DWORD>(size.QuadPart);
    // The image goes to block 0 of the selected area through block commands and is compared after
    // reading back. Each 2048-byte unit counts as one block, so the area's block length must be
    // 2048.
    if (!read || !d->disk->WriteVerified(0, units, image.data(), static_cast<ULONG>(image.size()), false)) {
      Fail(d, 17);
      result = -6;
    }
  }
  // The file may be open even when the select failed, so it is closed here for all outcomes.
  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  SelectArea(d, remembered);
  return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fill_misc(KEY_DEVICE_OPS* table) {
  if (!table) return 0;
  // Clearing first leaves slots that aren't assigned below null, so a host can test for them. The
  // return value is 0 even for a null table and tells nothing about success.
  std::memset(table, 0, sizeof *table);
  table->get_product_string = GetProduct;
  table->set_product_string = SetProduct;
  table->get_vendor_string = GetVendor;
  table->set_vendor_string = SetVendor;
  table->open_device = OpenDevice;
  table->open_drive = OpenDrive;
  table->close_device = CloseDevice;
  table->get_private_size = PrivateSize;
  table->get_key_kind = KeyKind;
  table->change_password = ChangePassword;
  table->verify_password = VerifyPassword;
  table->get_last_error = LastError;
  table->read_sectors = ReadSectors;
  table->write_sectors = WriteSectors;
  table->load_iso_image = LoadIsoImage;
  return 0;
}
