// The command-protocol key: a key that keeps its password, root key,
// identity and capability block inside and answers 64-byte command frames.
// Two forms: "pellar-stor", a mass-storage key taking the frames through
// the vendor SCSI commands FD "PLRC" (request, data out) and FE "PLRC"
// (reply, data in); and "pellar-usb", a device of the key's own interface
// class served by its stand-in USB driver: control code 0x80002010 with an
// 8-byte control block ({1,0x25,0,0,64,0,0,0} arms a transfer;
// {0xC0,0x18,0,0,0,0,2,0} answers the two version bytes), then a 64-byte
// write of the request and a 64-byte read of the reply.
//
// The device encrypts data keys with SM4-ECB under the first 16 bytes of
// its root key (whole blocks only), and builds key data records as the
// system does, with major version 2, minor 0.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "ntddk.h"
#include "provision.h"
#include "scsi_disk.h"
#include <win32/byteorder.h>

namespace vandu::devices {
namespace {

constexpr GUID kPellarClass = {0x25C8BE3E, 0x184F, 0x4E06, {0x9A, 0x4E, 0x5D, 0x03, 0x6F, 0xD1, 0x0C, 0x8C}};
constexpr ULONG kControlCode = 0x80002010;

// The key's inside: what it keeps and how it answers one frame.
class Engine {
 public:
  bool Provision(const Options& o, const std::string& id, std::string* error) {
    std::string password;
    if (!ProvisionKeyData(o, id, &data_, error) || !KeyPassword(o, &password, error)) return false;
    SetPassword(password);
    return true;
  }
  std::string Save() const {
    return "password=" + Hex(passwordHash_, 20) + "\nrootkey=" + Hex(data_.rootKey, 48) +
           "\nidentity=" + Hex(data_.identity, 48) + "\ncapability=" + Hex(data_.capability, 32) +
           "\ndomain=" + std::to_string(domain_) + "\nspace=" + std::to_string(space_) + "\n" + SaveSubkeys();
  }
  bool Load(const std::map<std::string, std::string>& s) {
    auto num = [&](const char* k) {
      return static_cast<uint32_t>(std::stoul(s.count(k) && !s.at(k).empty() ? s.at(k) : "0"));
    };
    domain_ = num("domain");
    space_ = num("space");
    LoadSubkeys(s);
    return s.count("password") && Unhex(s.at("password"), passwordHash_, 20) &&
           Unhex(s.at("rootkey"), data_.rootKey, 48) && Unhex(s.at("identity"), data_.identity, 48) &&
           Unhex(s.at("capability"), data_.capability, 32);
  }

  // One exchange; false when the device's memory cannot be written (the
  // reply then says the command failed).
  void Exchange(const uint8_t* q, uint8_t* a, Faults& faults, const std::function<bool()>& persist) {
    std::memset(a, 0, 64);
    const uint32_t number = le::Get32(q);
    const bool logged = logon_ != 0 && number == logon_;
    auto value = [&](uint32_t v) { std::memcpy(a, &v, 4); };
    auto echo = [&] { std::memcpy(a, q, 4); };
    auto text = [&](size_t at, size_t room) {
      const char* t = reinterpret_cast<const char*>(q + at);
      size_t n = strnlen(t, std::min<size_t>(room, 64 - at));
      return n < std::min<size_t>(room, 64 - at) ? std::string(t, n) : std::string();  // unterminated: refused
    };
    auto store = [&]() {
      if (Faults::Take(faults.failWrites)) return false;
      return persist();
    };
    if (q[4] >= 161 && q[4] <= 177 && !logged) {
      value(~number);  // not the caller's logon number: the command fails
      return;
    }
    switch (q[4]) {
      case 4: {  // Login
        if (!Matches(text(5, 59))) return;
        do DeviceRandom(&logon_, 4);
        while (logon_ == 0);
        value(logon_);
        return;
      }
      case 7:
        if (logged && Matches(text(5, 59))) value(1);
        return;
      case 1: {
        if (!logged) return;
        uint8_t old[20];
        std::memcpy(old, passwordHash_, 20);
        SetPassword(text(5, 59));
        if (!store()) {
          std::memcpy(passwordHash_, old, 20);
          return;
        }
        value(1);
        return;
      }
      case 2:  // the identity is shown before a logon
        value(1);
        std::memcpy(a + 5, data_.identity, 47);
        return;
      case 5:
      case 6: {
        const uint8_t n = q[5];
        if (!logged || n == 0 || n > 58 || n % 16) return;
        if (q[4] == 5)
          engine::Sm4EcbEncrypt(RootKey(), q + 6, a + 6, n / 16);
        else
          engine::Sm4EcbDecrypt(RootKey(), q + 6, a + 6, n / 16);
        value(1);
        return;
      }
      case 150: {
        a[5] = 32;
        std::memcpy(a + 6, data_.capability, 32);
        return;
      }
      case 151: {
        const uint8_t n = q[5];
        if (!logged || n == 0 || n > 32) return;
        uint8_t old[32];
        std::memcpy(old, data_.capability, 32);
        std::memcpy(data_.capability, q + 6, n);
        if (!store()) {
          std::memcpy(data_.capability, old, 32);
          return;
        }
        a[5] = 1;
        return;
      }
      case 3:  // Setup_Key and Clear_Key: not offered by this key
      case 100: a[5] = 1; return;
      case 20: {  // pass phrase of a record to build or check
        std::string phrase = text(6, 48);
        if (!logged || q[5] != 48 || phrase.empty()) {
          a[5] = 1;
          return;
        }
        phrase_ = phrase;
        MakeKeyDataRecord(phrase_.c_str(), 2, 0, data_.rootKey, data_.identity, data_.capability, record_);
        a[6] = 8;
        std::memcpy(a + 7, record_, 8);
        restore_ = data_;
        return;
      }
      case 21:
      case 22:
      case 27: {
        if (!logged || phrase_.empty()) {
          a[5] = 1;
          return;
        }
        const uint8_t* at = record_ + (q[4] == 21 ? kRecordRoot : q[4] == 22 ? kRecordIdentity : kRecordCapability);
        const uint8_t n = q[4] == 27 ? 32 : 48;
        a[6] = n;
        std::memcpy(a + 7, at, n);
        return;
      }
      case 23:
      case 24:
      case 26: {
        if (!logged || phrase_.empty()) {
          a[5] = 1;
          return;
        }
        uint8_t key[16];
        RecordKey(phrase_.c_str(), key);
        const uint8_t n = q[4] == 26 ? 32 : 48;
        if (q[5] != n) {
          a[5] = 1;
          return;
        }
        uint8_t* to = q[4] == 23   ? reinterpret_cast<uint8_t*>(restore_.rootKey)
                      : q[4] == 24 ? reinterpret_cast<uint8_t*>(restore_.identity)
                                   : restore_.capability;
        engine::Sm4EcbDecrypt(key, q + 6, to, n / 16);
        return;
      }
      case 25: {
        if (!logged || phrase_.empty()) {
          a[5] = 1;
          return;
        }
        KeyData old = data_;
        restore_.rootKey[47] = restore_.identity[47] = 0;
        data_ = restore_;
        phrase_.clear();
        if (!store()) {
          data_ = old;
          a[5] = 1;
        }
        return;
      }
      case 161:
      case 167:
        if (!logged) return;
        echo();
        be::Put32(a + 5, q[4] == 161 ? domain_ : space_);
        return;
      case 162:
      case 168: {
        if (!logged) return;
        uint32_t& field = q[4] == 162 ? domain_ : space_;
        const uint32_t old = field;
        field = be::Get32(q + 5);
        if (!store()) {
          field = old;
          return;
        }
        echo();
        return;
      }
      case 163:
      case 164: {  // the sub-key cursor: its index, 0 past the last
        if (!logged) return;
        cursor_ = q[4] == 164 ? 0 : cursor_ + 1;
        echo();
        be::Put32(a + 5, cursor_ < subkeys_.size() ? subkeys_[cursor_].index : 0);
        return;
      }
      case 165:
      case 166: {
        if (!logged || cursor_ >= subkeys_.size()) return;
        echo();
        const char* t = q[4] == 165 ? subkeys_[cursor_].data.identity : subkeys_[cursor_].description;
        std::memcpy(a + 5, t, strnlen(t, 47));
        return;
      }
      case 169: {  // a new sub-key's index, 0 when there is no room
        if (!logged) return;
        echo();
        pending_ = Subkey{};
        pendingPhrase_.clear();
        uint32_t next = 1;
        for (const Subkey& k : subkeys_) next = std::max(next, k.index + 1);
        pending_.index = subkeys_.size() < space_ ? next : 0;
        be::Put32(a + 5, pending_.index);
        return;
      }
      case 170: {
        std::string phrase = text(6, 48);
        if (!logged || !pending_.index || q[5] != 48 || phrase.empty()) return;
        pendingPhrase_ = phrase;
        echo();
        a[6] = 8;
        const uint32_t check = RecordCheckValue(phrase.c_str(), 2, 0);
        std::memcpy(a + 7, &check, 4);
        return;
      }
      case 171:
      case 172:
      case 173: {
        if (!logged || pendingPhrase_.empty()) return;
        const uint8_t n = q[5];
        if ((q[4] != 173 && n != 48) || n > 48 || n % 16) return;
        uint8_t key[16];
        RecordKey(pendingPhrase_.c_str(), key);
        uint8_t* to = q[4] == 171   ? reinterpret_cast<uint8_t*>(pending_.data.rootKey)
                      : q[4] == 172 ? reinterpret_cast<uint8_t*>(pending_.data.identity)
                                    : pending_.data.capability;
        engine::Sm4EcbDecrypt(key, q + 6, to, n / 16);
        echo();
        return;
      }
      case 174:
        if (!logged || pendingPhrase_.empty() || q[5] != 48) return;
        std::memcpy(pending_.description, q + 6, 48);
        echo();
        return;
      case 175: {
        if (!logged || pendingPhrase_.empty()) return;
        pending_.data.rootKey[47] = pending_.data.identity[47] = pending_.description[47] = 0;
        subkeys_.push_back(pending_);
        pendingPhrase_.clear();
        if (!store()) {
          subkeys_.pop_back();
          return;
        }
        echo();
        return;
      }
      case 176:
      case 177: {
        if (!logged) return;
        const uint32_t index = q[4] == 176 ? be::Get32(q + 5) : be::Get16(q + 6);
        auto it = std::find_if(subkeys_.begin(), subkeys_.end(), [&](const Subkey& k) { return k.index == index; });
        if (it == subkeys_.end() || (q[4] == 177 && q[5] != 48)) return;
        const std::vector<Subkey> old = subkeys_;
        if (q[4] == 176)
          subkeys_.erase(it);
        else {
          std::memcpy(it->description, q + 8, 48);
          it->description[47] = 0;
        }
        if (!store()) {
          subkeys_ = old;
          return;
        }
        echo();
        return;
      }
      default: return;  // unknown command: value 0, the command fails
    }
  }

  void Logoff() { logon_ = 0; }

 private:
  void SetPassword(const std::string& p) { engine::Sha1(p.data(), p.size(), passwordHash_); }
  bool Matches(const std::string& p) {
    uint8_t h[20];
    engine::Sha1(p.data(), p.size(), h);
    return std::memcmp(h, passwordHash_, 20) == 0;
  }
  const uint8_t* RootKey() const { return reinterpret_cast<const uint8_t*>(data_.rootKey); }

  struct Subkey {
    uint32_t index = 0;
    KeyData data;
    char description[48] = {};
  };
  std::string SaveSubkeys() const {
    std::string out = "subkeys=" + std::to_string(subkeys_.size()) + "\n";
    for (size_t i = 0; i < subkeys_.size(); ++i)
      out += "subkey" + std::to_string(i) + "=" + std::to_string(subkeys_[i].index) + ":" +
             Hex(&subkeys_[i].data, sizeof(KeyData)) + ":" + Hex(subkeys_[i].description, 48) + "\n";
    return out;
  }
  void LoadSubkeys(const std::map<std::string, std::string>& s) {
    subkeys_.clear();
    const size_t n = s.count("subkeys") ? std::stoul("0" + s.at("subkeys")) : 0;
    for (size_t i = 0; i < n && i < 1024; ++i) {
      auto it = s.find("subkey" + std::to_string(i));
      if (it == s.end()) break;
      const std::string& v = it->second;
      const size_t c1 = v.find(':'), c2 = v.rfind(':');
      Subkey k;
      if (c1 == std::string::npos || c2 == c1) break;
      k.index = static_cast<uint32_t>(std::stoul("0" + v.substr(0, c1)));
      if (!Unhex(v.substr(c1 + 1, c2 - c1 - 1), &k.data, sizeof k.data) || !Unhex(v.substr(c2 + 1), k.description, 48))
        break;
      subkeys_.push_back(k);
    }
  }

  KeyData data_, restore_;
  std::vector<Subkey> subkeys_;
  Subkey pending_;
  std::string pendingPhrase_;
  size_t cursor_ = 0;
  uint8_t passwordHash_[20] = {};
  uint32_t logon_ = 0, domain_ = 0, space_ = 0;
  std::string phrase_;
  uint8_t record_[kRecordBytes] = {};
};

class PellarStor : public ScsiDisk {
 public:
  bool Provision(const Options& o, std::string* error) override {
    serial_ = Option(o, "serial", "PS" + id());
    revision_ = Option(o, "revision", "2.1");
    Setup();
    return engine_.Provision(o, id(), error);
  }
  std::string Save() const override { return "serial=" + serial_ + "\nrevision=" + revision_ + "\n" + engine_.Save(); }
  bool Load(const std::string& text) override {
    auto s = ParseState(text);
    serial_ = s["serial"];
    revision_ = s["revision"];
    Setup();
    return engine_.Load(s);
  }
  std::vector<NodeInfo> Describe() const override { return DiskNodes("VID_1D99&PID_0100"); }

 protected:
  UCHAR Command(ScsiRequest& r) override {
    const bool request = r.cdb[0] == 0xFD && r.cdbLength == 10 && !r.dataIn;
    const bool reply = r.cdb[0] == 0xFE && r.cdbLength == 6 && r.dataIn;
    if ((!request && !reply) || std::memcmp(r.cdb + 1, "PLRC", 4) != 0) return ScsiDisk::Command(r);
    if (r.length != 64) return Sense(r, 0x05, 0x24);
    if (request) {
      engine_.Exchange(r.data, reply_, faults_, [this] { return SaveNow(); });
      return kScsiGood;
    }
    std::memcpy(r.data, reply_, 64);
    std::memset(reply_, 0, 64);
    return kScsiGood;
  }

 private:
  void Setup() {
    vendor_ = "Morvane";
    product_ = "PellarKey";
  }
  Engine engine_;
  uint8_t reply_[64] = {};
};

class PellarUsb : public SimDevice {
 public:
  bool Provision(const Options& o, std::string* error) override {
    serial_ = Option(o, "serial", "PU" + id());
    version_ = Option(o, "version", "2.1");
    return engine_.Provision(o, id(), error);
  }
  std::string Save() const override { return "serial=" + serial_ + "\nversion=" + version_ + "\n" + engine_.Save(); }
  bool Load(const std::string& text) override {
    auto s = ParseState(text);
    serial_ = s["serial"];
    version_ = s["version"];
    return engine_.Load(s);
  }
  std::vector<NodeInfo> Describe() const override {
    static constexpr GUID kUsbClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
    NodeInfo n;
    n.instanceId = "USB\\VID_1D99&PID_0101\\" + serial_;
    n.classGuid = kUsbClass;
    n.description = "Pellar USB Key";
    n.hardwareIds = {"USB\\VID_1D99&PID_0101&REV_0100", "USB\\VID_1D99&PID_0101"};
    n.compatibleIds = {"USB\\Class_FF&SubClass_00&Prot_00", "USB\\Class_FF"};
    n.interfaces = {kPellarClass};
    return {n};
  }
  NTSTATUS Control(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                   ULONG_PTR* information) override {
    if (code != kControlCode || inLength != 8) return STATUS_INVALID_PARAMETER;
    const auto* b = static_cast<const uint8_t*>(in);
    if (Faults::Take(faults_.checkConditions)) return STATUS_IO_DEVICE_ERROR;
    if (b[0] == 0x01 && b[1] == 0x25) {  // arm a 64-byte transfer
      if ((b[4] | b[5] << 8) != 64) return STATUS_INVALID_PARAMETER;
      armed_ = true;
      return STATUS_SUCCESS;
    }
    if (b[0] == 0xC0 && b[1] == 0x18) {  // version
      if (outLength < 2) return STATUS_BUFFER_TOO_SMALL;
      auto* o = static_cast<uint8_t*>(out);
      size_t dot = version_.find('.');
      o[0] = static_cast<uint8_t>(std::stoi(version_));
      o[1] = static_cast<uint8_t>(dot == std::string::npos ? 0 : std::stoi(version_.substr(dot + 1)));
      *information = 2;
      return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS Write(const void* buffer, ULONG length, LONGLONG, ULONG_PTR* information) override {
    if (!armed_ || length != 64) return STATUS_INVALID_PARAMETER;
    armed_ = false;
    engine_.Exchange(static_cast<const uint8_t*>(buffer), reply_, faults_, [this] { return SaveNow(); });
    pending_ = true;
    *information = 64;
    return STATUS_SUCCESS;
  }
  NTSTATUS Read(void* buffer, ULONG length, LONGLONG, ULONG_PTR* information) override {
    if (length < 64) return STATUS_BUFFER_TOO_SMALL;
    if (!pending_) {  // nothing to answer
      *information = 0;
      return STATUS_SUCCESS;
    }
    if (Faults::Take(faults_.badReports)) {
      std::memcpy(buffer, reply_, 32);
      *information = 32;
    } else {
      std::memcpy(buffer, reply_, 64);
      *information = 64;
    }
    pending_ = false;
    return STATUS_SUCCESS;
  }

  Engine engine_;
  std::string serial_, version_;
  uint8_t reply_[64] = {};
  bool armed_ = false, pending_ = false;
};

}  // namespace

VANDU_DEVICE_KIND(pellar_stor, "pellar-stor",
                  "pellar-stor [--password P] [--identity T] [--rootkey T] [--revision 2.1]",
                  [] { return std::make_unique<PellarStor>(); });
VANDU_DEVICE_KIND(pellar_usb, "pellar-usb", "pellar-usb [--password P] [--identity T] [--rootkey T] [--version 2.1]",
                  [] { return std::make_unique<PellarUsb>(); });

}  // namespace vandu::devices
