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

  // One exchange: the 64-byte reply `a` to the request `q`. A command
  // that fails answers value 0, one that needs the caller's logon number
  // and lacks it answers that number's complement; a command that cannot
  // store its change undoes it and fails.
  void Exchange(const uint8_t* q, uint8_t* a, Faults& faults, const std::function<bool()>& persist) {
    std::memset(a, 0, 64);
    const uint32_t number = le::Get32(q);
    q_ = q;
    a_ = a;
    faults_ = &faults;
    persist_ = &persist;
    logged_ = logon_ != 0 && number == logon_;
    if (q[4] >= 161 && q[4] <= 177 && !logged_)
      Answer(~number);  // not the caller's logon number: the command fails
    else if (Handler run = HandlerOf(q[4]))
      (this->*run)();  // an unknown command answers value 0: it fails
    q_ = nullptr;
    a_ = nullptr;
  }

  void Logoff() { logon_ = 0; }

 private:
  // The commands by code.
  using Handler = void (Engine::*)();
  static Handler HandlerOf(uint8_t code) {
    struct Command {
      uint8_t code;
      Handler run;
    };
    static constexpr Command kCommands[] = {{4, &Engine::Login},
                                            {7, &Engine::CheckPassword},
                                            {1, &Engine::ChangePassword},
                                            {2, &Engine::ShowIdentity},
                                            {5, &Engine::Cipher},
                                            {6, &Engine::Cipher},
                                            {150, &Engine::ReadCapability},
                                            {151, &Engine::WriteCapability},
                                            {3, &Engine::Unoffered},
                                            {100, &Engine::Unoffered},
                                            {20, &Engine::StartRecord},
                                            {21, &Engine::ReadRecord},
                                            {22, &Engine::ReadRecord},
                                            {27, &Engine::ReadRecord},
                                            {23, &Engine::RestorePart},
                                            {24, &Engine::RestorePart},
                                            {26, &Engine::RestorePart},
                                            {25, &Engine::RestoreRecord},
                                            {161, &Engine::ReadCounter},
                                            {167, &Engine::ReadCounter},
                                            {162, &Engine::WriteCounter},
                                            {168, &Engine::WriteCounter},
                                            {163, &Engine::MoveCursor},
                                            {164, &Engine::MoveCursor},
                                            {165, &Engine::ReadSubkey},
                                            {166, &Engine::ReadSubkey},
                                            {169, &Engine::NewSubkey},
                                            {170, &Engine::NewSubkeyPhrase},
                                            {171, &Engine::NewSubkeyPart},
                                            {172, &Engine::NewSubkeyPart},
                                            {173, &Engine::NewSubkeyPart},
                                            {174, &Engine::NewSubkeyDescription},
                                            {175, &Engine::AddSubkey},
                                            {176, &Engine::ChangeSubkey},
                                            {177, &Engine::ChangeSubkey}};
    for (const Command& c : kCommands)
      if (c.code == code) return c.run;
    return nullptr;
  }

  // The request's context, for the commands.
  void Answer(uint32_t v) { std::memcpy(a_, &v, 4); }
  void Echo() { std::memcpy(a_, q_, 4); }
  // A text of the request at `at`, at most `room` bytes and within it; an
  // unterminated one is refused (empty).
  std::string Text(size_t at, size_t room) const {
    const size_t limit = std::min<size_t>(room, 64 - at);
    const char* t = reinterpret_cast<const char*>(q_ + at);
    const size_t n = strnlen(t, limit);
    return n < limit ? std::string(t, n) : std::string();
  }
  bool Store() {
    if (Faults::Take(faults_->failWrites)) return false;
    return (*persist_)();
  }

  // Login
  void Login() {
    if (!Matches(Text(5, 59))) return;
    do DeviceRandom(&logon_, 4);
    while (logon_ == 0);
    Answer(logon_);
  }

  void CheckPassword() {
    if (logged_ && Matches(Text(5, 59))) Answer(1);
  }

  void ChangePassword() {
    if (!logged_) return;
    uint8_t old[20];
    std::memcpy(old, passwordHash_, 20);
    SetPassword(Text(5, 59));
    if (!Store()) {
      std::memcpy(passwordHash_, old, 20);
      return;
    }
    Answer(1);
  }

  // the identity is shown before a logon
  void ShowIdentity() {
    Answer(1);
    std::memcpy(a_ + 5, data_.identity, 47);
  }

  void Cipher() {
    const uint8_t n = q_[5];
    if (!logged_ || n == 0 || n > 58 || n % 16) return;
    if (q_[4] == 5)
      engine::Sm4EcbEncrypt(RootKey(), q_ + 6, a_ + 6, n / 16);
    else
      engine::Sm4EcbDecrypt(RootKey(), q_ + 6, a_ + 6, n / 16);
    Answer(1);
  }

  void ReadCapability() {
    a_[5] = 32;
    std::memcpy(a_ + 6, data_.capability, 32);
  }

  void WriteCapability() {
    const uint8_t n = q_[5];
    if (!logged_ || n == 0 || n > 32) return;
    uint8_t old[32];
    std::memcpy(old, data_.capability, 32);
    std::memcpy(data_.capability, q_ + 6, n);
    if (!Store()) {
      std::memcpy(data_.capability, old, 32);
      return;
    }
    a_[5] = 1;
  }

  // Setup_Key and Clear_Key: not offered by this key
  void Unoffered() { a_[5] = 1; }

  // pass phrase of a record to build or check
  void StartRecord() {
    std::string phrase = Text(6, 48);
    if (!logged_ || q_[5] != 48 || phrase.empty()) {
      a_[5] = 1;
      return;
    }
    phrase_ = phrase;
    MakeKeyDataRecord(phrase_.c_str(), 2, 0, data_.rootKey, data_.identity, data_.capability, record_);
    a_[6] = 8;
    std::memcpy(a_ + 7, record_, 8);
    restore_ = data_;
  }

  void ReadRecord() {
    if (!logged_ || phrase_.empty()) {
      a_[5] = 1;
      return;
    }
    const uint8_t* at = record_ + (q_[4] == 21 ? kRecordRoot : q_[4] == 22 ? kRecordIdentity : kRecordCapability);
    const uint8_t n = q_[4] == 27 ? 32 : 48;
    a_[6] = n;
    std::memcpy(a_ + 7, at, n);
  }

  void RestorePart() {
    if (!logged_ || phrase_.empty()) {
      a_[5] = 1;
      return;
    }
    uint8_t key[16];
    RecordKey(phrase_.c_str(), key);
    const uint8_t n = q_[4] == 26 ? 32 : 48;
    if (q_[5] != n) {
      a_[5] = 1;
      return;
    }
    uint8_t* to = q_[4] == 23   ? reinterpret_cast<uint8_t*>(restore_.rootKey)
                  : q_[4] == 24 ? reinterpret_cast<uint8_t*>(restore_.identity)
                                : restore_.capability;
    engine::Sm4EcbDecrypt(key, q_ + 6, to, n / 16);
  }

  void RestoreRecord() {
    if (!logged_ || phrase_.empty()) {
      a_[5] = 1;
      return;
    }
    KeyData old = data_;
    restore_.rootKey[47] = restore_.identity[47] = 0;
    data_ = restore_;
    phrase_.clear();
    if (!Store()) {
      data_ = old;
      a_[5] = 1;
    }
  }

  void ReadCounter() {
    if (!logged_) return;
    Echo();
    be::Put32(a_ + 5, q_[4] == 161 ? domain_ : space_);
  }

  void WriteCounter() {
    if (!logged_) return;
    uint32_t& field = q_[4] == 162 ? domain_ : space_;
    const uint32_t old = field;
    field = be::Get32(q_ + 5);
    if (!Store()) {
      field = old;
      return;
    }
    Echo();
  }

  // the sub-key cursor: its index, 0 past the last
  void MoveCursor() {
    if (!logged_) return;
    cursor_ = q_[4] == 164 ? 0 : cursor_ + 1;
    Echo();
    be::Put32(a_ + 5, cursor_ < subkeys_.size() ? subkeys_[cursor_].index : 0);
  }

  void ReadSubkey() {
    if (!logged_ || cursor_ >= subkeys_.size()) return;
    Echo();
    const char* t = q_[4] == 165 ? subkeys_[cursor_].data.identity : subkeys_[cursor_].description;
    std::memcpy(a_ + 5, t, strnlen(t, 47));
  }

  // a new sub-key's index, 0 when there is no room
  void NewSubkey() {
    if (!logged_) return;
    Echo();
    pending_ = Subkey{};
    pendingPhrase_.clear();
    uint32_t next = 1;
    for (const Subkey& k : subkeys_) next = std::max(next, k.index + 1);
    pending_.index = subkeys_.size() < space_ ? next : 0;
    be::Put32(a_ + 5, pending_.index);
  }

  void NewSubkeyPhrase() {
    std::string phrase = Text(6, 48);
    if (!logged_ || !pending_.index || q_[5] != 48 || phrase.empty()) return;
    pendingPhrase_ = phrase;
    Echo();
    a_[6] = 8;
    const uint32_t check = RecordCheckValue(phrase.c_str(), 2, 0);
    std::memcpy(a_ + 7, &check, 4);
  }

  void NewSubkeyPart() {
    if (!logged_ || pendingPhrase_.empty()) return;
    const uint8_t n = q_[5];
    if ((q_[4] != 173 && n != 48) || n > 48 || n % 16) return;
    uint8_t key[16];
    RecordKey(pendingPhrase_.c_str(), key);
    uint8_t* to = q_[4] == 171   ? reinterpret_cast<uint8_t*>(pending_.data.rootKey)
                  : q_[4] == 172 ? reinterpret_cast<uint8_t*>(pending_.data.identity)
                                 : pending_.data.capability;
    engine::Sm4EcbDecrypt(key, q_ + 6, to, n / 16);
    Echo();
  }

  void NewSubkeyDescription() {
    if (!logged_ || pendingPhrase_.empty() || q_[5] != 48) return;
    std::memcpy(pending_.description, q_ + 6, 48);
    Echo();
  }

  void AddSubkey() {
    if (!logged_ || pendingPhrase_.empty()) return;
    pending_.data.rootKey[47] = pending_.data.identity[47] = pending_.description[47] = 0;
    subkeys_.push_back(pending_);
    pendingPhrase_.clear();
    if (!Store()) {
      subkeys_.pop_back();
      return;
    }
    Echo();
  }

  void ChangeSubkey() {
    if (!logged_) return;
    const uint32_t index = q_[4] == 176 ? be::Get32(q_ + 5) : be::Get16(q_ + 6);
    auto it = std::find_if(subkeys_.begin(), subkeys_.end(), [&](const Subkey& k) { return k.index == index; });
    if (it == subkeys_.end() || (q_[4] == 177 && q_[5] != 48)) return;
    const std::vector<Subkey> old = subkeys_;
    if (q_[4] == 176)
      subkeys_.erase(it);
    else {
      std::memcpy(it->description, q_ + 8, 48);
      it->description[47] = 0;
    }
    if (!Store()) {
      subkeys_ = old;
      return;
    }
    Echo();
  }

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
  const uint8_t* q_ = nullptr;  // the request being answered, and its reply
  uint8_t* a_ = nullptr;
  bool logged_ = false;
  Faults* faults_ = nullptr;
  const std::function<bool()>* persist_ = nullptr;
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
