// "ramkey": the flash key of the RAM test plug-in. A removable USB disk of
// model "flashkey" whose controller keeps a password-locked private area
// of 512-byte sectors, reached with vendor command 0xF0:
//
//   F0 01              data out 24: unlock with the device password
//   F0 02              data in 4:   private-area size in bytes (big-endian)
//   F0 03 LBA(4) N(2)  data in N x 512:  read private sectors (unlocked)
//   F0 04 LBA(4) N(2)  data out N x 512: write private sectors (unlocked)
//   F0 05              data out 48: change the password (old, new)
//   F0 06              lock again
//
// A wrong password or a locked area ends in CHECK CONDITION, data protect.
// Provisioning writes the key sector in the copies asked for (--copies,
// default 0,200,400,1600) under --password; --damage S spoils one copy.
#include <algorithm>
#include <cstring>

#include "provision.h"
#include "scsi_disk.h"
#include <win32/memory.h>

namespace vandu::devices {
namespace {

constexpr size_t kPasswordBytes = 24;

class RamKey : public ScsiDisk {
 public:
  bool Provision(const Options& o, std::string* error) override {
    sectors_ = static_cast<uint32_t>(std::stoul(Option(o, "sectors", "2048")));
    model_ = Option(o, "model", "flashkey-2.4");
    serial_ = Option(o, "serial", "RK" + id());
    if (sectors_ < 1 || sectors_ > 65536) {
      *error = "--sectors takes 1 to 65536";
      return false;
    }
    Setup();
    memory_.assign(kPasswordBytes + size_t{sectors_} * 512, '\0');
    char device[25];
    if (!ProvisionPrivateArea(o, id(), sectors_, memory_.data() + kPasswordBytes, device, error)) return false;
    std::memcpy(memory_.data(), device, kPasswordBytes);
    SecureWipe(device, sizeof device);
    return true;
  }
  std::string Save() const override {
    return "sectors=" + std::to_string(sectors_) + "\nmodel=" + model_ + "\nserial=" + serial_ + "\n";
  }
  bool Load(const std::string& text) override {
    auto s = ParseState(text);
    sectors_ = static_cast<uint32_t>(std::stoul(s["sectors"].empty() ? "0" : s["sectors"]));
    model_ = s["model"];
    serial_ = s["serial"];
    Setup();
    return sectors_ && memory_.size() == kPasswordBytes + size_t{sectors_} * 512;
  }
  std::vector<NodeInfo> Describe() const override { return DiskNodes("VID_0204&PID_6025"); }

 protected:
  UCHAR Command(ScsiRequest& r) override {
    if (r.cdb[0] != 0xF0 || r.cdbLength < 8) return ScsiDisk::Command(r);
    const uint32_t lba = uint32_t(r.cdb[2]) << 24 | uint32_t(r.cdb[3]) << 16 | uint32_t(r.cdb[4]) << 8 | r.cdb[5];
    const uint32_t count = uint32_t(r.cdb[6]) << 8 | r.cdb[7];
    char* password = memory_.data();
    switch (r.cdb[1]) {
      case 0x01:
        if (r.dataIn || r.length != kPasswordBytes) return Sense(r, 0x05, 0x24);
        SetUnlocked(std::memcmp(r.data, password, kPasswordBytes) == 0);
        return Unlocked() ? kScsiGood : Sense(r, 0x07, 0x27);
      case 0x02: {
        if (!r.dataIn || r.length < 4) return Sense(r, 0x05, 0x24);
        const uint32_t bytes = sectors_ * 512;
        const UCHAR v[4] = {UCHAR(bytes >> 24), UCHAR(bytes >> 16), UCHAR(bytes >> 8), UCHAR(bytes)};
        std::memcpy(r.data, v, 4);
        r.length = 4;
        return kScsiGood;
      }
      case 0x03:
      case 0x04: {
        const bool reading = r.cdb[1] == 0x03;
        if (!Unlocked()) return Sense(r, 0x07, 0x27);
        if (reading != r.dataIn || count == 0 || lba >= sectors_ || count > sectors_ - lba || r.length != count * 512)
          return Sense(r, 0x05, 0x21);  // logical block address out of range
        char* at = memory_.data() + kPasswordBytes + size_t{lba} * 512;
        if (reading) {
          std::memcpy(r.data, at, r.length);
          return kScsiGood;
        }
        if (Faults::Take(faults_.failWrites)) return Sense(r, 0x03, 0x0C);  // write error
        std::memcpy(at, r.data, r.length);
        if (!Persist(kPasswordBytes + size_t{lba} * 512, r.length)) return Sense(r, 0x03, 0x0C);
        return kScsiGood;
      }
      case 0x05:
        if (r.dataIn || r.length != 2 * kPasswordBytes) return Sense(r, 0x05, 0x24);
        if (std::memcmp(r.data, password, kPasswordBytes) != 0) return Sense(r, 0x07, 0x27);
        if (Faults::Take(faults_.failWrites)) return Sense(r, 0x03, 0x0C);
        std::memcpy(password, r.data + kPasswordBytes, kPasswordBytes);
        return Persist(0, kPasswordBytes) ? kScsiGood : Sense(r, 0x03, 0x0C);
      case 0x06:
        SetUnlocked(false);
        r.length = 0;
        return kScsiGood;
      default: return ScsiDisk::Command(r);
    }
  }

 private:
  void Setup() {
    vendor_ = "KT.Mrv";
    product_ = model_;
    revision_ = "1.00";
  }
  uint32_t sectors_ = 0;
  std::string model_;
};

}  // namespace

VANDU_DEVICE_KIND(ramkey, "ramkey",
                  "ramkey [--password P] [--identity T] [--rootkey T] [--cipher N] [--copies 0,200,400,1600]"
                  " [--damage S] [--sectors N] [--model flashkey-2.4]",
                  [] { return std::make_unique<RamKey>(); });

}  // namespace vandu::devices
