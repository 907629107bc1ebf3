// Twofish over many blocks with AVX-512 VBMI and GFNI, without gathers.
//
// Each g of 64 words at once: the words' bytes are regrouped by position
// (byte j of all 64 words in one vector), each position goes through its
// key-dependent byte S-box by two 128-entry byte permutes, the MDS matrix
// is applied by GF(2)-affine byte multiplies, and the bytes are woven back
// into words. The four words of one g-call are g(a) and g(b <<< 8) of two
// groups of sixteen blocks; the rotation is folded into the regrouping.
// No table index reaches memory, so the timing does not depend on the key
// or the data.
#include "twofish_simd.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
// GCC 12's intrinsics start from an undefined vector.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

#define TF_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni"), always_inline)) inline
#define TF_VBMI_FN __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni")))

// The 8x8 bit matrix of multiplying by c in GF(2^8) modulo x^8+x^6+x^5+x^3+1,
// laid out for GF2P8AFFINEQB (row i, giving result bit i, in byte 7-i).
constexpr uint64_t mul_matrix(unsigned c) {
  unsigned col[8] = {};
  unsigned x = c;
  for (int k = 0; k < 8; ++k) {  // col[k] = c * 2^k
    col[k] = x;
    x <<= 1;
    if (x & 0x100) x ^= 0x169;
  }
  uint64_t m = 0;
  for (int i = 0; i < 8; ++i) {
    unsigned row = 0;
    for (int k = 0; k < 8; ++k) row |= ((col[k] >> i) & 1u) << k;
    m |= uint64_t(row) << (8 * (7 - i));
  }
  return m;
}
constexpr uint64_t kMulEF = mul_matrix(0xEF), kMul5B = mul_matrix(0x5B);

struct Index {
  alignas(64) uint8_t byPosLo[64];    // words 0,1 -> positions 0,1
  alignas(64) uint8_t byPosHi[64];    // words 0,1 -> positions 2,3
  alignas(64) uint8_t toWordsLo[64];  // positions 0,1 -> 16-bit halves, words 0,1
  alignas(64) uint8_t toWordsHi[64];  // the same for words 2,3
};

// Regrouping: from words x (first source) and y (second source, to be
// rotated left by 8), A holds, in 16-byte lanes, byte j of x's 16 words, byte
// j of rot(y)'s, then the same for j+1 (j = 0 for byPosLo, 2 for byPosHi).
// Weaving back: from positions Q0 and Q1 (lanes: words 0..3 of the g-call),
// 16-bit pairs ordered so that unpacklo/unpackhi give whole words in order.
constexpr Index make_index() {
  Index ix{};
  for (int h = 0; h < 2; ++h)
    for (int s = 0; s < 4; ++s)
      for (int w = 0; w < 16; ++w) {
        int j = 2 * h + (s >> 1), src = s & 1;
        int byte = src ? (j + 3) & 3 : j;
        (h ? ix.byPosHi : ix.byPosLo)[16 * s + w] = uint8_t(64 * src + 4 * w + byte);
      }
  for (int v = 0; v < 2; ++v)
    for (int l = 0; l < 4; ++l)
      for (int hh = 0; hh < 2; ++hh)
        for (int k = 0; k < 4; ++k) {
          int m = 8 * l + 4 * hh + k, word = 2 * v + hh, w = 4 * l + k;
          uint8_t* t = v ? ix.toWordsHi : ix.toWordsLo;
          t[2 * m] = uint8_t(16 * word + w);
          t[2 * m + 1] = uint8_t(64 + 16 * word + w);
        }
  return ix;
}
constexpr Index kIndex = make_index();

struct Tables {
  __m512i sb[4][4];  // byte S-box of position j, 64 entries a vector
  __m512i lo, hi, wlo, whi;
};

// The byte S-boxes are the identity-coefficient bytes of the MDS-folded
// tables: column j of the MDS matrix has its 1 in row 0, 3, 2, 1.
TF_VBMI void load_tables(const twofish_ctx* ctx, Tables& t) {
  static constexpr int row[4] = {0, 3, 2, 1};
  for (int j = 0; j < 4; ++j)
    for (int p = 0; p < 4; ++p) {
      __m128i b[4];
      for (int m = 0; m < 4; ++m) {
        __m512i w = _mm512_loadu_si512(ctx->s[j] + 64 * p + 16 * m);
        b[m] = _mm512_cvtepi32_epi8(_mm512_srli_epi32(w, unsigned(8 * row[j])));
      }
      __m512i v = _mm512_castsi128_si512(b[0]);
      v = _mm512_inserti32x4(v, b[1], 1);
      v = _mm512_inserti32x4(v, b[2], 2);
      t.sb[j][p] = _mm512_inserti32x4(v, b[3], 3);
    }
  t.lo = _mm512_load_si512(kIndex.byPosLo);
  t.hi = _mm512_load_si512(kIndex.byPosHi);
  t.wlo = _mm512_load_si512(kIndex.toWordsLo);
  t.whi = _mm512_load_si512(kIndex.toWordsHi);
}

TF_VBMI __m512i sbox(const __m512i* sb, __m512i x) {
  __m512i lo = _mm512_permutex2var_epi8(sb[0], x, sb[1]);
  __m512i hi = _mm512_permutex2var_epi8(sb[2], x, sb[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi);
}

TF_VBMI __m512i xor4(__m512i a, __m512i b, __m512i c, __m512i d) {
  return _mm512_xor_si512(_mm512_ternarylogic_epi32(a, b, c, 0x96), d);
}

// g(x0), g(y0 <<< 8), g(x1), g(y1 <<< 8) into o[0..3].
TF_VBMI void g4(const Tables& t, __m512i x0, __m512i y0, __m512i x1, __m512i y1, __m512i o[4]) {
  __m512i a = _mm512_permutex2var_epi8(x0, t.lo, y0), b = _mm512_permutex2var_epi8(x1, t.lo, y1);
  __m512i c = _mm512_permutex2var_epi8(x0, t.hi, y0), d = _mm512_permutex2var_epi8(x1, t.hi, y1);
  __m512i y[4] = {_mm512_shuffle_i64x2(a, b, 0x44), _mm512_shuffle_i64x2(a, b, 0xEE), _mm512_shuffle_i64x2(c, d, 0x44),
                  _mm512_shuffle_i64x2(c, d, 0xEE)};
  __m512i e[4], f[4];
  for (int j = 0; j < 4; ++j) {
    y[j] = sbox(t.sb[j], y[j]);
    e[j] = _mm512_gf2p8affine_epi64_epi8(y[j], _mm512_set1_epi64(int64_t(kMulEF)), 0);
    f[j] = _mm512_gf2p8affine_epi64_epi8(y[j], _mm512_set1_epi64(int64_t(kMul5B)), 0);
  }
  // Output byte i = sum over j of MDS[i][j] * y_j.
  __m512i q0 = xor4(y[0], e[1], f[2], f[3]);
  __m512i q1 = xor4(f[0], e[1], e[2], y[3]);
  __m512i q2 = xor4(e[0], f[1], y[2], e[3]);
  __m512i q3 = xor4(e[0], y[1], e[2], f[3]);
  __m512i u = _mm512_permutex2var_epi8(q0, t.wlo, q1), v = _mm512_permutex2var_epi8(q0, t.whi, q1);
  __m512i w = _mm512_permutex2var_epi8(q2, t.wlo, q3), z = _mm512_permutex2var_epi8(q2, t.whi, q3);
  o[0] = _mm512_unpacklo_epi16(u, w);
  o[1] = _mm512_unpackhi_epi16(u, w);
  o[2] = _mm512_unpacklo_epi16(v, z);
  o[3] = _mm512_unpackhi_epi16(v, z);
}

// 4x4 transpose of 32-bit words inside each 128-bit lane: sixteen blocks
// (four a vector) to their four words, and back. The blocks' order in the
// lanes is permuted alike both ways.
TF_VBMI void transpose(__m512i& r0, __m512i& r1, __m512i& r2, __m512i& r3) {
  __m512i t0 = _mm512_unpacklo_epi32(r0, r1), t1 = _mm512_unpackhi_epi32(r0, r1);
  __m512i t2 = _mm512_unpacklo_epi32(r2, r3), t3 = _mm512_unpackhi_epi32(r2, r3);
  r0 = _mm512_unpacklo_epi64(t0, t2);
  r1 = _mm512_unpackhi_epi64(t0, t2);
  r2 = _mm512_unpacklo_epi64(t1, t3);
  r3 = _mm512_unpackhi_epi64(t1, t3);
}

TF_VBMI __m512i set1(uint32_t v) { return _mm512_set1_epi32(int(v)); }
TF_VBMI __m512i add(__m512i x, __m512i y) { return _mm512_add_epi32(x, y); }
TF_VBMI __m512i xor2(__m512i x, __m512i y) { return _mm512_xor_si512(x, y); }

// The g-outputs of every group's words x and y (two groups a g4 call).
template <int G>
TF_VBMI void g_all(const Tables& t, const __m512i (&x)[G], const __m512i (&y)[G], __m512i (&o)[G][2]) {
  for (int u = 0; u < (G + 1) / 2; ++u) {
    __m512i v[4];
    const int p = 2 * u, q = 2 * u + 1 < G ? 2 * u + 1 : 2 * u;
    g4(t, x[p], y[p], x[q], y[q], v);
    o[p][0] = v[0], o[p][1] = v[1], o[q][0] = v[2], o[q][1] = v[3];
  }
}

// G groups of 16 blocks, two a g4 call (an odd last one pairs with itself). Words: Encrypt loads x0..x3 into a..d;
// Decrypt loads the ciphertext's x2,x3,x0,x1 into a..d. Both store c,d,a,b.
template <bool Encrypt, int G>
TF_VBMI_FN void run(const twofish_ctx* ctx, const Tables& t, const uint8_t* in, uint8_t* out) {
  const uint32_t* k = ctx->k;
  constexpr int w_in = Encrypt ? 0 : 4, w_out = Encrypt ? 4 : 0;
  __m512i a[G], b[G], c[G], d[G];
  for (int q = 0; q < G; ++q) {
    const uint8_t* p = in + 256 * q;
    a[q] = _mm512_loadu_si512(p);
    b[q] = _mm512_loadu_si512(p + 64);
    c[q] = _mm512_loadu_si512(p + 128);
    d[q] = _mm512_loadu_si512(p + 192);
    transpose(a[q], b[q], c[q], d[q]);
    a[q] = xor2(a[q], set1(k[w_in]));
    b[q] = xor2(b[q], set1(k[w_in + 1]));
    c[q] = xor2(c[q], set1(k[w_in + 2]));
    d[q] = xor2(d[q], set1(k[w_in + 3]));
  }
  for (int r = Encrypt ? 0 : 14; Encrypt ? r < 16 : r >= 0; r += Encrypt ? 2 : -2) {
    const __m512i k8 = set1(k[8 + 2 * r]), k9 = set1(k[9 + 2 * r]);
    const __m512i k10 = set1(k[10 + 2 * r]), k11 = set1(k[11 + 2 * r]);
    __m512i o[G][2];
    if constexpr (Encrypt) {
      g_all<G>(t, a, b, o);
      for (int q = 0; q < G; ++q) {
        __m512i t0 = o[q][0], t1 = o[q][1];
        c[q] = _mm512_ror_epi32(xor2(c[q], add(add(t0, t1), k8)), 1);
        d[q] = xor2(_mm512_rol_epi32(d[q], 1), add(add(t0, add(t1, t1)), k9));
      }
      g_all<G>(t, c, d, o);
      for (int q = 0; q < G; ++q) {
        __m512i t0 = o[q][0], t1 = o[q][1];
        a[q] = _mm512_ror_epi32(xor2(a[q], add(add(t0, t1), k10)), 1);
        b[q] = xor2(_mm512_rol_epi32(b[q], 1), add(add(t0, add(t1, t1)), k11));
      }
    } else {
      g_all<G>(t, a, b, o);
      for (int q = 0; q < G; ++q) {
        __m512i t0 = o[q][0], t1 = o[q][1];
        d[q] = _mm512_ror_epi32(xor2(d[q], add(add(t0, add(t1, t1)), k11)), 1);
        c[q] = xor2(_mm512_rol_epi32(c[q], 1), add(add(t0, t1), k10));
      }
      g_all<G>(t, c, d, o);
      for (int q = 0; q < G; ++q) {
        __m512i t0 = o[q][0], t1 = o[q][1];
        b[q] = _mm512_ror_epi32(xor2(b[q], add(add(t0, add(t1, t1)), k9)), 1);
        a[q] = xor2(_mm512_rol_epi32(a[q], 1), add(add(t0, t1), k8));
      }
    }
  }
  for (int q = 0; q < G; ++q) {
    __m512i w0 = xor2(c[q], set1(k[w_out])), w1 = xor2(d[q], set1(k[w_out + 1]));
    __m512i w2 = xor2(a[q], set1(k[w_out + 2])), w3 = xor2(b[q], set1(k[w_out + 3]));
    transpose(w0, w1, w2, w3);
    uint8_t* p = out + 256 * q;
    _mm512_storeu_si512(p, w0);
    _mm512_storeu_si512(p + 64, w1);
    _mm512_storeu_si512(p + 128, w2);
    _mm512_storeu_si512(p + 192, w3);
  }
}

template <bool Encrypt>
TF_VBMI_FN size_t blocks(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n) {
  Tables t;
  load_tables(ctx, t);
  size_t done = 0;
  for (; done + 128 <= n; done += 128) run<Encrypt, 8>(ctx, t, in + 16 * done, out + 16 * done);
  for (; done + 64 <= n; done += 64) run<Encrypt, 4>(ctx, t, in + 16 * done, out + 16 * done);
  for (; done + 32 <= n; done += 32) run<Encrypt, 2>(ctx, t, in + 16 * done, out + 16 * done);
  for (; done + 16 <= n; done += 16) run<Encrypt, 1>(ctx, t, in + 16 * done, out + 16 * done);
  return done;
}

}  // namespace

bool twofish_vbmi_present() {
  static const bool present = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
  }();
  return present;
}

size_t twofish_vbmi_blocks(const twofish_ctx* ctx, const uint8_t* in, uint8_t* out, size_t n, bool encrypt) {
  if (n < 16) return 0;
  return encrypt ? blocks<true>(ctx, in, out, n) : blocks<false>(ctx, in, out, n);
}

#else
bool twofish_vbmi_present() { return false; }
size_t twofish_vbmi_blocks(const twofish_ctx*, const uint8_t*, uint8_t*, size_t, bool) { return 0; }
#endif
