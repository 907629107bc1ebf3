// "chipsbank": a USB flash drive on a ChipsBank 209x controller, the key
// of the generic flash-drive plug-in. The memory is the raw flash, 512-byte
// sectors:
//
//   sector 8          the disk record page (record page 8, 1 sector a page,
//                     8 pages a block: block 1 is sectors 8 to 15; sectors
//                     9 to 15 hold the controller's own bytes, 0x5A)
//   sectors 24..31    the controller table (record u16 at 42 = 16)
//   from sector 64    area 0 (64 sectors), area 1 (32), area 2 the private
//                     area (--sectors, default 2048), area 3 the ISO area
//                     (kind 'X', 256 sectors)
//
// Area blocks are 512 bytes in areas 0 and 1 and 2048 bytes in areas 2 and
// 3 (READ CAPACITY of the current area says so). The controller answers:
//
//   12 INQUIRY        vendor and product texts from the record in the flash
//   25 READ CAPACITY  of the current area
//   28 READ(10), E9 (write, same layout)   blocks of the current area
//   E3                the 128-byte information block (--controller name,
//                     --mode, bit 31 at byte 64 unless --locked)
//   E0, E1            raw sector read (page flag 1: one 528-byte page, the
//                     sector and 16 spare bytes of 0xFF) and write
//   E2                a block about to be rewritten: noted, nothing erased
//   E4, E5            record page read and write (page × sectors a page)
//   E7                the controller table (4096 bytes), taken
//   E8                area select (byte 7)
//   ED                a hand-over of the record page, taken
//   EF                512 zero bytes
//
// The area sizes, texts and password the drive works with are those of the
// record in the flash: a record written with E5 is in force at once.
// Provisioning writes the key sector into the private area as the RAM key
// does (--password, --copies, --damage, --identity, --rootkey).
#include <algorithm>
#include <cstring>

#include "provision.h"
#include <win32/byteorder.h>
#include "scsi_disk.h"
#include <win32/memory.h>

namespace vandu::devices {
namespace {

constexpr uint32_t kRecordPage = 8, kTableSector = 24, kAreaBase = 64;
constexpr uint32_t kArea0 = 64, kArea1 = 32, kArea3 = 256;

class ChipsBank : public ScsiDisk {
 public:
  bool Provision(const Options& o, std::string* error) override {
    const uint32_t sectors = static_cast<uint32_t>(std::stoul(Option(o, "sectors", "2048")));
    if (sectors < 1604 || sectors > 65536 || sectors % 4) {
      *error = "--sectors takes a multiple of 4 from 1604 to 65536";
      return false;
    }
    controller_ = Option(o, "controller", "ChipsBank2090");
    mode_ = static_cast<uint32_t>(std::stoul(Option(o, "mode", "0")));
    locked_ = o.count("locked") > 0;
    serial_ = Option(o, "serial", "CB" + id());
    const size_t total = kAreaBase + kArea0 + kArea1 + sectors + kArea3;
    memory_.assign(total * 512, '\0');
    char device[25];
    if (!ProvisionPrivateArea(o, id(), sectors, memory_.data() + size_t{AreaStart(2, sectors)} * 512, device, error))
      return false;
    char* r = memory_.data() + size_t{kRecordPage} * 512;
    le::Put32(r, 0x695A96A5);
    le::Put16(r + 20, 1);  // sectors a page
    le::Put16(r + 22, 8);  // pages a block
    le::Put16(r + 32, 1);  // no block list pending
    le::Put16(r + 42, o.count("no-table") ? 0 : kTableSector - kRecordPage);
    std::string vendor = Option(o, "vendor", "KT.Mrv"), product = Option(o, "product", "flashkey-2.4");
    vendor.resize(8, ' ');
    product.resize(16, ' ');
    std::memcpy(r + 64, vendor.data(), 8);
    std::memcpy(r + 72, product.data(), 16);
    const uint32_t sizes[4] = {kArea0, kArea1, sectors, kArea3};
    for (int a = 0; a < 4; ++a) le::Put32(r + 92 + 4 * a, sizes[a]);
    r[120] = 'U';
    r[121] = 'U';
    r[122] = 'S';
    r[123] = static_cast<char>('X' | 0x80);
    r[127] = 0x35;
    std::memcpy(r + 208, device, 24);
    SecureWipe(device, sizeof device);
    le::Put16(r + 348, 1536 + 7);
    uint32_t h = le::Get32(r);
    for (int i = 1; i < 127; ++i) h = ((h >> 8) | (h << 24)) ^ le::Get32(r + 4 * i);
    le::Put32(r + 508, h);
    std::memset(memory_.data() + size_t{kRecordPage + 1} * 512, 0x5A, 7 * 512);
    for (size_t i = 0; i < 4096; ++i) memory_[size_t{kTableSector} * 512 + i] = static_cast<char>(i * 7);
    Setup();
    PowerOn();
    return true;
  }
  std::string Save() const override {
    return "controller=" + controller_ + "\nmode=" + std::to_string(mode_) + "\nlocked=" + (locked_ ? "1" : "0") +
           "\nserial=" + serial_ + "\n";
  }
  bool Load(const std::string& text) override {
    auto s = ParseState(text);
    controller_ = s["controller"];
    mode_ = static_cast<uint32_t>(std::stoul(s["mode"].empty() ? "0" : s["mode"]));
    locked_ = s["locked"] == "1";
    serial_ = s["serial"];
    if (memory_.size() < (kAreaBase + kArea0 + kArea1 + kArea3) * 512) return false;
    Setup();
    PowerOn();
    return true;
  }
  std::vector<NodeInfo> Describe() const override { return DiskNodes("VID_0204&PID_6025"); }

 protected:
  UCHAR Command(ScsiRequest& r) override {
    const UCHAR* c = r.cdb;
    const uint32_t flash = static_cast<uint32_t>(memory_.size() / 512);
    auto badField = [&] { return Sense(r, 0x05, 0x24); };
    auto outOfRange = [&] { return Sense(r, 0x05, 0x21); };
    auto shortRead = [&] {
      if (!Faults::Take(faults_.shortReads)) return false;
      r.length /= 2;
      return true;
    };
    switch (c[0]) {
      case 0xE3: {
        if (!r.dataIn || r.length < 128) return badField();
        std::memset(r.data, 0, 128);
        std::memcpy(r.data, controller_.data(), std::min<size_t>(controller_.size(), 44));
        char* d = reinterpret_cast<char*>(r.data);
        le::Put16(d + 44, 1);
        le::Put32(d + 56, mode_);
        le::Put32(d + 64, locked_ ? 0x1234 : 0x80001234u);
        le::Put32(d + 68, 0x100);
        le::Put32(d + 84, kRecordPage);
        r.length = 128;
        return kScsiGood;
      }
      case 0xE0: {
        const uint32_t first = le::Get32(c + 1), count = uint32_t(c[5]) | uint32_t(c[6]) << 8;
        const bool page = c[9] == 1;
        if (!r.dataIn || count == 0 || (page && count != 1) || r.length != count * (page ? 528 : 512))
          return badField();
        if (first >= flash || count > flash - first) return outOfRange();
        std::memcpy(r.data, memory_.data() + size_t{first} * 512, size_t{count} * 512);
        if (page) std::memset(r.data + 512, 0xFF, 16);
        shortRead();
        return kScsiGood;
      }
      case 0xE1: {
        const uint32_t first = le::Get32(c + 1), count = uint32_t(c[5]) | uint32_t(c[6]) << 8;
        if (r.dataIn || count == 0 || r.length != count * 512) return badField();
        if (first >= flash || count > flash - first) return outOfRange();
        return Store(r, size_t{first} * 512);
      }
      case 0xE2:
        if (le::Get32(c + 1) >= flash / 8) return outOfRange();
        r.length = 0;
        return kScsiGood;
      case 0xE4:
      case 0xE5: {
        const uint32_t sector = le::Get32(c + 1) * SectorsAPage();
        if (r.dataIn != (c[0] == 0xE4) || r.length != 512) return badField();
        if (sector >= flash) return outOfRange();
        if (c[0] == 0xE5) return Store(r, size_t{sector} * 512);
        std::memcpy(r.data, memory_.data() + size_t{sector} * 512, 512);
        shortRead();
        return kScsiGood;
      }
      case 0xE7:
        if (r.dataIn || r.length != 4096) return badField();
        return kScsiGood;
      case 0xE8:
        if (c[7] > 3) return badField();
        current_ = c[7];
        r.length = 0;
        return kScsiGood;
      case 0xED:
        if (r.dataIn || r.length != 512 || c[5] > 1) return badField();
        return kScsiGood;
      case 0xEF:
        if (!r.dataIn) return badField();
        std::memset(r.data, 0, r.length);
        return kScsiGood;
      case 0x25: {
        if (!r.dataIn || r.length < 8) return badField();
        const uint32_t blocks = AreaSectors(current_) * 512 / BlockLength(current_), bl = BlockLength(current_);
        const UCHAR v[8] = {
            UCHAR((blocks - 1) >> 24), UCHAR((blocks - 1) >> 16), UCHAR((blocks - 1) >> 8), UCHAR(blocks - 1),
            UCHAR(bl >> 24),           UCHAR(bl >> 16),           UCHAR(bl >> 8),           UCHAR(bl)};
        std::memcpy(r.data, v, 8);
        r.length = 8;
        return kScsiGood;
      }
      case 0x28:
      case 0xE9: {
        const uint32_t first = be::Get32(c + 2), count = uint32_t(c[7]) << 8 | c[8], bl = BlockLength(current_);
        const uint32_t blocks = AreaSectors(current_) * 512 / bl;
        if (r.dataIn != (c[0] == 0x28) || count == 0 || r.length != count * bl) return badField();
        if (first >= blocks || count > blocks - first) return outOfRange();
        const size_t at = size_t{AreaStart(current_, AreaSectors(2))} * 512 + size_t{first} * bl;
        if (c[0] == 0xE9) return Store(r, at);
        std::memcpy(r.data, memory_.data() + at, r.length);
        shortRead();
        return kScsiGood;
      }
      case 0x2A:  // writes go with E9; the public area is reached by the disk's own requests
      case 0x35: return Sense(r, 0x05, 0x20);
      default: return ScsiDisk::Command(r);
    }
  }

 private:
  const char* Record() const { return memory_.data() + size_t{kRecordPage} * 512; }
  uint32_t SectorsAPage() const { return std::max<uint32_t>(1, uint8_t(Record()[20])); }
  uint32_t AreaSectors(int a) const { return le::Get32(Record() + 92 + 4 * a); }
  static uint32_t BlockLength(int a) { return a >= 2 ? 2048 : 512; }
  static uint32_t AreaStart(int a, uint32_t privateSectors) {
    const uint32_t starts[4] = {kAreaBase, kAreaBase + kArea0, kAreaBase + kArea0 + kArea1,
                                kAreaBase + kArea0 + kArea1 + privateSectors};
    return starts[a];
  }
  // A write of the flash, on the disk before it is answered.
  UCHAR Store(ScsiRequest& r, size_t at) {
    if (Faults::Take(faults_.failWrites)) return Sense(r, 0x03, 0x0C);  // write error
    if (at > memory_.size() || r.length > memory_.size() - at) return Sense(r, 0x05, 0x21);
    std::memcpy(memory_.data() + at, r.data, r.length);
    if (!Persist(at, r.length)) return Sense(r, 0x03, 0x0C);
    Setup();
    return kScsiGood;
  }
  void Setup() {
    vendor_.assign(Record() + 64, 8);
    product_.assign(Record() + 72, 16);
    revision_ = "1.00";
  }
  // At power-on the area of the mode the controller runs in is current.
  void PowerOn() override { current_ = static_cast<UCHAR>(Record()[124 + std::min<uint32_t>(mode_, 2)] & 3); }
  std::string controller_;
  uint32_t mode_ = 0;
  bool locked_ = false;
  UCHAR current_ = 0;
};

}  // namespace

VANDU_DEVICE_KIND(chipsbank, "chipsbank",
                  "chipsbank [--password P] [--identity T] [--rootkey T] [--copies 0,200,400,1600] [--damage S]"
                  " [--sectors N] [--controller ChipsBank2090] [--mode 0] [--locked 1] [--no-table 1]"
                  " [--vendor KT.Mrv] [--product flashkey-2.4]",
                  [] { return std::make_unique<ChipsBank>(); });

}  // namespace vandu::devices
