// CString and the geometry helpers.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "afxwin.h"

namespace {

// Bytes of the character at `i`: two for a GBK lead byte with a valid second
// byte (0x40-0xFE but 0x7F), else one, so that control characters, digits and
// the like are never taken as second bytes.
size_t CharBytes(const std::string& s, size_t i) {
  // A lead byte that ends the string has no second byte and counts as one character. For the bytes
  // 0xC4 0x31 the second lies below 0x40, so the result is 1 and the digit stays a character of
  // its own.
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x81 || lead > 0xFE || i + 1 >= s.size()) return 1;
  const auto trail = static_cast<unsigned char>(s[i + 1]);
  return trail >= 0x40 && trail <= 0xFE && trail != 0x7F ? 2 : 1;
}

// Offset of `t` at or after `from` starting on a character, or npos.
size_t FindText(const std::string& s, std::string_view t, size_t from) {
  // The sum in the condition keeps a needle longer than the text from wrapping the unsigned
  // arithmetic. Stepping by whole characters means a match cannot begin on a second byte: looking
  // for 0x5C in B0 5C 5C gives 2, not 1. `from` must itself be the start of a character.
  for (size_t i = from; i + t.size() <= s.size(); i += CharBytes(s, i))
    if (s.compare(i, t.size(), t) == 0) return i;
  return std::string::npos;
}

}  // namespace

int CString::Find(char c, int start) const {
  if (start < 0 || start >= GetLength() || c == 0) return -1;
  return Pos(FindText(s_, std::string_view(&c, 1), static_cast<size_t>(start)));
}

int CString::Find(const char* t, int start) const {
  // Unlike the search for a single character, a start equal to the length is let in, so an empty
  // `t` is found at the very end.
  if (!t || start < 0 || start > GetLength()) return -1;
  return Pos(FindText(s_, t, static_cast<size_t>(start)));
}

int CString::ReverseFind(char c) const {
  int last = -1;
  // The scan runs forwards because, read backwards, a second byte cannot be told from a
  // single-byte character.
  for (size_t i = 0; i < s_.size(); i += CharBytes(s_, i))
    if (s_[i] == c) last = static_cast<int>(i);
  return last;
}

int CString::Replace(const char* from, const char* to) {
  // Copies are taken first, so `from` and `to` may point into this string's own text. Null counts
  // as empty.
  std::string f = from ? from : "", t = to ? to : "";
  if (f.empty()) return 0;
  int n = 0;
  // The search goes on behind the inserted text, so a replacement containing the searched text
  // ends: "aba" with "a" to "aa" becomes "aabaa" and returns 2.
  for (size_t p = FindText(s_, f, 0); p != std::string::npos; p = FindText(s_, f, p + t.size())) {
    s_.replace(p, f.size(), t);
    ++n;
  }
  return n;
}
int CString::Delete(int index, int count) {
  // Index and count are in bytes. A count past the end is cut by erase, and an index outside the
  // text changes nothing.
  if (index >= 0 && index < GetLength() && count > 0) s_.erase(static_cast<size_t>(index), static_cast<size_t>(count));
  return GetLength();
}
int CString::Insert(int index, const char* t) {
  s_.insert(static_cast<size_t>(Clamp(index)), t ? t : "");
  return GetLength();
}
void CString::TrimLeft() {
  // The cast matters: isspace is undefined for negative values, which bytes from 0x80 up become
  // where char is signed.
  size_t i = 0;
  while (i < s_.size() && std::isspace(static_cast<unsigned char>(s_[i]))) ++i;
  s_.erase(0, i);
}
void CString::TrimRight() {
  while (!s_.empty() && std::isspace(static_cast<unsigned char>(s_.back()))) s_.pop_back();
}
// Only ASCII letters change; the bytes of double-byte characters stay.
void CString::MakeUpper() {
  for (size_t i = 0; i < s_.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s_[i]);
    // Second bytes can have the values of letters, such as 0x61 in 81 61, so the pair is stepped
    // over whole.
    if (c >= 0x81 && i + 1 < s_.size()) {
      ++i;
      continue;
    }
    if (c >= 'a' && c <= 'z') s_[i] = static_cast<char>(c - 32);
  }
}
void CString::MakeLower() {
  for (size_t i = 0; i < s_.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s_[i]);
    if (c >= 0x81 && i + 1 < s_.size()) {
      ++i;
      continue;
    }
    if (c >= 'A' && c <= 'Z') s_[i] = static_cast<char>(c + 32);
  }
}
void CString::FormatV(const char* fmt, va_list ap) {
  va_list copy;
  // The measuring pass uses up its argument list, so it gets a copy and `ap` stays fresh for the
  // pass that writes.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) {
    s_.clear();
    return;
  }
  // One extra byte takes the terminating zero and is cut off afterwards. Writing to a separate
  // buffer keeps arguments that point into this string readable until the end.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  s_ = out;
}
void CString::Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  FormatV(fmt, ap);
  va_end(ap);
}
BOOL CString::LoadString(UINT id) {
  char buf[4096];
  int n = ::LoadStringA(AfxGetResourceHandle(), id, buf, sizeof buf);
  // An id not found in the resource module is tried again in the program's own module, unless both
  // are the same.
  if (n == 0 && AfxGetResourceHandle() != AfxGetInstanceHandle())
    n = ::LoadStringA(AfxGetInstanceHandle(), id, buf, sizeof buf);
  s_.assign(buf, static_cast<size_t>(n));
  return n > 0;
}
char* CString::GetBuffer(int minLength) {
  // The buffer grows but never shrinks here, and the length counts the added zero bytes until
  // ReleaseBuffer sets it.
  if (GetLength() < minLength) s_.resize(static_cast<size_t>(minLength));
  return s_.data();
}
void CString::ReleaseBuffer(int newLength) {
  // A negative length means up to the first zero byte: "abc" in a buffer of 260 goes back to
  // length 3.
  if (newLength < 0) newLength = static_cast<int>(std::strlen(s_.c_str()));
  s_.resize(static_cast<size_t>(newLength));
}

CStringW::CStringW(const CString& a) : s_(vandu::GbkToWide(a.Std())) {}
CString CStringW::ToAnsi() const { return CString(vandu::WideToGbk(s_)); }
BOOL CStringW::LoadString(UINT id) {
  char16_t buf[4096];
  int n = LoadStringW(AfxGetResourceHandle(), id, buf, 4096);
  s_.assign(buf, static_cast<size_t>(n));
  return n > 0;
}

BOOL CRect::IntersectRect(const RECT& a, const RECT& b) { return ::IntersectRect(this, &a, &b); }
BOOL CRect::UnionRect(const RECT& a, const RECT& b) {
  CRect ra(a), rb(b);
  // An empty rectangle is left out, so (0,0,0,0) joined with (10,10,20,20) gives the second and is
  // not stretched to the origin.
  if (ra.IsRectEmpty()) {
    *this = rb;
    return !rb.IsRectEmpty();
  }
  if (rb.IsRectEmpty()) {
    *this = ra;
    return TRUE;
  }
  SetRect(std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom));
  return TRUE;
}
void CRect::NormalizeRect() {
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
}

BOOL PtInRect(const RECT* r, POINT p) {
  // Left and top belong to the rectangle, right and bottom do not, so neighbours sharing an edge
  // never both hold a point.
  return r && p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom;
}
BOOL IntersectRect(LPRECT out, const RECT* a, const RECT* b) {
  if (!out || !a || !b) return FALSE;
  // The result is built aside, so `out` may be the same rectangle as `a` or `b`. Rectangles that
  // only touch, such as 0 to 10 and 10 to 20, count as not meeting.
  RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
         std::min(a->bottom, b->bottom)};
  if (r.right <= r.left || r.bottom <= r.top) {
    *out = RECT{0, 0, 0, 0};
    return FALSE;
  }
  *out = r;
  return TRUE;
}
BOOL SetRect(LPRECT r, int l, int t, int rr, int b) {
  if (!r) return FALSE;
  *r = RECT{l, t, rr, b};
  return TRUE;
}
BOOL InflateRect(LPRECT r, int dx, int dy) {
  if (!r) return FALSE;
  r->left -= dx;
  r->right += dx;
  r->top -= dy;
  r->bottom += dy;
  return TRUE;
}
BOOL OffsetRect(LPRECT r, int dx, int dy) {
  if (!r) return FALSE;
  r->left += dx;
  r->right += dx;
  r->top += dy;
  r->bottom += dy;
  return TRUE;
}
// a * b / c rounded half away from zero; -1 when c is 0.
int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  // The product is taken in 64 bits so that it cannot overflow. Rounding works on absolute values
  // and the sign comes back last: -5 * 1 / 2 gives (5 + 1) / 2 = 3, hence -3.
  long long p = static_cast<long long>(a) * b;
  long long q = c;
  bool neg = (p < 0) != (q < 0);
  if (p < 0) p = -p;
  if (q < 0) q = -q;
  long long r = (p + q / 2) / q;
  return static_cast<int>(neg ? -r : r);
}
