// "backupkey": the backup key, a USB flash drive whose controller keeps
// its password and answers the maker's vendor commands:
//
//   FB "0000"       data in 40:  the vendor tag (a text naming the maker)
//   FC "0000" ...   data out 44: new INQUIRY data; vendor and product kept
//   FD "PLRC" ...   data out 64: a command frame (logon number, code, text)
//   FE "PLRC"       data in 64:  its reply (a 32-bit value; 0 = refused)
//
// Commands: 4 logon with the password (the reply a new logon number), 7
// check the password under the logon number (1), 1 set a new password
// under the logon number (1). The disk's sectors (READ(10), WRITE(10))
// begin with the private area; sector 0 holds the key sector.
// INQUIRY: vendor "Mv.KT", product "BackupKey". --trace 1 appends each
// vendor or sector command's CDB to ID.trace (hexadecimal bytes; for a frame, then its code
// and text after " | ").
#include <cstdio>
#include <cstring>

#include "ntddk.h"
#include "provision.h"
#include "scsi_disk.h"
#include <win32/memory.h>

namespace vandu::devices {
namespace {

std::string Sha1Hex(const std::string& text) {
  uint8_t d[20];
  engine::Sha1(text.data(), text.size(), d);
  return Hex(d, 20);
}

class BackupKey : public ScsiDisk {
 public:
  bool Provision(const Options& o, std::string* error) override {
    KeyData k;
    if (!ProvisionKeyData(o, id(), &k, error)) return false;
    serial_ = Option(o, "serial", "BK" + id());
    tag_ = Option(o, "tag", "Morvane BackupKey 3.0");
    trace_ = Option(o, "trace", "0") == "1";
    sectors_ = static_cast<uint32_t>(std::stoul(Option(o, "sectors", "1024")));
    vendor_ = "Mv.KT";
    product_ = "BackupKey";
    revision_ = "3.0";
    if (tag_.size() > 39 || sectors_ < 201 || sectors_ > 65536) {
      *error = "--tag takes at most 39 characters, --sectors 201 to 65536";
      return false;
    }
    memory_.assign(size_t{sectors_} * 512, '\0');
    char device[25];
    uint8_t keyText[16];
    std::string password;
    if (!KeyPassword(o, &password, error)) return false;
    KeyTexts(password.c_str(), device, keyText);
    password_ = Sha1Hex(device);
    uint8_t area[kAreaBytes];
    KeyArea(k, area);
    MakeKeySector(keyText, area, reinterpret_cast<uint8_t*>(memory_.data()));
    SecureWipe(device, sizeof device);
    SecureWipe(area, sizeof area);
    return true;
  }
  std::string Save() const override {
    return "serial=" + serial_ + "\ntag=" + tag_ + "\nsectors=" + std::to_string(sectors_) + "\nvendor=" + vendor_ +
           "\nproduct=" + product_ + "\nrevision=" + revision_ + "\npassword=" + password_ +
           "\ntrace=" + (trace_ ? "1" : "0") + "\n";
  }
  bool Load(const std::string& text) override {
    auto s = ParseState(text);
    serial_ = s["serial"];
    tag_ = s["tag"];
    sectors_ = static_cast<uint32_t>(std::stoul(s["sectors"].empty() ? "0" : s["sectors"]));
    vendor_ = s["vendor"];
    product_ = s["product"];
    revision_ = s["revision"];
    password_ = s["password"];
    trace_ = s["trace"] == "1";
    return memory_.size() == size_t{sectors_} * 512;
  }
  void PowerOn() override { logon_ = 0; }
  // The drive's sectors are its memory, which READ(10) and WRITE(10) reach.
  std::shared_ptr<PublicArea> Public() override {
    if (!area_) area_ = MemoryArea(*this, [this] { return MemoryRange{0, sectors_}; });
    return area_;
  }
  std::vector<NodeInfo> Describe() const override { return DiskNodes("VID_1D99&PID_0200"); }

 protected:
  UCHAR Command(ScsiRequest& r) override {
    const UCHAR op = r.cdb[0];
    if (trace_) {
      std::string line;
      char b[8];
      for (UCHAR i = 0; i < r.cdbLength; ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", r.cdb[i]);
        line += b;
      }
      if (op == 0xFD && !r.dataIn && r.length == 64)
        line += " | " + std::to_string(r.data[4]) + " " +
                std::string(reinterpret_cast<const char*>(r.data + 5),
                            strnlen(reinterpret_cast<const char*>(r.data + 5), 59));
      AppendTrace(*this, (line + "\n").c_str());
    }
    if (op == 0x28 || op == 0x2A) {  // READ(10), WRITE(10)
      if (r.cdbLength != 10) return Sense(r, 0x05, 0x24);
      const uint32_t lba = uint32_t{r.cdb[2]} << 24 | uint32_t{r.cdb[3]} << 16 | uint32_t{r.cdb[4]} << 8 | r.cdb[5];
      const uint32_t count = uint32_t{r.cdb[7]} << 8 | r.cdb[8];
      if (uint64_t{lba} + count > sectors_) return Sense(r, 0x05, 0x21);  // beyond the medium
      if (r.length != count * 512 || r.dataIn != (op == 0x28)) return Sense(r, 0x05, 0x24);
      char* at = memory_.data() + size_t{lba} * 512;
      if (op == 0x28) {
        std::memcpy(r.data, at, r.length);
        return kScsiGood;
      }
      if (Faults::Take(faults_.failWrites)) return Sense(r, 0x03, 0x0C);  // write error
      return WriteMemory(*this, size_t{lba} * 512, r.data, r.length) ? kScsiGood : Sense(r, 0x03, 0x0C);
    }
    if (op == 0xFB && r.dataIn && std::memcmp(r.cdb + 1, "0000", 4) == 0) {
      std::memset(r.data, 0, r.length);
      std::memcpy(r.data, tag_.data(), std::min<size_t>(tag_.size(), r.length));
      return kScsiGood;
    }
    if (op == 0xFC && !r.dataIn && std::memcmp(r.cdb + 1, "0000", 4) == 0) {
      if (r.length < 36) return Sense(r, 0x05, 0x24);
      auto field = [&](size_t at, size_t n) {
        std::string f(reinterpret_cast<const char*>(r.data) + at, n);
        return f.substr(0, f.find_last_not_of(' ') + 1);
      };
      const std::string oldVendor = vendor_, oldProduct = product_;
      vendor_ = field(8, 8);
      product_ = field(16, 16);
      if (!SaveNow()) {
        vendor_ = oldVendor;
        product_ = oldProduct;
        return Sense(r, 0x03, 0x0C);
      }
      return kScsiGood;
    }
    const bool frame = std::memcmp(r.cdb + 1, "PLRC", 4) == 0;
    if (frame && op == 0xFD && !r.dataIn && r.length == 64) {
      Exchange(r.data);
      return kScsiGood;
    }
    if (frame && op == 0xFE && r.dataIn && r.length == 64) {
      std::memcpy(r.data, reply_, 64);
      std::memset(reply_, 0, 64);
      return kScsiGood;
    }
    return ScsiDisk::Command(r);
  }

 private:
  std::shared_ptr<PublicArea> area_;
  void Exchange(const uint8_t* q) {
    std::memset(reply_, 0, 64);
    uint32_t number;
    std::memcpy(&number, q, 4);
    const char* t = reinterpret_cast<const char*>(q + 5);
    const size_t n = strnlen(t, 59);
    if (n == 59) return;  // unterminated
    const std::string text(t, n);
    uint32_t value = 0;
    const bool logged = logon_ != 0 && number == logon_;
    if (q[4] == 4 && number == 0 && Sha1Hex(text) == password_) {
      do DeviceRandom(&logon_, 4);
      while (logon_ == 0);
      value = logon_;
    } else if (q[4] == 7 && logged) {
      value = Sha1Hex(text) == password_;
    } else if (q[4] == 1 && logged) {
      const std::string old = password_;
      password_ = Sha1Hex(text);
      if (Faults::Take(faults_.failWrites) || !SaveNow())
        password_ = old;
      else
        value = 1;
    }
    std::memcpy(reply_, &value, 4);
  }

  bool trace_ = false;
  std::string tag_, password_;
  uint32_t sectors_ = 0;
  uint32_t logon_ = 0;
  uint8_t reply_[64] = {};
};

}  // namespace

VANDU_DEVICE_KIND(backupkey, "backupkey",
                  "backupkey [--password P] [--identity I] [--rootkey R] [--tag T] [--sectors 1024] [--serial S]",
                  [] { return std::make_unique<BackupKey>(); });

}  // namespace vandu::devices
