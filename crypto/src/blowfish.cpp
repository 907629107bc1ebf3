// Blowfish's key schedule and block encryption and decryption on little-endian halves.
#include "crypto/blowfish.h"

#include <cstring>
#include <type_traits>

#include "aes_hw.h"
#include "blowfish_pi.h"

namespace {

#if defined(__clang__)
#define NO_SLP
#else
#define NO_SLP __attribute__((optimize("no-tree-slp-vectorize")))
#endif

inline uint32_t f(const blowfish_ctx* c, uint32_t x) {
  return ((c->s[0][x >> 24] + c->s[1][(x >> 16) & 0xFF]) ^ c->s[2][(x >> 8) & 0xFF]) + c->s[3][x & 0xFF];
}

inline void encrypt_words(const blowfish_ctx* c, uint32_t& l, uint32_t& r) {
  for (int i = 0; i < 16; i += 2) {
    l ^= c->p[i];
    r ^= f(c, l);
    r ^= c->p[i + 1];
    l ^= f(c, r);
  }
  l ^= c->p[16];
  r ^= c->p[17];
  uint32_t t = l;
  l = r;
  r = t;
}

inline void decrypt_words(const blowfish_ctx* c, uint32_t& l, uint32_t& r) {
  for (int i = 17; i > 1; i -= 2) {
    l ^= c->p[i];
    r ^= f(c, l);
    r ^= c->p[i - 1];
    l ^= f(c, r);
  }
  l ^= c->p[1];
  r ^= c->p[0];
  uint32_t t = l;
  l = r;
  r = t;
}

// t ^= F(x), for processors without BMI1 (see rounds() below). On x86-64
// the four byte indices take five instructions (the second byte through its
// legacy high-byte register) and two scratch registers; the compiler still
// spills halves of the six blocks (15-16 instructions a round).
#if defined(__x86_64__) && defined(__GNUC__)
constexpr int kLanes = 6;
inline void round_into(const blowfish_ctx* c, uint32_t x, uint32_t& t) {
  uint32_t a, b;
  asm("movl %k[x], %k[a]\n\t"
      "shrl $16, %k[a]\n\t"
      "movzbl %b[a], %k[b]\n\t"
      "shrl $8, %k[a]\n\t"
      "movl (%[s],%q[a],4), %k[a]\n\t"
      "addl 1024(%[s],%q[b],4), %k[a]\n\t"
      "movzbl %h[x], %k[b]\n\t"
      "xorl 2048(%[s],%q[b],4), %k[a]\n\t"
      "movzbl %b[x], %k[b]\n\t"
      "addl 3072(%[s],%q[b],4), %k[a]\n\t"
      "xorl %k[a], %k[t]"
      : [t] "+r"(t), [a] "=&r"(a), [b] "=&Q"(b)
      : [x] "Q"(x), [s] "r"(c->s[0]), "m"(c->s));
}
#else
constexpr int kLanes = 8;
inline void round_into(const blowfish_ctx* c, uint32_t x, uint32_t& t) { t ^= f(c, x); }
#endif

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// N blocks side by side: their rounds interleave, so that the lookups of
// one block wait while the others' go on. The vectoriser is kept off
// (moving lanes between vector and scalar registers costs more than the few
// XORs it would save).
template <int N, bool Encrypt>
NO_SLP inline void lanes(const blowfish_ctx* c, uint8_t* b) {
  uint32_t l[N], r[N];
  for (int k = 0; k < N; ++k) {
    std::memcpy(&l[k], b + 8 * k, 4);
    std::memcpy(&r[k], b + 8 * k + 4, 4);
  }
#pragma GCC unroll 8
  for (int j = 0; j < 16; j += 2) {
    const uint32_t p0 = c->p[Encrypt ? j : 17 - j], p1 = c->p[Encrypt ? j + 1 : 16 - j];
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k) {
      l[k] ^= p0;
      round_into(c, l[k], r[k]);
    }
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k) {
      r[k] ^= p1;
      round_into(c, r[k], l[k]);
    }
  }
  const uint32_t pl = c->p[Encrypt ? 16 : 1], pr = c->p[Encrypt ? 17 : 0];
  for (int k = 0; k < N; ++k) {
    const uint32_t nl = r[k] ^ pr, nr = l[k] ^ pl;
    std::memcpy(b + 8 * k, &nl, 4);
    std::memcpy(b + 8 * k + 4, &nr, 4);
  }
}

// The rounds below hold fifteen registers: the functions around them keep
// none for a frame pointer (with GCC; clang, which has no such switch per
// function, keeps the compiled rounds).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define BF_REGS 1
#define BF_NO_FRAME_POINTER __attribute__((noinline, optimize("omit-frame-pointer")))
#else
#define BF_REGS 0
#endif

#if BF_REGS
// Five (or four) blocks' rounds in one piece of assembly, unrolled, every
// value in a register: the halves, the tables' base, two BEXTR controls and
// two scratch registers, fifteen in all. A round is eleven instructions,
// nine of them ALU operations: the key word into the other half (off the
// lookups' path), the indices (a copy shifted, BEXTR, BEXTR, MOVZX) and the
// four lookups, three folded into their ALU operations. The compiled rounds
// spill halves and copy indices (15-16 instructions, 10 ALU operations);
// with the sibling hyperthread busy the issue slots and ALUs are what is
// short. Four blocks wait on the lookups' latency (47 cycles a block here),
// five are near the ALUs' bound (43-45). l already holds the first key
// word; after the rounds the block is (r ^ last key word, l). `key` is the
// key word's offset in the context, an assembler expression.
// clang-format off
#define BF_F(x, t, key)                  \
  "xorl " key "(%[c]), %k[" t "]\n\t"    \
  "movl %k[" x "], %k[i]\n\t"            \
  "shrl $24, %k[i]\n\t"                  \
  "movl 72(%[c],%q[i],4), %k[a]\n\t"     \
  "bextrl %k[s16], %k[" x "], %k[i]\n\t" \
  "addl 1096(%[c],%q[i],4), %k[a]\n\t"   \
  "bextrl %k[s8], %k[" x "], %k[i]\n\t"  \
  "xorl 2120(%[c],%q[i],4), %k[a]\n\t"   \
  "movzbl %b[" x "], %k[i]\n\t"          \
  "addl 3144(%[c],%q[i],4), %k[a]\n\t"   \
  "xorl %k[a], %k[" t "]\n\t"
#define BF_STEP4(x, t, key) BF_F(x "0", t "0", key) BF_F(x "1", t "1", key) BF_F(x "2", t "2", key) BF_F(x "3", t "3", key)
#define BF_STEP5(x, t, key) BF_STEP4(x, t, key) BF_F(x "4", t "4", key)
// Round h: decryption takes p[16 - h], encryption p[h + 1].
#define BF_ROUNDS(STEP, K)                                                                                    \
  STEP("l", "r", K("0")) STEP("r", "l", K("1")) STEP("l", "r", K("2")) STEP("r", "l", K("3"))                 \
      STEP("l", "r", K("4")) STEP("r", "l", K("5")) STEP("l", "r", K("6")) STEP("r", "l", K("7"))             \
          STEP("l", "r", K("8")) STEP("r", "l", K("9")) STEP("l", "r", K("10")) STEP("r", "l", K("11"))       \
              STEP("l", "r", K("12")) STEP("r", "l", K("13")) STEP("l", "r", K("14")) STEP("r", "l", K("15"))
#define BF_DEC(h) "(64-4*" h ")"
#define BF_ENC(h) "(4+4*" h ")"

#define BF_OPERANDS4                                                                                 \
  [l0] "+r"(l[0]), [l1] "+r"(l[1]), [l2] "+r"(l[2]), [l3] "+r"(l[3]), [r0] "+r"(r[0]), [r1] "+r"(r[1]), \
      [r2] "+r"(r[2]), [r3] "+r"(r[3]), [a] "=&r"(a), [i] "=&r"(i)
#define BF_INPUTS [c] "r"(c), [s8] "r"(0x0808u), [s16] "r"(0x0810u), "m"(*c)

template <bool Encrypt>
__attribute__((always_inline)) inline void rounds(const blowfish_ctx* c, uint32_t (&l)[5], uint32_t (&r)[5]) {
  uint32_t a, i;
  if constexpr (Encrypt)
    asm(BF_ROUNDS(BF_STEP5, BF_ENC) : BF_OPERANDS4, [l4] "+r"(l[4]), [r4] "+r"(r[4]) : BF_INPUTS : "cc");
  else
    asm(BF_ROUNDS(BF_STEP5, BF_DEC) : BF_OPERANDS4, [l4] "+r"(l[4]), [r4] "+r"(r[4]) : BF_INPUTS : "cc");
}

template <bool Encrypt>
__attribute__((always_inline)) inline void rounds(const blowfish_ctx* c, uint32_t (&l)[4], uint32_t (&r)[4]) {
  uint32_t a, i;
  if constexpr (Encrypt)
    asm(BF_ROUNDS(BF_STEP4, BF_ENC) : BF_OPERANDS4 : BF_INPUTS : "cc");
  else
    asm(BF_ROUNDS(BF_STEP4, BF_DEC) : BF_OPERANDS4 : BF_INPUTS : "cc");
}
// clang-format on
#undef BF_INPUTS
#undef BF_OPERANDS4
#undef BF_DEC
#undef BF_ENC
#undef BF_ROUNDS
#undef BF_STEP5
#undef BF_STEP4
#undef BF_F

// BMI1 (BEXTR), where the processor paths are allowed.
bool bmi_lanes() {
  static const bool present = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi");
  }();
  return present && crypto_hardware_allowed();
}

// N (4 or 5) blocks through the rounds: `in(k)` gives block k's 64 bits,
// `out(k, v)` takes its result, the highest block first.
template <int N, bool Encrypt, class In, class Out>
__attribute__((always_inline)) inline void asm_lanes(const blowfish_ctx* c, In in, Out out) {
  uint32_t l[N], r[N];
  const uint32_t first = c->p[Encrypt ? 0 : 17], last = c->p[Encrypt ? 17 : 0];
#pragma GCC unroll 5
  for (int k = 0; k < N; ++k) {
    const uint64_t x = in(k);
    l[k] = uint32_t(x) ^ first;
    r[k] = uint32_t(x >> 32);
  }
  rounds<Encrypt>(c, l, r);
#pragma GCC unroll 5
  for (int k = N - 1; k >= 0; --k) out(k, uint64_t(l[k]) << 32 | (r[k] ^ last));
}
#else
constexpr bool bmi_lanes() { return false; }
#endif

#if BF_REGS
// Blocks [0, n - n % 4) of an ECB run; returns their count.
template <bool Encrypt>
BF_NO_FRAME_POINTER size_t ecb_regs(const blowfish_ctx* c, uint8_t* b, size_t n) {
  size_t i = 0;
  const auto run = [c](auto lanes, uint8_t* p) {
    asm_lanes<decltype(lanes)::value, Encrypt>(
        c, [p](int k) { return load64(p + 8 * k); }, [p](int k, uint64_t v) { std::memcpy(p + 8 * k, &v, 8); });
  };
  for (; i + 5 <= n; i += 5) run(std::integral_constant<int, 5>(), b + 8 * i);
  for (; i + 4 <= n; i += 4) run(std::integral_constant<int, 4>(), b + 8 * i);
  return i;
}
#endif

template <bool Encrypt>
void blocks(const blowfish_ctx* c, uint8_t* b, size_t n) {
  size_t i = 0;
#if BF_REGS
  if (bmi_lanes()) i = ecb_regs<Encrypt>(c, b, n);
#endif
  for (; i + kLanes <= n; i += kLanes) lanes<kLanes, Encrypt>(c, b + 8 * i);
  for (; i + 4 <= n; i += 4) lanes<4, Encrypt>(c, b + 8 * i);
  for (; i < n; ++i) lanes<1, Encrypt>(c, b + 8 * i);
}

// Block `at` of a CBC run, deciphered into v: XORed with the block before
// it as it was before masking (iv for the first) and stored. Callers store
// the highest block first, so that every block's predecessor is still
// ciphertext when it is read.
inline void cbc_store(uint8_t* b, size_t at, uint64_t v, uint64_t iv, uint64_t mask) {
  v ^= at ? load64(b + 8 * (at - 1)) ^ mask : iv;
  std::memcpy(b + 8 * at, &v, 8);
}

template <int N>
inline void cbc_lanes(const blowfish_ctx* c, uint8_t* b, size_t j, uint64_t iv, uint64_t mask) {
  uint64_t d[N];
  for (int k = 0; k < N; ++k) d[k] = load64(b + 8 * (j + size_t(k))) ^ mask;
  lanes<N, false>(c, reinterpret_cast<uint8_t*>(d));
  for (int k = N - 1; k >= 0; --k) cbc_store(b, j + size_t(k), d[k], iv, mask);
}

#if BF_REGS
// Blocks [n % 4, n) of a CBC run, from the top; returns n % 4.
BF_NO_FRAME_POINTER size_t cbc_regs(const blowfish_ctx* c, uint8_t* b, size_t n, uint64_t iv, uint64_t mask) {
  const auto run = [&](auto lanes, size_t j) {
    asm_lanes<decltype(lanes)::value, false>(
        c, [&](int k) { return load64(b + 8 * (j + size_t(k))) ^ mask; },
        [&](int k, uint64_t v) { cbc_store(b, j + size_t(k), v, iv, mask); });
  };
  for (; n >= 5; n -= 5) run(std::integral_constant<int, 5>(), n - 5);
  for (; n >= 4; n -= 4) run(std::integral_constant<int, 4>(), n - 4);
  return n;
}
#endif

}  // namespace

void blowfish_encrypt_blocks(const blowfish_ctx* ctx, uint8_t* b, size_t n) { blocks<true>(ctx, b, n); }
void blowfish_decrypt_blocks(const blowfish_ctx* ctx, uint8_t* b, size_t n) { blocks<false>(ctx, b, n); }

void blowfish_cbc_decrypt(const blowfish_ctx* ctx, uint8_t* b, size_t n, uint64_t iv, uint64_t mask) {
  size_t i = n;  // blocks [0, i) still to do, from the top
#if BF_REGS
  if (bmi_lanes()) i = cbc_regs(ctx, b, n, iv, mask);
#endif
  for (; i >= kLanes; i -= kLanes) cbc_lanes<kLanes>(ctx, b, i - kLanes, iv, mask);
  for (; i >= 4; i -= 4) cbc_lanes<4>(ctx, b, i - 4, iv, mask);
  for (; i; --i) cbc_lanes<1>(ctx, b, i - 1, iv, mask);
}

bool blowfish_cbc_in_registers() { return bmi_lanes(); }

void blowfish_set_key(blowfish_ctx* ctx, int key_len, const uint8_t* key) {
  if (key_len > 72) key_len = 72;
  std::memcpy(ctx->p, blowfish_detail::kPi, sizeof ctx->p);
  std::memcpy(ctx->s, blowfish_detail::kPi + 18, sizeof ctx->s);
  if (key_len > 0) {
    int j = 0;
    for (int i = 0; i < 18; ++i) {
      uint32_t w = 0;
      for (int b = 0; b < 4; ++b) {
        w = (w << 8) | key[j];
        j = (j + 1) % key_len;
      }
      ctx->p[i] ^= w;
    }
  }
  uint32_t l = 0, r = 0;
  for (int i = 0; i < 18; i += 2) {
    encrypt_words(ctx, l, r);
    ctx->p[i] = l;
    ctx->p[i + 1] = r;
  }
  for (int s = 0; s < 4; ++s)
    for (int i = 0; i < 256; i += 2) {
      encrypt_words(ctx, l, r);
      ctx->s[s][i] = l;
      ctx->s[s][i + 1] = r;
    }
}

void blowfish_encrypt_block(uint32_t block[2], const blowfish_ctx* ctx) {
  uint32_t l = block[0], r = block[1];
  encrypt_words(ctx, l, r);
  block[0] = l;
  block[1] = r;
}

void blowfish_decrypt_block(uint32_t block[2], const blowfish_ctx* ctx) {
  uint32_t l = block[0], r = block[1];
  decrypt_words(ctx, l, r);
  block[0] = l;
  block[1] = r;
}
