// "hidkey": a HID device with feature reports, as HID keys present
// themselves: vendor and product id, a serial string, and feature reports
// of one length (--report, byte 0 the report id) that keep the last value
// set for each id (in the device's memory, across plugs).
#include <algorithm>
#include <cstring>

#include "hid_device.h"
#include "ntddk.h"

#include "devices/simdevice.h"

namespace vandu::devices {
namespace {

class HidKey : public SimDevice {
 public:
  bool Provision(const Options& o, std::string* error) override {
    vid_ = static_cast<uint16_t>(std::stoul(Option(o, "vid", "0x1BC0"), nullptr, 0));
    pid_ = static_cast<uint16_t>(std::stoul(Option(o, "pid", "0x1001"), nullptr, 0));
    report_ = static_cast<uint32_t>(std::stoul(Option(o, "report", "9")));
    serial_ = Option(o, "serial", "HK" + id());
    if (report_ < 2 || report_ > 256) {
      *error = "--report takes 2 to 256";
      return false;
    }
    memory_.assign(256 * size_t{report_}, '\0');
    return true;
  }
  std::string Save() const override {
    return "vid=" + std::to_string(vid_) + "\npid=" + std::to_string(pid_) + "\nreport=" + std::to_string(report_) +
           "\nserial=" + serial_ + "\n";
  }
  bool Load(const std::string& text) override {
    auto s = ParseState(text);
    auto num = [&](const char* k) { return static_cast<uint32_t>(std::stoul(s[k].empty() ? "0" : s[k])); };
    vid_ = static_cast<uint16_t>(num("vid"));
    pid_ = static_cast<uint16_t>(num("pid"));
    report_ = num("report");
    serial_ = s["serial"];
    return report_ >= 2 && memory_.size() == 256 * size_t{report_};
  }
  std::vector<NodeInfo> Describe() const override { return HidNodes(vid_, pid_, serial_); }

  NTSTATUS Control(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                   ULONG_PTR* information) override {
    switch (code) {
      case devmgr::kIoctlHidInformation: return HidInformation(vid_, pid_, 0x0100, out, outLength, information);
      case devmgr::kIoctlHidSerial: return HidSerial(serial_, out, outLength, information);
      case devmgr::kIoctlHidGetFeature:
      case devmgr::kIoctlHidSetFeature: {
        if (inLength != report_ || (code == devmgr::kIoctlHidGetFeature && outLength != report_))
          return STATUS_INVALID_PARAMETER;
        const auto* q = static_cast<const uint8_t*>(in);
        char* slot = memory_.data() + size_t{q[0]} * report_;
        if (code == devmgr::kIoctlHidSetFeature) {
          if (Faults::Take(faults_.failWrites)) return STATUS_IO_DEVICE_ERROR;
          std::memcpy(slot + 1, q + 1, report_ - 1);
          slot[0] = static_cast<char>(q[0]);
          if (!Persist(size_t{q[0]} * report_, report_)) return STATUS_IO_DEVICE_ERROR;
          *information = 0;
          return STATUS_SUCCESS;
        }
        auto* a = static_cast<uint8_t*>(out);
        std::memcpy(a, slot, report_);
        a[0] = q[0];
        *information = Faults::Take(faults_.badReports) ? report_ / 2 : report_;
        return STATUS_SUCCESS;
      }
      default: return STATUS_INVALID_DEVICE_REQUEST;
    }
  }

 private:
  uint16_t vid_ = 0, pid_ = 0;
  uint32_t report_ = 0;
  std::string serial_;
};

}  // namespace

VANDU_DEVICE_KIND(hidkey, "hidkey", "hidkey [--vid 0x1BC0] [--pid 0x1001] [--report 9] [--serial S]",
                  [] { return std::make_unique<HidKey>(); });

}  // namespace vandu::devices
