// The 512-byte volume header at the start of every safe-box image: 64 bytes
// given by the creator, the 64-byte salt, then 384 bytes encrypted under a
// key derived from the password (magic "TRUE", big-endian versions, CRC-32
// of the key area, times, hidden-volume size and the 256-byte key area).
// Written by the service when it makes a volume, read by the driver.
#pragma once
#include <cstdint>

#include "crypto/cipher.h"

constexpr int VOLUME_HEADER_SIZE = 512;
constexpr int VOLUME_KEY_AREA_SIZE = 256;
constexpr int VOLUME_SALT_SIZE = 64;
constexpr int VOLUME_HEADER_ITERATIONS = 2000;
constexpr uint16_t VOLUME_HEADER_VERSION = 2;
constexpr uint16_t VOLUME_REQUIRED_VERSION = 0x0100;
// The newest required version a reader accepts.
constexpr uint16_t VOLUME_READER_VERSION = 0x031A;

// Header field offsets.
enum : int {
  VH_LEADING = 0,
  VH_SALT = 64,
  VH_MAGIC = 128,
  VH_VERSION = 132,
  VH_REQUIRED_VERSION = 134,
  VH_KEY_AREA_CRC = 136,
  VH_VOLUME_CREATION_TIME = 140,
  VH_HEADER_CREATION_TIME = 148,
  VH_HIDDEN_VOLUME_SIZE = 156,
  VH_KEY_AREA = 256,
};

// Results shared with the driver's mount record.
enum : int {
  VOLUME_HEADER_OK = 0,
  VOLUME_HEADER_BAD_ARGUMENT = 1,  // PRF id or cipher set unknown, no random bytes
  VOLUME_HEADER_NO_MEMORY = 2,
  VOLUME_HEADER_WRONG_PASSWORD = 3,
  VOLUME_HEADER_NEW_VERSION = 17,
};

// Builds a header into `header` (512 bytes). `leading` is 64 bytes or null
// (zeros); `key_area` 256 bytes or null (random); a volume creation time of 0
// means now (local time as FILETIME). On success *out receives the data
// context (set, data seed, data-key schedules, hidden size), which the caller
// frees with crypto_context_free. On failure the header is left as it was.
int create_volume_header(uint8_t* header, int32_t cipher_set, const char* password, const uint8_t* leading, int32_t prf,
                         const uint8_t* key_area, uint64_t volume_creation_time, CRYPTO_CONTEXT** out,
                         uint64_t hidden_volume_size);

// Finds the PRF, cipher set and header (normal, then hidden when given) that
// the password opens, earliest first: PRF 1 before 2, set 1 before 2, the
// normal header before the hidden one. 0 with *out filled (hidden_volume says
// which header), 2, 3 or 17 (on 17 *out is set too and the caller frees it).
int read_volume_header(const uint8_t* normal_header, const uint8_t* hidden_header, const char* password,
                       CRYPTO_CONTEXT** out);

// Local time of day as a FILETIME (no conversion to UTC).
uint64_t volume_local_filetime();
