// Vaultstore: the registry store of the soft-key accounts. It moves the
// 160 sealed bytes of one account and knows nothing of their content.
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include <windows.h>

#include "SoftKey.h"
#include "win32/crtstring.h"

namespace {

// Keeps one account's key blob as the unnamed value of a registry key under HKEY_LOCAL_MACHINE.
// CreateRegManager builds the key path once and the store object holds it; an empty path makes the
// existence check, reads and writes return FALSE. Each operation opens the registry afresh, and
// RegKey closes the handles on every return path, so no handle outlives a call. WriteAll creates
// the account's key, which WriteKeyBlob and ReadKeyBlob need to find in place.
class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (h) RegCloseKey(h);
  }
  HKEY h = nullptr;
};

class RegSoftKeyStore final : public SoftKeyStore {
 public:
  explicit RegSoftKeyStore(std::string path) : m_path(std::move(path)) {}

  BOOL Reserved1() override { return 0; }

  // Looks for the account passed in, not the one the store was made for; m_path only has to be
  // non-empty. A TRUE says that the account's key exists, not that it holds a blob.
  BOOL AccountExists(const char* account) override {
    if (m_path.empty() || !account) return FALSE;
    RegKey root;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SOFTKEY_STORE_ROOT, 0, KEY_ALL_ACCESS, &root.h) != ERROR_SUCCESS)
      return FALSE;
    DWORD subkeys = 0;
    if (RegQueryInfoKeyA(root.h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
      return FALSE;
    for (DWORD i = 0; i < subkeys; ++i) {
      char name[260];
      // RegEnumKeyExA overwrites len with the length of the name it found, so it must be reset to
      // the full buffer size on each pass.
      DWORD len = sizeof name;
      if (RegEnumKeyExA(root.h, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) continue;
      // The whole name, compared as the registry compares key names.
      if (_stricmp(name, account) == 0) return TRUE;
    }
    return FALSE;
  }

  BOOL WriteKeyBlob(const void* blob, int size) override {
    if (m_path.empty() || !blob || size < 0) return FALSE;
    RegKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, KEY_ALL_ACCESS, &key.h) != ERROR_SUCCESS) return FALSE;
    return RegSetValueExA(key.h, nullptr, 0, REG_BINARY, static_cast<const BYTE*>(blob), static_cast<DWORD>(size)) ==
           ERROR_SUCCESS;
  }

  // Only blob and size are used; the seven other pointers are ignored.
  BOOL WriteAll(const void* blob, int size, const void*, const void*, const void*, const void*, const void*,
                const void*, const void*) override {
    if (m_path.empty() || !blob || size < 0) return FALSE;
    RegKey software, key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_ALL_ACCESS, &software.h) != ERROR_SUCCESS) return FALSE;
    DWORD disposition = 0;
    // Drops the leading "Software\", as that key is already open: "Software\A\B\license" becomes
    // "A\B\license". RegCreateKeyExA then creates any missing levels, or opens the key if it
    // exists.
    const std::string below = m_path.substr(m_path.find('\\') + 1);
    if (RegCreateKeyExA(software.h, below.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key.h, &disposition) !=
        ERROR_SUCCESS)
      return FALSE;
    return RegSetValueExA(key.h, nullptr, 0, REG_BINARY, static_cast<const BYTE*>(blob), static_cast<DWORD>(size)) ==
           ERROR_SUCCESS;
  }

  BOOL HasKeyBlob() override {
    BYTE buffer[SOFTKEY_SEALED_RECORD_SIZE];
    unsigned length = 0;
    const BOOL ok = ReadKeyBlob(buffer, sizeof buffer, &length);
    std::memset(buffer, 0, sizeof buffer);
    return ok;
  }

  BOOL ReadKeyBlob(void* buffer, unsigned size, unsigned* length) override {
    if (m_path.empty() || !buffer || size < SOFTKEY_SEALED_RECORD_SIZE) return FALSE;
    RegKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, m_path.c_str(), 0, KEY_ALL_ACCESS, &key.h) != ERROR_SUCCESS) return FALSE;
    DWORD type = 0, got = size;
    // A value larger than size fails with ERROR_MORE_DATA. A shorter one succeeds, and only
    // *length tells the caller so.
    if (RegQueryValueExA(key.h, nullptr, nullptr, &type, static_cast<BYTE*>(buffer), &got) != ERROR_SUCCESS)
      return FALSE;
    if (length) *length = got;
    return TRUE;
  }

  BOOL Reserved7() override { return 0; }
  BOOL Reserved8() override { return 0; }
  BOOL Reserved9() override { return 0; }
  BOOL Reserved10() override { return 0; }
  BOOL Reserved11() override { return 0; }
  BOOL Reserved12() override { return 0; }
  BOOL Reserved13() override { return 0; }
  // There is no reference count: the one call ends the object, which must therefore come from new.
  void Release() override { delete this; }

 private:
  std::string m_path;  // "Software\Morvane\Vandu\SoftKey\<account>\license", or empty
};

}  // namespace

// An account is one registry key name, so a name with a backslash (which
// would reach other keys) or an empty one gets a store without a path.
extern "C" __attribute__((visibility("default"))) SoftKeyStore* CreateRegManager(const char* account) {
  std::string path;
  if (account && *account && !std::strchr(account, '\\'))
    path = std::string(SOFTKEY_STORE_ROOT) + "\\" + account + "\\license";
  return new (std::nothrow) RegSoftKeyStore(std::move(path));
}

static_assert(std::is_same_v<decltype(&CreateRegManager), CREATE_REG_MANAGER>);
