// Blowfish's key schedule and block encryption and decryption on little-endian halves.
#include "crypto/blowfish.h"

#include <cstring>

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

// t ^= F(x). On x86-64 the four byte indices take five instructions (the
// second byte through its legacy high-byte register) and two scratch
// registers, so that six blocks' halves stay in registers: the round is 11
// instructions, against the compiler's 16-18 with spills for f(); the round
// is bound by issue width, more so when the core's sibling thread is busy.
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

#if defined(__x86_64__) && defined(__GNUC__)
// Four blocks' rounds in one piece of assembly, every value in a register:
// the halves, the tables' base, the round counter, three BEXTR/SHRX
// controls and two scratch registers, fifteen in all. A half-round is ten
// instructions: the next key word into the other half (off the lookups'
// path), the four indices each in one instruction (SHRX, BEXTR, BEXTR,
// MOVZX) and the four lookups, three of them folded into their ALU
// operations. The compiled rounds spill halves and copy indices (15-16
// instructions a half-round); with the sibling hyperthread busy the issue
// slots are what is short. l already holds the first key word; after the
// rounds the block is (r ^ last key word, l).
#define BF_HALF(x, t, key)                  \
  "xorl " key "(%[c],%[n]), %k[" t "]\n\t"  \
  "shrxl %k[s24], %k[" x "], %k[i]\n\t"     \
  "movl 72(%[c],%q[i],4), %k[a]\n\t"        \
  "bextrl %k[s16], %k[" x "], %k[i]\n\t"    \
  "addl 1096(%[c],%q[i],4), %k[a]\n\t"      \
  "bextrl %k[s8], %k[" x "], %k[i]\n\t"     \
  "xorl 2120(%[c],%q[i],4), %k[a]\n\t"      \
  "movzbl %b[" x "], %k[i]\n\t"             \
  "addl 3144(%[c],%q[i],4), %k[a]\n\t"      \
  "xorl %k[a], %k[" t "]\n\t"
#define BF_ROUND(k0, k1)                                                                      \
  BF_HALF("l0", "r0", k0) BF_HALF("l1", "r1", k0) BF_HALF("l2", "r2", k0) BF_HALF("l3", "r3", k0) \
      BF_HALF("r0", "l0", k1) BF_HALF("r1", "l1", k1) BF_HALF("r2", "l2", k1) BF_HALF("r3", "l3", k1)

template <bool Encrypt>
inline void rounds4(const blowfish_ctx* c, uint32_t* l, uint32_t* r) {
  uint32_t a, i;
  // Decryption: n = 64 - 8m in pair m, the key words p[16 - 2m] and
  // p[15 - 2m] at c + n and c + n - 4. Encryption: n = 8m - 64, p[2m + 1]
  // and p[2m + 2] at c + n + 68 and c + n + 72.
  int64_t n = Encrypt ? -64 : 64;
  if constexpr (Encrypt)
    asm("1:\n\t" BF_ROUND("68", "72") "addq $8, %[n]\n\t"
        "jnz 1b"
        : [l0] "+r"(l[0]), [l1] "+r"(l[1]), [l2] "+r"(l[2]), [l3] "+r"(l[3]), [r0] "+r"(r[0]), [r1] "+r"(r[1]),
          [r2] "+r"(r[2]), [r3] "+r"(r[3]), [n] "+r"(n), [a] "=&r"(a), [i] "=&r"(i)
        : [c] "r"(c), [s8] "r"(0x0808u), [s16] "r"(0x0810u), [s24] "r"(24u), "m"(*c)
        : "cc");
  else
    asm("1:\n\t" BF_ROUND("0", "-4") "subq $8, %[n]\n\t"
        "jnz 1b"
        : [l0] "+r"(l[0]), [l1] "+r"(l[1]), [l2] "+r"(l[2]), [l3] "+r"(l[3]), [r0] "+r"(r[0]), [r1] "+r"(r[1]),
          [r2] "+r"(r[2]), [r3] "+r"(r[3]), [n] "+r"(n), [a] "=&r"(a), [i] "=&r"(i)
        : [c] "r"(c), [s8] "r"(0x0808u), [s16] "r"(0x0810u), [s24] "r"(24u), "m"(*c)
        : "cc");
}
#undef BF_ROUND
#undef BF_HALF

// BMI1 and BMI2 (BEXTR, SHRX), where the processor paths are allowed.
bool four_lanes() {
  static const bool present = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  }();
  return present && crypto_hardware_allowed();
}

template <bool Encrypt>
inline void lanes4_asm(const blowfish_ctx* c, uint8_t* b) {
  uint32_t l[4], r[4];
  for (int k = 0; k < 4; ++k) {
    std::memcpy(&l[k], b + 8 * k, 4);
    std::memcpy(&r[k], b + 8 * k + 4, 4);
    l[k] ^= c->p[Encrypt ? 0 : 17];
  }
  rounds4<Encrypt>(c, l, r);
  for (int k = 0; k < 4; ++k) {
    const uint32_t nl = r[k] ^ c->p[Encrypt ? 17 : 0];
    std::memcpy(b + 8 * k, &nl, 4);
    std::memcpy(b + 8 * k + 4, &l[k], 4);
  }
}
#else
constexpr bool four_lanes() { return false; }
#endif

template <bool Encrypt>
void blocks(const blowfish_ctx* c, uint8_t* b, size_t n) {
  size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  if (four_lanes())
    for (; i + 4 <= n; i += 4) lanes4_asm<Encrypt>(c, b + 8 * i);
#endif
  for (; i + kLanes <= n; i += kLanes) lanes<kLanes, Encrypt>(c, b + 8 * i);
  for (; i + 4 <= n; i += 4) lanes<4, Encrypt>(c, b + 8 * i);
  for (; i < n; ++i) lanes<1, Encrypt>(c, b + 8 * i);
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Blocks [j, j + w) of a CBC run, deciphered into d: each XORed with the
// block before it (as it was before masking: the stored one, unmasked) and
// stored, the highest first, so that every block's predecessor is still
// ciphertext when it is read.
inline void cbc_finish(uint8_t* b, size_t j, const uint64_t* d, int w, uint64_t iv, uint64_t mask) {
  for (int k = w - 1; k >= 0; --k) {
    const size_t at = j + size_t(k);
    const uint64_t v = d[k] ^ (at ? load64(b + 8 * (at - 1)) ^ mask : iv);
    std::memcpy(b + 8 * at, &v, 8);
  }
}

template <int N>
inline void cbc_lanes(const blowfish_ctx* c, uint8_t* b, size_t j, uint64_t iv, uint64_t mask) {
  uint64_t d[N];
  for (int k = 0; k < N; ++k) d[k] = load64(b + 8 * (j + size_t(k))) ^ mask;
  lanes<N, false>(c, reinterpret_cast<uint8_t*>(d));
  cbc_finish(b, j, d, N, iv, mask);
}

}  // namespace

void blowfish_encrypt_blocks(const blowfish_ctx* ctx, uint8_t* b, size_t n) { blocks<true>(ctx, b, n); }
void blowfish_decrypt_blocks(const blowfish_ctx* ctx, uint8_t* b, size_t n) { blocks<false>(ctx, b, n); }

void blowfish_cbc_decrypt(const blowfish_ctx* ctx, uint8_t* b, size_t n, uint64_t iv, uint64_t mask) {
  size_t i = n;
#if defined(__x86_64__) && defined(__GNUC__)
  if (four_lanes())
    for (; i >= 4; i -= 4) {
      const size_t j = i - 4;
      uint32_t l[4], r[4];
      for (int k = 0; k < 4; ++k) {
        const uint64_t v = load64(b + 8 * (j + size_t(k))) ^ mask;
        l[k] = uint32_t(v) ^ ctx->p[17];
        r[k] = uint32_t(v >> 32);
      }
      rounds4<false>(ctx, l, r);
      uint64_t d[4];
      for (int k = 0; k < 4; ++k) d[k] = (uint64_t(l[k]) << 32) | (r[k] ^ ctx->p[0]);
      cbc_finish(b, j, d, 4, iv, mask);
    }
#endif
  for (; i >= kLanes; i -= kLanes) cbc_lanes<kLanes>(ctx, b, i - kLanes, iv, mask);
  for (; i >= 4; i -= 4) cbc_lanes<4>(ctx, b, i - 4, iv, mask);
  for (; i; --i) cbc_lanes<1>(ctx, b, i - 1, iv, mask);
}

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
