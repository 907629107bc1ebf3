// Layouts of the files inside a backup project: the point list, the binary
// snapshot of a point, the version record, and stamps.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <win32/types.h>

namespace backup {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kSnapMagic = 0x534E4150;    // "PANS"
inline constexpr uint32_t kRecordMagic = 0x46524543;  // "CERF"
inline constexpr uint32_t kSnapHeaderSize = 16;
inline constexpr uint32_t kRecordHeaderSize = 54;
inline constexpr uint32_t kVersionMagic = 0x12345678;
inline constexpr size_t kMaxNoteBytes = 98;  // after line breaks are escaped
inline constexpr char kZeroStamp[] = "00000000000000";

// One file (or folder, name ending in '\') of a point's snapshot.
struct SnapRecord {
  std::u16string stamp;  // 14 digits
  uint64_t storedSize = 0;
  uint64_t originalSize = 0;
  std::u16string name;
  bool IsFolder() const { return !name.empty() && name.back() == u'\\'; }
};

struct PointLine {
  std::string stamp;  // 14 digits
  uint64_t volumeCount = 0;
  std::string note;  // escaped, GBK
};

// A record to encode, by reference; a folder's name is given without its
// backslash.
struct SnapRecordRef {
  std::u16string_view stamp;
  uint64_t storedSize = 0;
  uint64_t originalSize = 0;
  std::u16string_view name;
  bool folder = false;
};

Bytes EncodeSnapshot(const std::vector<SnapRecord>& records);
Bytes EncodeSnapshot(const std::vector<SnapRecordRef>& records);
// The same encoding a piece at a time: the header, with the count of the
// records that follow it, then each record (of SnapshotRecordBytes bytes).
void AppendSnapshotHeader(uint32_t count, Bytes* out);
size_t SnapshotRecordBytes(const SnapRecordRef& r);
void AppendSnapshotRecord(const SnapRecordRef& r, Bytes* out);
// False when the header or any counted record is short or malformed; extra
// bytes after the counted records are ignored.
bool DecodeSnapshot(const Bytes& data, std::vector<SnapRecord>* records);
// The same parse handing each record to `take` (its views valid for the
// call only) as it is read.
bool DecodeSnapshot(const Bytes& data, const std::function<void(const SnapRecordRef&)>& take);

// "filelist.txt": one CR LF line per point.
std::string EncodePointList(const std::vector<PointLine>& points);
bool DecodePointList(const std::string& text, std::vector<PointLine>* points);

// Line breaks become the two characters '\' 'n'; the result is cut to
// kMaxNoteBytes without splitting a double-byte character or an escape.
std::string EscapeNote(const std::string& note);

Bytes EncodeVersion();
bool CheckVersion(const Bytes& data);

// 14-digit local time stamp.
std::string MakeStamp(const SYSTEMTIME& t);
// Year, month, day, hour, minute and second of a stamp.
bool ParseStamp(const std::string& stamp, SYSTEMTIME* t);
// Ordering of two times to the second, ignoring weekday and milliseconds.
int CompareToSecond(const SYSTEMTIME& a, const SYSTEMTIME& b);

}  // namespace backup
