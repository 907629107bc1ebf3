// AES with the processor's AES instructions.  Callers check
// crypto_hardware_aes() first; these functions assume the instructions exist.
// They are built only for processors that have such instructions: a call
// not inside `if constexpr (aes_hw::kBuilt)` fails to link elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"

// False when the processor-specific paths are turned off (see crypto/cpu.h).
bool crypto_hardware_allowed();

namespace aes_hw {

#if defined(__x86_64__) || defined(__i386__)
inline constexpr bool kBuilt = true;
#else
inline constexpr bool kBuilt = false;
#endif

void encrypt_ecb(const uint8_t* in, uint8_t* out, size_t blocks, const aes_encrypt_ctx* ctx);
void decrypt_ecb(const uint8_t* in, uint8_t* out, size_t blocks, const aes_decrypt_ctx* ctx);

// Cipher set 1 over `sectors` consecutive 512-byte sectors, the first
// numbered `first`: CBC with each sector's own IV and whitening. Encryption
// reads `in` and writes `out`, which may be the same buffer; decryption is
// in place.
void encrypt_sectors(const uint8_t* in, uint8_t* out, uint64_t first, size_t sectors, const uint8_t seed[32],
                     const aes_encrypt_ctx* ctx);
void decrypt_sectors(uint8_t* buf, uint64_t first, size_t sectors, const uint8_t seed[32], const aes_decrypt_ctx* ctx);

}  // namespace aes_hw
