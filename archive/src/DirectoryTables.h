// Reading the directory and names table of either archive format. Sizes and
// offsets come from the file: the tables are checked against the data area
// and each other before anything is read, records are read in chunks and
// names one by one, so memory follows the records that pass their checks,
// never the sizes a header claims.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "ArchiveFile.h"

namespace mrv {

enum class TableFit {
  kFits,
  kCutShort,  // a table reaches beyond the end of the data area
  kDamaged,   // sizes that no writer makes, or tables over each other or the data
};

// The directory (magic and records of recordSize bytes) at dirOff, where the
// entries' data end, and the names table, in a data area of dataSize bytes.
TableFit CheckTables(uint64_t dataSize, uint64_t dirOff, uint64_t dirSize, uint64_t namesOff, uint64_t namesSize,
                     uint32_t recordSize);

// The fields both record formats begin with (36 bytes).
struct RecordHead {
  uint64_t originalSize, storedSize, dataOffset;
  uint32_t nameLength, nameOffset, attributes;
};
RecordHead ParseRecordHead(const uint8_t* record);
// The record's name (nameLength units of unitBytes) lies in a names table
// of namesSize bytes and its data in front of dataEnd.
bool RecordInRange(const RecordHead& r, uint32_t unitBytes, uint64_t namesSize, uint64_t dataEnd);
// Copies the common fields into an entry of either format.
template <class E>
void TakeRecordHead(const RecordHead& r, E* e) {
  e->originalSize = r.originalSize;
  e->storedSize = r.storedSize;
  e->dataOffset = r.dataOffset;
  e->nameOffset = r.nameOffset;
  e->attributes = r.attributes;
}

// Hands each of `count` records of `recordSize` bytes starting at data offset
// `at` to `take`, reading a chunk at a time; false as soon as take is.
bool ReadRecords(ArchiveFile& file, uint64_t at, uint64_t count, uint32_t recordSize,
                 const std::function<bool(const uint8_t*)>& take);

// One name to read: offset into the names table and length in bytes.
struct NameSpan {
  uint64_t offset;
  uint32_t bytes;
};

// Reads every span of the names table at data offset namesOff (in offset
// order, so that a table written in order is read straight through) and
// hands it to put with its index in `spans`.
void ReadNames(ArchiveFile& file, uint64_t namesOff, const std::vector<NameSpan>& spans,
               const std::function<void(size_t, const uint8_t*, size_t)>& put);

}  // namespace mrv
