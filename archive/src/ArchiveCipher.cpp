// AES schedules and blocks with the archive's result codes, the bulk block transform, the key derivation.
#include "ArchiveCipher.h"

#include <cstring>
#include <string>

#include "crypto/md5.h"
#include "ArchiveConstants.h"

namespace mrv {

namespace {
// Turns key text into AES key schedules and runs 16-byte blocks through them, reporting 0 or -1
// from the single-block and schedule calls. BlockTransform::SetKey derives a 32-byte key, expands
// it into both schedules and wipes it. Encipher and Decipher then use those schedules, or just
// copy the blocks when the mode is not AES, so SetKey has to come first.
bool ValidKeyLength(int len) { return len == 16 || len == 24 || len == 32 || len == 128 || len == 192 || len == 256; }
bool ValidRounds(int32_t rounds) { return rounds == 10 || rounds == 12 || rounds == 14; }
}  // namespace

int MakeAesEncryptSchedule(const uint8_t* key, int keyLen, AesEncryptSchedule* out) {
  if (!ValidKeyLength(keyLen) || aes_set_encrypt_key(key, keyLen, out) != 0) return -1;
  return 0;
}

int MakeAesDecryptSchedule(const uint8_t* key, int keyLen, AesDecryptSchedule* out) {
  if (!ValidKeyLength(keyLen) || aes_set_decrypt_key(key, keyLen, out) != 0) return -1;
  return 0;
}

int AesEncipherBlock(const uint8_t in[16], uint8_t out[16], const AesEncryptSchedule* s) {
  // The count comes from the schedule itself, so a zeroed schedule is refused here and out stays
  // untouched.
  if (!ValidRounds(s->rounds)) return -1;
  aes_encrypt_block(in, out, s);
  return 0;
}

int AesDecipherBlock(const uint8_t in[16], uint8_t out[16], const AesDecryptSchedule* s) {
  if (!ValidRounds(s->rounds)) return -1;
  aes_decrypt_block(in, out, s);
  return 0;
}

void DeriveArchiveKey(std::string_view text, uint8_t key[32]) {
  Md5Context ctx;
  Md5Start(&ctx);
  Md5Update(&ctx, text.data(), text.size());
  Md5Finish(&ctx, key);
  std::string reversed(text.rbegin(), text.rend());
  Md5Start(&ctx);
  Md5Update(&ctx, reversed.data(), reversed.size());
  Md5Finish(&ctx, key + 16);
  // The reversed copy is key text too, so it is overwritten before the string frees it.
  SecureWipe(reversed.data(), reversed.size());
}

BlockTransform::~BlockTransform() {
  SecureWipe(&enc_, sizeof enc_);
  SecureWipe(&dec_, sizeof dec_);
}

void BlockTransform::SetKey(uint32_t cryptMode, std::string_view keyText) {
  aes_ = cryptMode == kCryptAes256;
  // Schedules of an earlier key stay in place; aes_ alone decides whether they are used.
  if (!aes_) return;
  uint8_t key[32];
  DeriveArchiveKey(keyText, key);
  MakeAesEncryptSchedule(key, 32, &enc_);
  MakeAesDecryptSchedule(key, 32, &dec_);
  SecureWipe(key, sizeof key);
}

// Blocks do not depend on each other, so ArchiveFile can rewrite any aligned part of its window.
void BlockTransform::Encipher(const uint8_t* in, uint8_t* out, size_t blocks) const {
  if (aes_)
    aes_encrypt_ecb(in, out, blocks, &enc_);
  else if (in != out)
    std::memmove(out, in, blocks * 16);
}

void BlockTransform::Decipher(const uint8_t* in, uint8_t* out, size_t blocks) const {
  if (aes_)
    aes_decrypt_ecb(in, out, blocks, &dec_);
  else if (in != out)
    std::memmove(out, in, blocks * 16);
}

}  // namespace mrv
