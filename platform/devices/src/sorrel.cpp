// "sorrel": the Sorrel HID security key. A HID device (vendor 0x1BC0,
// product 0x1001) whose serial string begins with its four-character
// device code, answering one 69-byte feature report (report id 0, then
// command, p1, p2, length and 64 data bytes; the answer: status, p1, p2,
// length, data).
//
// Its memory (2048 bytes, read addresses): zones 0 to 2 of 512 bytes at
// 0x000, 0x200, 0x400; zone 3 (384 bytes) at 0x600; the system area
// 0x780-0x7FF with the PIN records of zones 0 to 2 at 0x7E0 + 10z (8 PIN
// bytes, two limit bytes).
//
// What the key does (its side of the protocol):
// - Command 11 (p1 0xCD, length 16, sent in the clear) starts a session:
//   the 16 data bytes encrypted with AES-128 under the key's fixed key give
//   the host's random block; its first four bytes are the session value.
//   Every later request and answer is masked with it (byte i XOR value
//   byte i mod 4). A new session logs every zone off.
// - Command 0 logs on: zone 0, 1 or 2 with its PIN opens the user zones
//   0 to 2 and their PIN records; zone 3 with the maker's PIN (the
//   "zone3pin" setting) opens zone 3 only. A wrong PIN logs off (status 9).
// - Command 3 reads 64 bytes; the system area is never read (status 7).
// - Command 7 starts a page: p1 0, 2 or 4 a user zone, whose writes
//   (command 4 at the page's read addresses) are kept until the chunk that
//   ends the page, which puts the whole page in place at once; p1 8 the
//   staged region 0x600-0x7FF, written with command 4 at 0x800-0x9FF and
//   put in place whole by command 6 (p1 6). Command 5 names staged ranges
//   left unchanged; bytes neither named nor written keep their values.
// - Status 0 success, 3 bad parameters, 7 access denied, 9 wrong PIN.
//   A PIN record's limit bytes are the number of wrong PINs the zone takes
//   and how many it has left (0xFF: no limit): each wrong PIN counts one
//   down, the right one sets the count back to the limit, and a zone with
//   none left is locked for good (status 7, even with the right PIN).
// --trace 1 appends each request as the key understood it ("cmd p1 p2
// length", hexadecimal; "setup" for a session set-up) to ID.trace beside
// the memory file.
// Faults: stale-report (the answer buffer comes back as sent), report-timeout
// (the read times out), bad-report (a short answer), bad-length (a length
// byte beyond 64), write-fail (a page or update is not put in place).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hid_device.h"
#include "ntddk.h"
#include "provision.h"
#include <win32/memory.h>

namespace vandu::devices {
namespace {

constexpr uint16_t kVendor = 0x1BC0, kProduct = 0x1001;
constexpr size_t kMemory = 0x800, kReport = 69;
// The key's fixed session key.
constexpr uint8_t kSessionKey[16] = {0x5F, 0x27, 0xC4, 0x0B, 0x93, 0xE8, 0x16, 0x7D,
                                     0xA2, 0x4C, 0xF1, 0x38, 0x6E, 0xD5, 0x09, 0xB7};
enum Status : uint8_t { kOk = 0, kBadParameter = 3, kDenied = 7, kWrongPin = 9 };

class Sorrel : public SimDevice {
 public:
  bool Provision(const Options& o, std::string* error) override {
    KeyData k;
    if (!ProvisionKeyData(o, id(), &k, error)) return false;
    serial_ = Option(o, "serial", "VQZ1" + id());
    zone3Pin_ = Option(o, "zone3pin", "58236194");
    trace_ = Option(o, "trace", "0") == "1";
    if (zone3Pin_.size() != 8) {
      *error = "--zone3pin takes 8 characters";
      return false;
    }
    const std::string limit = Option(o, "pinlimit", "none");
    const int tries = limit == "none" ? 0xFF : std::atoi(limit.c_str());
    if (tries != 0xFF && (tries < 1 || tries > 15)) {
      *error = "--pinlimit takes 1 to 15";
      return false;
    }
    memory_.assign(kMemory, '\0');
    char device[25];
    uint8_t keyText[16];
    std::string password;
    if (!KeyPassword(o, &password, error)) return false;
    KeyTexts(password.c_str(), device, keyText);
    for (int z = 0; z < 3; ++z) {
      std::memcpy(memory_.data() + 0x7E0 + 10 * z, device, 8);
      memory_[0x7E0 + 10 * z + 8] = memory_[0x7E0 + 10 * z + 9] = static_cast<char>(tries);
    }
    uint8_t area[kAreaBytes];
    KeyArea(k, area);
    MakeKeySector(keyText, area, reinterpret_cast<uint8_t*>(memory_.data()));
    SecureWipe(device, sizeof device);
    SecureWipe(area, sizeof area);
    return true;
  }
  std::string Save() const override {
    return "serial=" + serial_ + "\nzone3pin=" + zone3Pin_ + "\ntrace=" + (trace_ ? "1" : "0") + "\n";
  }
  bool Load(const std::string& text) override {
    auto s = ParseState(text);
    serial_ = s["serial"];
    zone3Pin_ = s["zone3pin"];
    trace_ = s["trace"] == "1";
    return memory_.size() == kMemory && zone3Pin_.size() == 8;
  }
  void PowerOn() override {
    haveSession_ = false;
    login_ = kNone;
    page_ = -1;
  }
  std::vector<NodeInfo> Describe() const override { return HidNodes(kVendor, kProduct, serial_); }

  NTSTATUS Control(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                   ULONG_PTR* information) override {
    switch (code) {
      case devmgr::kIoctlHidInformation: return HidInformation(kVendor, kProduct, 0x0102, out, outLength, information);
      case devmgr::kIoctlHidSerial: return HidSerial(serial_, out, outLength, information);
      case devmgr::kIoctlHidSetFeature:
        if (inLength != kReport || static_cast<const uint8_t*>(in)[0] != 0) return STATUS_INVALID_PARAMETER;
        Request(static_cast<const uint8_t*>(in) + 1);
        *information = 0;
        return STATUS_SUCCESS;
      case devmgr::kIoctlHidGetFeature: {
        if (inLength != kReport || outLength != kReport) return STATUS_INVALID_PARAMETER;
        if (Faults::Take(faults_.reportTimeouts)) return STATUS_IO_TIMEOUT;
        auto* a = static_cast<uint8_t*>(out);
        if (Faults::Take(faults_.staleReports)) {
          std::memmove(a, in, kReport);  // not ready: nothing written
        } else {
          a[0] = 0;
          std::memcpy(a + 1, answer_, 68);
          if (Faults::Take(faults_.badLengths)) a[4] = static_cast<uint8_t>(65 ^ session_[3]);
        }
        *information = Faults::Take(faults_.badReports) ? kReport / 2 : kReport;
        return STATUS_SUCCESS;
      }
      default: return STATUS_INVALID_DEVICE_REQUEST;
    }
  }

 private:
  void Answer(uint8_t status, const uint8_t* q, const uint8_t* data, uint8_t length, bool masked) {
    DeviceRandom(answer_, sizeof answer_);
    answer_[0] = status;
    answer_[1] = q[1];
    answer_[2] = q[2];
    answer_[3] = length;
    if (length) std::memcpy(answer_ + 4, data, length);
    if (masked)
      for (size_t i = 0; i < 68; ++i) answer_[i] ^= session_[i % 4];
  }

  void Request(const uint8_t* raw) {
    if (raw[0] == 11 && raw[1] == 0xCD && raw[2] == 0 && raw[3] == 16) {
      uint8_t block[16];
      engine::Aes128EncryptBlock(kSessionKey, raw + 4, block);
      std::memcpy(session_, block, 4);
      SecureWipe(block, sizeof block);
      login_ = kNone;
      page_ = -1;
      haveSession_ = true;
      Trace("setup\n");
      Answer(kOk, raw, nullptr, 0, false);
      return;
    }
    if (!haveSession_) {
      Answer(kBadParameter, raw, nullptr, 0, false);
      return;
    }
    uint8_t q[68];
    for (size_t i = 0; i < 68; ++i) q[i] = raw[i] ^ session_[i % 4];
    char line[32];
    std::snprintf(line, sizeof line, "%x %x %x %x\n", q[0], q[1], q[2], q[3]);
    Trace(line);
    uint8_t data[64] = {};
    uint8_t length = 0;
    const uint8_t status = Run(q, data, &length);
    Answer(status, q, data, length, true);
    SecureWipe(q, sizeof q);
  }

  uint8_t Run(const uint8_t* q, uint8_t* data, uint8_t* length) {
    const unsigned address = unsigned{q[1]} << 8 | q[2], n = q[3];
    const uint8_t* in = q + 4;
    if (n > 64) return kBadParameter;
    switch (q[0]) {
      case 0: {  // PIN login
        if (n != 8 || q[1] > 3) return kBadParameter;
        const char* pin = q[1] == 3 ? zone3Pin_.data() : memory_.data() + 0x7E0 + 10 * q[1];
        login_ = kNone;
        if (q[1] < 3 && !CountTry(q[1], std::memcmp(pin, in, 8) == 0)) return kDenied;
        const bool right = std::memcmp(pin, in, 8) == 0;
        login_ = !right ? kNone : q[1] == 3 ? kMaker : kUser;
        return right ? kOk : kWrongPin;
      }
      case 3:  // read 64 bytes
        if (n != 64 || address + 64 > kMemory) return kBadParameter;
        if (!Readable(address)) return kDenied;
        std::memcpy(data, memory_.data() + address, 64);
        *length = 64;
        return kOk;
      case 7:  // start a page
        if (n != 0 || (q[1] != 0 && q[1] != 2 && q[1] != 4 && q[1] != 8)) return kBadParameter;
        if (q[1] == 8 ? login_ == kNone : login_ != kUser) return kDenied;
        page_ = q[1];
        pageBase_ = q[1] == 8 ? 0x600 : unsigned{q[1]} << 8;
        std::memcpy(pageData_, memory_.data() + pageBase_, 512);
        return kOk;
      case 4: {  // write bytes into the page
        if (page_ < 0) return kDenied;
        const unsigned base = page_ == 8 ? 0x800 : pageBase_;
        if (address < base || address + n > base + 512) return kBadParameter;
        const unsigned at = address - base;
        if (page_ == 8 && !StagedWritable(0x600 + at, n)) return kDenied;
        std::memcpy(pageData_ + at, in, n);
        if (page_ != 8 && at + n == 512) return Commit();
        return kOk;
      }
      case 5:  // a staged range left as it is
        if (page_ != 8 || address < 0x600 || address + n > 0x800) return kBadParameter;
        return kOk;
      case 6:  // end of the staged update
        if (q[1] != 6 || n != 0) return kBadParameter;
        if (page_ != 8) return kDenied;
        return Commit();
      default: return kBadParameter;
    }
  }

  // Counts a PIN login of user zone z against its record's limit; false
  // when the zone was locked already.
  bool CountTry(unsigned z, bool right) {
    const size_t at = 0x7E0 + 10 * z + 8;
    const uint8_t limit = static_cast<uint8_t>(memory_[at]), left = static_cast<uint8_t>(memory_[at + 1]);
    if (limit == 0xFF) return true;
    if (left == 0) return false;
    const uint8_t now = right ? limit : static_cast<uint8_t>(left - 1);
    if (now != left) {
      const char b = static_cast<char>(now);
      if (!WriteMemory(*this, at + 1, &b, 1)) return false;
    }
    return true;
  }

  void Trace(const char* line) const {
    if (trace_) AppendTrace(*this, line);
  }
  bool Readable(unsigned address) const {
    if (address >= 0x780) return false;
    return address >= 0x600 ? login_ == kMaker : login_ == kUser;
  }
  bool StagedWritable(unsigned address, unsigned n) const {
    if (address < 0x780) return login_ == kMaker;                          // zone 3
    if (address >= 0x7E0 && address + n <= 0x7FE) return login_ == kUser;  // PIN records
    return false;
  }
  uint8_t Commit() {
    page_ = -1;
    if (Faults::Take(faults_.failWrites)) return kDenied;
    return WriteMemory(*this, pageBase_, pageData_, 512) ? kOk : kDenied;
  }

  enum Login { kNone, kUser, kMaker };
  std::string serial_, zone3Pin_;
  bool trace_ = false;
  bool haveSession_ = false;
  uint8_t session_[4] = {};
  uint8_t answer_[68] = {};
  Login login_ = kNone;
  int page_ = -1;
  unsigned pageBase_ = 0;
  uint8_t pageData_[512] = {};
};

}  // namespace

VANDU_DEVICE_KIND(sorrel, "sorrel",
                  "sorrel [--password P] [--identity I] [--rootkey R] [--serial VQZ1...] [--zone3pin 58236194]"
                  " [--pinlimit 1-15]",
                  [] { return std::make_unique<Sorrel>(); });

}  // namespace vandu::devices
