// AES and the sector chains with the processor's AES instructions, and the switch that allows them.
#include "aes_hw.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
static_assert(aes_hw::kBuilt);
#include <cpuid.h>
#include <immintrin.h>
#define VANDU_AES_HW 1
#define HW __attribute__((target("aes,ssse3,sse4.1")))
#endif

#include "crc_word.h"
#include "crypto/cpu.h"

namespace {

#ifdef VANDU_AES_HW
bool hw_present() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
}
#else
bool hw_present() { return false; }
#endif

// -1 until first use, then 0 (portable code only) or 1 (processor paths allowed).
std::atomic<int> g_allowed{-1};

bool allowed() {
  int s = g_allowed.load(std::memory_order_relaxed);
  if (s < 0) {
    const char* e = std::getenv("VANDU_CRYPTO_PORTABLE");
    s = (e && *e && !(e[0] == '0' && e[1] == 0)) ? 0 : 1;
    g_allowed.store(s, std::memory_order_relaxed);
  }
  return s == 1;
}

}  // namespace

bool crypto_hardware_aes() {
  static const bool present = hw_present();
  return present && allowed();
}

bool crypto_use_hardware(bool enable) {
  bool prev = allowed();
  g_allowed.store(enable ? 1 : 0, std::memory_order_relaxed);
  return prev;
}

bool crypto_hardware_allowed() { return allowed(); }

#ifdef VANDU_AES_HW
namespace aes_hw {

namespace {

constexpr int kLanes = 8;

HW inline __m128i bswap_words(__m128i x) {
  const __m128i m = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  return _mm_shuffle_epi8(x, m);
}

HW inline int load_keys(const uint32_t* rk, int rounds, __m128i* k) {
  for (int r = 0; r <= rounds; ++r) k[r] = bswap_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r)));
  return rounds;
}

template <int N>
HW inline void enc_n(__m128i* x, const __m128i* k, int nr) {
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) x[i] = _mm_xor_si128(x[i], k[0]);
  for (int r = 1; r < nr; ++r)
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) x[i] = _mm_aesenc_si128(x[i], k[r]);
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) x[i] = _mm_aesenclast_si128(x[i], k[nr]);
}

template <int N>
HW inline void dec_n(__m128i* x, const __m128i* k, int nr) {
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) x[i] = _mm_xor_si128(x[i], k[0]);
  for (int r = 1; r < nr; ++r)
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) x[i] = _mm_aesdec_si128(x[i], k[r]);
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i) x[i] = _mm_aesdeclast_si128(x[i], k[nr]);
}

HW inline __m128i ld(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// IV and whitening (w0 w1 w0 w1) of one sector for 16-byte blocks. Always
// inlined: a call from the 256-bit code to this legacy-encoded function
// would stall on the switch between the two register states.
HW __attribute__((always_inline)) inline void sector_chain(uint64_t sector, const uint32_t* sw, __m128i* iv,
                                                           __m128i* w) {
  using crc_detail::crc32_word;
  uint32_t lo = uint32_t(sector), hi = uint32_t(sector >> 32);
  *iv = _mm_set_epi32(int(sw[3] ^ hi), int(sw[2] ^ lo), int(sw[1] ^ hi), int(sw[0] ^ lo));
  uint32_t w0 = crc32_word(sw[4] ^ lo) ^ crc32_word(sw[7] ^ hi);
  uint32_t w1 = crc32_word(sw[5] ^ hi) ^ crc32_word(sw[6] ^ lo);
  *w = _mm_set_epi32(int(w1), int(w0), int(w1), int(w0));
}
HW inline void st(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

#define VX __attribute__((target("vaes,avx2,aes,ssse3,sse4.1")))

bool vaes_present() {
  static const bool v = [] {
    // VAES is leaf 7's ECX bit 9 (not every compiler's __builtin_cpu_supports knows it);
    // the AVX2 check includes the system's saving of the 256-bit registers.
    __builtin_cpu_init();
    unsigned a, b, c, d;
    return __builtin_cpu_supports("avx2") && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (c & (1u << 9));
  }();
  return v;
}

VX inline void load_keys256(const uint32_t* rk, int rounds, __m256i* k) {
  for (int r = 0; r <= rounds; ++r)
    k[r] = _mm256_broadcastsi128_si256(bswap_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * r))));
}
VX inline __m256i ld2(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
VX inline void st2(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Eight registers of two blocks each through the inner rounds; NR != 0
// unrolls them for that round count.
template <int NR>
VX inline void dec_rounds8(__m256i* x, const __m256i* k, int nr) {
  if constexpr (NR != 0) nr = NR;
#pragma GCC unroll 14
  for (int r = 1; r < nr; ++r) {
    const __m256i kr = k[r];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) x[j] = _mm256_aesdec_epi128(x[j], kr);
  }
}

VX void decrypt_ecb_vaes(const uint8_t* in, uint8_t* out, size_t blocks, const aes_decrypt_ctx* ctx) {
  __m256i k[15];
  const int nr = ctx->rounds;
  load_keys256(ctx->rk, nr, k);
  size_t i = 0;
  for (; i + 16 <= blocks; i += 16) {
    __m256i x[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) x[j] = _mm256_xor_si256(ld2(in + 16 * i + 32 * j), k[0]);
    dec_rounds8<0>(x, k, nr);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) st2(out + 16 * i + 32 * j, _mm256_aesdeclast_epi128(x[j], k[nr]));
  }
  for (; i + 2 <= blocks; i += 2) {
    __m256i x = _mm256_xor_si256(ld2(in + 16 * i), k[0]);
    for (int r = 1; r < nr; ++r) x = _mm256_aesdec_epi128(x, k[r]);
    st2(out + 16 * i, _mm256_aesdeclast_epi128(x, k[nr]));
  }
  if (i < blocks) {
    __m128i x = _mm_xor_si128(ld(in + 16 * i), _mm256_castsi256_si128(k[0]));
    for (int r = 1; r < nr; ++r) x = _mm_aesdec_si128(x, _mm256_castsi256_si128(k[r]));
    st(out + 16 * i, _mm_aesdeclast_si128(x, _mm256_castsi256_si128(k[nr])));
  }
  _mm256_zeroupper();
}

// Set 1 sectors (AES-256) with 256-bit AES instructions: each half sector
// (sixteen blocks, eight registers of two) in flight at once. The whitening
// is folded into the first and last round keys as in decrypt_sectors below;
// the chains of register j (blocks 2j and 2j+1) are the ciphertext blocks
// 2j-1 and 2j, one unaligned load read before the stores.
VX void decrypt_sectors_vaes(uint8_t* buf, uint64_t first, size_t sectors, const uint32_t* sw,
                             const aes_decrypt_ctx* ctx) {
  __m256i k[15];
  constexpr int nr = 14;
  load_keys256(ctx->rk, nr, k);
  for (size_t s = 0; s < sectors; ++s) {
    uint8_t* p = buf + 512 * s;
    __m128i iv, w;
    sector_chain(first + s, sw, &iv, &w);
    const __m256i w2 = _mm256_broadcastsi128_si256(w);
    const __m256i k0 = _mm256_xor_si256(k[0], w2), kl = _mm256_xor_si256(k[nr], w2);
    __m128i prev = _mm_xor_si128(iv, w);
    for (int h = 0; h < 2; ++h, p += 256) {
      __m256i x[8];
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) x[j] = _mm256_xor_si256(ld2(p + 32 * j), k0);
      dec_rounds8<nr>(x, k, nr);
      __m256i c[8];
      c[0] = _mm256_inserti128_si256(_mm256_castsi128_si256(prev), ld(p), 1);
#pragma GCC unroll 8
      for (int j = 1; j < 8; ++j) c[j] = ld2(p + 32 * j - 16);
      prev = ld(p + 240);
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) st2(p + 32 * j, _mm256_aesdeclast_epi128(x[j], _mm256_xor_si256(kl, c[j])));
    }
  }
  _mm256_zeroupper();
}

}  // namespace

HW void encrypt_ecb(const uint8_t* in, uint8_t* out, size_t blocks, const aes_encrypt_ctx* ctx) {
  __m128i k[15];
  int nr = load_keys(ctx->rk, ctx->rounds, k);
  size_t i = 0;
  for (; i + kLanes <= blocks; i += kLanes) {
    __m128i x[kLanes];
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) x[j] = ld(in + 16 * (i + j));
    enc_n<kLanes>(x, k, nr);
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) st(out + 16 * (i + j), x[j]);
  }
  for (; i < blocks; ++i) {
    __m128i x = ld(in + 16 * i);
    enc_n<1>(&x, k, nr);
    st(out + 16 * i, x);
  }
}

HW void decrypt_ecb(const uint8_t* in, uint8_t* out, size_t blocks, const aes_decrypt_ctx* ctx) {
  if (blocks >= 2 && vaes_present()) return decrypt_ecb_vaes(in, out, blocks, ctx);
  __m128i k[15];
  int nr = load_keys(ctx->rk, ctx->rounds, k);
  size_t i = 0;
  for (; i + kLanes <= blocks; i += kLanes) {
    __m128i x[kLanes];
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) x[j] = ld(in + 16 * (i + j));
    dec_n<kLanes>(x, k, nr);
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) st(out + 16 * (i + j), x[j]);
  }
  for (; i < blocks; ++i) {
    __m128i x = ld(in + 16 * i);
    dec_n<1>(&x, k, nr);
    st(out + 16 * i, x);
  }
}

namespace {

// The whitening is folded into the round keys: the stored block y of
// sector l is aesenclast(.., k[nr] ^ w[l]), and the next block starts from
// p ^ (y ^ w[l]) ^ k[0] = p ^ y ^ (k[0] ^ w[l]).
template <int N>
HW void encrypt_group(const uint8_t* in, uint8_t* out, uint64_t sector, const uint32_t* sw, const __m128i* k, int nr) {
  __m128i y[N], first[N], last[N];
#pragma GCC unroll 8
  for (int l = 0; l < N; ++l) {
    __m128i iv, w;
    sector_chain(sector + l, sw, &iv, &w);
    first[l] = _mm_xor_si128(k[0], w);
    last[l] = _mm_xor_si128(k[nr], w);
    y[l] = _mm_xor_si128(iv, w);  // so that y ^ w is the IV
  }
  for (int b = 0; b < 32; ++b) {
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) y[l] = _mm_xor_si128(_mm_xor_si128(ld(in + 512 * l + 16 * b), first[l]), y[l]);
    for (int r = 1; r < nr; ++r) {
#pragma GCC unroll 8
      for (int l = 0; l < N; ++l) y[l] = _mm_aesenc_si128(y[l], k[r]);
    }
#pragma GCC unroll 8
    for (int l = 0; l < N; ++l) {
      y[l] = _mm_aesenclast_si128(y[l], last[l]);
      st(out + 512 * l + 16 * b, y[l]);
    }
  }
}

}  // namespace

HW void encrypt_sectors(const uint8_t* in, uint8_t* out, uint64_t first, size_t sectors, const uint8_t seed[32],
                        const aes_encrypt_ctx* ctx) {
  __m128i k[15];
  int nr = load_keys(ctx->rk, ctx->rounds, k);
  uint32_t sw[8];
  std::memcpy(sw, seed, 32);
  size_t s = 0;
  for (; s + kLanes <= sectors; s += kLanes) encrypt_group<kLanes>(in + 512 * s, out + 512 * s, first + s, sw, k, nr);
  for (; s + 4 <= sectors; s += 4) encrypt_group<4>(in + 512 * s, out + 512 * s, first + s, sw, k, nr);
  for (; s < sectors; ++s) encrypt_group<1>(in + 512 * s, out + 512 * s, first + s, sw, k, nr);
}

// Decryption folds the whitening into the first round key and the chain
// (previous stored block, whitened back) into the last one.
HW void decrypt_sectors(uint8_t* buf, uint64_t first, size_t sectors, const uint8_t seed[32],
                        const aes_decrypt_ctx* ctx) {
  uint32_t sw[8];
  std::memcpy(sw, seed, 32);
  if (ctx->rounds == 14 && vaes_present()) return decrypt_sectors_vaes(buf, first, sectors, sw, ctx);
  __m128i k[15];
  int nr = load_keys(ctx->rk, ctx->rounds, k);
  for (size_t s = 0; s < sectors; ++s) {
    uint8_t* p = buf + 512 * s;
    __m128i iv, w;
    sector_chain(first + s, sw, &iv, &w);
    __m128i k0 = _mm_xor_si128(k[0], w), kl = _mm_xor_si128(k[nr], w);
    __m128i prev = _mm_xor_si128(iv, w);  // the chain of block 0: IV = (IV ^ w) ^ w
    for (int b = 0; b < 32; b += kLanes) {
      __m128i x[kLanes];
#pragma GCC unroll 8
      for (int j = 0; j < kLanes; ++j) x[j] = _mm_xor_si128(ld(p + 16 * (b + j)), k0);
      for (int r = 1; r < nr; ++r) {
#pragma GCC unroll 8
        for (int j = 0; j < kLanes; ++j) x[j] = _mm_aesdec_si128(x[j], k[r]);
      }
      __m128i next = ld(p + 16 * (b + kLanes - 1));
#pragma GCC unroll 8
      for (int j = kLanes - 1; j >= 1; --j)
        x[j] = _mm_aesdeclast_si128(x[j], _mm_xor_si128(kl, ld(p + 16 * (b + j - 1))));
      x[0] = _mm_aesdeclast_si128(x[0], _mm_xor_si128(kl, prev));
#pragma GCC unroll 8
      for (int j = 0; j < kLanes; ++j) st(p + 16 * (b + j), x[j]);
      prev = next;
    }
  }
}

}  // namespace aes_hw
#endif
