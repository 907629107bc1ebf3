// CB_TRANSPORT: SCSI commands to one ChipsBank drive by pass-through, opened
// on its drive letter's volume or, for a digit, on that physical drive.
#pragma once
#include <windows.h>

#include <cstdint>

#include "CbCommands.h"

namespace genfob {

// The drive a transport has open: its handle, INQUIRY texts, letter ('*'
// for a physical drive) and the last command's sense data.
struct CB_DEVICE_RECORD {
  HANDLE handle = INVALID_HANDLE_VALUE;
  char vendor[9] = {};
  char product[17] = {};
  char revision[5] = {};
  char letter = 0;
  uint8_t sense[32] = {};
};

class CB_TRANSPORT {
 public:
  virtual ~CB_TRANSPORT() { Close(); }
  // Frees the device record and closes the drive.
  virtual void Close();
  // "\\.\X:" for a letter, "\\.\PHYSICALDRIVEn" for a digit; then INQUIRY.
  // The device record, or nullptr.
  virtual const CB_DEVICE_RECORD* Open(char drive);
  // One command. Success: the call went through, GOOD status, a zero sense
  // result and, for data in, every byte asked for (at least `*got`'s value
  // on entry when given; it receives the bytes that came). A failed read
  // leaves the caller's buffer cleared.
  virtual bool Execute(const Cdb& cdb, int cdbLength, ULONG length, void* data, bool in, ULONG* got = nullptr);
  // From a 121-byte INQUIRY: a removable CD-ROM unit, a fixed direct-access disk.
  virtual bool IsCdromUnit();
  virtual bool IsFixedDisk();
  // Makes the system attach the drive's volume again (its file system is
  // taken off and mounted afresh), after its areas were changed. `flag` is
  // kept for the operation's form; false for a physical drive or a volume
  // that cannot be locked.
  virtual bool Refresh(int flag);
  // The select's own result: a controller that did not switch must not be
  // read or written as if it had.
  virtual bool Select(uint8_t area, uint8_t subArea);
  virtual bool ReadCapacity(uint32_t* blocks, uint32_t* blockLength);
  // direction 0 reads, 1 writes.
  virtual bool Blocks(uint32_t first, uint32_t count, void* buffer, int direction, ULONG length);
  bool TestUnitReady() { return Execute(Op(kTestUnitReady), 12, 0, nullptr, false); }
  char letter() const { return m_record ? m_record->letter : 0; }
  const CB_DEVICE_RECORD* record() const { return m_record; }

 private:
  // INQUIRY byte 0's device type and byte 1's removable bit; false when it fails.
  bool UnitType(uint8_t* type, bool* removable);
  CB_DEVICE_RECORD* m_record = nullptr;
};

}  // namespace genfob
