// Volume header building, for the service: draws random bytes and reads local time.
#include <cstring>

#include "VolumeHeader.h"
#include "VolumeHeaderInternal.h"
#include "crypto/rand_pool.h"
#include "crypto/secure.h"
#include "win32/time.h"

using namespace volume_header_detail;

// Builds a new encrypted 512-byte volume header together with the context that handles the
// volume's data. The fields are laid out big-endian in a plaintext work buffer, then everything
// from the magic on is encrypted under keys derived from password and salt, while the leading
// bytes and the salt stay readable. Those derived keys serve this one encryption; the context
// leaves with keys taken from the key area. Times are local FILETIMEs, with UTC standing in when
// the conversion fails.
uint64_t volume_local_filetime() {
  FILETIME utc, local;
  GetSystemTimeAsFileTime(&utc);
  if (!FileTimeToLocalFileTime(&utc, &local)) local = utc;
  return static_cast<uint64_t>(local.dwHighDateTime) << 32 | local.dwLowDateTime;
}

// On success the caller owns *out and releases it with crypto_context_free. On failure *out is
// null and header is untouched, because it is written in the last step.
int create_volume_header(uint8_t* header, int32_t cipher_set, const char* password, const uint8_t* leading, int32_t prf,
                         const uint8_t* key_area, uint64_t volume_creation_time, CRYPTO_CONTEXT** out,
                         uint64_t hidden_volume_size) {
  *out = nullptr;
  if ((prf != PRF_HMAC_SHA1 && prf != PRF_HMAC_RIPEMD160) || cipher_set_mode(cipher_set) == 0)
    return VOLUME_HEADER_BAD_ARGUMENT;
  // A longer password is cut at 64 bytes without an error; the reader cuts at the same length, so
  // both derive the same keys.
  size_t len = strnlen(password, VOLUME_SALT_SIZE);
  CRYPTO_CONTEXT* ctx = crypto_context_alloc();
  if (!ctx) return VOLUME_HEADER_NO_MEMORY;

  struct Work {
    char password[64];
    uint8_t salt[64];
    uint8_t key_area[256];
    uint8_t derived[kDerivedSize];
    uint8_t header[512];
  } w;
  secure_lock(&w, sizeof w);
  std::memset(&w, 0, sizeof w);
  bool random_ok = true;
  if (key_area)
    std::memcpy(w.key_area, key_area, sizeof w.key_area);
  else
    random_ok = rand_get_bytes(w.key_area, sizeof w.key_area, 1) == 0;
  std::memcpy(w.password, password, len);
  random_ok = random_ok && rand_get_bytes(w.salt, sizeof w.salt, 1) == 0;
  int result = VOLUME_HEADER_OK;
  if (!random_ok) {
    result = VOLUME_HEADER_BAD_ARGUMENT;
  } else {
    ctx->iterations = VOLUME_HEADER_ITERATIONS;
    ctx->prf = prf;
    ctx->cipher_set = cipher_set;
    Derive(prf, w.password, len, w.salt, w.derived);

    uint8_t* h = w.header;
    if (leading) std::memcpy(h + VH_LEADING, leading, 64);
    std::memcpy(h + VH_SALT, w.salt, 64);
    std::memcpy(h + VH_MAGIC, "TRUE", 4);
    be::Put(h + VH_VERSION, VOLUME_HEADER_VERSION, 2);
    be::Put(h + VH_REQUIRED_VERSION, VOLUME_REQUIRED_VERSION, 2);
    be::Put(h + VH_KEY_AREA_CRC, crc32_buffer(w.key_area, sizeof w.key_area), 4);
    uint64_t now = volume_local_filetime();
    be::Put(h + VH_VOLUME_CREATION_TIME, volume_creation_time ? volume_creation_time : now, 8);
    be::Put(h + VH_HEADER_CREATION_TIME, volume_local_filetime(), 8);
    be::Put(h + VH_HIDDEN_VOLUME_SIZE, hidden_volume_size, 8);
    std::memcpy(h + VH_KEY_AREA, w.key_area, sizeof w.key_area);

    ctx->volume_creation_time = be::Get(h + VH_VOLUME_CREATION_TIME, 8);
    ctx->header_creation_time = be::Get(h + VH_HEADER_CREATION_TIME, 8);
    ctx->hidden_volume_size = hidden_volume_size;
    std::memcpy(ctx->salt, w.salt, 64);

    std::memcpy(ctx->iv_seed, w.derived, 32);
    // Of the 152 derived bytes, 0..31 are the seed and the other 120 feed the cipher keys.
    cipher_set_init_keys(cipher_set, w.derived + 32, kDerivedSize - 32, ctx->key_schedules);
    uint32_t iv[4], wh[2];
    HeaderIv(ctx->iv_seed, iv, wh);
    encrypt_buffer(h + VH_MAGIC, 384, ctx->key_schedules, iv, wh, cipher_set);

    // The header is encrypted by now, so the schedules and seed are replaced with those for the
    // data, split from the key area just as the reader does it.
    secure_wipe(ctx->key_schedules, sizeof ctx->key_schedules);
    cipher_set_init_keys(cipher_set, w.key_area + 32, sizeof w.key_area - 32, ctx->key_schedules);
    std::memcpy(ctx->iv_seed, w.key_area, 32);
    std::memcpy(ctx->key_area, w.key_area, sizeof w.key_area);
    std::memcpy(header, h, VOLUME_HEADER_SIZE);
  }
  secure_wipe(&w, sizeof w);
  secure_unlock(&w, sizeof w);
  if (result != VOLUME_HEADER_OK) {
    crypto_context_free(ctx);
    return result;
  }
  *out = ctx;
  return VOLUME_HEADER_OK;
}
