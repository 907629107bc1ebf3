// Data protection for the calling user: ChaCha20-Poly1305 under a key of
// the user's own, kept in the machine's "protect" folder.
#include "win32/dpapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win32/base.h"
#include <win32/byteorder.h>
#include "win32/bcrypt.h"
#include "win32/errors.h"
#include "win32/identity.h"
#include "win32/machine.h"
#include "win32/memory.h"

namespace vandu::aead {

namespace {

// Encrypts a caller's data into a self-describing blob and opens it again, with a per-user key and
// a machine id that are created as files on first use. Protecting builds a header, authenticates
// it together with the optional entropy, and appends ciphertext and tag. Unprotecting parses that
// header, checks that machine and user match, rebuilds the same authenticated bytes and releases
// plaintext only if the tag agrees. The two directions must therefore agree byte for byte on the
// header layout.
uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void QuarterRound(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 16);
  x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 12);
  x[a] += x[b], x[d] = Rotl(x[d] ^ x[a], 8);
  x[c] += x[d], x[b] = Rotl(x[b] ^ x[c], 7);
}

// Makes 64 bytes of keystream. The state is four fixed words, eight key words, the block counter
// and three nonce words; a different counter under the same key and nonce gives a different block.
void ChaChaBlock(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12], uint8_t out[64]) {
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = le::Get32(key + 4 * i);
  s[12] = counter;
  for (int i = 0; i < 3; ++i) s[13 + i] = le::Get32(nonce + 4 * i);
  uint32_t x[16];
  std::memcpy(x, s, sizeof x);
  // Ten passes of two rounds each, first down the columns and then along the diagonals, make the
  // 20 rounds of ChaCha20.
  for (int i = 0; i < 10; ++i) {
    QuarterRound(x, 0, 4, 8, 12), QuarterRound(x, 1, 5, 9, 13), QuarterRound(x, 2, 6, 10, 14),
        QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15), QuarterRound(x, 1, 6, 11, 12), QuarterRound(x, 2, 7, 8, 13),
        QuarterRound(x, 3, 4, 9, 14);
  }
  // Adding the starting state back keeps the rounds from simply being run in reverse to recover
  // the key.
  for (int i = 0; i < 16; ++i) le::Put32(out + 4 * i, x[i] + s[i]);
  SecureWipe(x, sizeof x);
  SecureWipe(s, sizeof s);
}

// Encrypts and decrypts alike, since XOR undoes itself. With 130 bytes and a starting counter of
// 1, blocks 1 and 2 are used whole and block 3 gives its first 2 bytes.
void ChaChaXor(const uint8_t key[32], uint32_t counter, const uint8_t nonce[12], const uint8_t* in, size_t n,
               uint8_t* out) {
  uint8_t block[64];
  for (size_t done = 0; done < n; done += 64, ++counter) {
    ChaChaBlock(key, counter, nonce, block);
    const size_t k = n - done < 64 ? n - done : 64;
    for (size_t i = 0; i < k; ++i) out[done + i] = static_cast<uint8_t>(in[done + i] ^ block[i]);
  }
  SecureWipe(block, sizeof block);
}

// Poly1305 over whole 16-byte blocks (the AEAD's input is padded to them),
// in five 26-bit limbs.
void Poly1305(const uint8_t key[32], const uint8_t* m, size_t n, uint8_t tag[16]) {
  constexpr uint32_t M = 0x3ffffff;
  // Splits the first half of the key into 26-bit limbs: limb 1 starts at bit 26, which is byte 3
  // plus 2 bits, hence the offset and shift. The masks also clear the bits that Poly1305 requires
  // to be zero in r.
  const uint32_t r0 = le::Get32(key) & M, r1 = (le::Get32(key + 3) >> 2) & 0x3ffff03,
                 r2 = (le::Get32(key + 6) >> 4) & 0x3ffc0ff, r3 = (le::Get32(key + 9) >> 6) & 0x3f03fff,
                 r4 = (le::Get32(key + 12) >> 8) & 0x00fffff;
  // Limb products that reach 2^130 or more wrap round multiplied by 5, because 2^130 equals 5
  // modulo 2^130 - 5.
  const uint32_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
  uint32_t h0 = 0, h1 = 0, h2 = 0, h3 = 0, h4 = 0;
  // A tail shorter than 16 bytes would be left out of the tag, so callers must pad first.
  for (size_t at = 0; at + 16 <= n; at += 16) {
    const uint8_t* b = m + at;
    h0 += le::Get32(b) & M;
    h1 += (le::Get32(b + 3) >> 2) & M;
    h2 += (le::Get32(b + 6) >> 4) & M;
    h3 += (le::Get32(b + 9) >> 6) & M;
    // The extra bit is 2^128, set above each full block: limb 4 starts at bit 104, and 104 + 24 =
    // 128.
    h4 += (le::Get32(b + 12) >> 8) | (1u << 24);
    using U = uint64_t;
    U d0 = U(h0) * r0 + U(h1) * s4 + U(h2) * s3 + U(h3) * s2 + U(h4) * s1;
    U d1 = U(h0) * r1 + U(h1) * r0 + U(h2) * s4 + U(h3) * s3 + U(h4) * s2;
    U d2 = U(h0) * r2 + U(h1) * r1 + U(h2) * r0 + U(h3) * s4 + U(h4) * s3;
    U d3 = U(h0) * r3 + U(h1) * r2 + U(h2) * r1 + U(h3) * r0 + U(h4) * s4;
    U d4 = U(h0) * r4 + U(h1) * r3 + U(h2) * r2 + U(h3) * r1 + U(h4) * r0;
    // Carries bring the limbs back to about 26 bits so that the next block's products still fit in
    // 64 bits. The carry out of the top limb returns to the bottom one times 5.
    uint32_t c = static_cast<uint32_t>(d0 >> 26);
    h0 = static_cast<uint32_t>(d0) & M;
    d1 += c, c = static_cast<uint32_t>(d1 >> 26), h1 = static_cast<uint32_t>(d1) & M;
    d2 += c, c = static_cast<uint32_t>(d2 >> 26), h2 = static_cast<uint32_t>(d2) & M;
    d3 += c, c = static_cast<uint32_t>(d3 >> 26), h3 = static_cast<uint32_t>(d3) & M;
    d4 += c, c = static_cast<uint32_t>(d4 >> 26), h4 = static_cast<uint32_t>(d4) & M;
    h0 += c * 5, c = h0 >> 26, h0 &= M, h1 += c;
  }
  // The loop may leave h1 slightly over 26 bits, so one more full carry pass starts there before
  // the comparison with p.
  uint32_t c = h1 >> 26;
  h1 &= M, h2 += c, c = h2 >> 26, h2 &= M, h3 += c, c = h3 >> 26, h3 &= M, h4 += c, c = h4 >> 26, h4 &= M;
  h0 += c * 5, c = h0 >> 26, h0 &= M, h1 += c;
  // h - p when h >= p = 2^130 - 5.
  uint32_t g0 = h0 + 5;
  c = g0 >> 26, g0 &= M;
  uint32_t g1 = h1 + c;
  c = g1 >> 26, g1 &= M;
  uint32_t g2 = h2 + c;
  c = g2 >> 26, g2 &= M;
  uint32_t g3 = h3 + c;
  c = g3 >> 26, g3 &= M;
  uint32_t g4 = h4 + c - (1u << 26);
  // For h = p, adding 5 carries through every limb and g4 ends at 0, so keep is all ones and the
  // result becomes 0. For a smaller h, g4 borrows, its top bit is set, keep is 0 and h stays.
  // Masks are used instead of a branch on secret values.
  uint32_t keep = (g4 >> 31) - 1;  // all ones when g4 did not borrow
  h0 = (h0 & ~keep) | (g0 & keep), h1 = (h1 & ~keep) | (g1 & keep), h2 = (h2 & ~keep) | (g2 & keep);
  h3 = (h3 & ~keep) | (g3 & keep), h4 = (h4 & ~keep) | (g4 & keep);
  // Repacks five 26-bit limbs into four 32-bit words; w0 takes all of h0 and the low 6 bits of h1.
  // Bits from 128 up drop out.
  const uint32_t w0 = h0 | (h1 << 26), w1 = (h1 >> 6) | (h2 << 20), w2 = (h2 >> 12) | (h3 << 14),
                 w3 = (h3 >> 18) | (h4 << 8);
  // Adds the second half of the key modulo 2^128, with f >> 32 carrying from word to word.
  uint64_t f = uint64_t(w0) + le::Get32(key + 16);
  le::Put32(tag, static_cast<uint32_t>(f));
  f = uint64_t(w1) + le::Get32(key + 20) + (f >> 32);
  le::Put32(tag + 4, static_cast<uint32_t>(f));
  f = uint64_t(w2) + le::Get32(key + 24) + (f >> 32);
  le::Put32(tag + 8, static_cast<uint32_t>(f));
  f = uint64_t(w3) + le::Get32(key + 28) + (f >> 32);
  le::Put32(tag + 12, static_cast<uint32_t>(f));
}

// Computes the tag over padded associated data, padded ciphertext and both lengths. It works on
// ciphertext, so sealing must encrypt first and opening can check before decrypting.
void Tag(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aadSize, const uint8_t* ct,
         size_t size, uint8_t tag[16]) {
  uint8_t block[64];
  // Block 0 supplies the one-time Poly1305 key from its first 32 bytes; the data starts at counter
  // 1, so the two never share keystream.
  ChaChaBlock(key, 0, nonce, block);
  // Rounds up to a multiple of 16: 0 stays 0, 16 stays 16, 20 becomes 32.
  auto padded = [](size_t n) { return (n + 15) / 16 * 16; };
  std::vector<uint8_t> mac(padded(aadSize) + padded(size) + 16, 0);
  if (aadSize) std::memcpy(mac.data(), aad, aadSize);
  if (size) std::memcpy(mac.data() + padded(aadSize), ct, size);
  uint8_t* lengths = mac.data() + mac.size() - 16;
  // The true lengths, as little-endian 64-bit values, tell padding zeros apart from zeros in the
  // data.
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<uint8_t>(static_cast<uint64_t>(aadSize) >> (8 * i));
    lengths[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
  }
  Poly1305(block, mac.data(), mac.size(), tag);
  SecureWipe(block, sizeof block);
}

}  // namespace

// The output needs size + 16 bytes: ciphertext, then tag. A nonce must not be used twice with one
// key, or both messages share the same keystream.
void Seal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aadSize, const uint8_t* in,
          size_t size, uint8_t* out) {
  ChaChaXor(key, 1, nonce, in, size, out);
  Tag(key, nonce, aad, aadSize, out, size, out + size);
}

// Here size includes the 16-byte tag, and out receives size - 16 bytes. On failure out is left
// untouched.
bool Open(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aadSize, const uint8_t* in,
          size_t size, uint8_t* out) {
  if (size < 16) return false;
  const size_t n = size - 16;
  uint8_t tag[16];
  Tag(key, nonce, aad, aadSize, in, n, tag);
  uint8_t diff = 0;
  // Collects the differences of all 16 bytes rather than stopping at the first, so the time taken
  // does not show where a wrong tag departs.
  for (int i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(tag[i] ^ in[n + i]);
  if (diff) return false;
  ChaChaXor(key, 1, nonce, in, n, out);
  return true;
}

}  // namespace vandu::aead

namespace {

constexpr uint8_t kMagic[4] = {'V', 'D', 'P', 'B'};
constexpr uint32_t kVersion = 1;

bool Random(uint8_t* p, size_t n) {
  return BCryptGenRandom(nullptr, p, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == STATUS_SUCCESS;
}

// Reads a secret file of exactly `size` bytes, or makes it from random
// bytes when it does not exist yet; the file stays 0600, its folder 0700.
bool SecretFile(const std::string& path, uint8_t* out, size_t size) {
  const std::string dir = vandu::MachinePath("protect");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  ::chmod(dir.c_str(), 0700);
  // The first pass may create the file; the second reads it back, so the winner and the loser of a
  // race both return the bytes that are really in place.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st {};
      // An existing file that is not regular, has another size or belongs to another user is
      // refused, not replaced: a new key could not open the blobs made with the old one.
      bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(size) &&
                st.st_uid == ::geteuid();
      if (ok && (st.st_mode & 0777) != 0600) ::fchmod(fd, 0600);
      ok = ok && ::read(fd, out, size) == static_cast<ssize_t>(size);
      ::close(fd);
      return ok;
    }
    // Only a missing file leads to creation; a symbolic link or a permission error ends here.
    if (errno != ENOENT) return false;
    // Made under a name of its own, on the disk, then linked in place: a
    // racing process either wins the link or reads the winner's file.
    std::vector<uint8_t> fresh(size);
    if (!Random(fresh.data(), size)) return false;
    const std::string temp = path + ".new." + std::to_string(::getpid());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The sync comes before the link so that the final name never points to bytes not yet written
    // out.
    bool ok = ::write(fd, fresh.data(), size) == static_cast<ssize_t>(size) && ::fsync(fd) == 0;
    ::close(fd);
    SecureWipe(fresh.data(), size);
    // link, unlike rename, fails when the target exists, so a key already in place is not
    // overwritten. EEXIST counts as success because the next pass reads that file.
    ok = ok && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
    ::unlink(temp.c_str());
    if (!ok) return false;
    // Syncs the folder so that the new name also survives a crash; failure here is ignored.
    if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
      ::fsync(d);
      ::close(d);
    }
  }
  return false;
}

// Makes any user name usable as a file name: "Al" gives "416c", and slashes or dots cannot reach
// the path.
std::string Hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += digits[c >> 4], out += digits[c & 15];
  return out;
}

// This name selects the key file, goes into the header and is compared on opening, so changing its
// form would cut users off from their existing blobs.
std::string CurrentUser() {
  const auto& self = vandu::ident::Self();
  return self.system ? std::string("SYSTEM") : self.user;
}

// The machine's identity and the calling user's key.
bool Keys(uint8_t machine[16], uint8_t key[32]) {
  return SecretFile(vandu::MachinePath("protect/machine.id"), machine, 16) &&
         SecretFile(vandu::MachinePath("protect/" + Hex(CurrentUser()) + ".key"), key, 32);
}

void Append(std::vector<uint8_t>& v, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  v.insert(v.end(), b, b + n);
}
void Append32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Header: magic, version, machine id, user name (u16 length), description
// (u32 byte length, UTF-16LE), nonce, then u32 length of what follows:
// ciphertext and tag.
struct Parsed {
  size_t headerSize = 0;
  const uint8_t* machine = nullptr;
  std::string user;
  std::u16string description;
  const uint8_t* nonce = nullptr;
  const uint8_t* sealed = nullptr;
  size_t sealedSize = 0;
};

// Each length is checked against the remaining bytes before it is used, which keeps at <= n and
// the subtraction in need from wrapping. For user "bob", description "Hi" and 5 data bytes, the
// header is 53 bytes, the sealed part 21 and the blob 74.
bool Parse(const uint8_t* p, size_t n, Parsed* out) {
  size_t at = 0;
  auto need = [&](size_t k) { return n - at >= k; };
  if (!need(8) || std::memcmp(p, kMagic, 4) != 0) return false;
  if ((p[4] | (p[5] << 8) | (p[6] << 16) | (static_cast<uint32_t>(p[7]) << 24)) != kVersion) return false;
  at = 8;
  if (!need(18)) return false;
  out->machine = p + at;
  at += 16;
  const size_t userSize = p[at] | (p[at + 1] << 8);
  at += 2;
  if (!need(userSize + 4)) return false;
  out->user.assign(reinterpret_cast<const char*>(p + at), userSize);
  at += userSize;
  const uint32_t descSize = p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
  at += 4;
  // An odd length cannot be UTF-16. The 16 further bytes are the 12-byte nonce and the 4-byte
  // sealed length.
  if (descSize % 2 || !need(static_cast<size_t>(descSize) + 16)) return false;
  for (size_t i = 0; i < descSize; i += 2)
    out->description.push_back(static_cast<char16_t>(p[at + i] | (p[at + i + 1] << 8)));
  at += descSize;
  out->nonce = p + at;
  at += 12;
  const uint32_t sealed = p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
  at += 4;
  out->headerSize = at;
  // The sealed part must hold at least a tag and end exactly where the blob does; trailing bytes
  // are refused.
  if (sealed < 16 || n - at != sealed) return false;
  out->sealed = p + at;
  out->sealedSize = sealed;
  return true;
}

// Entropy is authenticated but not stored in the blob, so the caller must supply the same bytes
// again or the tag will not match. Null and empty entropy count as the same.
std::vector<uint8_t> Aad(const uint8_t* header, size_t size, const DATA_BLOB* entropy) {
  std::vector<uint8_t> aad(header, header + size);
  if (entropy && entropy->pbData && entropy->cbData) Append(aad, entropy->pbData, entropy->cbData);
  return aad;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

}  // namespace

BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                      DWORD flags, DATA_BLOB* out) {
  if (!in || !out || (in->cbData && !in->pbData)) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & CRYPTPROTECT_LOCAL_MACHINE) return Fail(ERROR_NOT_SUPPORTED);
  uint8_t machine[16], key[32], nonce[12];
  // Each call draws a fresh nonce, since the user's key stays the same from call to call.
  if (!Keys(machine, key) || !Random(nonce, sizeof nonce)) {
    SecureWipe(key, sizeof key);
    return Fail(NTE_BAD_KEY_STATE);
  }
  const std::string user = CurrentUser();
  std::vector<uint8_t> blob;
  Append(blob, kMagic, 4);
  Append32(blob, kVersion);
  Append(blob, machine, 16);
  blob.push_back(static_cast<uint8_t>(user.size()));
  blob.push_back(static_cast<uint8_t>(user.size() >> 8));
  Append(blob, user.data(), user.size());
  std::u16string desc = description ? std::u16string(description) : std::u16string();
  Append32(blob, static_cast<uint32_t>(desc.size() * 2));
  for (char16_t c : desc) blob.push_back(static_cast<uint8_t>(c)), blob.push_back(static_cast<uint8_t>(c >> 8));
  Append(blob, nonce, sizeof nonce);
  // Written before the associated data is taken, so the length is authenticated too; the 16 is the
  // tag.
  Append32(blob, in->cbData + 16);
  const size_t header = blob.size();
  // A copy of the header, so the resize below may move the blob without affecting it.
  const std::vector<uint8_t> aad = Aad(blob.data(), header, entropy);
  blob.resize(header + in->cbData + 16);
  vandu::aead::Seal(key, nonce, aad.data(), aad.size(), in->pbData, in->cbData, blob.data() + header);
  SecureWipe(key, sizeof key);
  auto* data = static_cast<BYTE*>(std::malloc(blob.size()));
  if (!data) return Fail(ERROR_OUTOFMEMORY);
  std::memcpy(data, blob.data(), blob.size());
  out->cbData = static_cast<DWORD>(blob.size());
  out->pbData = data;
  return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, PVOID, CRYPTPROTECT_PROMPTSTRUCT*,
                        DWORD, DATA_BLOB* out) {
  // Cleared first, so that a failing call leaves no stale pointer behind.
  if (description) *description = nullptr;
  if (!in || !out || !in->pbData) return Fail(ERROR_INVALID_PARAMETER);
  Parsed p;
  if (!Parse(in->pbData, in->cbData, &p)) return Fail(ERROR_INVALID_DATA);
  uint8_t machine[16], key[32];
  if (!Keys(machine, key)) return Fail(NTE_BAD_KEY_STATE);
  // Another machine's or another user's blob: the key is not this one's.
  if (std::memcmp(machine, p.machine, 16) != 0 || p.user != CurrentUser()) {
    SecureWipe(key, sizeof key);
    return Fail(NTE_BAD_KEY_STATE);
  }
  const std::vector<uint8_t> aad = Aad(in->pbData, p.headerSize, entropy);
  // Cannot wrap, because Parse refuses a sealed part under 16 bytes.
  const size_t size = p.sealedSize - 16;
  // Empty plaintext still gets a one-byte block, so null here can only mean that memory ran out.
  auto* data = static_cast<BYTE*>(std::malloc(size ? size : 1));
  if (!data) {
    SecureWipe(key, sizeof key);
    return Fail(ERROR_OUTOFMEMORY);
  }
  const bool ok = vandu::aead::Open(key, p.nonce, aad.data(), aad.size(), p.sealed, p.sealedSize, data);
  SecureWipe(key, sizeof key);
  if (!ok) {
    std::free(data);
    return Fail(ERROR_INVALID_DATA);
  }
  if (description) {
    auto* d = static_cast<WCHAR*>(std::malloc((p.description.size() + 1) * sizeof(WCHAR)));
    if (d) {
      std::memcpy(d, p.description.data(), p.description.size() * sizeof(WCHAR));
      d[p.description.size()] = 0;
    }
    *description = d;
  }
  // The output blob is filled in only after the tag has matched; from here the caller owns the
  // malloc'd block.
  out->cbData = static_cast<DWORD>(size);
  out->pbData = data;
  return TRUE;
}
