// The key texts a key password gives, and the key sector built and opened under them.
#include "keycore/KeySector.h"

#include <cstdio>
#include <cstring>

#include "crypto/hash.h"
#include "keycore/KeyCipher.h"

namespace keycore {

const char kKeySectorMagic[16] = "MORVANE_FLSHKEY";

void DeriveKeyPasswords(const char* password, char device[25], uint8_t keyText[16]) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, password, std::strlen(password));
  uint8_t digest[20];
  sha1_final(digest, &ctx);
  char hex[41];
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  std::memcpy(device, hex, 24);
  device[24] = 0;
  std::memcpy(keyText, hex + 24, 16);
  SecureWipe(hex, sizeof hex);
  SecureWipe(digest, sizeof digest);
  SecureWipe(&ctx, sizeof ctx);
}

void BuildKeySector(const uint8_t keyText[16], const uint8_t keyArea[kKeyAreaSize], uint8_t sector[kKeySectorSize]) {
  std::memset(sector, 0, kKeySectorSize);
  std::memcpy(sector, kKeySectorMagic, 16);
  Sm4EcbEncrypt(keyText, keyArea, sector + 16, kKeyAreaSize / 16);
  const uint32_t crc = Crc32(sector, 496);
  for (int i = 0; i < 4; ++i) sector[496 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

SectorCheck OpenKeySector(const uint8_t keyText[16], const uint8_t sector[kKeySectorSize],
                          uint8_t keyArea[kKeyAreaSize]) {
  if (std::memcmp(sector, kKeySectorMagic, 15) != 0) return SectorCheck::kNoMagic;
  const uint32_t stored =
      uint32_t(sector[496]) | uint32_t(sector[497]) << 8 | uint32_t(sector[498]) << 16 | uint32_t(sector[499]) << 24;
  if (stored != Crc32(sector, 496)) return SectorCheck::kBadCrc;
  Sm4EcbDecrypt(keyText, sector + 16, keyArea, kKeyAreaSize / 16);
  keyArea[15] = 0;
  if (std::memcmp(keyArea, kKeySectorMagic, 16) != 0) return SectorCheck::kBadPassword;
  keyArea[kAreaIdentity - 1] = 0;
  keyArea[kAreaCapability - 1] = 0;
  return SectorCheck::kOk;
}

}  // namespace keycore
