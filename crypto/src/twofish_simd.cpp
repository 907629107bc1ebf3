// Twofish over many blocks with AVX-512: one block per lane, sixteen lanes,
// the key-dependent S-boxes read by gathers.
#include "twofish_simd.h"

#if defined(__GNUC__) && !defined(__clang__)
// The vector types live only inside this file.
#pragma GCC diagnostic ignored "-Wpsabi"
// GCC 12's gather intrinsics start from an undefined vector.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "aes_hw.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

// Every function touching the vectors carries the target itself: lambdas
// and pragmas do not pass it on alike in GCC and clang.
#define TF_AVX512 __attribute__((target("avx512f"), always_inline)) inline

TF_AVX512 __m512i Set1(uint32_t v) { return _mm512_set1_epi32(int(v)); }
TF_AVX512 __m512i Xor(__m512i x, __m512i y) { return _mm512_xor_si512(x, y); }
TF_AVX512 __m512i Add(__m512i x, __m512i y) { return _mm512_add_epi32(x, y); }
TF_AVX512 __m512i Rol(__m512i x, int n) {
  return _mm512_or_si512(_mm512_slli_epi32(x, unsigned(n)), _mm512_srli_epi32(x, unsigned(32 - n)));
}
TF_AVX512 __m512i Ror(__m512i x, int n) { return Rol(x, 32 - n); }
TF_AVX512 __m512i Gfn(const twofish_ctx* ctx, __m512i x) {
  const __m512i m = Set1(0xFF);
  __m512i r = _mm512_i32gather_epi32(_mm512_and_si512(x, m), ctx->s[0], 4);
  r = Xor(r, _mm512_i32gather_epi32(_mm512_and_si512(_mm512_srli_epi32(x, 8), m), ctx->s[1], 4));
  r = Xor(r, _mm512_i32gather_epi32(_mm512_and_si512(_mm512_srli_epi32(x, 16), m), ctx->s[2], 4));
  return Xor(r, _mm512_i32gather_epi32(_mm512_srli_epi32(x, 24), ctx->s[3], 4));
}

// G groups of 16 blocks side by side, so that one group's gathers wait while
// the other's run. Words: Encrypt loads x0..x3 into a..d; Decrypt loads the
// ciphertext's x2,x3,x0,x1 into a..d. Both store c,d,a,b.
template <bool Encrypt, int G>
__attribute__((target("avx512f"))) void x16(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out) {
  const uint32_t* k = ctx->k;
  constexpr int w_in = Encrypt ? 0 : 4, w_out = Encrypt ? 4 : 0;
  const __m512i lane = _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60);
  __m512i a[G], b[G], c[G], d[G];
  for (int q = 0; q < G; ++q) {
    __m512i* words[4] = {&a[q], &b[q], &c[q], &d[q]};
    for (int w = 0; w < 4; ++w)
      *words[w] = Xor(_mm512_i32gather_epi32(Add(lane, Set1(uint32_t(w))), in + 256 * q, 4), Set1(k[w_in + w]));
  }
  for (int r = Encrypt ? 0 : 14; Encrypt ? r < 16 : r >= 0; r += Encrypt ? 2 : -2) {
    const __m512i k8 = Set1(k[8 + 2 * r]), k9 = Set1(k[9 + 2 * r]);
    const __m512i k10 = Set1(k[10 + 2 * r]), k11 = Set1(k[11 + 2 * r]);
    if constexpr (Encrypt) {
      for (int q = 0; q < G; ++q) {
        __m512i t0 = Gfn(ctx, a[q]), t1 = Gfn(ctx, Rol(b[q], 8));
        c[q] = Ror(Xor(c[q], Add(Add(t0, t1), k8)), 1);
        d[q] = Xor(Rol(d[q], 1), Add(Add(t0, Add(t1, t1)), k9));
      }
      for (int q = 0; q < G; ++q) {
        __m512i t0 = Gfn(ctx, c[q]), t1 = Gfn(ctx, Rol(d[q], 8));
        a[q] = Ror(Xor(a[q], Add(Add(t0, t1), k10)), 1);
        b[q] = Xor(Rol(b[q], 1), Add(Add(t0, Add(t1, t1)), k11));
      }
    } else {
      for (int q = 0; q < G; ++q) {
        __m512i t0 = Gfn(ctx, a[q]), t1 = Gfn(ctx, Rol(b[q], 8));
        d[q] = Ror(Xor(d[q], Add(Add(t0, Add(t1, t1)), k11)), 1);
        c[q] = Xor(Rol(c[q], 1), Add(Add(t0, t1), k10));
      }
      for (int q = 0; q < G; ++q) {
        __m512i t0 = Gfn(ctx, c[q]), t1 = Gfn(ctx, Rol(d[q], 8));
        b[q] = Ror(Xor(b[q], Add(Add(t0, Add(t1, t1)), k9)), 1);
        a[q] = Xor(Rol(a[q], 1), Add(Add(t0, t1), k8));
      }
    }
  }
  for (int q = 0; q < G; ++q) {
    const __m512i words[4] = {c[q], d[q], a[q], b[q]};
    for (int w = 0; w < 4; ++w)
      _mm512_i32scatter_epi32(out + 256 * q, Add(lane, Set1(uint32_t(w))), Xor(words[w], Set1(k[w_out + w])), 4);
  }
}

int width() {
  static const int w = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") ? 16 : 1;
  }();
  return crypto_hardware_allowed() ? w : 1;
}

}  // namespace

size_t twofish_simd_blocks(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n, bool encrypt) {
  if (width() != 16) return 0;
  if (twofish_vbmi_present()) return twofish_vbmi_blocks(ctx, in, out, n, encrypt);
  return twofish_gather_blocks(ctx, in, out, n, encrypt);
}

size_t twofish_gather_blocks(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n, bool encrypt) {
  if (width() != 16) return 0;
  size_t done = 0;
  for (; done + 64 <= n; done += 64) (encrypt ? x16<true, 4> : x16<false, 4>)(ctx, in + 16 * done, out + 16 * done);
  for (; done + 32 <= n; done += 32) (encrypt ? x16<true, 2> : x16<false, 2>)(ctx, in + 16 * done, out + 16 * done);
  for (; done + 16 <= n; done += 16) (encrypt ? x16<true, 1> : x16<false, 1>)(ctx, in + 16 * done, out + 16 * done);
  return done;
}

#else
size_t twofish_simd_blocks(const twofish_ctx*, const uint8_t*, uint8_t*, size_t, bool) { return 0; }
size_t twofish_gather_blocks(const twofish_ctx*, const uint8_t*, uint8_t*, size_t, bool) { return 0; }
#endif
