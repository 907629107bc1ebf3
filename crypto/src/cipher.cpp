// The cipher and cipher-set tables, the per-cipher dispatch and one volume's key context.
#include "crypto/cipher.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cipher_sched.h"
#include "crypto/secure.h"

namespace {

// Turns a cipher id into key setup and block calls, and runs cascades of up to three ciphers over
// one block. Two constant tables drive it: one row per cipher, and one row per set with the set
// number as its index. A set is walked by cipher id through the first/next or last/prev lookups,
// which return 0 at the end, while the schedules lie packed in one buffer in set order. Keys must
// be set up before blocks are processed, and with the same set number, because the schedule
// offsets are worked out from it again on each call.
constexpr CIPHER_DESC kCiphers[] = {
    {CIPHER_AES, "AES", 16, 32, round16(sizeof(AesSchedule))},
    {CIPHER_BLOWFISH, "Blowfish", 8, 56, round16(sizeof(blowfish_ctx))},
    {CIPHER_CAST5, "CAST5", 8, 16, round16(sizeof(cast5_ctx))},
    {CIPHER_DES, "DES", 8, 7, round16(sizeof(des_ctx))},
    {CIPHER_SERPENT, "Serpent", 16, 32, round16(sizeof(serpent_ctx))},
    {CIPHER_TRIPLE_DES, "Triple DES", 8, 21, round16(sizeof(Des3Schedule))},
    {CIPHER_TWOFISH, "Twofish", 16, 32, round16(sizeof(twofish_ctx))},
    {0, nullptr, 0, 0, 0},
};

// Rows 0 and 14 are empty: set number 0 can thus mean "none", and row 14 ends the walk of
// cipher_set_next after 13. A cipher may stand only once in a row, because the next and previous
// lookups search by id: a repeated one would be found at its first place again and the loops over
// a set would not end.
constexpr CIPHER_SET_DESC kSets[] = {
    {{0, 0, 0}, 0, 0},
    {{CIPHER_AES, 0, 0}, 0, MODE_CBC},
    {{CIPHER_BLOWFISH, 0, 0}, 0, MODE_CBC},
    {{CIPHER_CAST5, 0, 0}, 0, MODE_CBC},
    {{CIPHER_SERPENT, 0, 0}, 0, MODE_CBC},
    {{CIPHER_TRIPLE_DES, 0, 0}, 0, MODE_CBC},
    {{CIPHER_TWOFISH, 0, 0}, 0, MODE_CBC},
    {{CIPHER_BLOWFISH, CIPHER_AES, 0}, 0, MODE_INNER_CBC},
    {{CIPHER_SERPENT, CIPHER_BLOWFISH, CIPHER_AES}, 0, MODE_INNER_CBC},
    {{CIPHER_TWOFISH, CIPHER_AES, 0}, 0, MODE_OUTER_CBC},
    {{CIPHER_SERPENT, CIPHER_TWOFISH, CIPHER_AES}, 0, MODE_OUTER_CBC},
    {{CIPHER_AES, CIPHER_SERPENT, 0}, 0, MODE_OUTER_CBC},
    {{CIPHER_AES, CIPHER_TWOFISH, CIPHER_SERPENT}, 0, MODE_OUTER_CBC},
    {{CIPHER_SERPENT, CIPHER_TWOFISH, 0}, 0, MODE_OUTER_CBC},
    {{0, 0, 0}, 0, 0},
};
// Must equal the number of filled rows, since set_row rejects larger numbers.
constexpr int32_t kSetCount = 13;

// Forms for each set the same sum that cipher_set_schedule_size gives at run time, so a cascade
// that would overrun the context's buffer stops the build.
constexpr bool schedules_fit() {
  for (const auto& set : kSets) {
    size_t n = 0;
    for (int32_t id : set.ciphers)
      for (const auto& c : kCiphers)
        if (c.id != 0 && c.id == id) n += size_t(c.schedule_size);
    if (n > kMaxScheduleSize) return false;
  }
  return true;
}
static_assert(schedules_fit(), "CRYPTO_CONTEXT::key_schedules is too small");

// Row 0 and the -1 of a fresh context both give null, for which the lookups below return 0.
const CIPHER_SET_DESC* set_row(int32_t set) { return set >= 1 && set <= kSetCount ? &kSets[set] : nullptr; }

// Slots are filled from the left, so the first 0 ends the list; a row of three ends at the bound.
int set_cipher_count(const CIPHER_SET_DESC* s) {
  int n = 0;
  while (n < 3 && s->ciphers[n] > 0) ++n;
  return n;
}

// The bytes are copied as they lie, without a swap, so the calls that take words see the block's
// own memory and b needs no alignment.
inline void load_words(const uint8_t* b, uint32_t w[2]) { std::memcpy(w, b, 8); }
inline void store_words(uint8_t* b, const uint32_t w[2]) { std::memcpy(b, w, 8); }

}  // namespace

// The search stops at the row with id 0, so asking for id 0 gives null rather than that row.
const CIPHER_DESC* cipher_find(int32_t id) {
  for (const CIPHER_DESC* c = kCiphers; c->id != 0; ++c)
    if (c->id == id) return c;
  return nullptr;
}

int32_t cipher_block_size(int32_t id) {
  const CIPHER_DESC* c = cipher_find(id);
  return c ? c->block_size : 0;
}
int32_t cipher_key_size(int32_t id) {
  const CIPHER_DESC* c = cipher_find(id);
  return c ? c->key_size : 0;
}
int32_t cipher_schedule_size(int32_t id) {
  const CIPHER_DESC* c = cipher_find(id);
  return c ? c->schedule_size : 0;
}

// The schedule must point to the record type that id selects below. The lengths handed to the
// ciphers are fixed, so a shorter key is filled up with zero bytes. An unknown id leaves the
// schedule untouched.
void cipher_set_key(int32_t id, const uint8_t* key, size_t key_len, void* schedule) {
  // Every cipher reads at most 56 bytes; a bounded copy keeps reads inside key_len.
  uint8_t k[56] = {};
  std::memcpy(k, key, key_len < sizeof k ? key_len : sizeof k);
  switch (id) {
    case CIPHER_AES: {
      // Each direction has its own schedule; both are made here and the block calls pick one.
      auto* s = static_cast<AesSchedule*>(schedule);
      aes_set_encrypt_key(k, 256, &s->enc);
      aes_set_decrypt_key(k, 256, &s->dec);
      break;
    }
    case CIPHER_BLOWFISH: blowfish_set_key(static_cast<blowfish_ctx*>(schedule), 56, k); break;
    // A length of 16 selects the full 16 rounds; cast5_set_key takes 12 for keys of up to 10
    // bytes.
    case CIPHER_CAST5: cast5_set_key(static_cast<cast5_ctx*>(schedule), 16, k); break;
    case CIPHER_SERPENT: serpent_set_key(k, 32, static_cast<serpent_ctx*>(schedule)); break;
    case CIPHER_TRIPLE_DES: {
      auto* s = static_cast<Des3Schedule*>(schedule);
      for (int i = 0; i < 3; ++i) des_set_key(k + 8 * i, &s->k[i]);
      break;
    }
    case CIPHER_TWOFISH: twofish_set_key(static_cast<twofish_ctx*>(schedule), k, 256); break;
    case CIPHER_DES: des_set_key(k, static_cast<des_ctx*>(schedule)); break;
    default: break;
  }
  secure_wipe(k, sizeof k);
}

// Works in place on one block of the cipher's own size, 8 or 16 bytes. An unknown id leaves the
// block unchanged.
void cipher_encrypt_block(int32_t id, uint8_t* b, const void* schedule) {
  uint32_t w[2];
  switch (id) {
    case CIPHER_AES: aes_encrypt_block(b, b, &static_cast<const AesSchedule*>(schedule)->enc); break;
    case CIPHER_BLOWFISH:
      load_words(b, w);
      blowfish_encrypt_block(w, static_cast<const blowfish_ctx*>(schedule));
      store_words(b, w);
      break;
    case CIPHER_CAST5: cast5_ecb_block(b, b, static_cast<const cast5_ctx*>(schedule), 1); break;
    case CIPHER_SERPENT: serpent_encrypt_block(b, b, static_cast<const serpent_ctx*>(schedule)); break;
    case CIPHER_TRIPLE_DES: {
      auto* s = static_cast<const Des3Schedule*>(schedule);
      des3_ecb_block(b, b, &s->k[0], &s->k[1], &s->k[2], 1);
      break;
    }
    case CIPHER_TWOFISH: twofish_encrypt_block(static_cast<const twofish_ctx*>(schedule), b, b); break;
    case CIPHER_DES:
      load_words(b, w);
      des_ecb_block(w, static_cast<const des_ctx*>(schedule), 1);
      store_words(b, w);
      break;
    default: break;
  }
}

void cipher_decrypt_block(int32_t id, uint8_t* b, const void* schedule) {
  uint32_t w[2];
  switch (id) {
    case CIPHER_AES: aes_decrypt_block(b, b, &static_cast<const AesSchedule*>(schedule)->dec); break;
    case CIPHER_BLOWFISH:
      load_words(b, w);
      blowfish_decrypt_block(w, static_cast<const blowfish_ctx*>(schedule));
      store_words(b, w);
      break;
    case CIPHER_CAST5: cast5_ecb_block(b, b, static_cast<const cast5_ctx*>(schedule), 0); break;
    case CIPHER_SERPENT: serpent_decrypt_block(b, b, static_cast<const serpent_ctx*>(schedule)); break;
    case CIPHER_TRIPLE_DES: {
      auto* s = static_cast<const Des3Schedule*>(schedule);
      // The keys go in the same order as for encryption, because des3_decrypt_block reverses them
      // itself.
      des3_ecb_block(b, b, &s->k[0], &s->k[1], &s->k[2], 0);
      break;
    }
    case CIPHER_TWOFISH: twofish_decrypt_block(static_cast<const twofish_ctx*>(schedule), b, b); break;
    case CIPHER_DES:
      load_words(b, w);
      des_ecb_block(w, static_cast<const des_ctx*>(schedule), 0);
      store_words(b, w);
      break;
    default: break;
  }
}

// Passing 0 starts the walk at set 1; passing 13 reads the empty row 14 and gives 0. The upper
// bound keeps set + 1 inside the table.
int32_t cipher_set_next(int32_t set) {
  if (set < 0 || set >= kSetCount + 1) return 0;
  return kSets[set + 1].ciphers[0] > 0 ? set + 1 : 0;
}

int32_t cipher_set_first_cipher(int32_t set) {
  const CIPHER_SET_DESC* s = set_row(set);
  return s ? s->ciphers[0] : 0;
}

// A result of 0 means either that cipher is the last one or that the set does not contain it.
int32_t cipher_set_next_cipher(int32_t set, int32_t cipher) {
  const CIPHER_SET_DESC* s = set_row(set);
  if (!s) return 0;
  int n = set_cipher_count(s);
  for (int i = 0; i < n; ++i)
    if (s->ciphers[i] == cipher) return i + 1 < n ? s->ciphers[i + 1] : 0;
  return 0;
}

int32_t cipher_set_last_cipher(int32_t set) {
  const CIPHER_SET_DESC* s = set_row(set);
  if (!s) return 0;
  int n = set_cipher_count(s);
  return n ? s->ciphers[n - 1] : 0;
}

int32_t cipher_set_prev_cipher(int32_t set, int32_t cipher) {
  const CIPHER_SET_DESC* s = set_row(set);
  if (!s) return 0;
  int n = set_cipher_count(s);
  for (int i = 0; i < n; ++i)
    if (s->ciphers[i] == cipher) return i > 0 ? s->ciphers[i - 1] : 0;
  return 0;
}

int32_t cipher_set_mode(int32_t set) {
  const CIPHER_SET_DESC* s = set_row(set);
  return s ? s->mode : 0;
}

// An invalid set has no first cipher, so the sum is 0. Set 8 gives 32 + 56 + 32 = 120.
int32_t cipher_set_key_size(int32_t set) {
  int32_t n = 0;
  for (int32_t c = cipher_set_first_cipher(set); c; c = cipher_set_next_cipher(set, c)) n += cipher_key_size(c);
  return n;
}

int32_t cipher_set_schedule_size(int32_t set) {
  int32_t n = 0;
  for (int32_t c = cipher_set_first_cipher(set); c; c = cipher_set_next_cipher(set, c)) n += cipher_schedule_size(c);
  return n;
}

// With the present table the result is the 120 bytes of set 8.
int32_t cipher_set_max_key_size() {
  int32_t best = 0;
  for (int32_t s = 1; s; s = cipher_set_next(s))
    if (cipher_set_key_size(s) >= best) best = cipher_set_key_size(s);
  return best;
}

// Key bytes and schedules are both laid out in encryption order. For set 7 Blowfish takes key
// bytes 0 to 55 and AES starts at byte 56. Once the key is used up, the remaining ciphers get a
// length of 0 and thus an all-zero key.
void cipher_set_init_keys(int32_t set, const uint8_t* key, size_t key_len, void* schedules) {
  uint8_t* p = static_cast<uint8_t*>(schedules);
  for (int32_t c = cipher_set_first_cipher(set); c; c = cipher_set_next_cipher(set, c)) {
    cipher_set_key(c, key, key_len, p);
    size_t ks = size_t(cipher_key_size(c));
    // The pointer must move before key_len shrinks, as both steps are computed from the old
    // length.
    key += ks < key_len ? ks : key_len;
    key_len -= ks < key_len ? ks : key_len;
    p += cipher_schedule_size(c);
  }
}

void cipher_set_encrypt_block(int32_t set, uint8_t* block, const void* schedules) {
  const uint8_t* p = static_cast<const uint8_t*>(schedules);
  for (int32_t c = cipher_set_first_cipher(set); c; c = cipher_set_next_cipher(set, c)) {
    cipher_encrypt_block(c, block, p);
    p += cipher_schedule_size(c);
  }
}

// Undoes the cascade from the last cipher to the first. The pointer starts just past the last
// schedule and steps back before each use, which reaches the offsets that cipher_set_init_keys
// wrote to.
void cipher_set_decrypt_block(int32_t set, uint8_t* block, const void* schedules) {
  const uint8_t* p = static_cast<const uint8_t*>(schedules) + cipher_set_schedule_size(set);
  for (int32_t c = cipher_set_last_cipher(set); c; c = cipher_set_prev_cipher(set, c)) {
    p -= cipher_schedule_size(c);
    cipher_decrypt_block(c, block, p);
  }
}

// Returns null when memory runs out. The caller owns the result and must release it with
// crypto_context_free, which passes the same alignment of 64 to the delete.
CRYPTO_CONTEXT* crypto_context_alloc() {
  void* mem = ::operator new(sizeof(CRYPTO_CONTEXT), std::align_val_t(64), std::nothrow);
  if (!mem) return nullptr;
  std::memset(mem, 0, sizeof(CRYPTO_CONTEXT));
  secure_lock(mem, sizeof(CRYPTO_CONTEXT));
  auto* ctx = new (mem) CRYPTO_CONTEXT{};
  // No valid set has this number, so the set functions do nothing with it until a real one is
  // stored.
  ctx->cipher_set = -1;
  return ctx;
}

void crypto_context_free(CRYPTO_CONTEXT* ctx) {
  if (!ctx) return;
  // The keys are wiped while the memory is still locked; unlocking first would leave them there
  // for a moment without the lock.
  secure_wipe(ctx, sizeof *ctx);
  secure_unlock(ctx, sizeof *ctx);
  ::operator delete(ctx, std::align_val_t(64));
}
