// Serpent over many blocks at once in vector lanes, at the widest width the processor has.
#include "serpent_simd.h"

// The vector types live only inside always-inline helpers of this file.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cstring>

#include "aes_hw.h"
#include "serpent_core.h"

namespace sd = serpent_detail;

namespace {

#if defined(__x86_64__) || defined(__i386__)
#define VANDU_SIMD 1
typedef uint32_t v16u __attribute__((vector_size(64)));
typedef uint32_t v8u __attribute__((vector_size(32)));

// N blocks transposed into four vectors of words, one block per lane.
template <class V, int N, bool Encrypt>
__attribute__((always_inline)) inline void lanes(const uint32_t* k, const uint8_t* in, uint8_t* out) {
  uint32_t t[4][N];
  for (int b = 0; b < N; ++b)
    for (int w = 0; w < 4; ++w) std::memcpy(&t[w][b], in + 16 * b + 4 * w, 4);
  V x0, x1, x2, x3;
  std::memcpy(&x0, t[0], sizeof x0);
  std::memcpy(&x1, t[1], sizeof x1);
  std::memcpy(&x2, t[2], sizeof x2);
  std::memcpy(&x3, t[3], sizeof x3);
  if constexpr (Encrypt)
    sd::encrypt(k, x0, x1, x2, x3);
  else
    sd::decrypt(k, x0, x1, x2, x3);
  std::memcpy(t[0], &x0, sizeof x0);
  std::memcpy(t[1], &x1, sizeof x1);
  std::memcpy(t[2], &x2, sizeof x2);
  std::memcpy(t[3], &x3, sizeof x3);
  for (int b = 0; b < N; ++b)
    for (int w = 0; w < 4; ++w) std::memcpy(out + 16 * b + 4 * w, &t[w][b], 4);
}

__attribute__((target("avx512f,avx512vl"))) void x16_enc(const uint32_t* k, const uint8_t* in, uint8_t* out) {
  lanes<v16u, 16, true>(k, in, out);
}
__attribute__((target("avx512f,avx512vl"))) void x16_dec(const uint32_t* k, const uint8_t* in, uint8_t* out) {
  lanes<v16u, 16, false>(k, in, out);
}
__attribute__((target("avx2"))) void x8_enc(const uint32_t* k, const uint8_t* in, uint8_t* out) {
  lanes<v8u, 8, true>(k, in, out);
}
__attribute__((target("avx2"))) void x8_dec(const uint32_t* k, const uint8_t* in, uint8_t* out) {
  lanes<v8u, 8, false>(k, in, out);
}

int simd_width() {
  static const int w = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return 16;
    if (__builtin_cpu_supports("avx2")) return 8;
    return 1;
  }();
  return crypto_hardware_allowed() ? w : 1;
}
#endif

template <bool Encrypt>
void blocks(const serpent_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n) {
  size_t i = 0;
#ifdef VANDU_SIMD
  int w = simd_width();
  if (w == 16)
    for (; i + 16 <= n; i += 16) (Encrypt ? x16_enc : x16_dec)(ctx->k, in + 16 * i, out + 16 * i);
  if (w >= 8)
    for (; i + 8 <= n; i += 8) (Encrypt ? x8_enc : x8_dec)(ctx->k, in + 16 * i, out + 16 * i);
#endif
  for (; i < n; ++i) {
    if constexpr (Encrypt)
      serpent_encrypt_block(in + 16 * i, out + 16 * i, ctx);
    else
      serpent_decrypt_block(in + 16 * i, out + 16 * i, ctx);
  }
}

}  // namespace

void serpent_encrypt_blocks(const serpent_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n) {
  blocks<true>(ctx, in, out, n);
}

void serpent_decrypt_blocks(const serpent_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n) {
  blocks<false>(ctx, in, out, n);
}
