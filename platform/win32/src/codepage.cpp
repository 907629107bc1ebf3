// Code-page conversion: GBK and UTF-8 through iconv, MultiByteToWideChar and its kin, string copies.
#include "win32/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "utf_codec.h"
#include "win32/base.h"

namespace {

// Converts text between GBK, UTF-8 and UTF-16 and supplies the Windows string calls built on that.
// GBK goes through iconv descriptors kept per thread, UTF-8 through the shared codec. The two
// Windows conversion functions check their arguments, convert the whole input into a temporary
// string, then measure or copy it; the vandu helpers use the same converters but replace bad input
// without reporting it. Case folding for UTF-16 sits in FoldUpper, which the case-blind wide
// compares share.
constexpr char16_t kReplacement = 0xFFFD;

// One iconv descriptor per thread and direction, opened on first use.
class IconvCache {
 public:
  iconv_t ToWide() { return Get(toWide_, "UTF-16LE", "CP936"); }
  iconv_t FromWide() { return Get(fromWide_, "CP936", "UTF-16LE"); }
  // A conversion after this (a static destructor on the main thread at exit
  // runs after its thread-locals are gone) opens fresh descriptors.
  ~IconvCache() {
    if (toWide_ != reinterpret_cast<iconv_t>(-1)) iconv_close(toWide_);
    if (fromWide_ != reinterpret_cast<iconv_t>(-1)) iconv_close(fromWide_);
    toWide_ = fromWide_ = reinterpret_cast<iconv_t>(-1);
  }

 private:
  // Opens the descriptor if the slot is still empty and clears what an earlier conversion left
  // behind. A failed open leaves -1 in the slot, so the next call tries again, and callers must
  // check for -1.
  static iconv_t Get(iconv_t& slot, const char* to, const char* from) {
    if (slot == reinterpret_cast<iconv_t>(-1)) slot = iconv_open(to, from);
    iconv(slot, nullptr, nullptr, nullptr, nullptr);  // reset shift state
    return slot;
  }
  iconv_t toWide_ = reinterpret_cast<iconv_t>(-1);
  iconv_t fromWide_ = reinterpret_cast<iconv_t>(-1);
};

// A descriptor carries conversion state, so two threads must not use one at the same time; one set
// per thread needs no lock.
thread_local IconvCache t_iconv;

// GBK -> UTF-16. Returns false when invalid input was met (it is replaced).
bool DecodeGbk(std::string_view in, std::u16string& out) {
  out.clear();
  bool clean = true;
  // ASCII fast path.
  size_t i = 0;
  while (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) out.push_back(static_cast<char16_t>(in[i++]));
  // Pure ASCII ends here and never needs iconv.
  if (i == in.size()) return true;
  iconv_t cd = t_iconv.ToWide();
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (; i < in.size(); ++i) out.push_back(kReplacement);
    return false;
  }
  size_t base = out.size();
  out.resize(base + (in.size() - i) + 1);
  char* src = const_cast<char*>(in.data()) + i;
  size_t srcLeft = in.size() - i;
  char* dst = reinterpret_cast<char*>(out.data() + base);
  size_t dstLeft = (out.size() - base) * 2;
  while (srcLeft > 0) {
    // iconv moves src and dst itself and stops at the offending byte, so the loop resumes from
    // there after each replacement.
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {  // cannot happen: one unit per byte at most
      break;
    }
    // EILSEQ or EINVAL: replace one byte and go on.
    clean = false;
    if (dstLeft < 2) break;
    char16_t rep = kReplacement;
    std::memcpy(dst, &rep, 2);
    dst += 2;
    dstLeft -= 2;
    // Only one byte is dropped, so a valid byte after a stray lead byte survives: 0x81 0x20 gives
    // U+FFFD and a space.
    ++src;
    --srcLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Cuts the buffer, sized for the worst case, down to the units written.
  out.resize((reinterpret_cast<char16_t*>(dst)) - out.data());
  return clean;
}

// UTF-16 -> GBK. Characters GBK lacks (and lone surrogates) become
// defaultChar; *usedDefault tells whether that happened.
void EncodeGbk(std::u16string_view in, std::string& out, char defaultChar, bool* usedDefault) {
  out.clear();
  bool used = false;
  size_t i = 0;
  while (i < in.size() && in[i] < 0x80) out.push_back(static_cast<char>(in[i++]));
  if (i < in.size()) {
    iconv_t cd = t_iconv.FromWide();
    size_t base = out.size();
    // Room for two bytes per UTF-16 unit, the most GBK needs; a replacement takes one byte.
    out.resize(base + (in.size() - i) * 2 + 2);
    char* src = reinterpret_cast<char*>(const_cast<char16_t*>(in.data() + i));
    size_t srcLeft = (in.size() - i) * 2;
    char* dst = out.data() + base;
    size_t dstLeft = out.size() - base;
    while (srcLeft > 0 && cd != reinterpret_cast<iconv_t>(-1)) {
      size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
      if (r != static_cast<size_t>(-1)) break;
      if (errno == E2BIG || dstLeft < 1) break;
      used = true;
      *dst++ = defaultChar;
      --dstLeft;
      // Skip a whole surrogate pair when it is one (unmappable) character.
      char16_t c;
      std::memcpy(&c, src, 2);
      size_t skip = 2;
      if (c >= 0xD800 && c <= 0xDBFF && srcLeft >= 4) {
        char16_t d;
        std::memcpy(&d, src + 2, 2);
        // U+1F600 is the pair D83D DE00 and so gives one default character, not two.
        if (d >= 0xDC00 && d <= 0xDFFF) skip = 4;
      }
      if (srcLeft < skip) skip = srcLeft;
      src += skip;
      srcLeft -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Without a descriptor each remaining unit becomes one default character, so here a surrogate
    // pair gives two.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      for (; srcLeft >= 2; srcLeft -= 2) *dst++ = defaultChar;
      used = true;
    }
    out.resize(dst - out.data());
  }
  if (usedDefault) *usedDefault = used;
}

enum class Page { kGbk, kUtf8, kBad };

// The default, OEM and thread pages all mean GBK, in step with GetACP and GetOEMCP; a page not
// listed is refused by the callers.
Page PageOf(UINT cp) {
  switch (cp) {
    case CP_ACP:
    case CP_OEMCP:
    case CP_THREAD_ACP:
    case CP_GBK: return Page::kGbk;
    case CP_UTF8: return Page::kUtf8;
    default: return Page::kBad;
  }
}

template <class Ch>
size_t Len(const Ch* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

UINT GetACP() { return CP_GBK; }
UINT GetOEMCP() { return CP_GBK; }

// Returns the number of units written, or needed when cch is 0. On failure it returns 0 and sets
// the last error. The result ends in a NUL only if the input included one.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR mb, int cb, LPWSTR wide, int cch) {
  Page page = PageOf(codePage);
  if (page == Page::kBad || !mb || cb == 0 || cb < -1 || cch < 0 || (cch > 0 && !wide)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (flags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS) || (page == Page::kUtf8 && (flags & MB_PRECOMPOSED))) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // With -1 the terminator is converted and counted too: "ab" gives 3.
  size_t n = cb == -1 ? std::strlen(mb) + 1 : static_cast<size_t>(cb);
  std::u16string out;
  bool clean = page == Page::kGbk ? DecodeGbk({mb, n}, out) : vandu::utf::DecodeUtf8({mb, n}, out);
  if (!clean && (flags & MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (out.size() > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (cch == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cch)) {
    // A short buffer still receives the units that fit, without a terminator, though the call
    // fails.
    std::memcpy(wide, out.data(), static_cast<size_t>(cch) * 2);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, out.data(), out.size() * 2);
  return static_cast<int>(out.size());
}

// Mirrors MultiByteToWideChar, with cb of 0 asking for the size in bytes. For UTF-8 both
// default-character arguments must be null, since bad input there becomes U+FFFD.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int cch, LPSTR mb, int cb, LPCSTR defaultChar,
                        LPBOOL usedDefaultChar) {
  Page page = PageOf(codePage);
  if (page == Page::kBad || !wide || cch == 0 || cch < -1 || cb < 0 || (cb > 0 && !mb) ||
      (page == Page::kUtf8 && (defaultChar || usedDefaultChar))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The two GBK flags are accepted but do not change the conversion.
  DWORD allowed = page == Page::kUtf8 ? WC_ERR_INVALID_CHARS : (WC_COMPOSITECHECK | WC_NO_BEST_FIT_CHARS);
  if (flags & ~allowed) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  size_t n = cch == -1 ? Len(wide) + 1 : static_cast<size_t>(cch);
  std::string out;
  if (page == Page::kGbk) {
    bool used = false;
    // Only the first byte of defaultChar is used.
    EncodeGbk({wide, n}, out, defaultChar ? *defaultChar : '?', &used);
    // Set before the size checks, so a call that only measures reports it as well.
    if (usedDefaultChar) *usedDefaultChar = used ? TRUE : FALSE;
  } else if (!vandu::utf::EncodeUtf8({wide, n}, out) && (flags & WC_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (out.size() > 0x7FFFFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (cb == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cb)) {
    // The cut is by bytes and may fall inside a multi-byte character.
    std::memcpy(mb, out.data(), static_cast<size_t>(cb));
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(mb, out.data(), out.size());
  return static_cast<int>(out.size());
}

// --- String helpers ----------------------------------------------------------

namespace {

// Copies through the terminator and returns the start of d, which must have room for all of it.
template <class Ch>
Ch* Copy(Ch* d, const Ch* s) {
  Ch* r = d;
  while ((*d++ = *s++)) {}
  return r;
}

// max counts the terminator: "abcdef" with max 4 leaves "abc". A null d or a max below 1 writes
// nothing.
template <class Ch>
Ch* CopyN(Ch* d, const Ch* s, int max) {
  if (!d || max <= 0) return d;
  int i = 0;
  for (; i < max - 1 && s[i]; ++i) d[i] = s[i];
  d[i] = 0;
  return d;
}

// Orders by folded code value. The terminator must be the only character that folds to 0: it ends
// the loop and makes "ab" sort before "abc".
template <class Ch, class Fold>
int Compare(const Ch* a, const Ch* b, Fold fold) {
  for (;; ++a, ++b) {
    auto x = fold(*a), y = fold(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

// Goes through unsigned char so that bytes from 0x80 up sort after ASCII. Folding is to upper
// case, so 'a' sorts before '_'.
unsigned FoldA(char c) {
  unsigned u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') ? u - 32 : u;
}

}  // namespace

int lstrlenA(LPCSTR s) { return s ? static_cast<int>(std::strlen(s)) : 0; }
int lstrlenW(LPCWSTR s) { return s ? static_cast<int>(Len(s)) : 0; }
LPSTR lstrcpyA(LPSTR d, LPCSTR s) { return Copy(d, s); }
LPWSTR lstrcpyW(LPWSTR d, LPCWSTR s) { return Copy(d, s); }
LPSTR lstrcpynA(LPSTR d, LPCSTR s, int max) { return CopyN(d, s, max); }
LPWSTR lstrcpynW(LPWSTR d, LPCWSTR s, int max) { return CopyN(d, s, max); }
LPSTR lstrcatA(LPSTR d, LPCSTR s) {
  Copy(d + std::strlen(d), s);
  return d;
}
LPWSTR lstrcatW(LPWSTR d, LPCWSTR s) {
  Copy(d + Len(d), s);
  return d;
}
int lstrcmpA(LPCSTR a, LPCSTR b) {
  return Compare(a, b, [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)); });
}
int lstrcmpW(LPCWSTR a, LPCWSTR b) {
  return Compare(a, b, [](char16_t c) { return static_cast<unsigned>(c); });
}
int lstrcmpiA(LPCSTR a, LPCSTR b) {
  // Trail bytes of GBK characters may fall in 'a'..'z': double-byte
  // characters compare as they are.
  for (;; ++a, ++b) {
    unsigned x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    // A lead byte right before the terminator is compared as a single byte, which keeps the step
    // of two from passing the end. Testing a is enough: if b ends first, the trail bytes differ
    // and the function returns.
    if (x >= 0x81 && x <= 0xFE && a[1]) {
      if (x != y) return x < y ? -1 : 1;
      unsigned xt = static_cast<unsigned char>(a[1]), yt = static_cast<unsigned char>(b[1]);
      if (xt != yt) return xt < yt ? -1 : 1;
      // Together with the loop's own step this passes both bytes.
      ++a, ++b;
      continue;
    }
    x = FoldA(*a), y = FoldA(*b);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}
int lstrcmpiW(LPCWSTR a, LPCWSTR b) {
  return Compare(a, b, [](char16_t c) { return static_cast<unsigned>(vandu::FoldUpper(c)); });
}

namespace vandu {

std::string GbkToUtf8(std::string_view gbk) { return WideToUtf8(GbkToWide(gbk)); }
std::string Utf8ToGbk(std::string_view utf8) { return WideToGbk(Utf8ToWide(utf8)); }

std::u16string GbkToWide(std::string_view gbk) {
  std::u16string out;
  DecodeGbk(gbk, out);
  return out;
}

// Lossy: a character GBK lacks becomes '?', and the caller is not told.
std::string WideToGbk(std::u16string_view wide) {
  std::string out;
  EncodeGbk(wide, out, '?', nullptr);
  return out;
}

std::u16string Utf8ToWide(std::string_view utf8) {
  std::u16string out;
  vandu::utf::DecodeUtf8(utf8, out);
  return out;
}

std::string WideToUtf8(std::u16string_view wide) {
  std::string out;
  vandu::utf::EncodeUtf8(wide, out);
  return out;
}

size_t WideLength(const char16_t* s) { return s ? Len(s) : 0; }

// Maps one unit to one unit, so folding never changes a string's length. Characters outside the
// ranges below, surrogates among them, come back unchanged.
char16_t FoldUpper(char16_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  // 0xF7 is the division sign; subtracting 32 would turn it into the multiplication sign.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;  // Latin-1
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17E && c != 0x131 && c != 0x138 && c != 0x149) {  // Latin Extended-A pairs
    // In these two stretches capitals have odd codes, elsewhere in the block even ones: 0x13A
    // folds to 0x139, but 0x101 to 0x100.
    bool oddUpperRange = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddUpperRange ? (c % 2 == 0) : (c % 2 == 1)) return c - 1;
    return c;
  }
  // Final sigma, 0x3C2, is left alone because no capital stands 32 below it; it does not equal
  // 0x3C3 here.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;  // Greek
  if (c >= 0x430 && c <= 0x44F) return c - 32;                // Cyrillic
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  if (c >= 0xFF41 && c <= 0xFF5A) return c - 32;  // full-width Latin
  return c;
}

std::u16string FoldUpper(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r) c = FoldUpper(c);
  return r;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  // Folding keeps the length, so texts of different length cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldUpper(a[i]) != FoldUpper(b[i])) return false;
  return true;
}

}  // namespace vandu
