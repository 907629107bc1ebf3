// Helpers shared by the volume header's reader and writer.
#pragma once
#include <cstdint>
#include <cstring>

#include "VolumeHeader.h"
#include <win32/byteorder.h>
#include "crypto/hash.h"
#include "crypto/sector.h"

namespace volume_header_detail {

constexpr size_t kDerivedSize = 152;  // 32-byte seed + the largest set's keys

inline void Derive(int32_t prf, const char* password, size_t len, const uint8_t* salt, uint8_t* out) {
  if (prf == PRF_HMAC_SHA1)
    pbkdf2_hmac_sha1(password, len, salt, VOLUME_SALT_SIZE, VOLUME_HEADER_ITERATIONS, out, kDerivedSize);
  else
    pbkdf2_hmac_rmd160(password, len, salt, VOLUME_SALT_SIZE, VOLUME_HEADER_ITERATIONS, out, kDerivedSize);
}

// IV words and whitening of the header: the seed itself, whitening from seed
// bytes 8..15, without the per-sector CRC step.
inline void HeaderIv(const uint8_t* seed, uint32_t iv[4], uint32_t whitening[2]) {
  std::memcpy(iv, seed, 16);
  std::memcpy(whitening, seed + 8, 8);
}

inline void Unwrap(uint8_t* buf, const uint8_t* seed, const void* schedules, int32_t set) {
  uint32_t iv[4], w[2];
  HeaderIv(seed, iv, w);
  decrypt_buffer(buf, 384, schedules, iv, w, set);
}

inline bool Accept(const uint8_t* h) {
  return std::memcmp(h + VH_MAGIC, "TRUE", 4) == 0 &&
         be::Get(h + VH_KEY_AREA_CRC, 4) == crc32_buffer(h + VH_KEY_AREA, VOLUME_KEY_AREA_SIZE);
}

}  // namespace volume_header_detail
