// Sector 1 of a safe-box image: the box's data key wrapped by the key item.
// Images made before the key block existed keep a 16-byte wrapped key in the
// leading block of sector 0 and have no reserved area.
#pragma once
#include <cstdint>

constexpr uint32_t VOLUME_KEY_BLOCK_MAGIC0 = 0x4D4F5256;  // "VROM"
constexpr uint32_t VOLUME_KEY_BLOCK_MAGIC1 = 0x56515A42;  // "BZQV"
constexpr uint32_t VOLUME_KEY_BLOCK_VERSION = 2;
constexpr uint32_t VOLUME_KEY_MAX = 460;
// Bytes after the header that a version-2 image reserves (key block + one zero sector).
constexpr uint32_t VOLUME_RESERVED_AREA = 1024;

#pragma pack(push, 1)
struct VOLUME_KEY_BLOCK {
  uint8_t zero[32];
  uint32_t magic[2];
  uint32_t version;
  uint32_t flag;
  uint32_t length;
  uint8_t key[VOLUME_KEY_MAX];
};
#pragma pack(pop)
static_assert(sizeof(VOLUME_KEY_BLOCK) == 512);
