// The key controllers' own engines: what a key's chip computes (SHA-1,
// SM4, AES-128, CRC-32), written from the published standards so that the
// simulated keys share no code with the plug-ins that talk to them.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vandu::devices::engine {

// SHA-1 (FIPS 180-4) of n bytes.
void Sha1(const void* data, size_t n, uint8_t digest[20]);

// SM4 (GB/T 32907-2016) in ECB mode over whole 16-byte blocks; in and out may be the same.
void Sm4EcbEncrypt(const uint8_t key[16], const void* in, void* out, size_t blocks);
void Sm4EcbDecrypt(const uint8_t key[16], const void* in, void* out, size_t blocks);

// One AES-128 block (FIPS 197); in and out may be the same.
void Aes128EncryptBlock(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);

// CRC-32 of the IEEE 802.3 polynomial, reflected, as zip and PNG use it.
uint32_t Crc32(const void* data, size_t n);

// 0xFF then zero, kept by the compiler.

}  // namespace vandu::devices::engine
