// "alcor": a USB flash drive on an Alcor controller, the QWNL key of the
// Cobalink plug-in. INQUIRY: vendor "KT.Mrv", product "QWNLKey-2.3",
// revision "8.07" (--revision). The memory holds, in 512-byte sectors:
//
//   0  the configuration page (VENDOR_SECTOR: USB string descriptors from
//      byte 22, the INQUIRY texts behind them, a checksum before the 0xAA
//      0x55 marker, the device password as 24 UTF-16 units at byte 404)
//   1  the status page (PASSWORD_SECTOR; byte 128 the status, 0xC0 until a
//      secure-area verification succeeds, then 0xA0; byte 130 0xAA on a
//      controller that keeps a loader in front of the CD-ROM image
//      (--loader N: the CD-ROM area starts as N sectors of loader), 0xAB
//      with 0x41 at 131 on one that takes no image (--no-image 1); 256..
//      text 3 of the last security block)
//   2  the area page (AREA_INFO_SECTOR; the CD-ROM size counts units of
//      --cd-unit sectors, 1 or 2; byte 44 set by a layout block whose
//      byte 20 is 1)
//   3  the last security block as sent (text 1 and 2 still masked)
//   4.. the flash, --flash sectors (default 24576): the private area from
//      sector 1024 (its base) to 21504 (20,480 sectors, the plug-in's
//      fixed size), the CD-ROM area (--cdrom, default 128 sectors) at the
//      flash's end, the public area in between
//
// Commands (10-byte CDBs; sector address bytes 2 to 5 big-endian, count
// byte 8):
//   75 / 82 / 9A / 83 / 73 / 96 / FA 80  page reads (status,
//             configuration, area; the others zero); 74 as a page write
//             (count 0) is taken; 9C 09 00 00 02 and F8 51 FF, other
//             bytes refused, answer a zero page
//   12        (10-byte CDB) the INQUIRY data in a 512-byte page
//   81        configuration page write: stored as sent, its checksum unchecked
//   99        area layout block: the area page takes its three numbers
//   F6, F7    private-area sectors, addresses relative to the flash; an
//             address outside the private area ends in a check condition
//             (a loader controller also reads its CD-ROM area with F6)
//   F9        CD-ROM area sectors from the area's start
//   28, 2A    READ(10), WRITE(10) of the public area
//   71, 74    security blocks: 71 sets texts 1 to 3, 74 verifies texts 1
//             and 2 (status 0xA0 on a match, 0xC0 otherwise)
//   FA 01     flash information block (byte 7; 1024 bytes): block 6 ends
//             in 55 AA with 0x29 at 508 and 8 at 509
//   FA 2A     public-area sectors (byte 6: 16 behind the first public
//             area, else from the public area's start)
//   9B, F5    mode blocks, taken
// A page written with 81 is in force at once (INQUIRY texts and password).
#include <algorithm>
#include <cstring>
#include <functional>

#include "provision.h"
#include "scsi_disk.h"
#include <win32/byteorder.h>
#include <win32/memory.h>

namespace vandu::devices {
namespace {

constexpr size_t kConfig = 0, kStatus = 512, kArea = 1024, kSecurity = 1536, kFlash = 2048;
constexpr uint32_t kPrivateBase = 1024, kPrivateEnd = 1024 + 20480;

class Alcor : public ScsiDisk {
 public:
  bool Provision(const Options& o, std::string* error) override {
    flash_ = static_cast<uint32_t>(std::stoul(Option(o, "flash", "24576")));
    const uint32_t loader = static_cast<uint32_t>(std::stoul(Option(o, "loader", "0")));
    const uint32_t cdrom = loader ? loader : static_cast<uint32_t>(std::stoul(Option(o, "cdrom", "128")));
    unit_ = static_cast<uint32_t>(std::stoul(Option(o, "cd-unit", "1")));
    if (flash_ < kPrivateEnd + 256 || flash_ > 131072 || (unit_ != 1 && unit_ != 2) ||
        cdrom * unit_ > flash_ - kPrivateEnd) {
      *error =
          "--flash takes 21760 to 131072 sectors, --cd-unit 1 or 2, --cdrom (--loader) what is left after sector 21504";
      return false;
    }
    serial_ = Option(o, "serial", "AL" + id());
    revision_ = Option(o, "revision", "8.07");
    memory_.assign(kFlash + size_t{flash_} * 512, '\0');
    char device[25];
    if (!ProvisionPrivateArea(o, id(), kPrivateEnd - kPrivateBase, memory_.data() + kFlash + size_t{kPrivateBase} * 512,
                              device, error))
      return false;
    // The configuration page: two descriptors, the INQUIRY texts, the marker.
    char* c = memory_.data() + kConfig;
    const std::string manufacturer = "Morvane", product = "QWNL Key";
    size_t at = 22;
    c[2] = static_cast<char>(2 + 2 * manufacturer.size());
    c[3] = static_cast<char>(2 + 2 * product.size());
    for (const std::string* s : {&manufacturer, &product}) {
      c[at] = static_cast<char>(2 + 2 * s->size());
      c[at + 1] = 3;
      for (size_t i = 0; i < s->size(); ++i) c[at + 2 + 2 * i] = (*s)[i];
      at += 2 + 2 * s->size();
    }
    std::string vendor = Option(o, "vendor", "KT.Mrv"), inquiry = Option(o, "product", "QWNLKey-2.3");
    vendor.resize(8, ' ');
    inquiry.resize(16, ' ');
    std::memcpy(c + at, vendor.data(), 8);
    std::memcpy(c + at + 8, inquiry.data(), 16);
    at += 24;
    c[at + 1] = static_cast<char>(0xAA);
    c[at + 2] = 0x55;
    unsigned sum = 0;
    for (size_t i = 0; i < at; ++i) sum += static_cast<UCHAR>(c[i]);
    c[at] = static_cast<char>(sum);
    const std::string password = o.count("no-password") ? std::string() : std::string(device, 23);
    for (size_t i = 0; i < password.size(); ++i) c[404 + 2 * i] = password[i];
    SecureWipe(device, sizeof device);
    memory_[kStatus + 128] = static_cast<char>(0xC0);
    if (loader) memory_[kStatus + 130] = static_cast<char>(0xAA);
    if (o.count("no-image")) {
      memory_[kStatus + 130] = static_cast<char>(0xAB);
      memory_[kStatus + 131] = 0x41;
    }
    for (uint32_t i = 0; i < loader; ++i) {
      char* sector = memory_.data() + kFlash + size_t{flash_ - loader + i} * 512;
      std::memset(sector, 0x4C, 512);
      std::memcpy(sector, "ALCOR LOADER", 12);
      le::Put32(sector + 12, i);
    }
    char* a = memory_.data() + kArea;
    be::Put32(a, flash_);
    le::Put32(a + 12, kPrivateEnd);
    le::Put32(a + 20, kPrivateBase);
    le::Put32(a + 26, cdrom);
    Setup();
    return FormatFat(*Public(), static_cast<uint32_t>(std::hash<std::string>{}(serial_)));
  }
  // The public area between the private area's end and the CD-ROM area,
  // as the area page lays them out now.
  std::shared_ptr<PublicArea> Public() override {
    if (!area_)
      area_ = MemoryArea(*this, [this] {
        const uint32_t first = le::Get32(memory_.data() + kArea + 12), end = flash_ - CdSectors();
        return MemoryRange{kFlash + size_t{first} * 512, end > first ? end - first : 0};
      });
    return area_;
  }
  std::string Save() const override {
    return "flash=" + std::to_string(flash_) + "\nserial=" + serial_ + "\nrevision=" + revision_ +
           "\ncdunit=" + std::to_string(unit_) + "\n";
  }
  bool Load(const std::string& text) override {
    auto s = ParseState(text);
    flash_ = static_cast<uint32_t>(std::stoul(s["flash"].empty() ? "0" : s["flash"]));
    serial_ = s["serial"];
    revision_ = s["revision"];
    unit_ = s["cdunit"] == "2" ? 2 : 1;
    Setup();
    return flash_ && memory_.size() == kFlash + size_t{flash_} * 512;
  }
  std::vector<NodeInfo> Describe() const override { return DiskNodes("VID_058F&PID_6387"); }

 protected:
  UCHAR Command(ScsiRequest& r) override {
    const UCHAR* c = r.cdb;
    auto badField = [&] { return Sense(r, 0x05, 0x24); };
    auto page = [&](const char* from) {
      if (!r.dataIn || r.length != 512) return badField();
      if (from)
        std::memcpy(r.data, from, 512);
      else
        std::memset(r.data, 0, 512);
      if (Faults::Take(faults_.shortReads)) r.length = 256;
      return kScsiGood;
    };
    const uint32_t address = be::Get32(c + 2), count = c[8];
    const char* area = memory_.data() + kArea;
    switch (c[0]) {
      case 0x75: return page(memory_.data() + kStatus);
      case 0x82: return page(memory_.data() + kConfig);
      case 0x9A: return page(area);
      case 0x12: {  // as a page command: the INQUIRY data in a 512-byte page
        if (UCHAR st = page(nullptr); st != kScsiGood) return st;
        std::string t = vendor_ + product_ + revision_;
        t.resize(28, ' ');
        r.data[1] = 0x80;
        std::memcpy(r.data + 8, t.data(), 28);
        return kScsiGood;
      }
      case 0x83:
      case 0x73:
      case 0x96: return page(nullptr);
      case 0x9C:
        if (c[1] != 0x09 || c[2] || c[3] || c[4] != 0x02) return badField();
        return page(nullptr);
      case 0xF8:
        if (c[1] != 0x51 || c[2] != 0xFF) return badField();
        return page(nullptr);
      case 0x81:
        if (r.dataIn || r.length != 512) return badField();
        return Store(r, kConfig);
      case 0x99: {
        if (r.dataIn || r.length != 512) return badField();
        char* a = memory_.data() + kArea;
        const char* b = reinterpret_cast<const char*>(r.data);
        const uint32_t after = le::Get32(b + 6), base = le::Get32(b + 11), cdrom = le::Get32(b + 15);
        if (base > after || after > flash_ || uint64_t{cdrom} * unit_ > flash_ - after) return badField();
        le::Put32(a + 12, after);
        le::Put32(a + 20, base);
        le::Put32(a + 26, cdrom);
        a[44] = b[20] == 1 ? 1 : 0;
        return Persist(kArea, 512) ? kScsiGood : Sense(r, 0x03, 0x0C);
      }
      case 0xF6:
      case 0xF7:
      case 0xF9:
      case 0x28:
      case 0x2A: {
        const bool in = c[0] == 0xF6 || c[0] == 0x28;
        if (r.dataIn != in || r.length != count * 512) return badField();
        uint32_t first = address, limit = le::Get32(area + 12);
        const uint32_t cdStart = flash_ - CdSectors();
        if (c[0] == 0xF6 && memory_[kStatus + 130] == static_cast<char>(0xAA) && first >= cdStart) {
          limit = flash_;  // a loader controller's CD-ROM area, read back
        } else if (c[0] == 0xF6 || c[0] == 0xF7) {
          if (first < le::Get32(area + 20)) return Sense(r, 0x05, 0x21);
        } else if (c[0] == 0xF9) {
          first += cdStart;
          limit = flash_;
        }
        if (c[0] == 0x28 || c[0] == 0x2A) {
          first += le::Get32(area + 12);
          limit = cdStart;
        }
        if (first > limit || count > limit - first) return Sense(r, 0x05, 0x21);
        if (!in) return Store(r, kFlash + size_t{first} * 512);
        std::memcpy(r.data, memory_.data() + kFlash + size_t{first} * 512, r.length);
        if (Faults::Take(faults_.shortReads)) r.length /= 2;
        return kScsiGood;
      }
      case 0x71:
      case 0x74: {
        if (r.dataIn || r.length != 512) return badField();
        if (c[0] == 0x74 && c[8] == 0) return kScsiGood;  // the set-up's page, taken
        const char* b = reinterpret_cast<const char*>(r.data);
        if (c[0] == 0x71) {
          if (UCHAR s = Store(r, kSecurity); s != kScsiGood) return s;
          std::memcpy(memory_.data() + kStatus + 256, b + 256, 256);
          memory_[kStatus + 128] = static_cast<char>(0xC0);
        } else {
          memory_[kStatus + 128] = static_cast<char>(Texts(b) == Texts(memory_.data() + kSecurity) ? 0xA0 : 0xC0);
        }
        return Persist(kStatus, 512) ? kScsiGood : Sense(r, 0x03, 0x0C);
      }
      case 0xFA: {
        if (c[1] == 0x80) return page(nullptr);
        if (c[1] == 0x01) {  // flash information blocks: block 6 holds it
          if (!r.dataIn || r.length != 1024) return badField();
          std::memset(r.data, 0, 1024);
          if (c[7] == 6) {
            r.data[508] = 0x29;
            r.data[509] = 8;
            r.data[1022] = 0x55;
            r.data[1023] = 0xAA;
          }
          return kScsiGood;
        }
        // Sub-command 2A: public-area sectors; byte 6 picks where the area
        // starts (16: behind the first public area, else the public area).
        if (c[1] != 0x2A || r.dataIn || r.length != count * 512) return badField();
        const uint32_t start = le::Get32(area + 12) + (c[6] == 16 ? le::Get32(area + 7) : 0),
                       limit = flash_ - CdSectors();
        if (start + address > limit || count > limit - start - address) return Sense(r, 0x05, 0x21);
        return Store(r, kFlash + size_t{start + address} * 512);
      }
      case 0x9B:
      case 0xF5:
        if (r.dataIn || r.length != 512) return badField();
        return kScsiGood;
      default: return ScsiDisk::Command(r);
    }
  }

 private:
  // Texts 1 and 2 of a security block, unmasked.
  static std::string Texts(const char* b) {
    const UCHAR seed = static_cast<UCHAR>(b[128]);
    auto text = [&](size_t at, size_t n) {
      std::string t;
      for (size_t i = 0; i < n && at + i < 256; ++i) t += static_cast<char>(b[at + i] ^ (seed & (1 << (i % 8))));
      return t.substr(0, t.find('\0'));
    };
    const size_t l1 = static_cast<UCHAR>(b[129]), l2 = 132 + l1 < 256 ? static_cast<UCHAR>(b[132 + l1]) : 0;
    return text(130, l1) + '\n' + text(133 + l1, l2);
  }
  UCHAR Store(ScsiRequest& r, size_t at) {
    if (Faults::Take(faults_.failWrites)) return Sense(r, 0x03, 0x0C);
    std::memcpy(memory_.data() + at, r.data, r.length);
    if (!Persist(at, r.length)) return Sense(r, 0x03, 0x0C);
    Setup();
    return kScsiGood;
  }
  // The INQUIRY texts behind the configuration page's descriptors.
  void Setup() {
    const char* c = memory_.data() + kConfig;
    const size_t at = 22 + static_cast<UCHAR>(c[2]) + static_cast<UCHAR>(c[3]);
    if (at + 24 > 512) return;
    vendor_.assign(c + at, 8);
    product_.assign(c + at + 8, 16);
  }
  // The CD-ROM area's size in sectors.
  uint32_t CdSectors() const { return le::Get32(memory_.data() + kArea + 26) * unit_; }
  std::shared_ptr<PublicArea> area_;
  uint32_t flash_ = 0, unit_ = 1;
};

}  // namespace

VANDU_DEVICE_KIND(alcor, "alcor",
                  "alcor [--password P] [--no-password 1] [--identity T] [--rootkey T] [--copies 0,200,400,1600]"
                  " [--flash 24576] [--cdrom 128] [--loader N] [--no-image 1] [--cd-unit 1|2] [--revision 8.07]"
                  " [--product QWNLKey-2.3]",
                  [] { return std::make_unique<Alcor>(); });

}  // namespace vandu::devices
