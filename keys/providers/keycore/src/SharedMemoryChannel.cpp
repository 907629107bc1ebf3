// The soft-key logon channel, shared by the logon tool and the plug-in.
#include <cstring>

#include <windows.h>

#include "SoftKey.h"
#include "keycore/KeyCipher.h"
#include "keycore/PrivateObject.h"

namespace {

// A view of the mapping the channel holds, or else of the one by its name.
class View {
 public:
  View(HANDLE held, const char* name) {
    if (!held) held = m_h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (held) m_p = static_cast<BYTE*>(MapViewOfFile(held, FILE_MAP_ALL_ACCESS, 0, 0, SOFTKEY_CHANNEL_SIZE));
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  ~View() {
    if (m_p) UnmapViewOfFile(m_p);
    if (m_h) CloseHandle(m_h);
  }
  BYTE* data() const { return m_p; }

 private:
  HANDLE m_h = nullptr;
  BYTE* m_p = nullptr;
};

}  // namespace

void GetSoftKeyChannelKey(BYTE key[32]) {
  SecureWipe(key, 32);
  char text[33] = {};
  DWORD size = sizeof text - 1, type = 0;
  HKEY k = nullptr;
  bool found = false;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SOFTKEY_CHANNEL_KEY_PATH, 0, KEY_READ, &k) == ERROR_SUCCESS) {
    const LONG rc =
        RegQueryValueExA(k, SOFTKEY_CHANNEL_KEY_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    found = rc == ERROR_SUCCESS && type == REG_SZ && size > 0;
    RegCloseKey(k);
  }
  if (!found) std::strcpy(text, SOFTKEY_CHANNEL_KEY_DEFAULT);
  std::memcpy(key, text, strnlen(text, 32));
  SecureWipe(text, sizeof text);
}

SharedMemoryChannel::~SharedMemoryChannel() { Close(); }

BOOL SharedMemoryChannel::Open() {
  if (!m_hMapping) m_hMapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, m_name);
  return m_hMapping != nullptr;
}

void SharedMemoryChannel::Close() {
  if (m_hMapping) CloseHandle(m_hMapping);
  m_hMapping = nullptr;
}

BOOL SharedMemoryChannel::Create() {
  if (m_hMapping) return TRUE;
  // Made new, open to this user and SYSTEM only; one that exists already is
  // taken only when this user made it (a logon the service still holds).
  keycore::PrivateAttributes attributes;
  if (!attributes.get()) return FALSE;
  m_hMapping = keycore::KeepIfOwn(
      CreateFileMappingA(INVALID_HANDLE_VALUE, attributes.get(), PAGE_READWRITE, 0, SOFTKEY_CHANNEL_SIZE, m_name));
  if (!m_hMapping && GetLastError() == ERROR_ACCESS_DENIED)
    OutputDebugStringA("SharedMemoryChannel: the logon channel is another user's; nothing is handed over");
  return m_hMapping != nullptr;
}

BOOL SharedMemoryChannel::Read(void* data, unsigned length) {
  if (length > SOFTKEY_CHANNEL_SIZE || (!data && length)) return FALSE;
  View view(m_hMapping, m_name);
  if (!view.data()) return FALSE;
  std::memcpy(data, view.data(), length);
  BYTE key[32];
  GetSoftKeyChannelKey(key);
  keycore::Aes256EcbDecrypt(key, data, data, length / 16);
  SecureWipe(key, sizeof key);
  return TRUE;
}

BOOL SharedMemoryChannel::Write(const void* data, unsigned length) {
  if (length > SOFTKEY_CHANNEL_SIZE || (!data && length)) return FALSE;
  View view(m_hMapping, m_name);
  if (!view.data()) return FALSE;
  BYTE sealed[SOFTKEY_CHANNEL_SIZE];
  std::memcpy(sealed, data, length);
  BYTE key[32];
  GetSoftKeyChannelKey(key);
  keycore::Aes256EcbEncrypt(key, sealed, sealed, length / 16);
  SecureWipe(key, sizeof key);
  std::memcpy(view.data(), sealed, length);
  SecureWipe(sealed, sizeof sealed);
  return TRUE;
}

BOOL SharedMemoryChannel::WriteText(const char* text) {
  if (!text) return FALSE;
  return Write(text, static_cast<unsigned>(std::strlen(text) + 1));
}
