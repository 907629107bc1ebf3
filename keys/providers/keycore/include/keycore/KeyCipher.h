// The cipher, random and wiping calls the key-item providers use, over the
// cipher and hash library.
#pragma once
#include <cstddef>
#include <cstdint>
#include <win32/memory.h>

namespace keycore {

// SM4 in ECB mode over whole 16-byte blocks; in and out may be the same.
void Sm4EcbEncrypt(const uint8_t key[16], const void* in, void* out, size_t blocks);
void Sm4EcbDecrypt(const uint8_t key[16], const void* in, void* out, size_t blocks);

// AES-256 in ECB mode over whole 16-byte blocks; in and out may be the same.
void Aes256EcbEncrypt(const uint8_t key[32], const void* in, void* out, size_t blocks);
void Aes256EcbDecrypt(const uint8_t key[32], const void* in, void* out, size_t blocks);

// Bytes from the entropy pool; false when the pool cannot give them.
bool RandomBytes(void* out, size_t n);

uint32_t Crc32(const void* data, size_t n);

// Keeps the pages of long-lived key material out of swap, where the system
// allows it (a refusal leaves the memory usable).
void Lock(const void* p, size_t n);
void Unlock(const void* p, size_t n);

}  // namespace keycore
