// New GUIDs: random (version 4, variant 1 of RFC 4122) from the system's
// random generator.
#include <cstring>

#include "objbase.h"
#include "win32/bcrypt.h"

// Draws sixteen random bytes, fixes the version and variant bits and lays the bytes out high byte
// first; out stays untouched when drawing fails.
HRESULT CoCreateGuid(GUID* out) {
  if (!out) return E_INVALIDARG;
  uint8_t b[16];
  if (BCryptGenRandom(nullptr, b, sizeof b, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != STATUS_SUCCESS) return E_FAIL;
  // Byte 6 heads Data3: 0xA7 becomes 0x47, so the third group starts with 4.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  out->Data1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  out->Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  out->Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  std::memcpy(out->Data4, b + 8, 8);
  return S_OK;
}
