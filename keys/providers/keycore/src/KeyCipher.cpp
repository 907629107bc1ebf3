// The providers' SM4 and AES-256 ECB, random bytes, CRC-32, wipe and lock over the crypto library.
#include "keycore/KeyCipher.h"

#include "crypto/aes.h"
#include "crypto/hash.h"
#include "crypto/secure.h"
#include "crypto/rand_pool.h"
#include "crypto/sm4.h"

namespace keycore {

namespace {

void Sm4Ecb(const uint8_t key[16], const void* in, void* out, size_t blocks, bool encrypt) {
  sm4_context ctx;
  sm4_init(&ctx, "");
  for (int i = 0; i < 16; ++i) ctx.key[i] = key[i];
  sm4_set_key(&ctx);
  const auto* src = static_cast<const uint8_t*>(in);
  auto* dst = static_cast<uint8_t*>(out);
  if (encrypt)
    sm4_encrypt_blocks(src, dst, static_cast<int>(blocks), &ctx);
  else
    sm4_decrypt_blocks(src, dst, static_cast<int>(blocks), &ctx);
  secure_wipe(&ctx, sizeof ctx);
}

}  // namespace

void Sm4EcbEncrypt(const uint8_t key[16], const void* in, void* out, size_t blocks) {
  Sm4Ecb(key, in, out, blocks, true);
}

void Sm4EcbDecrypt(const uint8_t key[16], const void* in, void* out, size_t blocks) {
  Sm4Ecb(key, in, out, blocks, false);
}

void Aes256EcbEncrypt(const uint8_t key[32], const void* in, void* out, size_t blocks) {
  aes_encrypt_ctx ctx;
  aes_set_encrypt_key(key, 32, &ctx);
  aes_encrypt_ecb(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), blocks, &ctx);
  secure_wipe(&ctx, sizeof ctx);
}

void Aes256EcbDecrypt(const uint8_t key[32], const void* in, void* out, size_t blocks) {
  aes_decrypt_ctx ctx;
  aes_set_decrypt_key(key, 32, &ctx);
  aes_decrypt_ecb(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), blocks, &ctx);
  secure_wipe(&ctx, sizeof ctx);
}

bool RandomBytes(void* out, size_t n) {
  // Each provider library carries its own pool; it starts on first use
  // (starting a running pool answers 0 at once) and is stopped and wiped
  // when the library or program ends, before the pool's own statics go.
  if (rand_pool_init() != 0) return false;
  struct StopAtExit {
    ~StopAtExit() { rand_pool_stop(); }
  };
  static StopAtExit stopAtExit;
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const int chunk = n > 256 ? 256 : static_cast<int>(n);
    if (rand_get_bytes(p, chunk, 0) != 0) return false;
    p += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

uint32_t Crc32(const void* data, size_t n) { return crc32_buffer(data, n); }

void Lock(const void* p, size_t n) { secure_lock(p, n); }

void Unlock(const void* p, size_t n) { secure_unlock(p, n); }

}  // namespace keycore
