// Key data records, soft-key record sealing and the logon hand-over record.
#include "KeyRecords.h"

#include <cstring>

#include "Secret.h"
#include <win32/byteorder.h>
#include "keycore/KeyCipher.h"
#include "win32/crtstring.h"

namespace {

void PadOver(const char* text, char fill, BYTE key[16]) {
  std::memset(key, fill, 16);
  if (!text) return;
  for (int i = 0; i < 16 && text[i]; ++i) key[i] = static_cast<BYTE>(text[i]);
}

DWORD CheckValue(const BYTE key[16], unsigned major, unsigned minor) {
  BYTE block[16];
  std::memcpy(block, KEY_RECORD_CHECK_TEXT, 8);
  le::Put32(block + 8, major);
  le::Put32(block + 12, minor);
  keycore::Sm4EcbEncrypt(key, block, block, 1);
  return keycore::Crc32(block, sizeof block);
}

}  // namespace

void pad_key_text(const char* passPhrase, BYTE key[16]) { PadOver(passPhrase, '0', key); }

void PadKeyPassword(const char* password, BYTE key[16]) { PadOver(password, ' ', key); }

DWORD key_data_record_check_value(const char* passPhrase, unsigned major, unsigned minor) {
  BYTE key[16];
  pad_key_text(passPhrase, key);
  const DWORD value = CheckValue(key, major, minor);
  SecureWipe(key, sizeof key);
  return value;
}

BOOL build_key_data_record(KEY_DATA_RECORD** record, const char* passPhrase, unsigned* length, unsigned major,
                           unsigned minor, const void* rootKey, const void* identity, const void* capability) {
  if (!length) return FALSE;
  if (*length < sizeof(KEY_DATA_RECORD) || !record || !*record || !rootKey || !identity || !capability) {
    *length = 0;
    return FALSE;
  }
  *length = sizeof(KEY_DATA_RECORD);
  BYTE key[16];
  pad_key_text(passPhrase, key);
  KEY_DATA_RECORD r;
  std::memset(&r, 0, sizeof r);
  r.CheckValue = CheckValue(key, major, minor);
  r.MajorVersion = major;
  r.MinorVersion = minor;
  r.CapabilityLength = 32;
  keycore::Sm4EcbEncrypt(key, rootKey, r.RootKey, 3);
  keycore::Sm4EcbEncrypt(key, identity, r.Identity, 3);
  keycore::Sm4EcbEncrypt(key, capability, r.Capability, 2);
  std::memcpy(*record, &r, sizeof r);
  SecureWipe(key, sizeof key);
  return TRUE;
}

void SealSoftKeyRecord(const SoftKeyRecord& plain, const char* password, BYTE sealed[160]) {
  static_assert(sizeof(SoftKeyRecord) == 160);
  vandu::Secret key(16);
  PadKeyPassword(password, key.data());
  std::memcpy(sealed, &plain, sizeof plain);
  std::memset(sealed, 0, 16);
  std::memcpy(sealed, SOFTKEY_PROVING_TEXT, sizeof SOFTKEY_PROVING_TEXT);
  keycore::Sm4EcbEncrypt(key.data(), sealed, sealed, 10);
}

BOOL UnsealSoftKeyRecord(const BYTE sealed[160], const char* password, SoftKeyRecord* plain) {
  vandu::Secret key(16), record(sizeof(SoftKeyRecord));
  PadKeyPassword(password, key.data());
  SoftKeyRecord& r = *record.As<SoftKeyRecord>();
  keycore::Sm4EcbDecrypt(key.data(), sealed, &r, 10);
  const BOOL ok = _strnicmp(r.ProvingText, SOFTKEY_PROVING_TEXT, sizeof r.ProvingText) == 0;
  if (ok && plain) std::memcpy(plain, &r, sizeof r);
  return ok;
}

BOOL MakeLogonHandoffRecord(const char* account, const char* password, LogonHandoffRecord* record) {
  if (!account || !record) return FALSE;
  const size_t n = std::strlen(account);
  if (n > 31) return FALSE;
  std::memset(record, 0, sizeof *record);
  for (int i = 0; i < 32; ++i) record->Sequence[i] = static_cast<BYTE>(i);
  std::memcpy(record->Account, account, n);
  std::memset(record->Password, ' ', 8);
  for (int i = 0; i < 8 && password && password[i]; ++i) record->Password[i] = password[i];
  return TRUE;
}

BOOL IsLogonHandoffRecord(const LogonHandoffRecord* r) {
  for (int i = 16; i < 32; ++i)
    if (r->Sequence[i] != i) return FALSE;
  return r->Account[0] && std::memchr(r->Account, 0, 32) && std::memchr(r->Password, 0, sizeof r->Password);
}
