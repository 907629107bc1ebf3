// SOFTKEY_ITEM: the soft key's logon, password change, identity, data keys and backup over its sealed record.
#include "SoftKeyItem.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <windows.h>

#include "KeyPlugin.h"
#include "SoftKey.h"
#include "SoftKeyPlugin.h"
#include "keycore/KeyCipher.h"

extern "C" SoftKeyStore* CreateRegManager(const char* account);

namespace {

struct StoreRelease {
  void operator()(SoftKeyStore* s) const { s->Release(); }
};
using StorePtr = std::unique_ptr<SoftKeyStore, StoreRelease>;

// The logon tool hands over passwords of at most 8 characters, so a record
// sealed under a longer one could never be unsealed again.
constexpr size_t kMaxPassword = 8;

}  // namespace

SOFTKEY_ITEM::SOFTKEY_ITEM() = default;

SOFTKEY_ITEM::~SOFTKEY_ITEM() = default;

BOOL SOFTKEY_ITEM::SetKeyDeviceName(const char* path) { return SetDevicePath(path); }

BOOL SOFTKEY_ITEM::SetDevicePath(const char* path) {
  m_account = path ? path : "";
  return 1;
}

BOOL SOFTKEY_ITEM::Test_Key_Password(const char* password) {
  return m_bSoftLogon && password && std::strcmp(password, m_s.password) == 0;
}

namespace {

// Equal passwords, trailing blanks aside (the hand-over pads with blanks).
bool SamePassword(const char* a, const char* b) {
  size_t na = std::strlen(a), nb = std::strlen(b);
  while (na && a[na - 1] == ' ') --na;
  while (nb && b[nb - 1] == ' ') --nb;
  return na == nb && na > 0 && std::memcmp(a, b, na) == 0;
}

}  // namespace

// The first logon uses the handed-over password (the given one is not
// asked for) and then wipes it from the channel; a later one must give the
// password in force. A hand-over already used (a service started again
// while the logon stays in force) has no password left: then the given one
// is checked against the account's record, so the user who types it in the
// console logs on again.
BOOL SOFTKEY_ITEM::Login(const char* given) {
  if (m_bSoftLogon) return given && SamePassword(given, m_s.password);
  StorePtr store(CreateRegManager(m_account.c_str()));
  if (!store) return FALSE;
  vandu::Secret password(32);
  if (!ReadLogonPassword(password.chars(), static_cast<int>(password.size()))) return FALSE;
  if (password.chars()[0]) {
    WipeLogonPassword();
  } else if (given && given[0] && std::strlen(given) <= kMaxPassword) {
    // The form the hand-over has: blank-padded to eight.
    char* p = password.chars();
    std::memcpy(p, given, std::strlen(given));
    for (size_t i = std::strlen(given); i < kMaxPassword; ++i) p[i] = ' ';
  }
  if (!m_bSoftLogon && store->HasKeyBlob()) {
    BYTE sealed[SOFTKEY_SEALED_RECORD_SIZE];
    unsigned length = 0;
    vandu::Secret plainStorage(sizeof(SoftKeyRecord));
    SoftKeyRecord& plain = *plainStorage.As<SoftKeyRecord>();
    if (!store->ReadKeyBlob(sealed, sizeof sealed, &length)) {
      OutputDebugStringA("Phantomfob: the account's record cannot be read");
    } else if (length != sizeof sealed) {
      OutputDebugStringA("Phantomfob: the account's record has the wrong size");
    } else if (!UnsealSoftKeyRecord(sealed, password.c_str(), &plain)) {
      OutputDebugStringA("Phantomfob: the handed-over password does not open the account's record");
    } else {
      std::memcpy(m_s.password, password.data(), sizeof m_s.password);
      m_s.record = plain;
      std::memcpy(m_s.rootKey, plain.RootKey, sizeof m_s.rootKey);
      std::memcpy(m_s.capability, plain.Capability, sizeof m_s.capability);
      m_bSoftLogon = TRUE;
    }
    SecureWipe(sealed, sizeof sealed);
  }
  return m_bSoftLogon;
}

BOOL SOFTKEY_ITEM::WriteSealed(const SoftKeyRecord& record, const char* password) {
  StorePtr store(CreateRegManager(m_account.c_str()));
  if (!store || !store->HasKeyBlob()) return FALSE;
  BYTE sealed[SOFTKEY_SEALED_RECORD_SIZE];
  SealSoftKeyRecord(record, password, sealed);
  const BOOL ok = store->WriteKeyBlob(sealed, sizeof sealed);
  SecureWipe(sealed, sizeof sealed);
  return ok;
}

BOOL SOFTKEY_ITEM::StoreRecord(const char* password) {
  std::memset(m_s.record.ProvingText, 0, sizeof m_s.record.ProvingText);
  std::memcpy(m_s.record.ProvingText, SOFTKEY_PROVING_TEXT, sizeof SOFTKEY_PROVING_TEXT);
  if (!WriteSealed(m_s.record, password)) return FALSE;
  SecureWipe(m_s.password, sizeof m_s.password);
  std::memcpy(m_s.password, password, std::min(std::strlen(password), sizeof m_s.password - 1));
  return TRUE;
}

BOOL SOFTKEY_ITEM::Change_Password(const char* newPassword) {
  if (!m_bSoftLogon || !newPassword) return FALSE;
  if (std::strlen(newPassword) > kMaxPassword) {
    OutputDebugStringA("Phantomfob: a soft-key password has at most 8 characters");
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return StoreRecord(newPassword);
}

BOOL SOFTKEY_ITEM::Query_Identity(char* buffer, unsigned size) {
  if (!m_bSoftLogon || !buffer || size == 0) return FALSE;
  const size_t n = std::min<size_t>(strnlen(m_s.record.Identity, sizeof m_s.record.Identity), size - 1);
  std::memcpy(buffer, m_s.record.Identity, n);
  buffer[n] = 0;
  return TRUE;
}

BOOL SOFTKEY_ITEM::Decrypt_Data_Key(const void* in, int length, void* out) {
  if (!m_bSoftLogon || length < 0 || length % 16 != 0) return FALSE;
  if (length == 0) return TRUE;
  if (!in || !out) return FALSE;
  keycore::Sm4EcbDecrypt(m_s.rootKey, in, out, static_cast<size_t>(length / 16));
  return TRUE;
}

BOOL SOFTKEY_ITEM::Encrypt_Data_Key(const void* in, int length, void* out) {
  if (!m_bSoftLogon || length < 0 || length % 16 != 0) return FALSE;
  if (length == 0) return TRUE;
  if (!in || !out) return FALSE;
  keycore::Sm4EcbEncrypt(m_s.rootKey, in, out, static_cast<size_t>(length / 16));
  return TRUE;
}

BOOL SOFTKEY_ITEM::Backup(KEY_DATA_RECORD** record, const char* passPhrase, unsigned* length) {
  if (!m_bSoftLogon) return FALSE;
  return build_key_data_record(record, passPhrase, length, static_cast<unsigned>(m_nMajor),
                               static_cast<unsigned>(m_nMinor), m_s.record.RootKey, m_s.record.Identity,
                               m_s.record.Capability);
}

void SOFTKEY_ITEM::GetVersion(int* major, int* minor) {
  if (major) *major = 2;
  if (minor) *minor = 2;
}

BOOL SOFTKEY_ITEM::Set_Capability(const void* block, int length) {
  if (!m_bSoftLogon) return FALSE;
  const int n = std::clamp(length, 0, 32);
  if (n > 0 && !block) return FALSE;
  vandu::Secret copyStorage(&m_s.record, sizeof m_s.record);
  SoftKeyRecord& copy = *copyStorage.As<SoftKeyRecord>();
  std::memset(copy.Capability, 0xFF, sizeof copy.Capability);
  if (n > 0) std::memcpy(copy.Capability, block, static_cast<size_t>(n));
  const BOOL ok = WriteSealed(copy, m_s.password);
  if (ok) {
    std::memcpy(m_s.record.Capability, copy.Capability, sizeof copy.Capability);
    std::memcpy(m_s.capability, copy.Capability, sizeof copy.Capability);
  }
  return ok;
}

BOOL SOFTKEY_ITEM::Query_Capability(void* buffer, unsigned size) {
  if (!buffer) return FALSE;
  std::memcpy(buffer, m_s.capability, std::min<unsigned>(size, 32));
  return TRUE;
}

const GUID* SOFTKEY_ITEM::GetKeyTypeGuid() { return &KEY_TYPE_GUID_SOFTKEY; }
