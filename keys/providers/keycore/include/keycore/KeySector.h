// The key sector of a hardware key's private area and the key texts derived
// from a key password. Shared by the hub's key items, which read and write
// it, and the machine's key-device provisioning, which writes a new key's
// first sector as a factory would.
#pragma once
#include <cstddef>
#include <cstdint>

namespace keycore {

constexpr size_t kKeySectorSize = 512;
constexpr size_t kKeyAreaSize = 480;
// "MORVANE_FLSHKEY" and its NUL: the sector's magic and the key area's check block.
extern const char kKeySectorMagic[16];

// Key-area layout (plain).
constexpr size_t kAreaRootKey = 16, kAreaIdentity = 64, kAreaCapability = 112;

// SHA-1 of the password's bytes as 40 lower-case hex digits: the first 24
// are the device password (NUL-terminated in device[25]), the next 16 the
// key text under which the key area is encrypted (keyText[16], no NUL).
void DeriveKeyPasswords(const char* password, char device[25], uint8_t keyText[16]);

// Builds the sector: magic, the key area SM4-ECB encrypted under keyText,
// the CRC-32 of bytes 0-495 at 496 (little-endian), zeros after it.
void BuildKeySector(const uint8_t keyText[16], const uint8_t keyArea[kKeyAreaSize], uint8_t sector[kKeySectorSize]);

enum class SectorCheck { kOk, kNoMagic, kBadCrc, kBadPassword };
// Checks and decrypts one copy. keyArea receives the decrypted area on kOk
// and kBadPassword (byte 15 forced to 0; on kOk bytes 63 and 111 too).
SectorCheck OpenKeySector(const uint8_t keyText[16], const uint8_t sector[kKeySectorSize],
                          uint8_t keyArea[kKeyAreaSize]);

}  // namespace keycore
