// "kvdrmkey": the flash drive of the vendor library keyAssist.dll (whose
// stand-in is keys/devices/keyassist): a removable USB disk of model
// "KvDrmKey" whose controller keeps a password-locked hidden area of
// 512-byte sectors, reached with vendor command 0xF5:
//
//   F5 01              data out 16: unlock with the password (a zero-ended text)
//   F5 02              data out 16: check the password
//   F5 03              data out 32: change the password (old, new)
//   F5 04 LBA(4) N(2)  data in N x 512:  read hidden sectors (unlocked)
//   F5 05 LBA(4) N(2)  data out N x 512: write hidden sectors (unlocked)
//   F5 06              lock again
//
// A wrong password, a locked area or sectors beyond the area end in CHECK
// CONDITION. Provisioning writes the key sector in the copies 0, 200, 400
// and 1600 under --password; the drive's password is the first 15
// characters of the device password the system derives from it.
#include <cstring>

#include "provision.h"
#include "scsi_disk.h"
#include <win32/memory.h>

namespace vandu::devices {
namespace {

std::string PasswordHash(const uint8_t* field) {
  const size_t n = strnlen(reinterpret_cast<const char*>(field), 16);
  uint8_t d[20];
  engine::Sha1(field, n, d);
  return Hex(d, 20);
}

class KvDrmKey : public ScsiDisk {
 public:
  bool Provision(const Options& o, std::string* error) override {
    KeyData k;
    if (!ProvisionKeyData(o, id(), &k, error)) return false;
    serial_ = Option(o, "serial", "KV" + id());
    sectors_ = static_cast<uint32_t>(std::stoul(Option(o, "sectors", "2048")));
    vendor_ = "KT.Mrv";
    product_ = Option(o, "model", "KvDrmKey-2.3");
    revision_ = "2.3";
    if (sectors_ < 1601 || sectors_ > 20480) {
      *error = "--sectors takes 1601 to 20480";
      return false;
    }
    memory_.assign(size_t{sectors_} * 512, '\0');
    char device[25];
    uint8_t keyText[16];
    std::string password;
    if (!KeyPassword(o, &password, error)) return false;
    KeyTexts(password.c_str(), device, keyText);
    uint8_t field[16] = {};
    std::memcpy(field, device, 15);
    password_ = PasswordHash(field);
    uint8_t area[kAreaBytes];
    KeyArea(k, area);
    uint8_t sector[512];
    MakeKeySector(keyText, area, sector);
    for (uint32_t s : {0u, 200u, 400u, 1600u}) std::memcpy(memory_.data() + size_t{s} * 512, sector, 512);
    SecureWipe(device, sizeof device);
    SecureWipe(area, sizeof area);
    return true;
  }
  std::string Save() const override {
    return "serial=" + serial_ + "\nsectors=" + std::to_string(sectors_) + "\nmodel=" + product_ +
           "\npassword=" + password_ + "\n";
  }
  bool Load(const std::string& text) override {
    auto s = ParseState(text);
    serial_ = s["serial"];
    sectors_ = static_cast<uint32_t>(std::stoul(s["sectors"].empty() ? "0" : s["sectors"]));
    vendor_ = "KT.Mrv";
    product_ = s["model"];
    revision_ = "2.3";
    password_ = s["password"];
    return memory_.size() == size_t{sectors_} * 512;
  }
  std::vector<NodeInfo> Describe() const override { return DiskNodes("VID_1E3D&PID_2093"); }

 protected:
  UCHAR Command(ScsiRequest& r) override {
    if (r.cdb[0] != 0xF5 || r.cdbLength < 10) return ScsiDisk::Command(r);
    const uint32_t lba = uint32_t{r.cdb[2]} << 24 | uint32_t{r.cdb[3]} << 16 | uint32_t{r.cdb[4]} << 8 | r.cdb[5];
    const uint32_t count = uint32_t{r.cdb[6]} << 8 | r.cdb[7];
    auto protect = [&] { return Sense(r, 0x07, 0x27); };  // data protect
    switch (r.cdb[1]) {
      case 0x01:
      case 0x02:
        if (r.dataIn || r.length != 16) return Sense(r, 0x05, 0x24);
        if (PasswordHash(r.data) != password_) return protect();
        if (r.cdb[1] == 0x01) SetUnlocked(true);
        return kScsiGood;
      case 0x03: {
        if (r.dataIn || r.length != 32) return Sense(r, 0x05, 0x24);
        if (PasswordHash(r.data) != password_) return protect();
        const std::string old = password_;
        password_ = PasswordHash(r.data + 16);
        if (Faults::Take(faults_.failWrites) || !SaveNow()) {
          password_ = old;
          return Sense(r, 0x03, 0x0C);
        }
        return kScsiGood;
      }
      case 0x04:
      case 0x05: {
        const bool read = r.cdb[1] == 0x04;
        if (r.dataIn != read || r.length != count * 512) return Sense(r, 0x05, 0x24);
        if (!Unlocked()) return protect();
        if (uint64_t{lba} + count > sectors_) return Sense(r, 0x05, 0x21);
        char* at = memory_.data() + size_t{lba} * 512;
        if (read) {
          std::memcpy(r.data, at, r.length);
          return kScsiGood;
        }
        if (Faults::Take(faults_.failWrites)) return Sense(r, 0x03, 0x0C);
        return WriteMemory(*this, size_t{lba} * 512, r.data, r.length) ? kScsiGood : Sense(r, 0x03, 0x0C);
      }
      case 0x06:
        SetUnlocked(false);
        r.length = 0;
        return kScsiGood;
      default: return Sense(r, 0x05, 0x24);
    }
  }

 private:
  std::string password_;
  uint32_t sectors_ = 0;
};

}  // namespace

VANDU_DEVICE_KIND(kvdrmkey, "kvdrmkey",
                  "kvdrmkey [--password P] [--identity I] [--rootkey R] [--sectors 2048] [--model KvDrmKey-2.3]",
                  [] { return std::make_unique<KvDrmKey>(); });

}  // namespace vandu::devices
