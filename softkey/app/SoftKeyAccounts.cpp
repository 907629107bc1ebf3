// The logon tool's settings, account names and store, password proof, hand-over and outside files.
#include "SoftKeyAccounts.h"

#include <cstring>

#include "SoftKey.h"
#include "greta.h"
#include "keycore/KeyCipher.h"
#include "keycore/PrivateObject.h"

namespace keylatch {

namespace {

constexpr char kSettingsKey[] = "Software\\Morvane\\Vandu";

// Reads a setting into `out` (size bytes, zero-terminated); false when it is not set.
bool ReadSetting(const char* name, char* out, DWORD size) {
  std::memset(out, 0, size);
  DWORD got = size - 1, type = 0;
  HKEY k = nullptr;
  bool found = false;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &k) == ERROR_SUCCESS) {
    found = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &got) == ERROR_SUCCESS &&
            type == REG_SZ && got > 0 && out[0];
    RegCloseKey(k);
  }
  if (!found) SecureWipe(out, size);
  out[size - 1] = 0;
  return found;
}

class Key {
 public:
  Key() = default;
  ~Key() {
    if (h) RegCloseKey(h);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY h = nullptr;
};

// The soft-key store of one account, through Vaultstore.
class Store {
 public:
  explicit Store(const std::string& account) {
    module_ = LoadLibraryA("Vaultstore.dll");
    if (!module_) return;
    auto create =
        reinterpret_cast<CREATE_REG_MANAGER>(reinterpret_cast<void*>(GetProcAddress(module_, "CreateRegManager")));
    if (create) store_ = create(account.c_str());
  }
  ~Store() {
    if (store_) store_->Release();
    if (module_) FreeLibrary(module_);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  SoftKeyStore* operator->() const { return store_; }
  explicit operator bool() const { return store_ != nullptr; }

 private:
  HMODULE module_ = nullptr;
  SoftKeyStore* store_ = nullptr;
};

// Reads a whole file of at most `limit` bytes through the platform's file calls.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* out) {
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  out->clear();
  char buf[4096];
  DWORD got = 0;
  bool ok = true;
  while (out->size() < limit) {
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    out->append(buf, got);
  }
  CloseHandle(h);
  if (out->size() > limit) out->resize(limit);
  return ok;
}

// The value of a key below HKEY_CLASSES_ROOT begins with `expected`.
bool ValueBegins(const std::string& subKey, const std::string& expected) {
  Key k;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_ALL_ACCESS, &k.h) != ERROR_SUCCESS) return false;
  char value[310] = {};
  DWORD size = sizeof value - 1, type = 0;
  if (RegQueryValueExA(k.h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS)
    return false;
  return type == REG_SZ && std::strncmp(value, expected.c_str(), expected.size()) == 0;
}

bool SetDefaultValue(const std::string& subKey, const std::string& text) {
  Key k;
  if (RegCreateKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k.h, nullptr) !=
      ERROR_SUCCESS)
    return false;
  return RegSetValueExA(k.h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                        static_cast<DWORD>(text.size())) == ERROR_SUCCESS;
}

constexpr char kFileClass[] = "softkeyfile";

}  // namespace

void DefaultKeyPassword(LockedText* out) {
  if (!ReadSetting("DefaultKeyPassword", out->data(), LockedText::kCapacity)) out->Set("90817263");
}

std::string ServiceCenterUrl() {
  char site[260];
  return std::string(ReadSetting("ServiceSite", site, sizeof site) ? site : "http://www.morvane.com") +
         "/serviceCenter.asp";
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ---- LockedText ----

LockedText::LockedText() {
  std::memset(buf_, 0, sizeof buf_);
  keycore::Lock(buf_, sizeof buf_);
}
LockedText::~LockedText() {
  SecureWipe(buf_, sizeof buf_);
  keycore::Unlock(buf_, sizeof buf_);
}
void LockedText::Set(const char* text) {
  SecureWipe(buf_, sizeof buf_);
  if (text) std::strncpy(buf_, text, sizeof buf_ - 1);
}
void LockedText::Clear() { SecureWipe(buf_, sizeof buf_); }
size_t LockedText::size() const { return strnlen(buf_, sizeof buf_); }

// ---- accounts ----

bool IsValidAccountName(const std::string& name) {
  static const regex::rpattern pattern("^(?:[\\w]+[\\.]?)*[\\w]+@(?:[-\\w]+[\\.]?)*[\\w]$");
  return name.find('@') != std::string::npos && pattern.match(name);
}

void PadLogonPassword(const char* password, LockedText* out) {
  out->Set("        ");
  for (int i = 0; i < 8 && password && password[i]; ++i) out->data()[i] = password[i];
}

bool EnumSoftKeyAccounts(std::vector<std::string>* names) {
  names->clear();
  Key k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SOFTKEY_STORE_ROOT, 0, KEY_READ, &k.h) != ERROR_SUCCESS) return false;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    const LONG rc = RegEnumKeyExA(k.h, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_SUCCESS)
      names->emplace_back(name, size);
    else if (rc != ERROR_MORE_DATA)
      break;  // names over 255 characters are passed over
  }
  return true;
}

bool AccountHasKeyBlob(const std::string& account) {
  Store store(account);
  return store && store->HasKeyBlob();
}

bool VerifyKeyPassword(const std::string& account, const char* password) {
  Store store(account);
  if (!store || !store->HasKeyBlob()) return false;
  BYTE sealed[SOFTKEY_SEALED_RECORD_SIZE];
  unsigned length = 0;
  const bool read = store->ReadKeyBlob(sealed, sizeof sealed, &length) && length == sizeof sealed;
  const bool ok = read && UnsealSoftKeyRecord(sealed, password, nullptr);
  SecureWipe(sealed, sizeof sealed);
  return ok;
}

bool BuildLogonHandoffRecord(const std::string& account, const char* handoverPassword, LogonHandoffRecord* record) {
  if (!handoverPassword || std::strlen(handoverPassword) > 31) return false;
  return MakeLogonHandoffRecord(account.c_str(), handoverPassword, record);
}

// ---- hand-over ----

SoftKeyHandover::SoftKeyHandover() : channel_(SOFTKEY_CHANNEL_NAME) {}
SoftKeyHandover::~SoftKeyHandover() { CloseSoftSignalEvents(); }

bool SoftKeyHandover::OpenSoftSignalEvents() {
  // Open to this user and SYSTEM only; events that exist are taken only when
  // this user made them (the service still holds an earlier logon's).
  keycore::PrivateAttributes attributes;
  if (!attributes.get()) return false;
  auto open = [&](const char* name, BOOL manual) {
    return keycore::KeepIfOwn(CreateEventA(attributes.get(), manual, FALSE, name));
  };
  if (!signal_) signal_ = open(SOFTKEY_EVENT_SIGNAL, FALSE);
  if (signal_ && !state_) state_ = open(SOFTKEY_EVENT_SIGNAL_STATE, TRUE);
  if (!signal_ || !state_) {
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED)
      OutputDebugStringA("Keylatch: the soft-key events are another user's; nothing is handed over");
    CloseSoftSignalEvents();
    SetLastError(error);
    return false;
  }
  return true;
}

bool SoftKeyHandover::WriteRecord(const LogonHandoffRecord& record) {
  return channel_.Create() && channel_.Write(&record, sizeof record);
}

bool SoftKeyHandover::SignalSoftKeyLogon() {
  if (!signal_ || !state_) return false;
  return SetEvent(state_) && SetEvent(signal_);
}

bool SoftKeyHandover::AwaitPickUp(DWORD limitMs) {
  if (!signal_) return false;
  // Paced in real time: the pause between looks is never set.
  HANDLE pause = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const DWORD start = GetTickCount();
  bool taken = false;
  for (;;) {
    // The signal is auto-reset: found clear, the watcher has taken it.
    const DWORD r = WaitForSingleObject(signal_, 0);
    if (r != WAIT_OBJECT_0) {
      taken = r == WAIT_TIMEOUT;
      break;
    }
    SetEvent(signal_);  // not taken yet: raised again for the watcher
    if (!pause || GetTickCount() - start >= limitMs) break;
    WaitForSingleObject(pause, 10);
  }
  if (pause) CloseHandle(pause);
  return taken;
}

void SoftKeyHandover::CloseSoftSignalEvents() {
  if (signal_) CloseHandle(signal_);
  if (state_) CloseHandle(state_);
  signal_ = state_ = nullptr;
}

// ---- outside state ----

std::string ProgramFolder() {
  char path[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string p(path, n);
  const size_t slash = p.rfind('\\');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

std::string ToolPath(const std::string& folder) { return folder + "Keylatch.exe"; }

std::string OpenCommand(const std::string& toolPath) { return "\"" + toolPath + "\" \"%1\""; }

bool ReadAccountFile(const std::string& path, std::string* account, bool* noFile) {
  *noFile = path.empty();
  account->clear();
  if (path.empty()) return true;
  std::string bytes;
  // The first line is all that is read; a few bytes beyond 47 characters do.
  if (!ReadSmallFile(path, 4096, &bytes)) return false;
  std::string line;
  for (size_t i = 0; i < bytes.size() && line.size() < 47; ++i) {
    const char c = bytes[i];
    if (c == '\n') break;
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') break;  // text mode: CR LF is a line end
    line += c;
  }
  if (line.empty()) return false;
  *account = line;
  return true;
}

bool IsSoftKeyFileTypeRegistered(const char* extension, const std::string& toolPath) {
  return ValueBegins(extension, kFileClass) && ValueBegins(std::string(kFileClass) + "\\DefaultIcon", toolPath) &&
         ValueBegins(std::string(kFileClass) + "\\shell\\open\\command", OpenCommand(toolPath));
}

bool WriteSoftKeyFileType(const char* extension, const std::string& toolPath) {
  return SetDefaultValue(extension, kFileClass) &&
         SetDefaultValue(std::string(kFileClass) + "\\DefaultIcon", toolPath) &&
         SetDefaultValue(std::string(kFileClass) + "\\shell\\open\\command", OpenCommand(toolPath));
}

bool RegisterSoftKeyFileType(const std::string& folder) {
  const std::string tool = ToolPath(folder);
  return IsSoftKeyFileTypeRegistered(".softkey", tool) || WriteSoftKeyFileType(".softkey", tool);
}

bool LoadUserList(const std::string& folder, UserList* list) {
  std::string bytes;
  if (!ReadSmallFile(folder + "UserList.db", 1 << 20, &bytes)) return false;
  list->last.clear();
  list->accounts.clear();
  size_t at = 0;
  for (bool first = true; at < bytes.size(); first = false) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    at = end + 1;
    if (first)
      list->last = line;
    else
      list->accounts.push_back(line);
  }
  return true;
}

bool SaveUserList(const std::string& folder, const UserList& list) {
  std::string bytes = list.last + "\n";
  for (const std::string& a : list.accounts)
    if (!a.empty()) bytes += a + "\n";
  // Written beside the list and put in its place once on disk, so that a
  // failure leaves the old list whole.
  const std::string path = folder + "UserList.db", temp = path + ".new";
  HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size() && FlushFileBuffers(h);
  CloseHandle(h);
  ok = ok && MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) DeleteFileA(temp.c_str());
  return ok;
}

}  // namespace keylatch
