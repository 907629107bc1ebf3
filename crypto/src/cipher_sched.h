// Schedule records of the layer's ciphers.
#pragma once

#include "crypto/aes.h"
#include "crypto/blowfish.h"
#include "crypto/cast5.h"
#include "crypto/des.h"
#include "crypto/serpent.h"
#include "crypto/twofish.h"

// Groups the schedules of ciphers that need several, and pads record sizes.
struct AesSchedule {
  aes_encrypt_ctx enc;
  aes_decrypt_ctx dec;
};

struct Des3Schedule {
  des_ctx k[3];
};

// Rounds up: 16 stays 16, 17 gives 32.
constexpr int32_t round16(size_t n) { return int32_t((n + 15) / 16 * 16); }
