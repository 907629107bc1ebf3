// MISC_USB_KEY and its subclasses: key items over a device plug-in and the key sector in its private area.
#include "MiscUsbKey.h"

#include <cstring>

#include <windows.h>

#include "DeviceAccess.h"
#include "KeyRecords.h"
#include "keycore/KeyCipher.h"

namespace {

constexpr GUID kGuidDisk = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID kGuidHid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
constexpr unsigned kFourCopies[4] = {0, 200, 400, 1600};
constexpr unsigned kOneCopy[1] = {0};
constexpr const char* kEjectPattern = "*VID_0204&PID_6025*";

const uint8_t* Key16(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

}  // namespace

MISC_USB_KEY::MISC_USB_KEY(const char* pluginFile) : m_pluginFile(pluginFile) {}

MISC_USB_KEY::~MISC_USB_KEY() {
  CloseDevice();
  if (m_hPlugin) FreeLibrary(m_hPlugin);
}

BOOL MISC_USB_KEY::LoadDevicePlugin() {
  std::memset(&m_ops, 0, sizeof m_ops);
  m_hPlugin = LoadLibraryA(m_pluginFile);
  if (!m_hPlugin) return FALSE;
  auto fill = reinterpret_cast<FILL_MISC>(reinterpret_cast<void*>(GetProcAddress(m_hPlugin, "fill_misc")));
  if (!fill) return FALSE;
  fill(&m_ops);
  return TRUE;
}

BOOL MISC_USB_KEY::CloseDevice() {
  if (m_hDevice && m_ops.close_device) m_ops.close_device(m_hDevice);
  m_hDevice = nullptr;
  m_bOpen = FALSE;
  return TRUE;
}

BOOL MISC_USB_KEY::SetKeyDeviceName(const char* path) {
  if (!path) return FALSE;
  for (int attempt = 0; attempt < 5; ++attempt) {
    HANDLE h = tokenhub::OpenKeyDevice(path, true);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    int error = 0;
    m_bRecognised = IdentifyDevice(h, &m_nMajor, &m_nMinor, &error);
    CloseHandle(h);
    if (m_bRecognised) {
      m_strDevicePath = path;
      break;
    }
    Sleep(1);
  }
  return m_bRecognised;
}

BOOL MISC_USB_KEY::SetDevicePath(const char* path) {
  m_strDevicePath = path ? path : "";
  return 1;
}

BOOL MISC_USB_KEY::Login(const char* password) {
  if (!password) return FALSE;
  SetLogonKey(0);
  m_bSectorRead = FALSE;
  char device[25];
  uint8_t keyText[16];
  keycore::DeriveKeyPasswords(password, device, keyText);
  CloseDevice();
  BOOL ok = FALSE;
  if (m_ops.open_device && (m_hDevice = m_ops.open_device(device)) != nullptr) {
    m_bOpen = TRUE;
    if (m_ops.get_private_size(m_hDevice) >= 512 && std::strlen(password) < sizeof m_s.password) {
      std::memcpy(m_s.devicePassword, device, 25);
      SecureWipe(m_s.keyText, sizeof m_s.keyText);
      std::memcpy(m_s.keyText, keyText, 16);
      std::strcpy(m_s.password, password);
      int bad = 0;
      if (ReadKeySector(&bad)) {
        m_s.keyArea[keycore::kAreaIdentity - 1] = 0;
        m_s.keyArea[keycore::kAreaCapability - 1] = 0;
        SetLogonKey(1);
        ok = TRUE;
      } else {
        m_ops.get_last_error(m_hDevice);
      }
    }
    if (!ok) CloseDevice();
  } else if (m_ops.get_last_error && NoDeviceDriven(m_ops.get_last_error(nullptr))) {
    // Not a wrong password: the plug-in drives no such device. The item is
    // no key of its type, and the holder says so instead of asking again.
    m_bRecognised = FALSE;
  }
  SecureWipe(device, sizeof device);
  SecureWipe(keyText, sizeof keyText);
  return ok;
}

BOOL MISC_USB_KEY::Test_Key_Password(const char* password) {
  return IsLoggedOn() && password && std::strcmp(password, m_s.password) == 0;
}

BOOL MISC_USB_KEY::Query_Identity(char* buffer, unsigned size) {
  if (!IsLoggedOn() || !buffer || size == 0) return FALSE;
  std::strncpy(buffer, reinterpret_cast<const char*>(m_s.keyArea + keycore::kAreaIdentity), size);
  buffer[size - 1] = 0;
  return TRUE;
}

BOOL MISC_USB_KEY::Query_Capability(void* buffer, unsigned size) {
  if (!buffer) return FALSE;
  std::memcpy(buffer, m_s.keyArea + keycore::kAreaCapability, size < 32 ? size : 32);
  return TRUE;
}

BOOL MISC_USB_KEY::QueryCapabilityFlag() { return !(m_s.keyArea[keycore::kAreaCapability + 5] & 1); }

int MISC_USB_KEY::GetEA() {
  const int id = m_s.keyArea[keycore::kAreaCapability + 3];
  return id >= 1 && id <= 7 ? id : 4;
}

void MISC_USB_KEY::GetVersion(int* major, int* minor) {
  if (major) *major = m_nMajor;
  if (minor) *minor = m_nMinor;
}

namespace {
BOOL Cipher(bool encrypt, bool ready, const BYTE* root, const void* in, int length, void* out) {
  if (!ready || length < 0 || length % 16 || (length && (!in || !out))) return FALSE;
  if (encrypt)
    keycore::Sm4EcbEncrypt(root, in, out, static_cast<size_t>(length) / 16);
  else
    keycore::Sm4EcbDecrypt(root, in, out, static_cast<size_t>(length) / 16);
  return TRUE;
}
}  // namespace

BOOL MISC_USB_KEY::Encrypt_Data_Key(const void* in, int length, void* out) {
  return Cipher(true, IsLoggedOn(), m_s.keyArea + keycore::kAreaRootKey, in, length, out);
}
BOOL MISC_USB_KEY::Decrypt_Data_Key(const void* in, int length, void* out) {
  return Cipher(false, IsLoggedOn(), m_s.keyArea + keycore::kAreaRootKey, in, length, out);
}

BOOL MISC_USB_KEY::Backup(KEY_DATA_RECORD** record, const char* passPhrase, unsigned* length) {
  if (!IsLoggedOn() || !record || !length || !passPhrase) return FALSE;
  return build_key_data_record(record, passPhrase, length, static_cast<unsigned>(m_nMajor),
                               static_cast<unsigned>(m_nMinor), m_s.keyArea + keycore::kAreaRootKey,
                               m_s.keyArea + keycore::kAreaIdentity, m_s.keyArea + keycore::kAreaCapability);
}

BOOL MISC_USB_KEY::Set_Capability(const void* block, int length) {
  if (!m_bSectorRead || !block || length < 0) return FALSE;
  if (length > 32) length = 32;
  BYTE* cap = m_s.keyArea + keycore::kAreaCapability;
  if (std::memcmp(cap, block, static_cast<size_t>(length)) == 0) return TRUE;
  std::memcpy(cap, block, static_cast<size_t>(length));
  m_bChanged = TRUE;
  FlushKeySector();
  return TRUE;
}

BOOL MISC_USB_KEY::Change_Password(const char* newPassword) {
  if (!IsLoggedOn() || !newPassword || std::strlen(newPassword) >= sizeof m_s.password) return FALSE;
  char device[25];
  uint8_t keyText[16];
  keycore::DeriveKeyPasswords(newPassword, device, keyText);
  char oldKey[43];
  std::memcpy(oldKey, m_s.keyText, sizeof oldKey);
  SecureWipe(m_s.keyText, sizeof m_s.keyText);
  std::memcpy(m_s.keyText, keyText, 16);
  BOOL result = FALSE;
  if (!m_ops.change_password(m_hDevice, m_s.devicePassword, device)) {
    std::memcpy(m_s.keyText, oldKey, sizeof oldKey);
  } else if (WriteAfterPasswordChange()) {
    std::memcpy(m_s.devicePassword, device, 25);
    std::strcpy(m_s.password, newPassword);
    result = TRUE;
  } else if (m_ops.change_password(m_hDevice, device, m_s.devicePassword)) {
    std::memcpy(m_s.keyText, oldKey, sizeof oldKey);
  } else {
    // The device keeps the new password: so does the item.
    std::memcpy(m_s.devicePassword, device, 25);
    std::strcpy(m_s.password, newPassword);
    result = TRUE;
  }
  SecureWipe(device, sizeof device);
  SecureWipe(keyText, sizeof keyText);
  SecureWipe(oldKey, sizeof oldKey);
  return result;
}

BOOL MISC_USB_KEY::Eject_Key(int* state) {
  if (!m_bOpen) return TRUE;
  if (m_bChanged) WriteKeySector();
  CloseDevice();
  const tokenhub::RemovalCount c = tokenhub::RemoveDevicesMatching(kEjectPattern);
  if (c.removed > 0) {
    if (state) *state = 0;
    return TRUE;
  }
  if (state) *state = c.restart ? 2 : 3;
  if (m_ops.open_device && (m_hDevice = m_ops.open_device(m_s.devicePassword)) != nullptr) {
    m_bOpen = TRUE;
    return FALSE;
  }
  return TRUE;
}

// ---- the key sector ------------------------------------------------------------
const unsigned* MISC_USB_KEY::Copies(unsigned* count) const {
  *count = 4;
  return kFourCopies;
}

BOOL MISC_USB_KEY::ReadSectors(unsigned first, unsigned count, void* buffer) {
  if (!m_bOpen || !m_ops.read_sectors) return FALSE;
  return m_ops.read_sectors(m_hDevice, first, buffer, count, 0);
}

BOOL MISC_USB_KEY::WriteSectors(unsigned first, unsigned count, const void* buffer) {
  if (!m_bOpen || !m_ops.write_sectors) return FALSE;
  return m_ops.write_sectors(m_hDevice, first, buffer, count, 0);
}

BOOL MISC_USB_KEY::ReadKeySector(int* badPassword) {
  *badPassword = 0;
  unsigned n;
  const unsigned* copies = Copies(&n);
  BYTE sector[keycore::kKeySectorSize];
  BYTE area[keycore::kKeyAreaSize];
  BOOL result = FALSE;
  for (unsigned i = 0; i < n; ++i) {
    if (!ReadSectors(copies[i], 1, sector)) break;
    std::memcpy(m_s.lastRead, sector, 16);
    const keycore::SectorCheck check = keycore::OpenKeySector(Key16(m_s.keyText), sector, area);
    if (check == keycore::SectorCheck::kNoMagic) {
      m_bChanged = TRUE;
      continue;
    }
    if (check == keycore::SectorCheck::kBadCrc) continue;
    if (check == keycore::SectorCheck::kBadPassword) {
      *badPassword = 1;
      break;
    }
    std::memcpy(m_s.keyArea, area, sizeof area);
    m_bSectorRead = TRUE;
    result = TRUE;
    break;
  }
  SecureWipe(area, sizeof area);
  SecureWipe(sector, sizeof sector);
  return result;
}

BOOL MISC_USB_KEY::BuildAndWrite(unsigned copies) {
  unsigned n;
  const unsigned* at = Copies(&n);
  if (copies < n) n = copies;
  BYTE sector[keycore::kKeySectorSize];
  std::memcpy(m_s.keyArea, keycore::kKeySectorMagic, 16);
  keycore::BuildKeySector(Key16(m_s.keyText), m_s.keyArea, sector);
  BOOL result = FALSE;
  for (unsigned i = 0; i < n; ++i)
    if (!(result = WriteSectors(at[i], 1, sector))) break;
  SecureWipe(sector, sizeof sector);
  return result;
}

BOOL MISC_USB_KEY::WriteKeySector() {
  if (!m_bSectorRead) return FALSE;
  const BOOL result = BuildAndWrite(~0u);
  m_bChanged = FALSE;
  return result;
}

BOOL MISC_USB_KEY::FlushKeySector() {
  if (!m_bSectorRead || !m_bChanged) return FALSE;
  return BuildAndWrite(1);
}

// ---- the subclasses ---------------------------------------------------------------
BOOL FLASHKEY_USB_KEY::IdentifyDevice(HANDLE device, int* major, int* minor, int* error) {
  *major = 2;
  *minor = 4;
  Sleep(100);
  unsigned char data[36];
  if (!tokenhub::Inquiry(device, data)) {
    *error = static_cast<int>(GetLastError());
    return FALSE;
  }
  *error = 0;
  return tokenhub::ParseModel(data, "flashkey", major, minor);
}
const GUID* FLASHKEY_USB_KEY::GetKeyTypeGuid() { return &kGuidDisk; }
// Genfob's process-wide codes of a failed open: 1, no drive with a
// controller it drives; 2, the drive's record not found (9 is the password).
BOOL FLASHKEY_USB_KEY::NoDeviceDriven(int code) { return code == 1 || code == 2; }

BOOL QWNL_USB_KEY::SetKeyDeviceName(const char* path) {
  m_bRecognised = TRUE;
  m_strDevicePath = path ? path : "";
  m_nMajor = 2;
  m_nMinor = 3;
  return TRUE;
}

const unsigned* BACKUP_USB_KEY::Copies(unsigned* count) const {
  *count = 1;
  return kOneCopy;
}
BOOL BACKUP_USB_KEY::IdentifyDevice(HANDLE device, int* major, int* minor, int* error) {
  *major = 2;
  *minor = 4;
  unsigned char data[36];
  if (!tokenhub::Inquiry(device, data)) {
    *error = static_cast<int>(GetLastError());
    return FALSE;
  }
  *error = 0;
  return tokenhub::IsBackupKey(data);
}
const GUID* BACKUP_USB_KEY::GetKeyTypeGuid() { return &kGuidDisk; }

SORREL_USB_KEY::SORREL_USB_KEY() { m_pluginFile = "Hidfob.dll"; }
BOOL SORREL_USB_KEY::SetKeyDeviceName(const char* path) {
  if (!path) return FALSE;
  m_bRecognised = tokenhub::HidAttributesMatch(path, 0x1BC0, 0x1001);
  if (m_bRecognised) m_strDevicePath = path;
  return m_bRecognised;
}
BOOL SORREL_USB_KEY::IdentifyDevice(HANDLE, int* major, int* minor, int* error) {
  *major = 2;
  *minor = 4;
  *error = 0;
  return TRUE;
}
const GUID* SORREL_USB_KEY::GetKeyTypeGuid() { return &kGuidHid; }

namespace {
struct Field {
  unsigned offset, length, area;  // area: offset in the key area
};
constexpr Field kJxFields[7] = {{0, 16, 0},     {16, 16, 0},    {32, 48, 16},  {80, 48, 64},
                                {128, 32, 112}, {160, 16, 144}, {176, 64, 160}};
}  // namespace

BOOL JX_USB_KEY::SetKeyDeviceName(const char* path) {
  m_bRecognised = TRUE;
  m_strDevicePath = path ? path : "";
  m_nMajor = 2;
  m_nMinor = 5;
  return TRUE;
}

BOOL JX_USB_KEY::ReadKeySector(int* badPassword) {
  *badPassword = 0;
  if (!m_bOpen || !m_ops.read_bytes) return FALSE;
  BYTE buffer[64];
  for (size_t i = 0; i < 7; ++i) {
    const Field& f = kJxFields[i];
    if (m_ops.read_bytes(m_hDevice, f.offset, buffer, f.length) != f.length) return FALSE;
    if (i == 0)
      std::memcpy(m_s.lastRead, buffer, 16);
    else
      keycore::Sm4EcbDecrypt(Key16(m_s.keyText), buffer, m_s.keyArea + f.area, f.length / 16);
  }
  SecureWipe(buffer, sizeof buffer);
  m_bSectorRead = TRUE;
  return TRUE;
}

BOOL JX_USB_KEY::WriteFields(size_t first) {
  if (!m_bOpen || !m_ops.write_bytes) return FALSE;
  BYTE buffer[64];
  BOOL ok = TRUE;
  for (size_t i = first; i < 7 && ok; ++i) {
    const Field& f = kJxFields[i];
    keycore::Sm4EcbEncrypt(Key16(m_s.keyText), m_s.keyArea + f.area, buffer, f.length / 16);
    ok = m_ops.write_bytes(m_hDevice, f.offset, buffer, f.length) == f.length;
  }
  SecureWipe(buffer, sizeof buffer);
  return ok;
}

BOOL JX_USB_KEY::WriteKeySector() {
  if (!m_bSectorRead) return FALSE;
  // Each of the three writes is tried; all must work.
  BOOL ok = TRUE;
  for (size_t i : {size_t{4}, size_t{5}, size_t{6}}) {
    BYTE buffer[64];
    const Field& f = kJxFields[i];
    keycore::Sm4EcbEncrypt(Key16(m_s.keyText), m_s.keyArea + f.area, buffer, f.length / 16);
    if (!m_ops.write_bytes || m_ops.write_bytes(m_hDevice, f.offset, buffer, f.length) != f.length) ok = FALSE;
  }
  m_bChanged = FALSE;
  return ok;
}

// The eject of the base, then the challenge word written to the key (a
// second time when the first write worked), which its check then refuses
// until the key is plugged in again.
BOOL JX_USB_KEY::Eject_Key(int* state) {
  const BOOL result = MISC_USB_KEY::Eject_Key(state);
  if (HMODULE plugin = LoadLibraryA("Featfob.dll")) {
    auto get =
        reinterpret_cast<tokenhub::GET_BACKUP_KEY>(reinterpret_cast<void*>(GetProcAddress(plugin, "get_backup_key")));
    auto write = reinterpret_cast<tokenhub::WRITE_IN>(reinterpret_cast<void*>(GetProcAddress(plugin, "write_in")));
    char id[256] = {};
    if (get && write && get(id)) {
      id[sizeof id - 1] = 0;
      if (write(id, tokenhub::kChallengeWord)) write(id, tokenhub::kChallengeWord);
    }
    FreeLibrary(plugin);
  }
  return result;
}

const GUID* JX_USB_KEY::GetKeyTypeGuid() { return &kGuidHid; }
