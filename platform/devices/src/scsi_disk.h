// A USB mass-storage key as the storage stack presents it: a removable disk
// answering SCSI commands through IOCTL_SCSI_PASS_THROUGH, its INQUIRY data
// and the storage queries. Kinds add their vendor commands in Command().
#pragma once
#include <mutex>
#include <set>
#include <string>

#include "devices/simdevice.h"
#include "public_area.h"

namespace vandu::devices {

constexpr UCHAR kScsiGood = 0, kScsiCheckCondition = 2;

struct ScsiRequest {
  const UCHAR* cdb;
  UCHAR cdbLength;
  bool dataIn;
  UCHAR* data;           // DataTransferLength bytes (to fill for data-in, to read for data-out)
  ULONG length;          // in: asked; out: transferred
  UCHAR sense[18] = {};  // fixed-format sense data, set with a check condition
};

class ScsiDisk : public SimDevice {
 public:
  NTSTATUS Control(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                   ULONG_PTR* information) override;
  bool HasVolume() const override { return true; }
  // By default an image of kPublicSectors beside the device's memory file
  // (<root>/devices/ID.disk), formatted FAT when it is made.
  std::shared_ptr<PublicArea> Public() override;
  // The public area's sectors by byte offset, whole sectors only.
  NTSTATUS Read(void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* information) override;
  NTSTATUS Write(const void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* information) override;
  NTSTATUS Flush() override;
  static constexpr uint64_t kPublicSectors = 64 * 2048;  // 64 MiB

  void Close(uint64_t file) override {
    unlockedBy_.erase(file);
    SimDevice::Close(file);
  }
  void PowerOn() override { unlockedBy_.clear(); }

 protected:
  // A password-locked area is unlocked for the handle that unlocked it
  // (the one whose request runs now) until it locks it again or closes.
  bool Unlocked() const { return unlockedBy_.count(CurrentFile()) != 0; }
  void SetUnlocked(bool on) {
    if (on)
      unlockedBy_.insert(CurrentFile());
    else
      unlockedBy_.erase(CurrentFile());
  }
  // The vendor command set; answers the SCSI status (Sense() for a check
  // condition). The default serves the block commands of the public area
  // (READ CAPACITY(10), READ(10), WRITE(10), SYNCHRONIZE CACHE(10)).
  virtual UCHAR Command(ScsiRequest& request);
  static UCHAR Sense(ScsiRequest& r, UCHAR key, UCHAR asc, UCHAR ascq = 0);
  std::vector<NodeInfo> DiskNodes(const std::string& usbIds) const;

  std::string vendor_, product_, revision_, serial_;  // INQUIRY fields (8, 16, 4 characters)
  UCHAR peripheralType_ = 0;                          // INQUIRY byte 0: 0 direct access, 5 CD-ROM

 private:
  UCHAR Inquiry(ScsiRequest& r);
  NTSTATUS DiskControl(PublicArea& area, ULONG code, void* out, ULONG outLength, ULONG_PTR* information);
  std::set<uint64_t> unlockedBy_;
  std::mutex publicMutex_;
  std::shared_ptr<PublicArea> public_;
};

}  // namespace vandu::devices
