// CString (ANSI text in code page 936), CStringW (UTF-16) and the small
// geometry classes.
#pragma once
#include <cstdarg>
#include <string>

#include <windows.h>

// Lengths and indexes count bytes, so a double-byte character counts as two and any cut or
// single-byte write can split it. Copies are deep, as with std::string.
class CString {
 public:
  CString() = default;
  CString(const char* s) : s_(s ? s : "") {}
  // Takes exactly n bytes, zeros included. s must point to at least that many and n must not be
  // negative: the cast would turn -1 into a huge size, not into "up to the terminator".
  CString(const char* s, int n) : s_(s, static_cast<size_t>(n)) {}
  CString(const std::string& s) : s_(s) {}
  CString(char c, int n = 1) : s_(static_cast<size_t>(n), c) {}

  int GetLength() const { return static_cast<int>(s_.size()); }
  bool IsEmpty() const { return s_.empty(); }
  void Empty() { s_.clear(); }
  // The pointer holds only until the string is changed or destroyed. Variable arguments get no
  // such conversion, so pass GetString() for a %s.
  operator LPCSTR() const { return s_.c_str(); }
  LPCSTR GetString() const { return s_.c_str(); }
  const std::string& Std() const { return s_; }
  // No range check: i may run from 0 to the length, where the terminating zero is read.
  char GetAt(int i) const { return s_[static_cast<size_t>(i)]; }
  char operator[](int i) const { return GetAt(i); }
  void SetAt(int i, char c) { s_[static_cast<size_t>(i)] = c; }

  CString& operator=(const char* s) {
    s_ = s ? s : "";
    return *this;
  }
  CString& operator+=(const CString& o) {
    s_ += o.s_;
    return *this;
  }
  CString& operator+=(const char* o) {
    s_ += o ? o : "";
    return *this;
  }
  CString& operator+=(char c) {
    s_ += c;
    return *this;
  }
  friend CString operator+(const CString& a, const CString& b) { return CString(a.s_ + b.s_); }
  friend CString operator+(const CString& a, const char* b) { return CString(a.s_ + (b ? b : "")); }
  friend CString operator+(const char* a, const CString& b) { return CString(std::string(a ? a : "") + b.s_); }
  friend CString operator+(const CString& a, char b) { return CString(a.s_ + b); }
  friend bool operator==(const CString& a, const CString& b) { return a.s_ == b.s_; }
  friend bool operator==(const CString& a, const char* b) { return a.s_ == (b ? b : ""); }
  friend bool operator!=(const CString& a, const CString& b) { return a.s_ != b.s_; }
  // Orders by unsigned byte values, so double-byte characters sort after ASCII; the order is fit
  // for map keys but is not a dictionary order.
  friend bool operator<(const CString& a, const CString& b) { return a.s_ < b.s_; }

  int Compare(const char* o) const { return s_.compare(o ? o : ""); }
  int CompareNoCase(const char* o) const { return lstrcmpiA(s_.c_str(), o ? o : ""); }
  CString Left(int n) const { return CString(s_.substr(0, static_cast<size_t>(Clamp(n)))); }
  CString Right(int n) const {
    n = Clamp(n);
    return CString(s_.substr(s_.size() - static_cast<size_t>(n)));
  }
  // A start at or past the end gives an empty string and a negative start counts as 0, so substr
  // never throws.
  CString Mid(int first) const {
    return first >= GetLength() ? CString() : CString(s_.substr(static_cast<size_t>(Clamp(first))));
  }
  // Start and count are clamped separately: on "abcd", Mid(-1, 2) gives "ab", and Mid(2, 9) clamps
  // the count to 4 and stops at the end with "cd".
  CString Mid(int first, int n) const {
    if (first >= GetLength()) return CString();
    return CString(s_.substr(static_cast<size_t>(Clamp(first)), static_cast<size_t>(Clamp(n))));
  }
  // Searches go by characters: the second byte of a double-byte character
  // never matches (as _mbschr, _mbsrchr and _mbsstr).
  int Find(char c, int start = 0) const;
  int Find(const char* t, int start = 0) const;
  int ReverseFind(char c) const;
  int Replace(const char* from, const char* to);
  int Delete(int index, int count = 1);
  int Insert(int index, const char* t);
  void TrimLeft();
  void TrimRight();
  void Trim() {
    TrimLeft();
    TrimRight();
  }
  void MakeUpper();
  void MakeLower();
  // The attribute counts the hidden this as argument 1, hence 2 for the format and 3 for the first
  // value.
  void Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void FormatV(const char* fmt, va_list ap);
  // Loads string `id` of the program's string table.
  BOOL LoadString(UINT id);
  char* GetBuffer(int minLength);
  void ReleaseBuffer(int newLength = -1);

 private:
  // Limits n to 0..length: for "abc", -2 becomes 0 and 7 becomes 3.
  int Clamp(int n) const { return n < 0 ? 0 : (n > GetLength() ? GetLength() : n); }
  static int Pos(size_t p) { return p == std::string::npos ? -1 : static_cast<int>(p); }
  std::string s_;
};

// Wipes the text's bytes (SecureWipe), then empties it.
inline void SecureWipe(CString& s) {
  // The length is read first and the wipe runs before Empty, because clearing a std::string only
  // resets its length and leaves the old bytes in memory.
  const int n = s.GetLength();
  vandu::SecureWipe(s.GetBuffer(n), static_cast<size_t>(n));
  s.Empty();
}

class CStringW {
 public:
  CStringW() = default;
  CStringW(const char16_t* s) : s_(s ? s : u"") {}
  CStringW(const std::u16string& s) : s_(s) {}
  explicit CStringW(const CString& a);
  int GetLength() const { return static_cast<int>(s_.size()); }
  bool IsEmpty() const { return s_.empty(); }
  // The units are char16_t, so the wide-character functions of a platform with a 32-bit wchar_t
  // cannot take this pointer.
  operator LPCWSTR() const { return s_.c_str(); }
  const std::u16string& Std() const { return s_; }
  CStringW& operator+=(const CStringW& o) {
    s_ += o.s_;
    return *this;
  }
  friend bool operator==(const CStringW& a, const CStringW& b) { return a.s_ == b.s_; }
  BOOL LoadString(UINT id);
  CString ToAnsi() const;

 private:
  std::u16string s_;
};

class CPoint : public POINT {
 public:
  CPoint() {
    x = 0;
    y = 0;
  }
  CPoint(int ix, int iy) {
    x = ix;
    y = iy;
  }
  CPoint(POINT p) {
    x = p.x;
    y = p.y;
  }
  // Each half is a signed 16-bit number, so 0xFFFFFFFF gives (-1, -1). Explicit, so that a stray
  // integer does not turn into a point.
  explicit CPoint(LPARAM lp) {
    x = GET_X_LPARAM(lp);
    y = GET_Y_LPARAM(lp);
  }
  void Offset(int dx, int dy) {
    x += dx;
    y += dy;
  }
  bool operator==(const CPoint& o) const { return x == o.x && y == o.y; }
  bool operator!=(const CPoint& o) const { return !(*this == o); }
};

class CSize : public SIZE {
 public:
  CSize() {
    cx = 0;
    cy = 0;
  }
  CSize(int w, int h) {
    cx = w;
    cy = h;
  }
  CSize(SIZE s) {
    cx = s.cx;
    cy = s.cy;
  }
  bool operator==(const CSize& o) const { return cx == o.cx && cy == o.cy; }
};

// Adds no data to RECT. Right and bottom lie just outside the area, which is why the width is a
// plain difference; it is negative when the edges are swapped.
class CRect : public RECT {
 public:
  CRect() { left = top = right = bottom = 0; }
  CRect(int l, int t, int r, int b) {
    left = l;
    top = t;
    right = r;
    bottom = b;
  }
  CRect(const RECT& r) {
    left = r.left;
    top = r.top;
    right = r.right;
    bottom = r.bottom;
  }
  CRect(POINT p, SIZE s) {
    left = p.x;
    top = p.y;
    right = p.x + s.cx;
    bottom = p.y + s.cy;
  }
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  CSize Size() const { return CSize(Width(), Height()); }
  CPoint TopLeft() const { return CPoint(left, top); }
  CPoint BottomRight() const { return CPoint(right, bottom); }
  // Integer halves drop the fraction toward zero: edges 1 and 4 give 2, while -3 and 0 give -1.
  CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
  // Swapped edges count as empty too. Empty is wider than null: (5, 5, 5, 9) is empty but not
  // null.
  bool IsRectEmpty() const { return right <= left || bottom <= top; }
  bool IsRectNull() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
  // Half-open test: (0, 0, 10, 10) contains (9, 9) but not (10, 10), so adjoining rectangles never
  // share a point.
  bool PtInRect(POINT p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  void SetRect(int l, int t, int r, int b) {
    left = l;
    top = t;
    right = r;
    bottom = b;
  }
  void SetRectEmpty() { SetRect(0, 0, 0, 0); }
  void OffsetRect(int dx, int dy) {
    left += dx;
    right += dx;
    top += dy;
    bottom += dy;
  }
  // Each side moves, so the width grows by 2 * dx: (10, 10, 20, 20) inflated by 2, 3 becomes (8,
  // 7, 22, 23).
  void InflateRect(int dx, int dy) {
    left -= dx;
    right += dx;
    top -= dy;
    bottom += dy;
  }
  void InflateRect(int l, int t, int r, int b) {
    left -= l;
    top -= t;
    right += r;
    bottom += b;
  }
  // Nothing stops the edges from crossing: a width of 4 deflated by 3 becomes -2, which
  // IsRectEmpty reports as empty.
  void DeflateRect(int dx, int dy) { InflateRect(-dx, -dy); }
  void DeflateRect(int l, int t, int r, int b) { InflateRect(-l, -t, -r, -b); }
  BOOL IntersectRect(const RECT& a, const RECT& b);
  BOOL UnionRect(const RECT& a, const RECT& b);
  void NormalizeRect();
  bool operator==(const RECT& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
  bool operator!=(const RECT& o) const { return !(*this == o); }
  // A non-const rectangle converts to a writable pointer, so a function taking LPRECT can change
  // it in place; a const one offers only the read-only form.
  operator LPRECT() { return this; }
  operator LPCRECT() const { return this; }
};

BOOL PtInRect(const RECT* r, POINT p);
BOOL IntersectRect(LPRECT out, const RECT* a, const RECT* b);
BOOL SetRect(LPRECT r, int l, int t, int rr, int b);
BOOL InflateRect(LPRECT r, int dx, int dy);
BOOL OffsetRect(LPRECT r, int dx, int dy);
int MulDiv(int a, int b, int c);
