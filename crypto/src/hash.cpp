// SHA-1, RIPEMD-160, HMAC and PBKDF2 over either, and the CRC-32 of zip and zlib.
#include "crypto/hash.h"

#include <array>
#include <cstring>

#include "crypto/secure.h"
#include "sha1_hw.h"
#include <win32/byteorder.h>

namespace {

// Computes SHA-1 and RIPEMD-160 digests, HMAC and PBKDF2 over either of them, and the reflected
// CRC-32. Both hashes take the same course: init sets five chaining words, update compresses whole
// 64-byte blocks and keeps the remainder in the context, and final pads by way of update and
// writes the words out. The keyed code is written once, as templates over two small types that
// name the hash. After the first iteration of each block, PBKDF2 leaves the contexts aside and
// calls the compression function directly on words.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// ---- SHA-1 -----------------------------------------------------------------

void sha1_block(uint32_t h[5], const uint8_t* p) {
  uint32_t w[16];
  // SHA-1 reads its message big-endian; sha1_compress expects the words already converted to
  // native values.
  for (int i = 0; i < 16; ++i) w[i] = be::Get32(p + 4 * i);
  sha1_compress(h, w);
}

// ---- RIPEMD-160 --------------------------------------------------------------

constexpr uint8_t kR[80] = {0,  1, 2,  3, 4,  5,  6, 7,  8, 9,  10, 11, 12, 13, 14, 15, 7,  4,  13, 1,
                            10, 6, 15, 3, 12, 0,  9, 5,  2, 14, 11, 8,  3,  10, 14, 4,  9,  15, 8,  1,
                            2,  7, 0,  6, 13, 11, 5, 12, 1, 9,  11, 10, 0,  8,  12, 4,  13, 3,  7,  15,
                            14, 5, 6,  2, 4,  0,  5, 9,  7, 12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
// The second line's message word for each step, as kR is the first line's. Each run of 16 entries
// is a permutation of 0 to 15, so a round uses every message word once.
constexpr uint8_t kRp[80] = {5,  14, 7,  0,  9,  2,  11, 4,  13, 6, 15, 8, 1,  10, 3,  12, 6, 11, 3, 7,
                             0,  13, 5,  10, 14, 15, 8,  12, 4,  9, 1,  2, 15, 5,  1,  3,  7, 14, 6, 9,
                             11, 8,  12, 2,  10, 0,  4,  13, 8,  6, 4,  1, 3,  11, 15, 0,  5, 12, 2, 13,
                             9,  7,  10, 14, 12, 15, 10, 4,  1,  5, 8,  7, 6,  2,  13, 14, 0, 3,  9, 11};
// Rotation counts, indexed by step like kR and kRp. They all lie between 5 and 15, so rol never
// sees a shift of 0 or 32, which would be undefined.
constexpr uint8_t kS[80] = {11, 14, 15, 12, 5, 8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13,
                            11, 9,  7,  15, 7, 12, 15, 9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15,
                            14, 8,  13, 6,  5, 12, 7,  5,  11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,
                            8,  6,  5,  12, 9, 15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr uint8_t kSp[80] = {8,  9,  9,  11, 13, 15, 15, 5, 7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,
                             12, 8,  9,  11, 7,  7,  12, 7, 6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14,
                             12, 13, 5,  14, 13, 13, 7,  5, 15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,
                             12, 5,  15, 8,  8,  5,  12, 9, 12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};
// Added constants, one per round of 16 steps (index j / 16). The zero falls in the first round
// here and in the last round of kKp.
constexpr uint32_t kK[5] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
constexpr uint32_t kKp[5] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};

// Bitwise round functions. Case 1 takes y where x is set and z elsewhere; case 3 takes x where z
// is set and y elsewhere.
inline uint32_t rmd_f(int j, uint32_t x, uint32_t y, uint32_t z) {
  switch (j) {
    case 0: return x ^ y ^ z;
    case 1: return (x & y) | (~x & z);
    case 2: return (x | ~y) ^ z;
    case 3: return (x & z) | (y & ~z);
    default: return x ^ (y | ~z);
  }
}

// Runs two separate lines of 80 steps from the same chaining value over the same 16 words and
// joins them only at the end.
void rmd160_compress(uint32_t h[5], const uint32_t* x) {
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  uint32_t ap = a, bp = b, cp = c, dp = d, ep = e;
#pragma GCC unroll 80
  for (int j = 0; j < 80; ++j) {
    int g = j / 16;
    uint32_t t = rol(a + rmd_f(g, b, c, d) + x[kR[j]] + kK[g], kS[j]) + e;
    a = e;
    e = d;
    d = rol(c, 10);
    c = b;
    b = t;
    // The second line goes through the functions backwards: in round 0 it uses function 4 while
    // the first line uses function 0.
    t = rol(ap + rmd_f(4 - g, bp, cp, dp) + x[kRp[j]] + kKp[g], kSp[j]) + ep;
    ap = ep;
    ep = dp;
    dp = rol(cp, 10);
    cp = bp;
    bp = t;
  }
  // Each new chaining word is the next old one plus one variable from each line. The new h[0]
  // waits in t because the sum for h[4] still needs the old h[0].
  uint32_t t = h[1] + c + dp;
  h[1] = h[2] + d + ep;
  h[2] = h[3] + e + ap;
  h[3] = h[4] + a + bp;
  h[4] = h[0] + b + cp;
  h[0] = t;
}

void rmd160_block(uint32_t h[5], const uint8_t* p) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = le::Get32(p + 4 * i);
  rmd160_compress(h, x);
}

// ---- HMAC / PBKDF2 over either hash --------------------------------------------

struct Sha1 {
  using Ctx = sha1_ctx;
  // The byte order of message words, length field and digest; pbkdf2 lays out its word block by
  // it.
  static constexpr bool kBigEndian = true;
  static void compress(uint32_t h[5], const uint32_t w[16]) { sha1_compress(h, w); }
  static void init(Ctx* c) { sha1_init(c); }
  static void update(Ctx* c, const void* d, size_t n) { sha1_update(c, d, n); }
  static void final(uint8_t* out, Ctx* c) { sha1_final(out, c); }
};
struct Rmd160 {
  using Ctx = rmd160_ctx;
  static constexpr bool kBigEndian = false;
  static void compress(uint32_t h[5], const uint32_t w[16]) { rmd160_compress(h, w); }
  static void init(Ctx* c) { rmd160_init(c); }
  static void update(Ctx* c, const void* d, size_t n) { rmd160_update(c, d, n); }
  static void final(uint8_t* out, Ctx* c) { rmd160_final(out, c); }
};

// Inner and outer hash states after the padded key, reused for every message.
template <class H>
struct HmacKey {
  // Each context has absorbed exactly one 64-byte block, so nothing waits in its buffer and h is a
  // complete chaining value, which pbkdf2 reads directly.
  typename H::Ctx inner, outer;

  // A key longer than 64 bytes is replaced by its 20-byte digest; a shorter one is filled up with
  // zeros.
  HmacKey(const void* key, size_t key_len) {
    uint8_t k[64] = {};
    if (key_len > 64) {
      typename H::Ctx c;
      H::init(&c);
      H::update(&c, key, key_len);
      H::final(k, &c);
      secure_wipe(&c, sizeof c);
    } else if (key_len) {
      std::memcpy(k, key, key_len);
    }
    uint8_t pad[64];
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
    H::init(&inner);
    H::update(&inner, pad, 64);
    for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5C;
    H::init(&outer);
    H::update(&outer, pad, 64);
    secure_wipe(k, sizeof k);
    secure_wipe(pad, sizeof pad);
  }
  // The saved states suffice to make tags under this key, so they are wiped as the key would be.
  ~HmacKey() {
    secure_wipe(&inner, sizeof inner);
    secure_wipe(&outer, sizeof outer);
  }

  void tag(const void* msg, size_t len, uint8_t out[20]) const { tag2(msg, len, nullptr, 0, out); }

  // Hashes m1 and m2 as one message under the inner pad, then that digest under the outer pad. It
  // works on copies of the saved contexts, so one key object serves many messages.
  void tag2(const void* m1, size_t l1, const void* m2, size_t l2, uint8_t out[20]) const {
    typename H::Ctx c = inner;
    H::update(&c, m1, l1);
    if (l2) H::update(&c, m2, l2);
    uint8_t ih[20];
    H::final(ih, &c);
    c = outer;
    H::update(&c, ih, 20);
    H::final(out, &c);
    secure_wipe(&c, sizeof c);
    secure_wipe(ih, sizeof ih);
  }
};

// Each iteration hashes one 20-byte message under the precomputed pads:
// two compressions on a block of five message words and fixed padding.
template <class H>
void pbkdf2(const void* password, size_t password_len, const void* salt, size_t salt_len, int iterations, uint8_t* out,
            size_t out_len) {
  // The password is absorbed once here, so its length does not add to the cost of the iterations.
  HmacKey<H> key(password, password_len);
  uint32_t w[16] = {};
  // The length field also counts the pad block hashed before: 84 bytes, or 672 bits. Words 5 to 15
  // stay fixed from here on; only words 0 to 4 change.
  constexpr uint32_t kBits = (64 + 20) * 8;
  if constexpr (H::kBigEndian) {
    w[5] = 0x80000000u;
    w[15] = kBits;
  } else {
    w[5] = 0x80u;
    // The low half of the 64-bit length comes first in a little-endian hash, hence word 14 and not
    // 15.
    w[14] = kBits;
  }
  auto word = [](const uint8_t* p) {
    if constexpr (H::kBigEndian)
      return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    else
      return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  };
  uint8_t u[20];
  uint32_t t[5], h[5];
  // Block numbers start at 1 and each block yields up to 20 bytes: for out_len 32, the first gives
  // 20 and the second 12.
  for (uint32_t block = 1; out_len > 0; ++block) {
    uint8_t be[4] = {uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8), uint8_t(block)};
    // The first iteration goes through the contexts because the salt may have any length. The
    // block number is big-endian for both hashes.
    key.tag2(salt, salt_len, be, 4, u);
    for (int i = 0; i < 5; ++i) t[i] = w[i] = word(u + 4 * i);
    // Counting starts at 2 because tag2 did the first iteration.
    for (int j = 2; j <= iterations; ++j) {
      // The inner result becomes the message of the outer compression, whose result is the next
      // iteration's message. h is reloaded each time because compress updates it in place.
      std::memcpy(h, key.inner.h, 20);
      H::compress(h, w);
      std::memcpy(w, h, 20);
      std::memcpy(h, key.outer.h, 20);
      H::compress(h, w);
      std::memcpy(w, h, 20);
      for (int i = 0; i < 5; ++i) t[i] ^= h[i];
    }
    for (int i = 0; i < 5; ++i)
      for (int k = 0; k < 4; ++k) u[4 * i + k] = uint8_t(H::kBigEndian ? t[i] >> (24 - 8 * k) : t[i] >> (8 * k));
    size_t n = out_len < 20 ? out_len : 20;
    std::memcpy(out, u, n);
    out += n;
    out_len -= n;
  }
  secure_wipe(u, sizeof u);
  secure_wipe(t, sizeof t);
  secure_wipe(h, sizeof h);
  secure_wipe(w, sizeof w);
}

// ---- CRC-32 --------------------------------------------------------------------

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Handles one bit per pass, lowest first. For i = 128, seven plain shifts leave 1, and the
    // eighth pass gives 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

}  // namespace

// Leaves the input words unchanged, which pbkdf2 depends on to keep its padding from call to call.
void sha1_compress(uint32_t h[5], const uint32_t in[16]) {
  if constexpr (kSha1HwBuilt) {
    if (sha1_hw_available()) return sha1_compress_hw(h, in);
  }
  uint32_t w[16];
  std::memcpy(w, in, sizeof w);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  // Keeps the schedule in a ring of 16 words. Step 16 combines slots 13, 8, 2 and 0 and overwrites
  // slot 0, so W must be called once per step, in ascending order.
  auto W = [&](int i) -> uint32_t {
    if (i < 16) return w[i];
    uint32_t x = rol(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
    w[i & 15] = x;
    return x;
  };
#define VANDU_SHA1_STEP(f, k, i)                   \
  {                                                \
    uint32_t t = rol(a, 5) + (f) + e + (k) + W(i); \
    e = d;                                         \
    d = c;                                         \
    c = rol(b, 30);                                \
    b = a;                                         \
    a = t;                                         \
  }
#pragma GCC unroll 20
  // This form picks c where b is set and d elsewhere. The third loop's expression is the majority
  // of b, c and d.
  for (int i = 0; i < 20; ++i) VANDU_SHA1_STEP(d ^ (b & (c ^ d)), 0x5A827999u, i)
#pragma GCC unroll 20
  for (int i = 20; i < 40; ++i) VANDU_SHA1_STEP(b ^ c ^ d, 0x6ED9EBA1u, i)
#pragma GCC unroll 20
  for (int i = 40; i < 60; ++i) VANDU_SHA1_STEP((b & c) | (d & (b | c)), 0x8F1BBCDCu, i)
#pragma GCC unroll 20
  for (int i = 60; i < 80; ++i) VANDU_SHA1_STEP(b ^ c ^ d, 0xCA62C1D6u, i)
#undef VANDU_SHA1_STEP
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

void sha1_init(sha1_ctx* ctx) {
  ctx->length = 0;
  ctx->h[0] = 0x67452301;
  ctx->h[1] = 0xEFCDAB89;
  ctx->h[2] = 0x98BADCFE;
  ctx->h[3] = 0x10325476;
  ctx->h[4] = 0xC3D2E1F0;
}

void sha1_update(sha1_ctx* ctx, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t used = ctx->length % 64;
  ctx->length += len;
  if (used) {
    // Completes the waiting block first. With 60 bytes waiting and 10 arriving, 4 fill the block
    // and 6 remain for the code below.
    size_t n = 64 - used < len ? 64 - used : len;
    std::memcpy(ctx->buf + used, p, n);
    p += n;
    len -= n;
    // Without this return a block that is not yet full would be compressed.
    if (used + n < 64) return;
    sha1_block(ctx->h, ctx->buf);
  }
  for (; len >= 64; p += 64, len -= 64) sha1_block(ctx->h, p);
  if (len) std::memcpy(ctx->buf, p, len);
}

void sha1_final(uint8_t digest[20], sha1_ctx* ctx) {
  // Taken before the padding is added, since sha1_update counts those bytes into length too.
  uint64_t bits = ctx->length * 8;
  uint8_t pad[72] = {0x80};
  size_t used = ctx->length % 64;
  // Pads to 56 modulo 64, leaving eight bytes for the length. With 55 bytes waiting padlen is 1;
  // with 56 it is 64, which takes a further block and uses all 72 bytes of pad.
  size_t padlen = (used < 56 ? 56 : 120) - used;
  for (int i = 0; i < 8; ++i) pad[padlen + i] = uint8_t(bits >> (56 - 8 * i));
  sha1_update(ctx, pad, padlen + 8);
  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = uint8_t(ctx->h[i] >> 24);
    digest[4 * i + 1] = uint8_t(ctx->h[i] >> 16);
    digest[4 * i + 2] = uint8_t(ctx->h[i] >> 8);
    digest[4 * i + 3] = uint8_t(ctx->h[i]);
  }
}

void rmd160_init(rmd160_ctx* ctx) {
  ctx->h[0] = 0x67452301;
  ctx->h[1] = 0xEFCDAB89;
  ctx->h[2] = 0x98BADCFE;
  ctx->h[3] = 0x10325476;
  ctx->h[4] = 0xC3D2E1F0;
  ctx->bits = 0;
}

void rmd160_update(rmd160_ctx* ctx, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // This context counts bits where the SHA-1 one counts bytes; the buffering is otherwise the
  // same.
  size_t used = (ctx->bits / 8) % 64;
  ctx->bits += uint64_t(len) * 8;
  if (used) {
    size_t n = 64 - used < len ? 64 - used : len;
    std::memcpy(ctx->buf + used, p, n);
    p += n;
    len -= n;
    if (used + n < 64) return;
    rmd160_block(ctx->h, ctx->buf);
  }
  for (; len >= 64; p += 64, len -= 64) rmd160_block(ctx->h, p);
  if (len) std::memcpy(ctx->buf, p, len);
}

void rmd160_final(uint8_t digest[20], rmd160_ctx* ctx) {
  uint64_t bits = ctx->bits;
  uint8_t pad[72] = {0x80};
  size_t used = (bits / 8) % 64;
  size_t padlen = (used < 56 ? 56 : 120) - used;
  // Padding is as in sha1_final, but the length goes in low byte first.
  for (int i = 0; i < 8; ++i) pad[padlen + i] = uint8_t(bits >> (8 * i));
  rmd160_update(ctx, pad, padlen + 8);
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = uint8_t(ctx->h[i] >> (8 * k));
  // The context is all zeros afterwards and must be set up again before further use; tag2 does so
  // by copying a saved context over it.
  std::memset(ctx, 0, sizeof *ctx);
}

void hmac_sha1(const void* key, size_t key_len, const void* msg, size_t msg_len, uint8_t* out, size_t out_len) {
  uint8_t tag[20];
  // The full tag goes to a local buffer first because out may be shorter than 20 bytes.
  HmacKey<Sha1>(key, key_len).tag(msg, msg_len, tag);
  std::memcpy(out, tag, out_len < 20 ? out_len : 20);
  secure_wipe(tag, sizeof tag);
}

void hmac_rmd160(const void* key, size_t key_len, const void* msg, size_t msg_len, uint8_t out[20]) {
  HmacKey<Rmd160>(key, key_len).tag(msg, msg_len, out);
}

void pbkdf2_hmac_sha1(const void* password, size_t password_len, const void* salt, size_t salt_len, int iterations,
                      uint8_t* out, size_t out_len) {
  pbkdf2<Sha1>(password, password_len, salt, salt_len, iterations, out, out_len);
}

void pbkdf2_hmac_rmd160(const void* password, size_t password_len, const void* salt, size_t salt_len, int iterations,
                        uint8_t* out, size_t out_len) {
  pbkdf2<Rmd160>(password, password_len, salt, salt_len, iterations, out, out_len);
}

// Applies no inversion before or after, so a running value can be carried from one piece of data
// to the next.
uint32_t crc32_update(uint32_t crc, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Starts from all ones and inverts the result, the form zip uses.
uint32_t crc32_buffer(const void* data, size_t len) { return ~crc32_update(0xFFFFFFFFu, data, len); }

uint32_t crc32_u32(const void* p) { return crc32_buffer(p, 4); }
