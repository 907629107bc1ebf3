// Sector encryption and decryption: per-sector IV and whitening, CBC passes, many sectors at once.
#include "crypto/sector.h"

#include <bit>
#include <cstring>

#include "aes_hw.h"
#include "cipher_sched.h"
#include "crypto/cipher.h"
#include "crypto/cpu.h"
#include "crc_word.h"
#include "serpent_simd.h"

static_assert(std::endian::native == std::endian::little, "sector words are little-endian in memory");

namespace {

constexpr uint32_t kSector = 512;

// XOR of 8 or 16 bytes.
inline void xor_into(uint8_t* dst, const uint8_t* src, int n) {
  uint64_t a, b;
  for (int i = 0; i < n; i += 8) {
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    a ^= b;
    std::memcpy(dst + i, &a, 8);
  }
}

struct Chain {
  uint8_t iv[16];
  uint8_t wh[16];  // w0 w1 w0 w1
  Chain(const uint32_t* ivw, const uint32_t* w, int bs) {
    std::memset(iv, 0, sizeof iv);
    std::memcpy(iv, ivw, bs == 16 ? 16 : 8);
    for (int i = 0; i < 4; ++i) std::memcpy(wh + 4 * i, &w[i & 1], 4);
  }
};

template <int bs, class Enc>
inline void cbc_encrypt(uint8_t* buf, uint64_t blocks, const Chain& c, Enc enc) {
  uint8_t chain[16];
  std::memcpy(chain, c.iv, 16);
  for (uint64_t i = 0; i < blocks; ++i, buf += bs) {
    xor_into(buf, chain, bs);
    enc(buf);
    std::memcpy(chain, buf, size_t(bs));
    xor_into(buf, c.wh, bs);
  }
}

template <int bs, class Dec>
inline void cbc_decrypt(uint8_t* buf, uint64_t blocks, const Chain& c, Dec dec) {
  uint8_t chain[16], saved[16];
  std::memcpy(chain, c.iv, 16);
  for (uint64_t i = 0; i < blocks; ++i, buf += bs) {
    xor_into(buf, c.wh, bs);
    std::memcpy(saved, buf, size_t(bs));
    dec(buf);
    xor_into(buf, chain, bs);
    std::memcpy(chain, saved, size_t(bs));
  }
}

// Runs f with a block function of the single cipher `id` in the given direction.
template <bool Encrypt, class F>
inline void with_cipher(int32_t id, const void* s, F f) {
  switch (id) {
    case CIPHER_AES: {
      auto* a = static_cast<const AesSchedule*>(s);
      if constexpr (Encrypt)
        f([a](uint8_t* b) { aes_encrypt_block(b, b, &a->enc); });
      else
        f([a](uint8_t* b) { aes_decrypt_block(b, b, &a->dec); });
      break;
    }
    case CIPHER_BLOWFISH: {
      auto* k = static_cast<const blowfish_ctx*>(s);
      f([k](uint8_t* b) {
        uint32_t w[2];
        std::memcpy(w, b, 8);
        if constexpr (Encrypt)
          blowfish_encrypt_block(w, k);
        else
          blowfish_decrypt_block(w, k);
        std::memcpy(b, w, 8);
      });
      break;
    }
    case CIPHER_CAST5: {
      auto* k = static_cast<const cast5_ctx*>(s);
      f([k](uint8_t* b) { cast5_ecb_block(b, b, k, Encrypt ? 1 : 0); });
      break;
    }
    case CIPHER_SERPENT: {
      auto* k = static_cast<const serpent_ctx*>(s);
      if constexpr (Encrypt)
        f([k](uint8_t* b) { serpent_encrypt_block(b, b, k); });
      else
        f([k](uint8_t* b) { serpent_decrypt_block(b, b, k); });
      break;
    }
    case CIPHER_TRIPLE_DES: {
      auto* k = static_cast<const Des3Schedule*>(s);
      f([k](uint8_t* b) { des3_ecb_block(b, b, &k->k[0], &k->k[1], &k->k[2], Encrypt ? 1 : 0); });
      break;
    }
    case CIPHER_TWOFISH: {
      auto* k = static_cast<const twofish_ctx*>(s);
      if constexpr (Encrypt)
        f([k](uint8_t* b) { twofish_encrypt_block(k, b, b); });
      else
        f([k](uint8_t* b) { twofish_decrypt_block(k, b, b); });
      break;
    }
    case CIPHER_DES: {
      auto* k = static_cast<const des_ctx*>(s);
      f([k](uint8_t* b) {
        uint32_t w[2];
        std::memcpy(w, b, 8);
        des_ecb_block(w, k, Encrypt ? 1 : 0);
        std::memcpy(b, w, 8);
      });
      break;
    }
    default: break;
  }
}

// ---- many sectors side by side ----

// One CBC pass: a single cipher, or (set != 0) the set's cascade.
struct Pass {
  int32_t set;
  int32_t cipher;
  const uint8_t* sched;
};

void encrypt_blocks(int32_t id, uint8_t* b, size_t n, const void* s) {
  switch (id) {
    case CIPHER_AES: aes_encrypt_ecb(b, b, n, &static_cast<const AesSchedule*>(s)->enc); return;
    case CIPHER_SERPENT: serpent_encrypt_blocks(static_cast<const serpent_ctx*>(s), b, b, n); return;
    case CIPHER_TWOFISH: twofish_encrypt_blocks(static_cast<const twofish_ctx*>(s), b, b, n); return;
    case CIPHER_BLOWFISH: blowfish_encrypt_blocks(static_cast<const blowfish_ctx*>(s), b, n); return;
    case CIPHER_CAST5: cast5_encrypt_blocks(static_cast<const cast5_ctx*>(s), b, n); return;
    case CIPHER_DES: des_ecb_blocks(b, n, static_cast<const des_ctx*>(s), 1); return;
    case CIPHER_TRIPLE_DES: {
      auto* k = static_cast<const Des3Schedule*>(s);
      des3_ecb_blocks(b, n, &k->k[0], &k->k[1], &k->k[2], 1);
      return;
    }
    default: {
      size_t bs = size_t(cipher_block_size(id));
      with_cipher<true>(id, s, [&](auto enc) {
        for (size_t i = 0; i < n; ++i) enc(b + bs * i);
      });
    }
  }
}

void decrypt_blocks(int32_t id, uint8_t* b, size_t n, const void* s) {
  switch (id) {
    case CIPHER_AES: aes_decrypt_ecb(b, b, n, &static_cast<const AesSchedule*>(s)->dec); return;
    case CIPHER_SERPENT: serpent_decrypt_blocks(static_cast<const serpent_ctx*>(s), b, b, n); return;
    case CIPHER_TWOFISH: twofish_decrypt_blocks(static_cast<const twofish_ctx*>(s), b, b, n); return;
    case CIPHER_BLOWFISH: blowfish_decrypt_blocks(static_cast<const blowfish_ctx*>(s), b, n); return;
    case CIPHER_CAST5: cast5_decrypt_blocks(static_cast<const cast5_ctx*>(s), b, n); return;
    case CIPHER_DES: des_ecb_blocks(b, n, static_cast<const des_ctx*>(s), 0); return;
    case CIPHER_TRIPLE_DES: {
      auto* k = static_cast<const Des3Schedule*>(s);
      des3_ecb_blocks(b, n, &k->k[0], &k->k[1], &k->k[2], 0);
      return;
    }
    default: {
      size_t bs = size_t(cipher_block_size(id));
      with_cipher<false>(id, s, [&](auto dec) {
        for (size_t i = 0; i < n; ++i) dec(b + bs * i);
      });
    }
  }
}

void pass_encrypt(const Pass& p, uint8_t* b, size_t n) {
  if (!p.set) {
    encrypt_blocks(p.cipher, b, n, p.sched);
    return;
  }
  const uint8_t* s = p.sched;
  for (int32_t c = cipher_set_first_cipher(p.set); c; c = cipher_set_next_cipher(p.set, c)) {
    encrypt_blocks(c, b, n, s);
    s += cipher_schedule_size(c);
  }
}

void pass_decrypt(const Pass& p, uint8_t* b, size_t n) {
  if (!p.set) {
    decrypt_blocks(p.cipher, b, n, p.sched);
    return;
  }
  const uint8_t* s = p.sched + cipher_set_schedule_size(p.set);
  for (int32_t c = cipher_set_last_cipher(p.set); c; c = cipher_set_prev_cipher(p.set, c)) {
    s -= cipher_schedule_size(c);
    decrypt_blocks(c, b, n, s);
  }
}

constexpr uint32_t kGroup = 16;

void group_chains(uint64_t first, uint32_t g, int bs, const uint8_t* seed, uint8_t (*iv)[16], uint8_t (*wh)[16]) {
  for (uint32_t k = 0; k < g; ++k) {
    uint32_t ivw[4] = {}, w[2];
    sector_iv_whitening(first + k, bs, ivw, seed, w);
    std::memcpy(iv[k], ivw, 16);
    for (int i = 0; i < 4; ++i) std::memcpy(wh[k] + 4 * i, &w[i & 1], 4);
  }
}

// One pass over g <= kGroup sectors: block i of every sector goes through
// the cipher together.
template <int bs>
void encrypt_group(uint8_t* buf, uint64_t first, uint32_t g, const Pass& p, const uint8_t* seed) {
  uint8_t chain[kGroup][16], wh[kGroup][16], x[kGroup * 16];
  group_chains(first, g, bs, seed, chain, wh);
  for (uint32_t off = 0; off < kSector; off += bs) {
    for (uint32_t k = 0; k < g; ++k) {
      std::memcpy(x + bs * k, buf + kSector * k + off, bs);
      xor_into(x + bs * k, chain[k], bs);
    }
    pass_encrypt(p, x, g);
    for (uint32_t k = 0; k < g; ++k) {
      std::memcpy(chain[k], x + bs * k, bs);
      xor_into(x + bs * k, wh[k], bs);
      std::memcpy(buf + kSector * k + off, x + bs * k, bs);
    }
  }
}

// Decryption needs no chain: every block of the g sectors at once.
template <int bs>
void decrypt_group(uint8_t* buf, uint64_t first, uint32_t g, const Pass& p, const uint8_t* seed) {
  uint8_t iv[kGroup][16], wh[kGroup][16];
  uint8_t saved[kGroup * kSector];
  group_chains(first, g, bs, seed, iv, wh);
  for (uint32_t k = 0; k < g; ++k)
    for (uint32_t off = 0; off < kSector; off += bs) xor_into(buf + kSector * k + off, wh[k], bs);
  std::memcpy(saved, buf, size_t(g) * kSector);
  pass_decrypt(p, buf, size_t(g) * kSector / bs);
  for (uint32_t k = 0; k < g; ++k) {
    uint8_t* s = buf + kSector * k;
    xor_into(s, iv[k], bs);
    for (uint32_t off = bs; off < kSector; off += bs) xor_into(s + off, saved + kSector * k + off - bs, bs);
  }
}

// Encryption of 8-byte blocks, g <= kWideGroup sectors: block i of every
// sector through the cipher together (the bit-sliced DES takes 128 or 256).
constexpr uint32_t kWideGroup = 256;

void encrypt_group_narrow(uint8_t* buf, uint64_t first, uint32_t g, const Pass& p, const uint8_t* seed) {
  uint64_t x[kWideGroup], wh[kWideGroup];  // x: the chain, then the block through the cipher
  for (uint32_t k = 0; k < g; ++k) {
    uint32_t iv[4] = {}, w[2];
    sector_iv_whitening(first + k, 8, iv, seed, w);
    std::memcpy(&x[k], iv, 8);
    std::memcpy(&wh[k], w, 8);
  }
  for (uint32_t off = 0; off < kSector; off += 8) {
    for (uint32_t k = 0; k < g; ++k) {
      uint64_t v;
      std::memcpy(&v, buf + kSector * k + off, 8);
      x[k] ^= v;
    }
    pass_encrypt(p, reinterpret_cast<uint8_t*>(x), g);
    for (uint32_t k = 0; k < g; ++k) {
      const uint64_t v = x[k] ^ wh[k];
      std::memcpy(buf + kSector * k + off, &v, 8);
    }
  }
}

// Whether every cipher of the set has 8-byte blocks.
bool narrow_set(int32_t set) {
  for (int32_t c = cipher_set_first_cipher(set); c; c = cipher_set_next_cipher(set, c))
    if (cipher_block_size(c) != 8) return false;
  return true;
}

template <bool Encrypt>
void run_group(uint8_t* buf, uint64_t first, uint32_t g, const Pass& p, int bs, const uint8_t* seed) {
  if (bs == 8)
    Encrypt ? encrypt_group_narrow(buf, first, g, p, seed) : decrypt_group<8>(buf, first, g, p, seed);
  else if (bs == 16)
    Encrypt ? encrypt_group<16>(buf, first, g, p, seed) : decrypt_group<16>(buf, first, g, p, seed);
}

// One cipher's CBC decryption of g sectors (a pass of an inner-CBC set is the
// cipher's own set's sector decryption): the AES and Serpent sector paths
// where the machine has them.
void decrypt_cipher_group(uint8_t* buf, uint64_t first, uint32_t g, int32_t c, const uint8_t* s, const uint8_t* seed) {
  if constexpr (aes_hw::kBuilt) {
    if (c == CIPHER_AES && crypto_hardware_aes())
      return aes_hw::decrypt_sectors(buf, first, g, seed, &reinterpret_cast<const AesSchedule*>(s)->dec);
  }
  if (c == CIPHER_SERPENT && serpent_decrypt_sectors(reinterpret_cast<const serpent_ctx*>(s), buf, first, g, seed))
    return;
  if ((c == CIPHER_BLOWFISH && blowfish_cbc_in_registers()) ||
      (c == CIPHER_CAST5 && cast5_cbc_in_registers(reinterpret_cast<const cast5_ctx*>(s)))) {
    // Sector by sector: the chain and whitening in the cipher's pass, the
    // working set one sector and the tables.
    for (uint32_t k = 0; k < g; ++k) {
      uint32_t ivw[4] = {}, w[2];
      sector_iv_whitening(first + k, 8, ivw, seed, w);
      uint8_t* p = buf + size_t(kSector) * k;
      const uint64_t iv = uint64_t(ivw[0]) | uint64_t(ivw[1]) << 32, mask = uint64_t(w[0]) | uint64_t(w[1]) << 32;
      if (c == CIPHER_BLOWFISH)
        blowfish_cbc_decrypt(reinterpret_cast<const blowfish_ctx*>(s), p, kSector / 8, iv, mask);
      else
        cast5_cbc_decrypt(reinterpret_cast<const cast5_ctx*>(s), p, kSector / 8, iv, mask);
    }
    return;
  }
  run_group<false>(buf, first, g, Pass{0, c, s}, cipher_block_size(c), seed);
}

template <bool Encrypt>
void sectors(uint8_t* buf, uint64_t first, uint64_t count, const void* schedules, const uint8_t* seed, int32_t set) {
  int32_t mode = cipher_set_mode(set);
  const uint8_t* base = static_cast<const uint8_t*>(schedules);
  const uint32_t group = Encrypt && narrow_set(set) ? kWideGroup : kGroup;
  while (count) {
    uint32_t g = count < group ? uint32_t(count) : group;
    if (mode == MODE_OUTER_CBC) {
      run_group<Encrypt>(buf, first, g, Pass{set, 0, base}, cipher_block_size(cipher_set_first_cipher(set)), seed);
    } else if (mode == MODE_CBC || mode == MODE_INNER_CBC) {
      if constexpr (Encrypt) {
        const uint8_t* s = base;
        for (int32_t c = cipher_set_first_cipher(set); c; c = cipher_set_next_cipher(set, c)) {
          run_group<true>(buf, first, g, Pass{0, c, s}, cipher_block_size(c), seed);
          s += cipher_schedule_size(c);
        }
      } else {
        const uint8_t* s = base + cipher_set_schedule_size(set);
        for (int32_t c = cipher_set_last_cipher(set); c; c = cipher_set_prev_cipher(set, c)) {
          s -= cipher_schedule_size(c);
          decrypt_cipher_group(buf, first, g, c, s, seed);
        }
      }
    } else {
      return;
    }
    buf += uint64_t(g) * kSector;
    first += g;
    count -= g;
  }
}

}  // namespace

void sector_iv_whitening(uint64_t sector, int32_t block_size, uint32_t* iv, const uint8_t seed[32],
                         uint32_t whitening[2]) {
  uint32_t lo = uint32_t(sector), hi = uint32_t(sector >> 32);
  uint32_t t[8];
  for (int i = 0; i < 8; ++i) {
    uint32_t s;
    std::memcpy(&s, seed + 4 * i, 4);
    t[i] = s ^ ((i & 1) ? hi : lo);
  }
  auto crc = [&](int i) { return crc_detail::crc32_word(t[i]); };
  iv[0] = t[0];
  iv[1] = t[1];
  if (block_size == 8) {
    whitening[0] = crc(5) ^ crc(2);
    whitening[1] = crc(4) ^ crc(3);
  } else if (block_size == 16) {
    iv[2] = t[2];
    iv[3] = t[3];
    whitening[0] = crc(4) ^ crc(7);
    whitening[1] = crc(5) ^ crc(6);
  } else {
    whitening[0] = whitening[1] = 0;
  }
}

void encrypt_buffer_cbc(uint8_t* buf, uint64_t length, const void* schedules, const uint32_t* iv,
                        const uint32_t whitening[2], int32_t set, int32_t cipher) {
  int bs = cipher_block_size(set ? cipher_set_first_cipher(set) : cipher);
  if (bs == 0) return;
  Chain c(iv, whitening, bs);
  uint64_t blocks = length / uint64_t(bs);
  auto run = [&](auto enc) {
    if (bs == 8)
      cbc_encrypt<8>(buf, blocks, c, enc);
    else if (bs == 16)
      cbc_encrypt<16>(buf, blocks, c, enc);
  };
  if (set)
    run([&](uint8_t* b) { cipher_set_encrypt_block(set, b, schedules); });
  else
    with_cipher<true>(cipher, schedules, run);
}

void decrypt_buffer_cbc(uint8_t* buf, uint32_t length, const void* schedules, const uint32_t* iv,
                        const uint32_t whitening[2], int32_t set, int32_t cipher) {
  int bs = cipher_block_size(set ? cipher_set_first_cipher(set) : cipher);
  if (bs == 0) return;
  Chain c(iv, whitening, bs);
  uint64_t blocks = length / uint32_t(bs);
  auto run = [&](auto dec) {
    if (bs == 8)
      cbc_decrypt<8>(buf, blocks, c, dec);
    else if (bs == 16)
      cbc_decrypt<16>(buf, blocks, c, dec);
  };
  if (set)
    run([&](uint8_t* b) { cipher_set_decrypt_block(set, b, schedules); });
  else
    with_cipher<false>(cipher, schedules, run);
}

void encrypt_buffer(uint8_t* buf, uint64_t length, const void* schedules, const uint32_t* iv,
                    const uint32_t whitening[2], int32_t set) {
  int32_t mode = cipher_set_mode(set);
  if (mode == MODE_CBC || mode == MODE_INNER_CBC) {
    const uint8_t* s = static_cast<const uint8_t*>(schedules);
    for (int32_t c = cipher_set_first_cipher(set); c; c = cipher_set_next_cipher(set, c)) {
      encrypt_buffer_cbc(buf, length, s, iv, whitening, 0, c);
      s += cipher_schedule_size(c);
    }
  } else if (mode == MODE_OUTER_CBC) {
    encrypt_buffer_cbc(buf, length, schedules, iv, whitening, set, 0);
  }
}

void decrypt_buffer(uint8_t* buf, uint64_t length, const void* schedules, const uint32_t* iv,
                    const uint32_t whitening[2], int32_t set) {
  int32_t mode = cipher_set_mode(set);
  if (length > UINT32_MAX) return;
  if (mode == MODE_CBC || mode == MODE_INNER_CBC) {
    const uint8_t* s = static_cast<const uint8_t*>(schedules) + cipher_set_schedule_size(set);
    for (int32_t c = cipher_set_last_cipher(set); c; c = cipher_set_prev_cipher(set, c)) {
      s -= cipher_schedule_size(c);
      decrypt_buffer_cbc(buf, uint32_t(length), s, iv, whitening, 0, c);
    }
  } else if (mode == MODE_OUTER_CBC) {
    decrypt_buffer_cbc(buf, uint32_t(length), schedules, iv, whitening, set, 0);
  }
}

void encrypt_sectors(uint8_t* buf, uint64_t first, uint64_t count, const void* schedules, const uint8_t seed[32],
                     int32_t set) {
  if constexpr (aes_hw::kBuilt) {
    if (set == 1 && crypto_hardware_aes())
      return aes_hw::encrypt_sectors(buf, buf, first, count, seed, &static_cast<const AesSchedule*>(schedules)->enc);
  }
  sectors<true>(buf, first, count, schedules, seed, set);
}

void encrypt_sectors_to(const uint8_t* in, uint8_t* out, uint64_t first, uint64_t count, const void* schedules,
                        const uint8_t seed[32], int32_t set) {
  if constexpr (aes_hw::kBuilt) {
    if (set == 1 && crypto_hardware_aes())
      return aes_hw::encrypt_sectors(in, out, first, count, seed, &static_cast<const AesSchedule*>(schedules)->enc);
  }
  if (in != out) std::memcpy(out, in, count * 512);
  sectors<true>(out, first, count, schedules, seed, set);
}

void decrypt_sectors(uint8_t* buf, uint64_t first, uint32_t count, const void* schedules, const uint8_t seed[32],
                     int32_t set) {
  if constexpr (aes_hw::kBuilt) {
    if (set == 1 && crypto_hardware_aes())
      return aes_hw::decrypt_sectors(buf, first, count, seed, &static_cast<const AesSchedule*>(schedules)->dec);
  }
  if (set == 4 && serpent_decrypt_sectors(static_cast<const serpent_ctx*>(schedules), buf, first, count, seed)) return;
  sectors<false>(buf, first, count, schedules, seed, set);
}
