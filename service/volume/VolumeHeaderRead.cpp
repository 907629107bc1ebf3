// Volume header reading, shared by the service and the virtual-disk driver:
// no random bytes, no clock, no system call beyond locking key material.
#include <cstring>

#include "VolumeHeader.h"
#include "VolumeHeaderInternal.h"
#include "crypto/secure.h"

using namespace volume_header_detail;

// Opens a volume header by trial, since no plaintext field tells which PRF and cipher set made it.
// For each PRF the keys are derived from the salt of each given header, then the sets decrypt
// scratch copies until the magic and the key area CRC match. The match fills the context with the
// data keys. Either header may be null and is skipped. The caller owns *out after success and
// after a too-new version; otherwise it is null.
int read_volume_header(const uint8_t* normal_header, const uint8_t* hidden_header, const char* password,
                       CRYPTO_CONTEXT** out) {
  *out = nullptr;
  CRYPTO_CONTEXT* ctx = crypto_context_alloc();
  if (!ctx) return VOLUME_HEADER_NO_MEMORY;
  ctx->cipher_set = -1;
  *out = ctx;

  struct Work {
    char password[64];
    uint8_t derived[2][kDerivedSize];
    uint8_t copy[512];
    alignas(16) uint8_t schedules[kMaxScheduleSize];
  };
  auto* w = new Work;
  secure_lock(w, sizeof *w);
  std::memset(w, 0, sizeof *w);
  size_t len = strnlen(password, 64);
  std::memcpy(w->password, password, len);
  const uint8_t* headers[2] = {normal_header, hidden_header};
  int result = VOLUME_HEADER_WRONG_PASSWORD;
  for (int32_t prf = PRF_HMAC_SHA1; prf <= PRF_HMAC_RIPEMD160 && result == VOLUME_HEADER_WRONG_PASSWORD; ++prf) {
    // Derivation is the slow step and depends on PRF and salt, not on the set, so it stays outside
    // the set loop.
    for (int k = 0; k < 2; ++k)
      if (headers[k]) Derive(prf, w->password, len, headers[k] + VH_SALT, w->derived[k]);
    for (int32_t set = 1; set && result == VOLUME_HEADER_WRONG_PASSWORD; set = cipher_set_next(set)) {
      for (int k = 0; k < 2 && result == VOLUME_HEADER_WRONG_PASSWORD; ++k) {
        if (!headers[k]) continue;
        // Unwrap decrypts in place, so each trial needs a fresh copy.
        std::memcpy(w->copy, headers[k], 512);
        cipher_set_init_keys(set, w->derived[k] + 32, kDerivedSize - 32, w->schedules);
        Unwrap(w->copy + VH_MAGIC, w->derived[k], w->schedules, set);
        if (!Accept(w->copy)) continue;
        const uint8_t* h = w->copy;
        // Checked once Accept has matched, since before that the field may be garbage. The changed
        // result also ends both outer loops.
        if (be::Get(h + VH_REQUIRED_VERSION, 2) > VOLUME_READER_VERSION) {
          result = VOLUME_HEADER_NEW_VERSION;
          break;
        }
        ctx->cipher_set = set;
        ctx->prf = prf;
        ctx->iterations = VOLUME_HEADER_ITERATIONS;
        std::memcpy(ctx->key_area, h + VH_KEY_AREA, 256);
        std::memcpy(ctx->iv_seed, h + VH_KEY_AREA, 32);
        cipher_set_init_keys(set, h + VH_KEY_AREA + 32, 256 - 32, ctx->key_schedules);
        std::memcpy(ctx->salt, h + VH_SALT, 64);
        ctx->volume_creation_time = be::Get(h + VH_VOLUME_CREATION_TIME, 8);
        ctx->header_creation_time = be::Get(h + VH_HEADER_CREATION_TIME, 8);
        ctx->hidden_volume = k;
        // k is 1 for the hidden position; a header found in the normal one reports 0 whatever its
        // field holds.
        ctx->hidden_volume_size = k ? be::Get(h + VH_HIDDEN_VOLUME_SIZE, 8) : 0;
        result = VOLUME_HEADER_OK;
      }
    }
  }
  secure_wipe(w, sizeof *w);
  secure_unlock(w, sizeof *w);
  delete w;
  if (result == VOLUME_HEADER_WRONG_PASSWORD) {
    crypto_context_free(ctx);
    *out = nullptr;
  }
  return result;
}
