// Cipher primitives of the archive formats: AES schedules and single-block
// encipherment with the archive's result codes, bulk ECB for the block layer,
// MD5, and the key derivation of DeriveArchiveKey.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <crypto/aes.h>
#include <win32/memory.h>

namespace mrv {

using AesEncryptSchedule = aes_encrypt_ctx;
using AesDecryptSchedule = aes_decrypt_ctx;

// key_len: 16, 24, 32 (bytes) or 128, 192, 256 (bits). 0, or -1 for others.
int MakeAesEncryptSchedule(const uint8_t* key, int keyLen, AesEncryptSchedule* out);
int MakeAesDecryptSchedule(const uint8_t* key, int keyLen, AesDecryptSchedule* out);
// One block, in place allowed. 0, or -1 when the schedule's round count is
// not 10, 12 or 14.
int AesEncipherBlock(const uint8_t in[16], uint8_t out[16], const AesEncryptSchedule* s);
int AesDecipherBlock(const uint8_t in[16], uint8_t out[16], const AesDecryptSchedule* s);

// MD5 of the text followed by MD5 of the text reversed.
void DeriveArchiveKey(std::string_view text, uint8_t key[32]);

// Overwrites memory with 0xFF then 0 in a way the compiler keeps.

// The transform of one archive file: AES-256 ECB under DeriveArchiveKey, or
// nothing (crypt mode 1).
class BlockTransform {
 public:
  BlockTransform() = default;
  ~BlockTransform();
  BlockTransform(const BlockTransform&) = delete;
  BlockTransform& operator=(const BlockTransform&) = delete;

  // Crypt mode 2 with the key text, or mode 1 (key ignored).
  void SetKey(uint32_t cryptMode, std::string_view keyText);
  bool Enciphers() const { return aes_; }
  void Encipher(const uint8_t* in, uint8_t* out, size_t blocks) const;
  void Decipher(const uint8_t* in, uint8_t* out, size_t blocks) const;

 private:
  bool aes_ = false;
  AesEncryptSchedule enc_{};
  AesDecryptSchedule dec_{};
};

}  // namespace mrv
