// The volume cipher layer: the cipher table, the cipher-set table (single
// ciphers and cascades with their chaining mode) and one volume's key state.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
  CIPHER_AES = 1,
  CIPHER_BLOWFISH = 2,
  CIPHER_CAST5 = 3,
  CIPHER_SERPENT = 4,
  CIPHER_TRIPLE_DES = 5,
  CIPHER_TWOFISH = 6,
  CIPHER_DES = 7,
};

enum : int32_t { MODE_CBC = 1, MODE_OUTER_CBC = 2, MODE_INNER_CBC = 3 };
enum : int32_t { PRF_HMAC_SHA1 = 1, PRF_HMAC_RIPEMD160 = 2 };

struct CIPHER_DESC {
  int32_t id;  // 1..7; 0 ends the table
  const char* name;
  int32_t block_size;
  int32_t key_size;       // key bytes the set layout gives this cipher
  int32_t schedule_size;  // bytes of its key schedule, a multiple of 16
};

struct CIPHER_SET_DESC {
  int32_t ciphers[3];  // in encryption order, 0 beyond the last
  int32_t end;         // always 0
  int32_t mode;
};

// Schedule storage large enough for any set.
constexpr size_t kMaxScheduleSize = 6144;

struct CRYPTO_CONTEXT {
  int32_t cipher_set;  // -1 while none is chosen
  uint8_t iv_seed[32];
  alignas(16) uint8_t key_schedules[kMaxScheduleSize];
  uint8_t key_area[256];
  uint8_t salt[64];
  int32_t iterations;
  int32_t prf;
  uint64_t volume_creation_time;  // FILETIME
  uint64_t header_creation_time;  // FILETIME
  int32_t hidden_volume;
  uint64_t hidden_volume_size;
};

// ---- cipher table ----
const CIPHER_DESC* cipher_find(int32_t id);  // nullptr when not in the table
// The size accessors answer 0 for an id that is not in the table.
int32_t cipher_block_size(int32_t id);
int32_t cipher_key_size(int32_t id);
int32_t cipher_schedule_size(int32_t id);

// Builds the schedule of one cipher from its key.  key_len is the number of
// bytes readable at key: DES reads 8 and Triple DES 24 bytes (at offsets 0,
// 8 and 16) although their key sizes are 7 and 21; bytes beyond key_len are
// taken as zero.  An unknown id does nothing.
void cipher_set_key(int32_t id, const uint8_t* key, size_t key_len, void* schedule);
void cipher_encrypt_block(int32_t id, uint8_t* block, const void* schedule);
void cipher_decrypt_block(int32_t id, uint8_t* block, const void* schedule);

// ---- cipher-set table ----
int32_t cipher_set_next(int32_t set);  // set + 1, or 0 after the last
int32_t cipher_set_first_cipher(int32_t set);
int32_t cipher_set_next_cipher(int32_t set, int32_t cipher);
int32_t cipher_set_last_cipher(int32_t set);
int32_t cipher_set_prev_cipher(int32_t set, int32_t cipher);
int32_t cipher_set_mode(int32_t set);  // 0 for an unknown set
int32_t cipher_set_key_size(int32_t set);
int32_t cipher_set_schedule_size(int32_t set);
int32_t cipher_set_max_key_size();
// Schedules for every cipher of the set, in set order, each from the key
// bytes that follow the previous ciphers' keys; key_len bounds the reads.
void cipher_set_init_keys(int32_t set, const uint8_t* key, size_t key_len, void* schedules);

// Cascade of the set as one block cipher (encryption order, and its inverse).
void cipher_set_encrypt_block(int32_t set, uint8_t* block, const void* schedules);
void cipher_set_decrypt_block(int32_t set, uint8_t* block, const void* schedules);

// ---- contexts ----
// A new context in locked memory with cipher_set = -1; nullptr when memory is short.
CRYPTO_CONTEXT* crypto_context_alloc();
// Overwrites the context with 0xFF, then zero, unlocks and frees it.
void crypto_context_free(CRYPTO_CONTEXT* ctx);
