// The ChipsBank drive's SCSI transport: opening by letter or drive number,
// pass-through commands, unit type, re-attaching, areas and block commands.
#include "CbTransport.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "win32/setupapi.h"

namespace genfob {
namespace {
// The volume's file-system controls.
constexpr DWORD kLockVolume = 0x00090018, kUnlockVolume = 0x0009001C, kDismountVolume = 0x00090020;
}  // namespace

// Safe to call repeatedly: a null record returns at once, and the pointer is nulled after the
// delete. Open relies on this before a new drive and again after a failed INQUIRY.
void CB_TRANSPORT::Close() {
  if (!m_record) return;
  if (m_record->handle != INVALID_HANDLE_VALUE) CloseHandle(m_record->handle);
  delete m_record;
  m_record = nullptr;
}

const CB_DEVICE_RECORD* CB_TRANSPORT::Open(char drive) {
  Close();
  char path[32];
  // Digits sort below 'A' in ASCII, so '1' gives \\.\PHYSICALDRIVE1 while 'E' gives \\.\E:.
  if (drive < 'A')
    std::snprintf(path, sizeof path, "\\\\.\\PHYSICALDRIVE%c", drive);
  else
    std::snprintf(path, sizeof path, "\\\\.\\%c:", drive);
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  m_record = new (std::nothrow) CB_DEVICE_RECORD;
  if (!m_record) {
    CloseHandle(h);
    return nullptr;
  }
  // From here the record owns the handle, so Close() releases both. The record must be in place
  // before the INQUIRY, because Execute takes the handle from it.
  m_record->handle = h;
  m_record->letter = drive < 'A' ? '*' : static_cast<char>(std::toupper(static_cast<unsigned char>(drive)));
  uint8_t data[36];
  if (!Execute(InquiryCdb(36), 6, sizeof data, data, true)) {
    Close();
    return nullptr;
  }
  // Each text array is one byte longer than its INQUIRY field and starts zeroed, so the copied
  // text stays terminated.
  std::memcpy(m_record->vendor, data + 8, 8);
  std::memcpy(m_record->product, data + 16, 16);
  std::memcpy(m_record->revision, data + 32, 4);
  return m_record;
}

// Header, sense bytes and data share one block, and the offsets in the header tell the driver
// where sense and data start. cdbLength may be at most 16, the size of spt.Cdb.
bool CB_TRANSPORT::Execute(const Cdb& cdb, int cdbLength, ULONG length, void* data, bool in, ULONG* got) {
  struct Head {
    SCSI_PASS_THROUGH spt;
    UCHAR sense[32];
  };
  std::vector<uint8_t> block(sizeof(Head) + length, 0);
  auto* h = reinterpret_cast<Head*>(block.data());
  h->spt.Length = sizeof h->spt;
  h->spt.CdbLength = static_cast<UCHAR>(cdbLength);
  h->spt.SenseInfoLength = 24;
  h->spt.DataIn = in ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
  h->spt.DataTransferLength = length;
  h->spt.TimeOutValue = 9;
  h->spt.DataBufferOffset = sizeof(Head);
  h->spt.SenseInfoOffset = offsetof(Head, sense);
  std::memcpy(h->spt.Cdb, cdb.data(), static_cast<size_t>(cdbLength));
  if (!in && length) std::memcpy(block.data() + sizeof(Head), data, length);
  DWORD returned = 0;
  // Without an open record no command is sent; the call then takes the ordinary failure path,
  // which clears a read buffer and sets *got to 0.
  const BOOL ok =
      m_record && m_record->handle != INVALID_HANDLE_VALUE &&
      DeviceIoControl(m_record->handle, IOCTL_SCSI_PASS_THROUGH, block.data(), static_cast<DWORD>(block.size()),
                      block.data(), static_cast<DWORD>(block.size()), &returned, nullptr);
  if (m_record) std::memcpy(m_record->sense, h->sense, sizeof m_record->sense);
  // A caller that passes got accepts a short answer: UnitType asks for 121 bytes with a minimum of
  // 2, so a 36-byte reply passes and *got becomes 36. Without got, all of length must arrive.
  const ULONG least = got ? *got : length;
  const ULONG came = ok ? h->spt.DataTransferLength : 0;
  const bool good =
      ok && SenseResult(h->sense) == 0 && h->spt.ScsiStatus == 0 && (!in || (came >= least && came <= length));
  if (in && length) {
    if (good)
      std::memcpy(data, block.data() + sizeof(Head), length);
    else
      std::memset(data, 0, length);
  }
  if (got) *got = good ? came : 0;
  return good;
}

bool CB_TRANSPORT::UnitType(uint8_t* type, bool* removable) {
  uint8_t data[121];
  ULONG got = 2;  // a unit answers as much as it has
  // Only bytes 0 and 1 are used, hence the minimum of 2. Bytes 0x05 and 0x80 mean type 5 and
  // removable, which satisfies IsCdromUnit. Both outputs stay untouched on failure.
  if (!Execute(InquiryCdb(sizeof data), 6, sizeof data, data, true, &got)) return false;
  *type = data[0] & 0x1F;
  *removable = (data[1] & 0x80) != 0;
  return true;
}

bool CB_TRANSPORT::IsCdromUnit() {
  uint8_t type = 0;
  bool removable = false;
  return UnitType(&type, &removable) && type == 5 && removable;
}

bool CB_TRANSPORT::IsFixedDisk() {
  uint8_t type = 0;
  bool removable = false;
  return UnitType(&type, &removable) && type == 0 && !removable;
}

bool CB_TRANSPORT::Refresh(int) {
  if (!m_record || m_record->letter == '*') return false;
  const char path[] = {'\\', '\\', '.', '\\', m_record->letter, ':', 0};
  HANDLE v = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (v == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  // The order matters: dismounting is tried only under the lock, and the unlock follows even when
  // the dismount failed. The result reports the dismount alone.
  const bool locked = DeviceIoControl(v, kLockVolume, nullptr, 0, nullptr, 0, &n, nullptr);
  const bool off = locked && DeviceIoControl(v, kDismountVolume, nullptr, 0, nullptr, 0, &n, nullptr);
  if (locked) DeviceIoControl(v, kUnlockVolume, nullptr, 0, nullptr, 0, &n, nullptr);
  CloseHandle(v);
  return off;
}

bool CB_TRANSPORT::Select(uint8_t area, uint8_t subArea) {
  const bool ok = Execute(SelectCdb(area, subArea), 12, 0, nullptr, false);
  // The results of these three commands are dropped, but each overwrites the record's sense data,
  // so afterwards it no longer belongs to the select.
  for (int i = 0; i < 3; ++i) TestUnitReady();
  return ok;
}

bool CB_TRANSPORT::ReadCapacity(uint32_t* blocks, uint32_t* blockLength) {
  uint8_t d[8];
  // The drive reports the address of its last block, so one is added: a last block of 65535 means
  // 65536 blocks. A zero block length counts as failure because callers divide by it.
  if (!Execute(Op(kReadCapacity), 12, 8, d, true)) return false;
  *blocks = be::Get32(d) + 1;
  *blockLength = be::Get32(d + 4);
  return *blockLength != 0;
}

bool CB_TRANSPORT::Blocks(uint32_t first, uint32_t count, void* buffer, int direction, ULONG length) {
  // Other directions are refused before anything is sent. The count is cut to 16 bits for the
  // command, so callers must split larger transfers, and length must equal count times the drive's
  // block length.
  if (direction != 0 && direction != 1) return false;
  return Execute(BlockCdb(direction ? kWriteBlocks : kRead10, first, static_cast<uint16_t>(count)), 12, length, buffer,
                 direction == 0);
}

}  // namespace genfob
