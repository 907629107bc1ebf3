// Drives that are no key, for the plug-ins' searches to pass over:
// "usbdisk", a plain USB flash disk (no vendor commands: its sectors are a
// FAT-formatted image, see ScsiDisk::Public), and "cdrom", a USB CD-ROM
// drive (a CD-ROM volume, the CD-ROM interface class).
#include "scsi_disk.h"

namespace vandu::devices {
namespace {

class PlainDisk : public ScsiDisk {
 public:
  explicit PlainDisk(bool cdrom) : cdrom_(cdrom) {}
  bool Provision(const Options& o, std::string* error) override {
    (void)error;
    serial_ = Option(o, "serial", (cdrom_ ? "CD" : "UD") + id());
    Setup();
    return true;
  }
  std::string Save() const override { return "serial=" + serial_ + "\n"; }
  bool Load(const std::string& text) override {
    serial_ = ParseState(text)["serial"];
    Setup();
    return !serial_.empty();
  }
  std::vector<NodeInfo> Describe() const override {
    auto nodes = DiskNodes(cdrom_ ? "VID_13FE&PID_1D00" : "VID_090C&PID_1000");
    if (cdrom_) {
      nodes.back().instanceId.replace(0, 12, "USBSTOR\\CdRom");
      nodes.back().description = "CD-ROM drive";
      nodes.back().interfaces = {GUID_DEVINTERFACE_CDROM};
    }
    return nodes;
  }
  UINT VolumeType() const override { return cdrom_ ? 5 : 2; }  // DRIVE_CDROM, DRIVE_REMOVABLE
  // A CD-ROM drive's volume is a folder; a flash disk's is its sectors.
  std::shared_ptr<PublicArea> Public() override { return cdrom_ ? nullptr : ScsiDisk::Public(); }

 private:
  void Setup() {
    vendor_ = cdrom_ ? "Generic" : "SMI";
    product_ = cdrom_ ? "USB CD-ROM" : "USB DISK";
    revision_ = "1100";
    peripheralType_ = cdrom_ ? 5 : 0;
  }
  bool cdrom_;
};

}  // namespace

VANDU_DEVICE_KIND(usbdisk, "usbdisk", "usbdisk [--serial S]   a plain USB flash disk",
                  [] { return std::make_unique<PlainDisk>(false); });
VANDU_DEVICE_KIND(cdrom, "cdrom", "cdrom [--serial S]   a USB CD-ROM drive",
                  [] { return std::make_unique<PlainDisk>(true); });

}  // namespace vandu::devices
