// Serpent's key schedule and single-block encryption and decryption.
#include "crypto/serpent.h"

#include <cstring>

#include "serpent_core.h"
#include <win32/byteorder.h>

namespace sd = serpent_detail;

namespace {

void key_sbox(int box, uint32_t* w) {
  uint32_t& a = w[0];
  uint32_t& b = w[1];
  uint32_t& c = w[2];
  uint32_t& d = w[3];
  switch (box) {
    case 0: sd::sbox<0>(a, b, c, d); break;
    case 1: sd::sbox<1>(a, b, c, d); break;
    case 2: sd::sbox<2>(a, b, c, d); break;
    case 3: sd::sbox<3>(a, b, c, d); break;
    case 4: sd::sbox<4>(a, b, c, d); break;
    case 5: sd::sbox<5>(a, b, c, d); break;
    case 6: sd::sbox<6>(a, b, c, d); break;
    default: sd::sbox<7>(a, b, c, d); break;
  }
}

}  // namespace

void serpent_set_key(const uint8_t* key, int key_len, serpent_ctx* ctx) {
  uint8_t padded[32] = {};
  if (key_len < 0) key_len = 0;
  if (key_len > 32) key_len = 32;
  std::memcpy(padded, key, size_t(key_len));
  if (key_len < 32) padded[key_len] = 1;
  uint32_t w[140];
  for (int i = 0; i < 8; ++i) w[i] = le::Get32(padded + 4 * i);
  for (int i = 0; i < 132; ++i)
    w[i + 8] = sd::rotl(w[i] ^ w[i + 3] ^ w[i + 5] ^ w[i + 7] ^ 0x9E3779B9u ^ uint32_t(i), 11);
  std::memcpy(ctx->k, w + 8, sizeof ctx->k);
  for (int i = 0; i < 33; ++i) key_sbox((35 - i) % 8, ctx->k + 4 * i);
  sd::raw_decrypt_keys(ctx->k, ctx->kd);
  volatile uint8_t* v = reinterpret_cast<volatile uint8_t*>(w);
  for (size_t i = 0; i < sizeof w; ++i) v[i] = 0;
  std::memset(padded, 0, sizeof padded);
}

void serpent_encrypt_block(const uint8_t in[16], uint8_t out[16], const serpent_ctx* ctx) {
  uint32_t a = le::Get32(in), b = le::Get32(in + 4), c = le::Get32(in + 8), d = le::Get32(in + 12);
  sd::encrypt(ctx->k, a, b, c, d);
  le::Put32(out, a);
  le::Put32(out + 4, b);
  le::Put32(out + 8, c);
  le::Put32(out + 12, d);
}

void serpent_decrypt_block(const uint8_t in[16], uint8_t out[16], const serpent_ctx* ctx) {
  uint32_t a = le::Get32(in), b = le::Get32(in + 4), c = le::Get32(in + 8), d = le::Get32(in + 12);
  sd::decrypt(ctx->kd, a, b, c, d);
  le::Put32(out, a);
  le::Put32(out + 4, b);
  le::Put32(out + 8, c);
  le::Put32(out + 12, d);
}
