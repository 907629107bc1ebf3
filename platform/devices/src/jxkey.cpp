// "jxkey": the JX HID key (vendor and product id 0x3689): 2048 bytes of
// key memory behind feature reports of 33 bytes. Requests come with
// report id 2, answers are read with report id 1:
//
//   10 hi lo n key(8)          read n (1-16) bytes at ((hi >> 1) << 8) | lo
//   11 hi lo n key(8) data(n)  write n (1-8) bytes there
//   03 w0 w1 w2 w3             the answer word becomes NOT of the word sent
//
// The access key of a chunk command must equal memory bytes 2040-2047
// (status 1 otherwise); bytes 2032-2039 keep a copy that the key does not
// check. The key has one answer report: each request replaces it (a chunk
// command with its status and data from byte 1, command 3 with the answer
// word, low byte first, in bytes 0 to 3, the rest zero), and every read
// gives it as it stands until the next request. At power-on it is zero.
// --trace 1 appends each request ("cmd hi lo n", hexadecimal; "3 word") to
// ID.trace. Faults: bad-report (a short answer), report-timeout (the read
// times out), write-fail (a write refused).
#include <cstring>

#include "hid_device.h"
#include "ntddk.h"
#include "provision.h"
#include <win32/memory.h>

namespace vandu::devices {
namespace {

constexpr uint16_t kId = 0x3689;
constexpr size_t kMemory = 2048, kReport = 33;

// The access key of a device password text: two 8-digit hexadecimal
// numbers, big-endian (anything not a digit counts as 0).
void AccessKey(const char* text, uint8_t out[8]) {
  char t[16];
  std::memset(t, ' ', 16);
  for (size_t i = 0; i < 16 && text[i]; ++i) t[i] = text[i];
  for (int half = 0; half < 2; ++half) {
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
      const char c = t[half * 8 + i];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : 0;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    for (int i = 0; i < 4; ++i) out[half * 4 + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
}

class JxKey : public SimDevice {
 public:
  bool Provision(const Options& o, std::string* error) override {
    KeyData k;
    if (!ProvisionKeyData(o, id(), &k, error)) return false;
    serial_ = Option(o, "serial", "JX" + id());
    trace_ = Option(o, "trace", "0") == "1";
    memory_.assign(kMemory, '\0');
    char device[25];
    uint8_t keyText[16];
    std::string password;
    if (!KeyPassword(o, &password, error)) return false;
    KeyTexts(password.c_str(), device, keyText);
    uint8_t key[8];
    AccessKey(device, key);
    std::memcpy(memory_.data() + 2032, key, 8);
    std::memcpy(memory_.data() + 2040, key, 8);
    uint8_t area[kAreaBytes];
    KeyArea(k, area);
    MakeJxFields(keyText, area, reinterpret_cast<uint8_t*>(memory_.data()));
    SecureWipe(device, sizeof device);
    SecureWipe(area, sizeof area);
    return true;
  }
  std::string Save() const override { return "serial=" + serial_ + "\ntrace=" + (trace_ ? "1\n" : "0\n"); }
  bool Load(const std::string& text) override {
    auto s = ParseState(text);
    serial_ = s["serial"];
    trace_ = s["trace"] == "1";
    return memory_.size() == kMemory;
  }
  void PowerOn() override { std::memset(answer_, 0, sizeof answer_); }
  std::vector<NodeInfo> Describe() const override { return HidNodes(kId, kId, serial_); }

  NTSTATUS Control(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                   ULONG_PTR* information) override {
    switch (code) {
      case devmgr::kIoctlHidInformation: return HidInformation(kId, kId, 0x0100, out, outLength, information);
      case devmgr::kIoctlHidFeatureLength: {
        if (outLength < 2) return STATUS_BUFFER_TOO_SMALL;
        const USHORT n = kReport;
        std::memcpy(out, &n, 2);
        *information = 2;
        return STATUS_SUCCESS;
      }
      case devmgr::kIoctlHidSetFeature: {
        const auto* q = static_cast<const uint8_t*>(in);
        if (inLength != kReport || q[0] != 2) return STATUS_INVALID_PARAMETER;
        Request(q + 1);
        *information = 0;
        return STATUS_SUCCESS;
      }
      case devmgr::kIoctlHidGetFeature: {
        const auto* q = static_cast<const uint8_t*>(in);
        if (inLength == 0 || inLength > kReport || outLength != inLength || q[0] != 1) return STATUS_INVALID_PARAMETER;
        if (Faults::Take(faults_.reportTimeouts)) return STATUS_IO_TIMEOUT;
        std::memcpy(out, answer_, outLength);
        *information = Faults::Take(faults_.badReports) ? outLength / 2 : outLength;
        return STATUS_SUCCESS;
      }
      default: return STATUS_INVALID_DEVICE_REQUEST;
    }
  }

 private:
  void Request(const uint8_t* q) {
    if (trace_) {
      char line[40];
      if (q[0] == 3)
        std::snprintf(line, sizeof line, "3 %x\n", q[1] | q[2] << 8 | q[3] << 16 | unsigned{q[4]} << 24);
      else
        std::snprintf(line, sizeof line, "%x %x %x %x\n", q[0], q[1], q[2], q[3]);
      AppendTrace(*this, line);
    }
    std::memset(answer_, 0, sizeof answer_);
    if (q[0] == 3) {
      for (int i = 0; i < 4; ++i) answer_[i] = static_cast<uint8_t>(~q[1 + i]);
      return;
    }
    const unsigned offset = unsigned{q[1]} >> 1 << 8 | q[2], n = q[3];
    const bool keyRight = std::memcmp(q + 4, memory_.data() + 2040, 8) == 0;
    if (q[0] == 0x10 && keyRight && n >= 1 && n <= 16 && offset + n <= kMemory) {
      std::memcpy(answer_ + 1, memory_.data() + offset, n);
    } else if (q[0] == 0x11 && keyRight && n >= 1 && n <= 8 && offset + n <= kMemory &&
               !Faults::Take(faults_.failWrites)) {
      if (!WriteMemory(*this, offset, q + 12, n)) answer_[0] = 1;
    } else {
      answer_[0] = 1;
    }
  }

  std::string serial_;
  bool trace_ = false;
  uint8_t answer_[kReport] = {};
};

}  // namespace

VANDU_DEVICE_KIND(jxkey, "jxkey", "jxkey [--password P] [--identity I] [--rootkey R] [--serial S]",
                  [] { return std::make_unique<JxKey>(); });

}  // namespace vandu::devices
