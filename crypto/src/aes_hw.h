// AES with the processor's AES instructions.  Callers check
// crypto_hardware_aes() first; these functions assume the instructions exist.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/aes.h"

// False when the processor-specific paths are turned off (see crypto/cpu.h).
bool crypto_hardware_allowed();

namespace aes_hw {

void encrypt_ecb(const uint8_t* in, uint8_t* out, size_t blocks, const aes_encrypt_ctx* ctx);
void decrypt_ecb(const uint8_t* in, uint8_t* out, size_t blocks, const aes_decrypt_ctx* ctx);

// CBC with whitening over `sectors` consecutive 512-byte sectors in place, each
// its own chain: iv[k] is sector k's IV, wh[k] its two whitening words.
void encrypt_sectors(uint8_t* buf, size_t sectors, const uint8_t (*iv)[16], const uint32_t (*wh)[2],
                     const aes_encrypt_ctx* ctx);
void decrypt_sectors(uint8_t* buf, size_t sectors, const uint8_t (*iv)[16], const uint32_t (*wh)[2],
                     const aes_decrypt_ctx* ctx);

}  // namespace aes_hw
