// Encoding and decoding of the snapshot, point list, version record and stamps of a backup project.
#include "ProjectFiles.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace backup {
namespace {

void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Folds from the highest byte down, so the lowest address ends up as the lowest byte: 34 12 with n
// = 2 gives 0x1234. It checks no bounds; callers make sure that n bytes are there, and n may be at
// most 8.
uint64_t Get(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Looks at the first n characters only, so a whole point-list line can be passed to test just its
// stamp.
bool AllDigits(const std::string& s, size_t n) {
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// A byte that can follow a GBK lead byte; a line break never does, so a lead
// byte in front of one stands alone and the break is still escaped.
bool IsGbkTrail(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  return c >= 0x40 && c <= 0xFE && c != 0x7F;
}

}  // namespace

namespace {

void Put(Bytes* out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

// Little-endian `v` in `n` bytes at `p`; the next byte's place.
uint8_t* PutAt(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) *p++ = uint8_t(v >> (8 * i));
  return p;
}

// The record is written in place at the end of `out`, made to its size once.
void AppendRecord(std::u16string_view n, bool slash, uint64_t original, uint64_t stored, std::u16string_view stamp,
                  Bytes* out) {
  // `slash` counts as one more unit and the last 1 is the terminator: a folder name of 5 units
  // adds 2 * (5 + 1 + 1) = 14 bytes to the header size. SnapshotRecordBytes must give the same
  // figure.
  const size_t length = kRecordHeaderSize + 2 * (n.size() + slash + 1), at = out->size();
  out->resize(at + length);
  // Taken after the resize, which may move the buffer.
  uint8_t* p = out->data() + at;
  p = PutAt(p, kRecordMagic, 4);
  p = PutAt(p, length, 4);
  p = PutAt(p, original, 8);
  p = PutAt(p, stored, 8);
  // The stamp field is 15 units wide: up to 14 from `stamp`, zeros where it is shorter, and a last
  // unit that is zero in every case.
  for (size_t i = 0; i < 15; ++i) p = PutAt(p, i < stamp.size() && i < 14 ? stamp[i] : 0, 2);
  for (char16_t c : n) p = PutAt(p, c, 2);
  if (slash) p = PutAt(p, u'\\', 2);
  PutAt(p, 0, 2);
}

}  // namespace

// Puts the count at offset 12, where DecodeSnapshot reads it. The caller must then append at least
// that many records, or decoding runs out of data and returns false.
void AppendSnapshotHeader(uint32_t count, Bytes* out) {
  Put(out, kSnapMagic, 4);
  Put(out, kSnapHeaderSize, 4);
  Put(out, 1, 2);
  Put(out, 0, 2);
  Put(out, count, 4);
}

size_t SnapshotRecordBytes(const SnapRecordRef& r) { return kRecordHeaderSize + 2 * (r.name.size() + r.folder + 1); }

void AppendSnapshotRecord(const SnapRecordRef& r, Bytes* out) {
  AppendRecord(r.name, r.folder, r.originalSize, r.storedSize, r.stamp, out);
}

Bytes EncodeSnapshot(const std::vector<SnapRecord>& records) {
  size_t total = kSnapHeaderSize;
  for (const SnapRecord& r : records) total += kRecordHeaderSize + 2 * (r.name.size() + 1);
  Bytes b;
  b.reserve(total);
  AppendSnapshotHeader(uint32_t(records.size()), &b);
  // No slash is added, because a SnapRecord's name is written as it stands; a SnapRecordRef has
  // its backslash added when `folder` is set.
  for (const SnapRecord& r : records) AppendRecord(r.name, false, r.originalSize, r.storedSize, r.stamp, &b);
  return b;
}

Bytes EncodeSnapshot(const std::vector<SnapRecordRef>& records) {
  size_t total = kSnapHeaderSize;
  for (const SnapRecordRef& r : records) total += SnapshotRecordBytes(r);
  Bytes b;
  b.reserve(total);
  AppendSnapshotHeader(uint32_t(records.size()), &b);
  for (const SnapRecordRef& r : records) AppendSnapshotRecord(r, &b);
  return b;
}

namespace {

// `n` little-endian UTF-16 units from `from` into `to`.
void Units(const uint8_t* from, size_t n, char16_t* to) {
  if constexpr (std::endian::native == std::endian::little) {
    // A byte copy, so `from` need not be aligned for char16_t.
    std::memcpy(to, from, 2 * n);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = char16_t(from[2 * i] | from[2 * i + 1] << 8);
  }
}

}  // namespace

// Hands records to `take` as they are read, so a false result may come after some were already
// delivered. The name and stamp passed are views of two buffers reused for the next record; `take`
// must copy what it keeps.
bool DecodeSnapshot(const Bytes& data, const std::function<void(const SnapRecordRef&)>& take) {
  if (data.size() < kSnapHeaderSize) return false;
  if (Get(&data[0], 4) != kSnapMagic || Get(&data[4], 4) != kSnapHeaderSize) return false;
  uint32_t count = uint32_t(Get(&data[12], 4));
  size_t pos = kSnapHeaderSize;
  std::u16string stamp(14, u'\0'), name;
  for (uint32_t k = 0; k < count; ++k) {
    // `pos` never passes the end, since each length is checked before it is added, so this
    // subtraction cannot wrap.
    if (data.size() - pos < kRecordHeaderSize) return false;
    const uint8_t* p = &data[pos];
    uint32_t length = uint32_t(Get(p + 4, 4));
    // The smallest record is the header and one terminator unit; an odd remainder could not be
    // whole UTF-16 units.
    if (Get(p, 4) != kRecordMagic || length < kRecordHeaderSize + 2 || (length - kRecordHeaderSize) % 2 != 0)
      return false;
    if (data.size() - pos < length) return false;
    SnapRecordRef r;
    r.originalSize = Get(p + 8, 8);
    r.storedSize = Get(p + 16, 8);
    const uint8_t* at = p + kRecordHeaderSize;
    // The name ends at its first zero unit, or at the record's end if there is none, so the scan
    // stays inside the record.
    size_t units = (length - kRecordHeaderSize) / 2, n = 0;
    while (n < units && (at[2 * n] | at[2 * n + 1]) != 0) ++n;
    name.resize(n);
    // Offset 24 is what precedes the stamp: 4 + 4 for magic and length, 8 + 8 for the sizes.
    Units(p + 24, 14, stamp.data());
    Units(at, n, name.data());
    r.stamp = stamp;
    r.name = name;
    take(r);
    // Steps by the stored length, not the name's, so bytes after the terminator are skipped.
    pos += length;
  }
  return true;
}

bool DecodeSnapshot(const Bytes& data, std::vector<SnapRecord>* records) {
  records->clear();
  if (data.size() >= kSnapHeaderSize) {
    // Every record takes at least its header and a terminator.
    const size_t count = size_t(Get(&data[12], 4));
    // The count comes from the data, so it is capped by how many minimal records the remaining
    // bytes could hold; a damaged count cannot ask for a huge allocation.
    records->reserve(std::min<size_t>(count, (data.size() - kSnapHeaderSize) / (kRecordHeaderSize + 2)));
  }
  return DecodeSnapshot(data, [&](const SnapRecordRef& r) {
    SnapRecord& out = records->emplace_back();
    out.stamp = r.stamp;
    out.originalSize = r.originalSize;
    out.storedSize = r.storedSize;
    out.name = r.name;
  });
}

// Each line has fixed columns: 14 characters of stamp, 16 hex digits, then the note up to the line
// break. Notes are written as given, so they must hold no line break, which EscapeNote sees to.
std::string EncodePointList(const std::vector<PointLine>& points) {
  std::string text;
  for (const PointLine& p : points) {
    // 16 digits and the terminator; a count of 300 becomes 000000000000012c.
    char count[17];
    std::snprintf(count, sizeof count, "%016llx", static_cast<unsigned long long>(p.volumeCount));
    text += p.stamp.substr(0, 14);
    text += count;
    text += p.note;
    text += "\r\n";
  }
  return text;
}

// Returns false at the first malformed line, leaving the points before it in `points`.
bool DecodePointList(const std::string& text, std::vector<PointLine>* points) {
  points->clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // A last line without a break is still read, and `pos` then ends the loop.
    pos = end == std::string::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // 30 is the stamp's 14 characters and the count's 16; a line of just that length has an empty
    // note.
    if (line.size() < 30 || !AllDigits(line, 14)) return false;
    PointLine p;
    p.stamp = line.substr(0, 14);
    unsigned long long count = 0;
    char extra;
    // `extra` catches a field that is not hex to its end: 00000000000001zz converts two items
    // instead of one and is refused.
    if (std::sscanf(line.substr(14, 16).c_str(), "%16llx%c", &count, &extra) != 1) return false;
    p.volumeCount = count;
    p.note = line.substr(30);
    points->push_back(std::move(p));
  }
  return true;
}

std::string EscapeNote(const std::string& note) {
  std::string out;
  for (size_t i = 0; i < note.size();) {
    std::string piece;
    unsigned char c = static_cast<unsigned char>(note[i]);
    // A CR LF pair is one break and gives one escape, so it is tested before the single
    // characters.
    if (c == '\r' && i + 1 < note.size() && note[i + 1] == '\n') {
      piece = "\\n";
      i += 2;
    } else if (c == '\r' || c == '\n') {
      piece = "\\n";
      ++i;
    } else if (c >= 0x81 && c <= 0xFE && i + 1 < note.size() && IsGbkTrail(note[i + 1])) {
      // Both bytes of a GBK character travel as one piece, so the size limit below cannot cut it
      // in half.
      piece = note.substr(i, 2);
      i += 2;
    } else {
      piece = note.substr(i, 1);
      ++i;
    }
    // Stops at the first piece that does not fit, so the result is an unbroken beginning of the
    // note, and an escape is kept whole or dropped.
    if (out.size() + piece.size() > kMaxNoteBytes) break;
    out += piece;
  }
  return out;
}

Bytes EncodeVersion() {
  Bytes b;
  Put32(b, kVersionMagic);
  // The record's full size, 4 + 2 + 4 + 4 bytes, which is also the least CheckVersion accepts.
  Put16(b, 14);
  Put32(b, 1);
  Put32(b, 0);
  return b;
}

// The size test comes first so that Get has its four bytes; of the fields, only the magic is
// compared.
bool CheckVersion(const Bytes& data) { return data.size() >= 14 && Get(data.data(), 4) == kVersionMagic; }

// Fields run from year to second with zero padding: 5 March 2024, 07:08:09 gives 20240305070809,
// so stamps of four-digit years sort as text in order of time.
std::string MakeStamp(const SYSTEMTIME& t) {
  char s[32];
  std::snprintf(s, sizeof s, "%4d%02d%02d%02d%02d%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return std::string(s).substr(0, 14);
}

bool ParseStamp(const std::string& stamp, SYSTEMTIME* t) {
  // With 14 digits assured, std::stoi below cannot throw; on failure `t` is left untouched.
  if (!AllDigits(stamp, 14)) return false;
  auto num = [&](size_t at, size_t n) { return WORD(std::stoi(stamp.substr(at, n))); };
  std::memset(t, 0, sizeof *t);
  t->wYear = num(0, 4);
  t->wMonth = num(4, 2);
  t->wDay = num(6, 2);
  t->wHour = num(8, 2);
  t->wMinute = num(10, 2);
  t->wSecond = num(12, 2);
  return true;
}

// The first differing field decides, from the year down. Milliseconds and the day of the week are
// left out, as a stamp holds neither and ParseStamp sets both to zero.
int CompareToSecond(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  const WORD x[6] = {a.wYear, a.wMonth, a.wDay, a.wHour, a.wMinute, a.wSecond};
  const WORD y[6] = {b.wYear, b.wMonth, b.wDay, b.wHour, b.wMinute, b.wSecond};
  for (int i = 0; i < 6; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

}  // namespace backup
