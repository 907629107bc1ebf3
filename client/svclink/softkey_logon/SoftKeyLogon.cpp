// Soft-key accounts and logon hand-overs made the way the logon tool makes them.
#include "SoftKeyLogon.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "KeyRecords.h"
#include "keycore/KeyCipher.h"

namespace {

template <class T>
T Proc(HMODULE module, const char* name) {
  return module ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

// A named event shared with the provider: made here (the provider opens
// what the tool made).
HANDLE SoftEvent(const char* name, BOOL manualReset) {
  HANDLE h = CreateEventA(nullptr, manualReset, FALSE, name);  // its user's and SYSTEM's only
  return h ? h : OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
}

}  // namespace

SoftKeyLogon::SoftKeyLogon() : m_channel(SOFTKEY_CHANNEL_NAME) {}

SoftKeyLogon::~SoftKeyLogon() {
  if (m_signal) CloseHandle(m_signal);
  if (m_state) CloseHandle(m_state);
}

bool SoftKeyLogon::CreateAccount(const char* account, const char* identity, const char* password, std::string* error,
                                 const char* givenRootKey) {
  HMODULE creator = LoadLibraryA("mVCreateKey.dll");
  HMODULE store = LoadLibraryA("Vaultstore.dll");
  auto createKeyItem = Proc<CREATE_KEY_ITEM>(creator, "CreateKeyItem");
  auto createRegManager = Proc<CREATE_REG_MANAGER>(store, "CreateRegManager");
  bool ok = false;
  if (!createKeyItem || !createRegManager) {
    *error = "mVCreateKey.dll or Vaultstore.dll does not load";
  } else {
    // The root-key text is the key's secret: 47 random characters.
    static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::random_device random;
    char rootKey[48];
    for (int i = 0; i < 47; ++i) rootKey[i] = kDigits[random() % (sizeof kDigits - 1)];
    rootKey[47] = 0;
    if (givenRootKey) std::strncpy(rootKey, givenRootKey, 47);
    BYTE block[16];
    for (BYTE& b : block) b = static_cast<BYTE>(random());
    SoftKeyRecord plain;
    BYTE sealed[SOFTKEY_SEALED_RECORD_SIZE];
    // The store writes below HKEY_LOCAL_MACHINE\Software, as on an installed machine.
    HKEY software = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &software, nullptr) ==
        ERROR_SUCCESS)
      RegCloseKey(software);
    if (createKeyItem(&plain, sizeof plain, identity, rootKey, 1, block, sizeof block) != 160) {
      *error = "CreateKeyItem refused the record";
    } else {
      SealSoftKeyRecord(plain, password, sealed);
      SoftKeyStore* s = createRegManager(account);
      if (!s) {
        *error = "CreateRegManager gave no store";
      } else {
        ok = s->WriteAll(sealed, sizeof sealed);
        if (!ok) *error = "the store did not write the record";
        s->Release();
      }
    }
    SecureWipe(&plain, sizeof plain);
    SecureWipe(rootKey, sizeof rootKey);
  }
  if (creator) FreeLibrary(creator);
  if (store) FreeLibrary(store);
  return ok;
}

bool SoftKeyLogon::AccountExists(const char* account) {
  HMODULE store = LoadLibraryA("Vaultstore.dll");
  auto createRegManager = Proc<CREATE_REG_MANAGER>(store, "CreateRegManager");
  SoftKeyStore* s = createRegManager ? createRegManager(account) : nullptr;
  const bool exists = s && s->HasKeyBlob();
  if (s) s->Release();
  if (store) FreeLibrary(store);
  return exists;
}

bool SoftKeyLogon::OpenEvents() {
  if (!m_signal) m_signal = SoftEvent(SOFTKEY_EVENT_SIGNAL, FALSE);
  if (!m_state) m_state = SoftEvent(SOFTKEY_EVENT_SIGNAL_STATE, TRUE);
  return m_signal && m_state;
}

bool SoftKeyLogon::WriteHandoff(const char* account, const char* password) {
  if (!m_channel.Create()) return false;
  LogonHandoffRecord record;
  if (!MakeLogonHandoffRecord(account, password, &record)) return false;
  const bool written = m_channel.Write(&record, sizeof record);
  SecureWipe(&record, sizeof record);
  return written;
}

bool SoftKeyLogon::HandOver(const char* account, const char* password) {
  if (!OpenEvents() || !WriteHandoff(account, password)) return false;
  SetEvent(m_state);
  SetEvent(m_signal);
  return true;
}

bool SoftKeyLogon::Signal() { return OpenEvents() && SetEvent(m_signal); }

bool SoftKeyLogon::End() {
  if (!OpenEvents()) return false;
  ResetEvent(m_state);
  SetEvent(m_signal);
  return true;
}

bool SoftKeyLogon::AccountInForce(char* account, size_t size) {
  if (!account || size == 0) return false;
  account[0] = 0;
  HANDLE state = OpenEventA(SYNCHRONIZE, FALSE, SOFTKEY_EVENT_SIGNAL_STATE);
  const bool inForce = state && WaitForSingleObject(state, 0) == WAIT_OBJECT_0;
  if (state) CloseHandle(state);
  if (!inForce) return false;
  SharedMemoryChannel channel(SOFTKEY_CHANNEL_NAME);
  LogonHandoffRecord record;
  bool ok = channel.Read(&record, 128) && IsLogonHandoffRecord(&record);
  if (ok) {
    const size_t n = std::min(strnlen(record.Account, sizeof record.Account), size - 1);
    std::memcpy(account, record.Account, n);
    account[n] = 0;
    ok = n > 0;
  }
  SecureWipe(&record, sizeof record);
  return ok;
}
