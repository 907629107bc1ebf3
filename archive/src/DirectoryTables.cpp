// Checks of the directory and names tables against the data area, and their chunked reading.
#include "DirectoryTables.h"

#include <algorithm>
#include <numeric>

#include "ArchiveConstants.h"
#include <win32/byteorder.h>

namespace mrv {

namespace {
// Places and ranges are judged by arithmetic alone, while the two readers move the file's current
// position and hand raw bytes to a callback. The readers do no range checks of their own and
// ignore the count Read returns, so CheckTables and RecordInRange have to pass first.
constexpr size_t kRecordChunk = 64 * 1024;
}

TableFit CheckTables(uint64_t dataSize, uint64_t dirOff, uint64_t dirSize, uint64_t namesOff, uint64_t namesSize,
                     uint32_t recordSize) {
  // The size test comes first because the unsigned subtraction would wrap for a directory smaller
  // than its magic.
  if (dirSize < kArchiveMagicSize || (dirSize - kArchiveMagicSize) % recordSize != 0) return TableFit::kDamaged;
  // Subtracting instead of adding avoids overflow: with dataSize 100, dirOff 90 and dirSize 20, 20
  // exceeds the 10 left.
  if (dirOff > dataSize || dirSize > dataSize - dirOff) return TableFit::kCutShort;
  if (namesSize == 0) return TableFit::kFits;
  if (namesOff > dataSize || namesSize > dataSize - namesOff) return TableFit::kCutShort;
  // Names lie behind the data and apart from the directory.
  uint64_t dirEnd = dirOff + dirSize, namesEnd = namesOff + namesSize;
  // Tables may touch: a directory at 100 to 200 allows names at 200 but not at 199.
  if (namesOff < dirOff || (namesOff < dirEnd && dirOff < namesEnd)) return TableFit::kDamaged;
  return TableFit::kFits;
}

RecordHead ParseRecordHead(const uint8_t* r) {
  return {le::Get64(r), le::Get64(r + 8), le::Get64(r + 16), le::Get32(r + 24), le::Get32(r + 28), le::Get32(r + 32)};
}

// Each offset is tested before it is subtracted, and the name length is widened to 64 bits before
// multiplying so the product cannot wrap.
bool RecordInRange(const RecordHead& r, uint32_t unitBytes, uint64_t namesSize, uint64_t dataEnd) {
  return r.nameLength >= 1 && r.nameLength <= kMaxNameUnits && r.nameOffset <= namesSize &&
         uint64_t(r.nameLength) * unitBytes <= namesSize - r.nameOffset && r.dataOffset <= dataEnd &&
         r.storedSize <= dataEnd - r.dataOffset;
}

bool ReadRecords(ArchiveFile& file, uint64_t at, uint64_t count, uint32_t recordSize,
                 const std::function<bool(const uint8_t*)>& take) {
  // recordSize must lie between 1 and kRecordChunk; a larger one makes perChunk 0 and the loop
  // would never advance.
  const uint64_t perChunk = kRecordChunk / recordSize;
  std::vector<uint8_t> chunk(size_t(std::min(count, perChunk)) * recordSize);
  file.SeekData(at);
  for (uint64_t done = 0; done < count;) {
    size_t n = size_t(std::min(count - done, perChunk));
    // Chunks follow on from the single SeekData, so take must not move this file's position.
    file.Read(chunk.data(), n * recordSize);
    for (size_t i = 0; i < n; ++i)
      if (!take(chunk.data() + i * recordSize)) return false;
    done += n;
  }
  return true;
}

void ReadNames(ArchiveFile& file, uint64_t namesOff, const std::vector<NameSpan>& spans,
               const std::function<void(size_t, const uint8_t*, size_t)>& put) {
  std::vector<size_t> order(spans.size());
  std::iota(order.begin(), order.end(), size_t(0));
  // Only indices are sorted: offsets 40, 0, 16 are read as spans 1, 2, 0, and put still gets the
  // caller's index. The name buffer is reused, so put must copy what it keeps.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return spans[a].offset < spans[b].offset; });
  std::vector<uint8_t> name;
  for (size_t i : order) {
    name.resize(spans[i].bytes);
    file.SeekData(namesOff + spans[i].offset);
    file.Read(name.data(), name.size());
    put(i, name.data(), name.size());
  }
}

}  // namespace mrv
