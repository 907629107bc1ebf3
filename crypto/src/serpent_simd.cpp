// Serpent over many blocks at once in vector lanes, at the widest width the processor has.
#include "serpent_simd.h"

// The vector types live only inside always-inline helpers of this file.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <cstring>

#include "aes_hw.h"
#include "crypto/sector.h"
#include "serpent_core.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace sd = serpent_detail;

namespace {

#if defined(__x86_64__) || defined(__i386__)
#define VANDU_SIMD 1
typedef uint32_t v16u __attribute__((vector_size(64)));
typedef uint32_t v8u __attribute__((vector_size(32)));

// N blocks transposed into four vectors of words, one block per lane; k is
// the schedule's k to encrypt, its kd to decrypt.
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

// Eight blocks (block i and i+4 in the halves of register i) to the four
// word vectors, lanes in block order, and back: a 4x4 transpose per half.
__attribute__((target("avx2"), always_inline)) inline void transpose4(__m256i* v) {
  __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpacklo_epi32(v[2], v[3]);
  __m256i t2 = _mm256_unpackhi_epi32(v[0], v[1]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  v[0] = _mm256_unpacklo_epi64(t0, t1);
  v[1] = _mm256_unpackhi_epi64(t0, t1);
  v[2] = _mm256_unpacklo_epi64(t2, t3);
  v[3] = _mm256_unpackhi_epi64(t2, t3);
}
__attribute__((target("avx2"), always_inline)) inline void load8(const uint8_t* p, v8u* w) {
  __m256i v[4];
  for (int i = 0; i < 4; ++i)
    v[i] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 16 * (i + 4)),
                               reinterpret_cast<const __m128i*>(p + 16 * i));
  transpose4(v);
  for (int i = 0; i < 4; ++i) w[i] = v8u(v[i]);
}
__attribute__((target("avx2"), always_inline)) inline void store8(uint8_t* p, const v8u* w) {
  __m256i v[4];
  for (int i = 0; i < 4; ++i) v[i] = __m256i(w[i]);
  transpose4(v);
  for (int i = 0; i < 4; ++i)
    _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(p + 16 * (i + 4)), reinterpret_cast<__m128i*>(p + 16 * i), v[i]);
}

// Sixteen blocks as two groups of eight (k: the schedule's k to encrypt, its kd to decrypt).
template <bool Encrypt>
__attribute__((target("avx2"))) void x8x2(const uint32_t* k, const uint8_t* in, uint8_t* out) {
  v8u x[2][4];
  load8(in, x[0]);
  load8(in + 128, x[1]);
  if constexpr (Encrypt)
    sd::encrypt_groups<2>(k, x);
  else
    sd::decrypt_groups<2>(k, x);
  store8(out, x[0]);
  store8(out + 128, x[1]);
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

// Blocks lo - 1 and hi - 1 at p in the halves of a register, whitened by w.
__attribute__((target("avx2"), always_inline)) inline __m256i chain(const uint8_t* p, int lo, int hi, __m256i w) {
  return _mm256_xor_si256(_mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 16 * (hi - 1)),
                                              reinterpret_cast<const __m128i*>(p + 16 * (lo - 1))),
                          w);
}

// Set 4 sectors in place: per half sector (sixteen blocks) the whitening
// goes in on the transposed words before the rounds, and after them the
// chain (the previous whitened ciphertext block, the IV for block 0) on the
// blocks before they are stored; block 15 is kept for the second half.
__attribute__((target("avx2"))) void decrypt_sectors_x8x2(const uint32_t* k, uint8_t* buf, uint64_t first, size_t count,
                                                          const uint8_t* seed) {
  for (size_t s = 0; s < count; ++s) {
    uint32_t iv[4] = {}, wh[2];
    sector_iv_whitening(first + s, 16, iv, seed, wh);
    const __m256i w = _mm256_setr_epi32(int(wh[0]), int(wh[1]), int(wh[0]), int(wh[1]), int(wh[0]), int(wh[1]),
                                        int(wh[0]), int(wh[1]));
    __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    uint8_t* p = buf + 512 * s;
    for (int h = 0; h < 2; ++h, p += 256) {
      v8u a[4], b[4];
      load8(p, a);
      load8(p + 128, b);
      v8u x[2][4] = {{a[0] ^ wh[0], a[1] ^ wh[1], a[2] ^ wh[0], a[3] ^ wh[1]},
                     {b[0] ^ wh[0], b[1] ^ wh[1], b[2] ^ wh[0], b[3] ^ wh[1]}};
      sd::decrypt_groups<2>(k, x);
      __m256i va[4] = {__m256i(x[0][0]), __m256i(x[0][1]), __m256i(x[0][2]), __m256i(x[0][3])};
      __m256i vb[4] = {__m256i(x[1][0]), __m256i(x[1][1]), __m256i(x[1][2]), __m256i(x[1][3])};
      transpose4(va);
      transpose4(vb);
      // va[i] holds blocks i and i+4, vb[i] blocks 8+i and 12+i; each takes
      // the ciphertext block before it, whitened.
      __m256i c[8];
      c[0] = _mm256_inserti128_si256(
          _mm256_castsi128_si256(prev),
          _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), _mm256_castsi256_si128(w)), 1);
      for (int i = 1; i < 4; ++i) c[i] = chain(p, i, i + 4, w);
      for (int i = 0; i < 4; ++i) c[4 + i] = chain(p, 8 + i, 12 + i, w);
      prev = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 240)), _mm256_castsi256_si128(w));
      for (int i = 0; i < 4; ++i) {
        _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(p + 16 * (i + 4)), reinterpret_cast<__m128i*>(p + 16 * i),
                             _mm256_xor_si256(va[i], c[i]));
        _mm256_storeu2_m128i(reinterpret_cast<__m128i*>(p + 16 * (i + 12)),
                             reinterpret_cast<__m128i*>(p + 16 * (i + 8)), _mm256_xor_si256(vb[i], c[4 + i]));
      }
    }
  }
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
    for (; i + 16 <= n; i += 16) (Encrypt ? x16_enc : x16_dec)(Encrypt ? ctx->k : ctx->kd, in + 16 * i, out + 16 * i);
  if (w == 8)
    for (; i + 16 <= n; i += 16) x8x2<Encrypt>(Encrypt ? ctx->k : ctx->kd, in + 16 * i, out + 16 * i);
  if (w >= 8)
    for (; i + 8 <= n; i += 8) (Encrypt ? x8_enc : x8_dec)(Encrypt ? ctx->k : ctx->kd, in + 16 * i, out + 16 * i);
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

bool serpent_decrypt_sectors(const serpent_ctx* ctx, uint8_t* buf, uint64_t first, size_t count,
                             const uint8_t seed[32]) {
#ifdef VANDU_SIMD
  if (simd_width() != 8) return false;
  decrypt_sectors_x8x2(ctx->kd, buf, first, count, seed);
  return true;
#else
  (void)ctx, (void)buf, (void)first, (void)count, (void)seed;
  return false;
#endif
}
