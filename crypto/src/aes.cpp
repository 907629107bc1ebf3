// Portable AES: key expansion, the equivalent inverse cipher's schedule, block and ECB calls.
#include "crypto/aes.h"

#include <cstring>

#include "aes_hw.h"
#include "aes_tables.h"
#include "crypto/cpu.h"
#include <win32/byteorder.h>

using aes_detail::kTables;

namespace {

inline uint32_t sub_word(uint32_t w) {
  const uint8_t* s = kTables.sbox;
  return (uint32_t(s[w >> 24]) << 24) | (uint32_t(s[(w >> 16) & 0xFF]) << 16) | (uint32_t(s[(w >> 8) & 0xFF]) << 8) |
         s[w & 0xFF];
}

inline uint32_t inv_mix_word(uint32_t w) {
  // td[k][sbox[b]] is the InvMixColumns column of b.
  const uint8_t* s = kTables.sbox;
  return kTables.td[0][s[w >> 24]] ^ kTables.td[1][s[(w >> 16) & 0xFF]] ^ kTables.td[2][s[(w >> 8) & 0xFF]] ^
         kTables.td[3][s[w & 0xFF]];
}

int key_words(int key_len) {
  switch (key_len) {
    case 16:
    case 128: return 4;
    case 24:
    case 192: return 6;
    case 32:
    case 256: return 8;
    default: return 0;
  }
}

void expand(const uint8_t* key, int nk, uint32_t* w, int32_t* rounds) {
  int nr = nk + 6;
  int total = 4 * (nr + 1);
  for (int i = 0; i < nk; ++i) w[i] = be::Get32(key + 4 * i);
  uint32_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = sub_word((t << 8) | (t >> 24)) ^ (rcon << 24);
      rcon = aes_detail::xtime(uint8_t(rcon));
    } else if (nk > 6 && i % nk == 4) {
      t = sub_word(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  *rounds = nr;
}

void encrypt_portable(const uint8_t* in, uint8_t* out, const aes_encrypt_ctx* ctx) {
  const uint32_t* rk = ctx->rk;
  const auto& T = kTables.te;
  uint32_t s0 = be::Get32(in) ^ rk[0], s1 = be::Get32(in + 4) ^ rk[1];
  uint32_t s2 = be::Get32(in + 8) ^ rk[2], s3 = be::Get32(in + 12) ^ rk[3];
  for (int r = 1; r < ctx->rounds; ++r) {
    rk += 4;
    uint32_t t0 = T[0][s0 >> 24] ^ T[1][(s1 >> 16) & 0xFF] ^ T[2][(s2 >> 8) & 0xFF] ^ T[3][s3 & 0xFF] ^ rk[0];
    uint32_t t1 = T[0][s1 >> 24] ^ T[1][(s2 >> 16) & 0xFF] ^ T[2][(s3 >> 8) & 0xFF] ^ T[3][s0 & 0xFF] ^ rk[1];
    uint32_t t2 = T[0][s2 >> 24] ^ T[1][(s3 >> 16) & 0xFF] ^ T[2][(s0 >> 8) & 0xFF] ^ T[3][s1 & 0xFF] ^ rk[2];
    uint32_t t3 = T[0][s3 >> 24] ^ T[1][(s0 >> 16) & 0xFF] ^ T[2][(s1 >> 8) & 0xFF] ^ T[3][s2 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const uint8_t* S = kTables.sbox;
  auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((uint32_t(S[a >> 24]) << 24) | (uint32_t(S[(b >> 16) & 0xFF]) << 16) | (uint32_t(S[(c >> 8) & 0xFF]) << 8) |
            S[d & 0xFF]) ^
           k;
  };
  uint32_t o0 = last(s0, s1, s2, s3, rk[0]), o1 = last(s1, s2, s3, s0, rk[1]);
  uint32_t o2 = last(s2, s3, s0, s1, rk[2]), o3 = last(s3, s0, s1, s2, rk[3]);
  be::Put32(out, o0);
  be::Put32(out + 4, o1);
  be::Put32(out + 8, o2);
  be::Put32(out + 12, o3);
}

void decrypt_portable(const uint8_t* in, uint8_t* out, const aes_decrypt_ctx* ctx) {
  const uint32_t* rk = ctx->rk;
  const auto& T = kTables.td;
  uint32_t s0 = be::Get32(in) ^ rk[0], s1 = be::Get32(in + 4) ^ rk[1];
  uint32_t s2 = be::Get32(in + 8) ^ rk[2], s3 = be::Get32(in + 12) ^ rk[3];
  for (int r = 1; r < ctx->rounds; ++r) {
    rk += 4;
    uint32_t t0 = T[0][s0 >> 24] ^ T[1][(s3 >> 16) & 0xFF] ^ T[2][(s2 >> 8) & 0xFF] ^ T[3][s1 & 0xFF] ^ rk[0];
    uint32_t t1 = T[0][s1 >> 24] ^ T[1][(s0 >> 16) & 0xFF] ^ T[2][(s3 >> 8) & 0xFF] ^ T[3][s2 & 0xFF] ^ rk[1];
    uint32_t t2 = T[0][s2 >> 24] ^ T[1][(s1 >> 16) & 0xFF] ^ T[2][(s0 >> 8) & 0xFF] ^ T[3][s3 & 0xFF] ^ rk[2];
    uint32_t t3 = T[0][s3 >> 24] ^ T[1][(s2 >> 16) & 0xFF] ^ T[2][(s1 >> 8) & 0xFF] ^ T[3][s0 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const uint8_t* S = kTables.inv_sbox;
  auto last = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((uint32_t(S[a >> 24]) << 24) | (uint32_t(S[(b >> 16) & 0xFF]) << 16) | (uint32_t(S[(c >> 8) & 0xFF]) << 8) |
            S[d & 0xFF]) ^
           k;
  };
  uint32_t o0 = last(s0, s3, s2, s1, rk[0]), o1 = last(s1, s0, s3, s2, rk[1]);
  uint32_t o2 = last(s2, s1, s0, s3, rk[2]), o3 = last(s3, s2, s1, s0, rk[3]);
  be::Put32(out, o0);
  be::Put32(out + 4, o1);
  be::Put32(out + 8, o2);
  be::Put32(out + 12, o3);
}

}  // namespace

int aes_set_encrypt_key(const uint8_t* key, int key_len, aes_encrypt_ctx* ctx) {
  int nk = key_words(key_len);
  if (nk == 0) return 1;
  expand(key, nk, ctx->rk, &ctx->rounds);
  return 0;
}

int aes_set_decrypt_key(const uint8_t* key, int key_len, aes_decrypt_ctx* ctx) {
  int nk = key_words(key_len);
  if (nk == 0) return 1;
  uint32_t w[60];
  int32_t nr;
  expand(key, nk, w, &nr);
  // Equivalent inverse cipher: round keys in reverse order, the inner ones
  // passed through InvMixColumns.
  for (int r = 0; r <= nr; ++r) {
    for (int j = 0; j < 4; ++j) {
      uint32_t k = w[4 * (nr - r) + j];
      ctx->rk[4 * r + j] = (r == 0 || r == nr) ? k : inv_mix_word(k);
    }
  }
  ctx->rounds = nr;
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(w);
  for (size_t i = 0; i < sizeof w; ++i) p[i] = 0;
  return 0;
}

void aes_encrypt_block(const uint8_t in[16], uint8_t out[16], const aes_encrypt_ctx* ctx) {
  if constexpr (aes_hw::kBuilt) {
    if (crypto_hardware_aes()) return aes_hw::encrypt_ecb(in, out, 1, ctx);
  }
  encrypt_portable(in, out, ctx);
}

void aes_decrypt_block(const uint8_t in[16], uint8_t out[16], const aes_decrypt_ctx* ctx) {
  if constexpr (aes_hw::kBuilt) {
    if (crypto_hardware_aes()) return aes_hw::decrypt_ecb(in, out, 1, ctx);
  }
  decrypt_portable(in, out, ctx);
}

void aes_encrypt_ecb(const uint8_t* in, uint8_t* out, size_t blocks, const aes_encrypt_ctx* ctx) {
  if constexpr (aes_hw::kBuilt) {
    if (crypto_hardware_aes()) return aes_hw::encrypt_ecb(in, out, blocks, ctx);
  }
  for (size_t i = 0; i < blocks; ++i) encrypt_portable(in + 16 * i, out + 16 * i, ctx);
}

void aes_decrypt_ecb(const uint8_t* in, uint8_t* out, size_t blocks, const aes_decrypt_ctx* ctx) {
  if constexpr (aes_hw::kBuilt) {
    if (crypto_hardware_aes()) return aes_hw::decrypt_ecb(in, out, blocks, ctx);
  }
  for (size_t i = 0; i < blocks; ++i) decrypt_portable(in + 16 * i, out + 16 * i, ctx);
}
