// The backup project files: the snapshot, the point list, the version record
// and stamps. What decodes encodes back to the same records, and any note
// stored through the point list reads back as stored, on one line.
#include <cstdint>
#include <string>
#include <vector>

#include "ProjectFiles.h"

using namespace backup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256 * 1024) return 0;
  Bytes bytes(data, data + size);
  std::string text(reinterpret_cast<const char*>(data), size);

  std::vector<SnapRecord> records;
  if (DecodeSnapshot(bytes, &records)) {
    std::vector<SnapRecord> again;
    if (!DecodeSnapshot(EncodeSnapshot(records), &again) || again.size() != records.size()) __builtin_trap();
    for (size_t i = 0; i < records.size(); ++i)
      if (again[i].name != records[i].name || again[i].originalSize != records[i].originalSize ||
          again[i].storedSize != records[i].storedSize)
        __builtin_trap();
  }

  std::vector<PointLine> points;
  if (DecodePointList(text, &points)) {
    std::vector<PointLine> again;
    if (!DecodePointList(EncodePointList(points), &again) || again.size() != points.size()) __builtin_trap();
    for (size_t i = 0; i < points.size(); ++i)
      if (again[i].stamp != points[i].stamp || again[i].volumeCount != points[i].volumeCount ||
          again[i].note != points[i].note)
        __builtin_trap();
  }

  // The input as a note (up to its first NUL, as the engine takes it).
  std::string note = EscapeNote(text.substr(0, text.find('\0')));
  if (note.size() > kMaxNoteBytes) __builtin_trap();
  PointLine line{kZeroStamp, 7, note};
  std::vector<PointLine> stored;
  if (!DecodePointList(EncodePointList({line, line}), &stored) || stored.size() != 2 || stored[0].note != note ||
      stored[1].volumeCount != 7)
    __builtin_trap();

  (void)CheckVersion(bytes);
  SYSTEMTIME t;
  if (ParseStamp(text, &t) && MakeStamp(t) != text.substr(0, 14) && t.wYear >= 1000) {
    // Stamps of four-digit years come back as written.
    __builtin_trap();
  }
  return 0;
}
