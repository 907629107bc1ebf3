// Long and short names, their checks and case, DOS times and path parts of
// the FAT driver.
#include "volume_impl.h"

#include <algorithm>
#include <ctime>

#include "win32/codepage.h"

namespace vandu::fat {

std::u16string Utf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    uint32_t cp;
    size_t n;
    if (c < 0x80)
      cp = c, n = 1;
    else if ((c >> 5) == 6)
      cp = c & 0x1F, n = 2;
    else if ((c >> 4) == 14)
      cp = c & 0x0F, n = 3;
    else if ((c >> 3) == 30)
      cp = c & 0x07, n = 4;
    else
      return u"";
    if (i + n > s.size()) return u"";
    for (size_t k = 1; k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return u"";
      cp = cp << 6 | (s[i + k] & 0x3F);
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | cp >> 6);
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | cp >> 12);
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | cp >> 18);
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

char16_t Upper(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 32);
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) || (c >= 0x430 && c <= 0x44F))
    return char16_t(c - 32);
  if (c >= 0x450 && c <= 0x45F) return char16_t(c - 80);
  return c;
}

std::u16string UpperName(const std::u16string& a) {
  std::u16string u(a);
  for (char16_t& c : u) c = Upper(c);
  return u;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

bool ValidLongName(const std::u16string& n) {
  if (n.empty() || n.size() > 255 || n == u"." || n == u"..") return false;
  for (char16_t c : n)
    if (c < 0x20 || std::u16string_view(u"\"*/:<>?\\|").find(c) != std::u16string_view::npos) return false;
  return n.back() != u' ' && n.back() != u'.';
}

bool ShortChar(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         std::u16string_view(u"!#$%&'()-@^_`{}~").find(c) != std::u16string_view::npos;
}

uint8_t Checksum(const uint8_t* name) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + name[i]);
  return sum;
}

// The 8.3 name shown for an entry without a long name.
std::u16string ShortDisplay(const uint8_t* sn, uint8_t nt) {
  std::u16string base, ext;
  for (int i = 0; i < 8; ++i) {
    uint8_t c = (i == 0 && sn[0] == 0x05) ? 0xE5 : sn[i];
    base += char16_t((nt & kNtLowerBase) && c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  for (int i = 8; i < 11; ++i) ext += char16_t((nt & kNtLowerExt) && sn[i] >= 'A' && sn[i] <= 'Z' ? sn[i] + 32 : sn[i]);
  while (!base.empty() && base.back() == u' ') base.pop_back();
  while (!ext.empty() && ext.back() == u' ') ext.pop_back();
  return ext.empty() ? base : base + u"." + ext;
}

namespace {

// Seconds from 1970 to a civil date and time counted as UTC; fields out of
// their ranges carry over into the next larger ones, as mktime's do.
int64_t CivilSeconds(int64_t year, int64_t month /* 0-based */, int64_t day, int64_t secs) {
  year += month >= 0 ? month / 12 : -((11 - month) / 12);
  month -= (month >= 0 ? month / 12 : -((11 - month) / 12)) * 12;
  // Days from 1970-01-01 (the count starts on March 1st so that February is last).
  const int64_t y = year - (month < 2);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month + (month > 1 ? -2 : 10)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (era * 146097 + doe - 719468) * 86400 + secs;
}

int64_t LocalOffset(int64_t s) {
  const time_t t = time_t(s);
  struct tm lt {};
  localtime_r(&t, &lt);
  return lt.tm_gmtoff;
}

}  // namespace

// Local time as FAT keeps it, read as mktime reads it (an hour the clocks
// skip counts from before the change, an hour they repeat is taken the
// first time). Not mktime itself: it reads the zone file again on every
// call (a stat of /etc/localtime), and this runs three times for every file
// looked up.
int64_t FromDos(uint16_t date, uint16_t time, uint8_t tenth) {
  if (date == 0) return 0;
  const int64_t wall = CivilSeconds(1980 + (date >> 9), ((date >> 5) & 15) - 1, date & 31,
                                    int64_t(time >> 11) * 3600 + ((time >> 5) & 63) * 60 + (time & 31) * 2);
  // The zone's offsets a day either side; between them at most one change.
  const int64_t before = LocalOffset(wall - 86400), after = LocalOffset(wall + 86400);
  int64_t s;
  if (before == after) {
    s = wall - before;
  } else {
    const int64_t a = wall - before, b = wall - after;
    const bool aHolds = LocalOffset(a) == before, bHolds = LocalOffset(b) == after;
    if (aHolds && bHolds)
      s = std::min(a, b);
    else if (aHolds || bHolds)
      s = aHolds ? a : b;
    else
      s = wall - std::min(before, after);
  }
  return s * 1000000000 + int64_t(tenth) * 10000000;
}

void ToDos(int64_t ns, uint16_t* date, uint16_t* time, uint8_t* tenth) {
  time_t s = time_t(ns / 1000000000);
  struct tm t {};
  localtime_r(&s, &t);
  if (t.tm_year < 80) {  // before 1980: the earliest date FAT holds
    t = {};
    t.tm_year = 80, t.tm_mday = 1;
    ns = 0, s = 0;
  }
  if (t.tm_year > 207) t.tm_year = 207;
  *date = uint16_t((t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
  if (time) *time = uint16_t(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
  if (tenth) *tenth = uint8_t((t.tm_sec & 1) * 100 + (ns % 1000000000) / 10000000);
}

int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<std::u16string> SplitPath(const std::string& path, bool* ok) {
  std::vector<std::u16string> parts;
  *ok = true;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      std::u16string p = Utf16(path.substr(i, j - i));
      if (p.empty()) *ok = false;
      parts.push_back(p);
    }
    i = j + 1;
  }
  return parts;
}

}  // namespace vandu::fat
