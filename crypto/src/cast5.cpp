// CAST-128 (RFC 2144): key schedule, block calls and the byte-wise ECB block.
#include "crypto/cast5.h"

#include <bit>
#include <cstring>

#include "aes_hw.h"
#include "cast5_sbox.h"
#include <win32/byteorder.h>

namespace {

#if defined(__clang__)
#define NO_SLP
#else
#define NO_SLP __attribute__((optimize("no-tree-slp-vectorize")))
#endif

using cast5_detail::kS;

// One rotate instruction, also for a count of 0.
inline uint32_t rol(uint32_t x, unsigned n) { return std::rotl(x, int(n & 31)); }

// S5..S8 are kS[4..7].
inline uint32_t s5(uint8_t i) { return kS[4][i]; }
inline uint32_t s6(uint8_t i) { return kS[5][i]; }
inline uint32_t s7(uint8_t i) { return kS[6][i]; }
inline uint32_t s8(uint8_t i) { return kS[7][i]; }

// One half of the key schedule: x -> z -> 4 keys -> x -> 4 keys, twice.
void schedule(uint8_t x[16], uint32_t k[32]) {
  uint8_t z[16];
  int n = 0;
  for (int half = 0; half < 2; ++half) {
    be::Put32(z + 0, be::Get32(x + 0) ^ s5(x[13]) ^ s6(x[15]) ^ s7(x[12]) ^ s8(x[14]) ^ s7(x[8]));
    be::Put32(z + 4, be::Get32(x + 8) ^ s5(z[0]) ^ s6(z[2]) ^ s7(z[1]) ^ s8(z[3]) ^ s8(x[10]));
    be::Put32(z + 8, be::Get32(x + 12) ^ s5(z[7]) ^ s6(z[6]) ^ s7(z[5]) ^ s8(z[4]) ^ s5(x[9]));
    be::Put32(z + 12, be::Get32(x + 4) ^ s5(z[10]) ^ s6(z[9]) ^ s7(z[11]) ^ s8(z[8]) ^ s6(x[11]));
    k[n++] = s5(z[8]) ^ s6(z[9]) ^ s7(z[7]) ^ s8(z[6]) ^ s5(z[2]);
    k[n++] = s5(z[10]) ^ s6(z[11]) ^ s7(z[5]) ^ s8(z[4]) ^ s6(z[6]);
    k[n++] = s5(z[12]) ^ s6(z[13]) ^ s7(z[3]) ^ s8(z[2]) ^ s7(z[9]);
    k[n++] = s5(z[14]) ^ s6(z[15]) ^ s7(z[1]) ^ s8(z[0]) ^ s8(z[12]);
    be::Put32(x + 0, be::Get32(z + 8) ^ s5(z[5]) ^ s6(z[7]) ^ s7(z[4]) ^ s8(z[6]) ^ s7(z[0]));
    be::Put32(x + 4, be::Get32(z + 0) ^ s5(x[0]) ^ s6(x[2]) ^ s7(x[1]) ^ s8(x[3]) ^ s8(z[2]));
    be::Put32(x + 8, be::Get32(z + 4) ^ s5(x[7]) ^ s6(x[6]) ^ s7(x[5]) ^ s8(x[4]) ^ s5(z[1]));
    be::Put32(x + 12, be::Get32(z + 12) ^ s5(x[10]) ^ s6(x[9]) ^ s7(x[11]) ^ s8(x[8]) ^ s6(z[3]));
    k[n++] = s5(x[3]) ^ s6(x[2]) ^ s7(x[12]) ^ s8(x[13]) ^ s5(x[8]);
    k[n++] = s5(x[1]) ^ s6(x[0]) ^ s7(x[14]) ^ s8(x[15]) ^ s6(x[13]);
    k[n++] = s5(x[7]) ^ s6(x[6]) ^ s7(x[8]) ^ s8(x[9]) ^ s7(x[3]);
    k[n++] = s5(x[5]) ^ s6(x[4]) ^ s7(x[10]) ^ s8(x[11]) ^ s8(x[7]);
    be::Put32(z + 0, be::Get32(x + 0) ^ s5(x[13]) ^ s6(x[15]) ^ s7(x[12]) ^ s8(x[14]) ^ s7(x[8]));
    be::Put32(z + 4, be::Get32(x + 8) ^ s5(z[0]) ^ s6(z[2]) ^ s7(z[1]) ^ s8(z[3]) ^ s8(x[10]));
    be::Put32(z + 8, be::Get32(x + 12) ^ s5(z[7]) ^ s6(z[6]) ^ s7(z[5]) ^ s8(z[4]) ^ s5(x[9]));
    be::Put32(z + 12, be::Get32(x + 4) ^ s5(z[10]) ^ s6(z[9]) ^ s7(z[11]) ^ s8(z[8]) ^ s6(x[11]));
    k[n++] = s5(z[3]) ^ s6(z[2]) ^ s7(z[12]) ^ s8(z[13]) ^ s5(z[9]);
    k[n++] = s5(z[1]) ^ s6(z[0]) ^ s7(z[14]) ^ s8(z[15]) ^ s6(z[12]);
    k[n++] = s5(z[7]) ^ s6(z[6]) ^ s7(z[8]) ^ s8(z[9]) ^ s7(z[2]);
    k[n++] = s5(z[5]) ^ s6(z[4]) ^ s7(z[10]) ^ s8(z[11]) ^ s8(z[6]);
    be::Put32(x + 0, be::Get32(z + 8) ^ s5(z[5]) ^ s6(z[7]) ^ s7(z[4]) ^ s8(z[6]) ^ s7(z[0]));
    be::Put32(x + 4, be::Get32(z + 0) ^ s5(x[0]) ^ s6(x[2]) ^ s7(x[1]) ^ s8(x[3]) ^ s8(z[2]));
    be::Put32(x + 8, be::Get32(z + 4) ^ s5(x[7]) ^ s6(x[6]) ^ s7(x[5]) ^ s8(x[4]) ^ s5(z[1]));
    be::Put32(x + 12, be::Get32(z + 12) ^ s5(x[10]) ^ s6(x[9]) ^ s7(x[11]) ^ s8(x[8]) ^ s6(z[3]));
    k[n++] = s5(x[8]) ^ s6(x[9]) ^ s7(x[7]) ^ s8(x[6]) ^ s5(x[3]);
    k[n++] = s5(x[10]) ^ s6(x[11]) ^ s7(x[5]) ^ s8(x[4]) ^ s6(x[7]);
    k[n++] = s5(x[12]) ^ s6(x[13]) ^ s7(x[3]) ^ s8(x[2]) ^ s7(x[8]);
    k[n++] = s5(x[14]) ^ s6(x[15]) ^ s7(x[1]) ^ s8(x[0]) ^ s8(x[13]);
  }
  std::memset(z, 0, sizeof z);
}

inline uint32_t f(int type, uint32_t d, uint32_t km, uint8_t kr) {
  uint32_t i;
  switch (type) {
    case 0: i = rol(km + d, kr); break;
    case 1: i = rol(km ^ d, kr); break;
    default: i = rol(km - d, kr); break;
  }
  uint32_t a = kS[0][i >> 24], b = kS[1][(i >> 16) & 0xFF], c = kS[2][(i >> 8) & 0xFF], e = kS[3][i & 0xFF];
  switch (type) {
    case 0: return ((a ^ b) - c) + e;
    case 1: return ((a - b) + c) ^ e;
    default: return ((a + b) ^ c) - e;
  }
}

template <int Type>
inline uint32_t ft(uint32_t d, uint32_t km, uint8_t kr) {
  const uint32_t i = rol(Type == 0 ? km + d : Type == 1 ? (km ^ d) : km - d, kr);
  const uint32_t a = kS[0][i >> 24], b = kS[1][(i >> 16) & 0xFF], c = kS[2][(i >> 8) & 0xFF], e = kS[3][i & 0xFF];
  return Type == 0 ? ((a ^ b) - c) + e : Type == 1 ? ((a - b) + c) ^ e : ((a + b) ^ c) - e;
}

#if defined(__x86_64__)
// l ^= f(r) for one round of type Type in 13 instructions (the compiler
// takes about 20): the bytes of the rotated word come out of a legacy
// register's low and high bytes (%b, %h; "Q" for t, "R" for i1, which
// takes a high byte), then the four lookups combine through OP1 to OP3.
#define VANDU_CAST5_ROUND(KOP, OP1, OP2, OP3)                                                            \
  __asm__("movl %[km], %[t]\n\t" KOP                                                                     \
          " %[d], %[t]\n\t"                                                                              \
          "roll %%cl, %[t]\n\t"                                                                          \
          "movzbl %b[t], %[i0]\n\t"                                                                      \
          "movzbl %h[t], %[i1]\n\t"                                                                      \
          "shrl $16, %[t]\n\t"                                                                           \
          "movzbl %b[t], %[i2]\n\t"                                                                      \
          "movzbl %h[t], %[t]\n\t"                                                                       \
          "movl (%[s],%q[t],4), %[acc]\n\t" OP1 " 1024(%[s],%q[i2],4), %[acc]\n\t" OP2                   \
          " 2048(%[s],%q[i1],4), %[acc]\n\t" OP3                                                         \
          " 3072(%[s],%q[i0],4), %[acc]\n\t"                                                             \
          "xorl %[acc], %[l]"                                                                            \
          : [t] "=&Q"(t), [i0] "=&r"(i0), [i1] "=&R"(i1), [i2] "=&r"(i2), [acc] "=&r"(acc), [l] "+rm"(l) \
          : [km] "rm"(km), [d] "rm"(r), "c"(kr), [s] "r"(&kS[0][0]), "m"(kS))
template <int Type>
inline void round_into(uint32_t& l, uint32_t r, uint32_t km, uint32_t kr) {
  uint32_t t, i0, i1, i2, acc;
  if constexpr (Type == 0)
    VANDU_CAST5_ROUND("addl", "xorl", "subl", "addl");
  else if constexpr (Type == 1)
    VANDU_CAST5_ROUND("xorl", "subl", "addl", "xorl");
  else
    VANDU_CAST5_ROUND("subl", "addl", "xorl", "subl");
}
#undef VANDU_CAST5_ROUND
#else
template <int Type>
inline void round_into(uint32_t& l, uint32_t r, uint32_t km, uint32_t kr) {
  l ^= ft<Type>(r, km, uint8_t(kr));
}
#endif

// One round of N blocks side by side.
template <int N, int Type>
inline void round_lanes(uint32_t* l, uint32_t* r, uint32_t km, uint8_t kr) {
#pragma GCC unroll 16
  for (int k = 0; k < N; ++k) {
    round_into<Type>(l[k], r[k], km, kr);
    const uint32_t t = l[k];
    l[k] = r[k];
    r[k] = t;
  }
}

// N blocks side by side; twelve keep the most lookups in flight. The vectoriser
// is kept off: moving lanes between vector and scalar registers costs more
// than it saves.
template <int N, bool Encrypt, int Rounds>
NO_SLP inline void lanes(const cast5_ctx* c, uint8_t* b) {
  uint32_t l[N], r[N];
  for (int k = 0; k < N; ++k) {
    l[k] = be::Get32(b + 8 * k);
    r[k] = be::Get32(b + 8 * k + 4);
  }
#pragma GCC unroll 16
  for (int j = 0; j < Rounds; ++j) {
    const int i = Encrypt ? j : Rounds - 1 - j;
    switch (i % 3) {
      case 0: round_lanes<N, 0>(l, r, c->km[i], c->kr[i]); break;
      case 1: round_lanes<N, 1>(l, r, c->km[i], c->kr[i]); break;
      default: round_lanes<N, 2>(l, r, c->km[i], c->kr[i]); break;
    }
  }
  for (int k = 0; k < N; ++k) {
    be::Put32(b + 8 * k, r[k]);
    be::Put32(b + 8 * k + 4, l[k]);
  }
}

// The rounds below hold fifteen registers: the functions around them keep
// none for a frame pointer (with GCC; clang, which has no such switch per
// function, keeps the compiled rounds).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define C5_REGS 1
#define C5_NO_FRAME_POINTER __attribute__((noinline, optimize("omit-frame-pointer")))
#else
#define C5_REGS 0
#endif

#if C5_REGS
// Sixteen rounds of four blocks in one piece of assembly, every value in a
// register: the halves, the tables' and the keys' bases, the rotation count
// (CL), a BEXTR control and three scratch registers. A round of one block is
// thirteen instructions, ten of them ALU operations (two register copies
// that renaming removes): the masking key in, the rotation, the indices
// (a copy shifted, BEXTR, the high and the low byte of a legacy register)
// and the four lookups folded into their operations. The compiled rounds of
// twelve blocks keep their halves on the stack. t takes a high byte ("Q");
// i receives one, so it must be a register without a REX prefix ("R").
// clang-format off
#define C5_IN_0(I, D) "movl %k[" D "], %k[t]\n\taddl 4*" #I "(%[k]), %k[t]\n\t"
#define C5_IN_1(I, D) "movl %k[" D "], %k[t]\n\txorl 4*" #I "(%[k]), %k[t]\n\t"
#define C5_IN_2(I, D) "movl 4*" #I "(%[k]), %k[t]\n\tsubl %k[" D "], %k[t]\n\t"
#define C5_OPS_0 "xorl", "subl", "addl"
#define C5_OPS_1 "subl", "addl", "xorl"
#define C5_OPS_2 "addl", "xorl", "subl"
#define C5_TAIL(OP1, OP2, OP3, TG)       \
  "roll %b[n], %k[t]\n\t"                \
  "movl %k[t], %k[i]\n\t"                \
  "shrl $24, %k[i]\n\t"                  \
  "movl (%[s],%q[i],4), %k[a]\n\t"       \
  "bextrl %k[s16], %k[t], %k[i]\n\t" OP1 \
  " 1024(%[s],%q[i],4), %k[a]\n\t"       \
  "movzbl %h[t], %k[i]\n\t" OP2          \
  " 2048(%[s],%q[i],4), %k[a]\n\t"       \
  "movzbl %b[t], %k[t]\n\t" OP3          \
  " 3072(%[s],%q[t],4), %k[a]\n\t"       \
  "xorl %k[a], %k[" TG "]\n\t"
#define C5_TAIL_(ops, TG) C5_TAIL_X(ops, TG)
#define C5_TAIL_X(OP1, OP2, OP3, TG) C5_TAIL(OP1, OP2, OP3, TG)
#define C5_F(T, I, TG, D) C5_IN_##T(I, D) C5_TAIL_(C5_OPS_##T, TG)
// Round I of type T: TG ^= f(D) in each of the four blocks.
#define C5_ROUND(T, I, TG, D)                                                                   \
  "movzbl 64+" #I "(%[k]), %k[n]\n\t" C5_F(T, I, TG "0", D "0") C5_F(T, I, TG "1", D "1") \
      C5_F(T, I, TG "2", D "2") C5_F(T, I, TG "3", D "3")
#define C5_DEC \
  C5_ROUND(0, 15, "l", "r") C5_ROUND(2, 14, "r", "l") C5_ROUND(1, 13, "l", "r") C5_ROUND(0, 12, "r", "l") \
  C5_ROUND(2, 11, "l", "r") C5_ROUND(1, 10, "r", "l") C5_ROUND(0, 9, "l", "r") C5_ROUND(2, 8, "r", "l") \
  C5_ROUND(1, 7, "l", "r") C5_ROUND(0, 6, "r", "l") C5_ROUND(2, 5, "l", "r") C5_ROUND(1, 4, "r", "l") \
  C5_ROUND(0, 3, "l", "r") C5_ROUND(2, 2, "r", "l") C5_ROUND(1, 1, "l", "r") C5_ROUND(0, 0, "r", "l")
#define C5_ENC \
  C5_ROUND(0, 0, "l", "r") C5_ROUND(1, 1, "r", "l") C5_ROUND(2, 2, "l", "r") C5_ROUND(0, 3, "r", "l") \
  C5_ROUND(1, 4, "l", "r") C5_ROUND(2, 5, "r", "l") C5_ROUND(0, 6, "l", "r") C5_ROUND(1, 7, "r", "l") \
  C5_ROUND(2, 8, "l", "r") C5_ROUND(0, 9, "r", "l") C5_ROUND(1, 10, "l", "r") C5_ROUND(2, 11, "r", "l") \
  C5_ROUND(0, 12, "l", "r") C5_ROUND(1, 13, "r", "l") C5_ROUND(2, 14, "l", "r") C5_ROUND(0, 15, "r", "l")

template <bool Encrypt>
__attribute__((always_inline)) inline void rounds4(const cast5_ctx* c, uint32_t (&l)[4], uint32_t (&r)[4]) {
  uint32_t t, i, a, n;
#define C5_OPERANDS                                                                                             \
  : [l0] "+r"(l[0]), [l1] "+r"(l[1]), [l2] "+r"(l[2]), [l3] "+r"(l[3]), [r0] "+r"(r[0]), [r1] "+r"(r[1]),      \
    [r2] "+r"(r[2]), [r3] "+r"(r[3]), [t] "=&Q"(t), [i] "=&R"(i), [a] "=&r"(a), [n] "=&c"(n)                  \
  : [s] "r"(&kS[0][0]), [k] "r"(c), [s16] "r"(0x0810u), "m"(kS), "m"(*c)                                      \
  : "cc"
  if constexpr (Encrypt)
    asm(C5_ENC C5_OPERANDS);
  else
    asm(C5_DEC C5_OPERANDS);
// clang-format on
#undef C5_OPERANDS
}
#undef C5_ENC
#undef C5_DEC
#undef C5_ROUND
#undef C5_F
#undef C5_TAIL_X
#undef C5_TAIL_
#undef C5_TAIL
#undef C5_OPS_2
#undef C5_OPS_1
#undef C5_OPS_0
#undef C5_IN_2
#undef C5_IN_1
#undef C5_IN_0

// BMI1 (BEXTR), where the processor paths are allowed.
bool bmi_lanes() {
  static const bool present = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi");
  }();
  return present && crypto_hardware_allowed();
}

// Four blocks of a 16-round key through the rounds: `in(k)` gives block k's
// 8 bytes as a little-endian word, `out(k, v)` takes its result, the highest
// block first.
template <bool Encrypt, class In, class Out>
__attribute__((always_inline)) inline void asm_lanes(const cast5_ctx* c, In in, Out out) {
  uint32_t l[4], r[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    const uint64_t x = __builtin_bswap64(in(k));  // the halves are big-endian
    l[k] = uint32_t(x >> 32);
    r[k] = uint32_t(x);
  }
  rounds4<Encrypt>(c, l, r);
#pragma GCC unroll 4
  for (int k = 3; k >= 0; --k) out(k, __builtin_bswap64(uint64_t(r[k]) << 32 | l[k]));
}
#else
constexpr bool bmi_lanes() { return false; }
#endif

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

#if C5_REGS
// Blocks [0, n - n % 4) of an ECB run with 16 rounds; returns their count.
template <bool Encrypt>
C5_NO_FRAME_POINTER size_t ecb_regs(const cast5_ctx* c, uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint8_t* p = b + 8 * i;
    asm_lanes<Encrypt>(
        c, [p](int k) { return load64(p + 8 * k); }, [p](int k, uint64_t v) { std::memcpy(p + 8 * k, &v, 8); });
  }
  return i;
}
#endif

template <bool Encrypt, int Rounds>
void blocks_of(const cast5_ctx* c, uint8_t* b, size_t n) {
  size_t i = 0;
#if C5_REGS
  if (Rounds == 16 && bmi_lanes()) i = ecb_regs<Encrypt>(c, b, n);
#endif
  for (; i + 12 <= n; i += 12) lanes<12, Encrypt, Rounds>(c, b + 8 * i);
  for (; i + 4 <= n; i += 4) lanes<4, Encrypt, Rounds>(c, b + 8 * i);
  for (; i < n; ++i) lanes<1, Encrypt, Rounds>(c, b + 8 * i);
}

template <bool Encrypt>
void blocks(const cast5_ctx* c, uint8_t* b, size_t n) {
  if (c->short_key)
    blocks_of<Encrypt, 12>(c, b, n);
  else
    blocks_of<Encrypt, 16>(c, b, n);
}

// Block `at` of a CBC run, deciphered into v: XORed with the block before
// it as it was before masking (iv for the first) and stored. Callers store
// the highest block first, so that every block's predecessor is still
// ciphertext when it is read.
inline void cbc_store(uint8_t* b, size_t at, uint64_t v, uint64_t iv, uint64_t mask) {
  v ^= at ? load64(b + 8 * (at - 1)) ^ mask : iv;
  std::memcpy(b + 8 * at, &v, 8);
}

template <int N, int Rounds>
inline void cbc_lanes(const cast5_ctx* c, uint8_t* b, size_t j, uint64_t iv, uint64_t mask) {
  uint64_t d[N];
  for (int k = 0; k < N; ++k) d[k] = load64(b + 8 * (j + size_t(k))) ^ mask;
  lanes<N, false, Rounds>(c, reinterpret_cast<uint8_t*>(d));
  for (int k = N - 1; k >= 0; --k) cbc_store(b, j + size_t(k), d[k], iv, mask);
}

#if C5_REGS
// Blocks [n % 4, n) of a CBC run with 16 rounds, from the top; returns n % 4.
C5_NO_FRAME_POINTER size_t cbc_regs(const cast5_ctx* c, uint8_t* b, size_t n, uint64_t iv, uint64_t mask) {
  for (; n >= 4; n -= 4) {
    const size_t j = n - 4;
    asm_lanes<false>(
        c, [&](int k) { return load64(b + 8 * (j + size_t(k))) ^ mask; },
        [&](int k, uint64_t v) { cbc_store(b, j + size_t(k), v, iv, mask); });
  }
  return n;
}
#endif

template <int Rounds>
void cbc_decrypt(const cast5_ctx* c, uint8_t* b, size_t n, uint64_t iv, uint64_t mask) {
  size_t i = n;  // blocks [0, i) still to do, from the top
#if C5_REGS
  if (Rounds == 16 && bmi_lanes()) i = cbc_regs(c, b, n, iv, mask);
#endif
  for (; i >= 12; i -= 12) cbc_lanes<12, Rounds>(c, b, i - 12, iv, mask);
  for (; i >= 4; i -= 4) cbc_lanes<4, Rounds>(c, b, i - 4, iv, mask);
  for (; i; --i) cbc_lanes<1, Rounds>(c, b, i - 1, iv, mask);
}

}  // namespace

void cast5_encrypt_blocks(const cast5_ctx* ctx, uint8_t* b, size_t n) { blocks<true>(ctx, b, n); }
void cast5_decrypt_blocks(const cast5_ctx* ctx, uint8_t* b, size_t n) { blocks<false>(ctx, b, n); }

void cast5_cbc_decrypt(const cast5_ctx* ctx, uint8_t* b, size_t n, uint64_t iv, uint64_t mask) {
  if (ctx->short_key)
    cbc_decrypt<12>(ctx, b, n, iv, mask);
  else
    cbc_decrypt<16>(ctx, b, n, iv, mask);
}

bool cast5_cbc_in_registers(const cast5_ctx* ctx) { return !ctx->short_key && bmi_lanes(); }

void cast5_set_key(cast5_ctx* ctx, int key_len, const uint8_t* key) {
  if (key_len > 16) key_len = 16;
  if (key_len < 0) key_len = 0;
  uint8_t x[16] = {};
  std::memcpy(x, key, size_t(key_len));
  uint32_t k[32];
  schedule(x, k);
  for (int i = 0; i < 16; ++i) {
    ctx->km[i] = k[i];
    ctx->kr[i] = uint8_t(k[16 + i] & 31);
  }
  ctx->short_key = key_len <= 10 ? 1 : 0;
  std::memset(x, 0, sizeof x);
  volatile uint32_t* v = k;
  for (int i = 0; i < 32; ++i) v[i] = 0;
}

void cast5_encrypt_block(uint32_t data[2], const cast5_ctx* ctx) {
  uint32_t l = data[0], r = data[1];
  int rounds = ctx->short_key ? 12 : 16;
  for (int i = 0; i < rounds; ++i) {
    uint32_t t = l ^ f(i % 3, r, ctx->km[i], ctx->kr[i]);
    l = r;
    r = t;
  }
  data[0] = r;
  data[1] = l;
}

void cast5_decrypt_block(uint32_t data[2], const cast5_ctx* ctx) {
  uint32_t l = data[0], r = data[1];
  int rounds = ctx->short_key ? 12 : 16;
  for (int i = rounds - 1; i >= 0; --i) {
    uint32_t t = l ^ f(i % 3, r, ctx->km[i], ctx->kr[i]);
    l = r;
    r = t;
  }
  data[0] = r;
  data[1] = l;
}

void cast5_ecb_block(const uint8_t in[8], uint8_t out[8], const cast5_ctx* ctx, int direction) {
  uint32_t d[2] = {be::Get32(in), be::Get32(in + 4)};
  if (direction)
    cast5_encrypt_block(d, ctx);
  else
    cast5_decrypt_block(d, ctx);
  be::Put32(out, d[0]);
  be::Put32(out + 4, d[1]);
}
