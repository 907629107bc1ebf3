// Shared pieces of the backup engine: constants, file helpers on the Win32
// API, snapshot record ordering and the lists handed out to callers.
#pragma once
#include <BackupEngine.h>
#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/folder_scan.h>
#include <win32/process.h>
#include <win32/time.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <map>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ProjectFiles.h"

namespace backup::engine {

using mrv::kFailureAdd;
using mrv::kFailureNone;

constexpr DWORD kBackupSplit = 0x40000000;
constexpr char16_t kSvi[] = u"System Volume Information";
constexpr size_t kMaxPath = 260;
// The hidden folder at the root of the source's drive that holds working copies.
constexpr char16_t kWorkFolder[] = u"VANDU_BACKUP_WORK";
constexpr size_t kMaxTreePath = 520;
// The largest entry of a project's own sets that is read into memory.
constexpr size_t kMaxEntryBytes = size_t(1) << 30;

std::u16string W(const std::string& gbk);
std::string A(const std::u16string& wide);

void Step(ULONGLONG* progress, uint64_t n);
bool Cancelled(BackupCancel cancel);
void SetError(DWORD* error, DWORD code);

// Folders of the system at a source's root, never backed up: the volume's own and
// the engine's working copies.
bool IsSvi(const std::u16string& name);
bool StartsWithSvi(const std::u16string& name);

std::u16string StripSlashes(std::u16string s);
std::u16string DirOf(std::u16string_view rel);

bool Exists(const std::u16string& path);
bool IsFolder(const std::u16string& path);

bool WriteLocal(const std::u16string& path, const void* data, size_t size);

bool ReadLocal(const std::u16string& path, Bytes* out, size_t limit = size_t(1) << 30);

bool RemoveFile(const std::u16string& path);

// Returns once the folder's entries (files made, renamed or removed in it)
// are on the disk; an empty name is the current folder.
bool FlushFolder(const std::u16string& folder);
// Returns once the file's bytes are on the disk. A read-only file loses that
// attribute for the time of the flush.
bool FlushFile(const std::u16string& path, DWORD* error);
// Flushes files and folders side by side; true when every flush succeeded.
bool FlushTogether(const std::vector<std::u16string>& files, const std::vector<std::u16string>& folders);
// CopyFileW whose copy is on the disk when it returns.
bool CopyFileDurably(const std::u16string& from, const std::u16string& to);

// Removes a working copy (plaintext of the source) after overwriting its
// bytes on the disk.
bool ShredFile(const std::u16string& path);

// Shreds working copies in the background, each on a thread of its own, so
// that their flushes overlap the work that follows. A copy's name is used
// again only after its shred has finished (Wait), and every shred has
// finished when an operation ends (WaitAll).
class Shredder {
 public:
  ~Shredder() { WaitAll(); }
  // With `after`, the shred begins once `after` is done (the copy is read
  // until then).
  void Shred(const std::u16string& path, std::shared_future<bool> after = {});
  void Wait(const std::u16string& path);
  void WaitAll();

 private:
  struct Job {
    std::u16string path;
    std::thread thread;
  };
  std::vector<Job> jobs_;
};

// Deletes everything below `folder`, and the folder itself unless it is
// `keep`; files are shredded when `shred`.
bool DeleteFolderTree(const std::u16string& folder, const std::u16string& keep, bool shred = false);

// Write failures of the archive itself end a run; other failed files are
// reported and left out.
bool IsFatalAddFailure(const FailureRecord& r);

FailureRecord UnreadableRecord(const std::u16string& path, DWORD error);

// A file that a restore or an extraction could not bring back, to be written
// at `path`: its archive is missing (ERROR_FILE_NOT_FOUND) or damaged, or
// does not hold it (ERROR_FILE_CORRUPT).
FailureRecord LostRecord(const std::u16string& path, DWORD error);

// Why a point's archive could not be opened, for the records of the files
// it holds.
DWORD ArchiveLoss(const std::u16string& set);

// Makes a folder and the folders above it that are missing.
bool MakeFolders(const std::u16string& path);

bool StampLess(const SnapRecord& a, const SnapRecord& b);
void SortByStamp(std::vector<SnapRecord>& v);

// What a restore or an extraction writes below a destination, flushed in one
// batch once everything is written: every file's data, then every folder
// made or filled (the folders written, the parents of everything written,
// and the destination and those of its parents that did not exist before).
class WrittenFiles {
 public:
  explicit WrittenFiles(const std::u16string& destination);
  void File(const std::u16string& path) { files_.push_back(path); }
  void Folder(const std::u16string& path) { folders_.push_back(path); }
  // False with the failed path's record in `failures` when a file or
  // folder could not be flushed; a file that is not there (its extraction
  // failed and was reported) is passed over.
  bool Flush(std::vector<FailureRecord>* failures);

 private:
  std::vector<std::u16string> files_, folders_;
};

// A point's snapshot held compactly: the names in one pool, each stamp
// once, the sizes beside them (about 32 bytes and the name a record).
class SnapshotRecords {
 public:
  // As DecodeSnapshot; false leaves the records read so far.
  bool Decode(const Bytes& data);
  size_t size() const { return records_.size(); }
  std::u16string_view name(size_t i) const { return {names_.data() + records_[i].nameAt, records_[i].nameLength}; }
  std::u16string_view stamp(size_t i) const { return stamps_[records_[i].stamp]; }
  uint64_t originalSize(size_t i) const { return records_[i].original; }
  uint64_t storedSize(size_t i) const { return records_[i].stored; }
  bool IsFolder(size_t i) const {
    return records_[i].nameLength && names_[records_[i].nameAt + records_[i].nameLength - 1] == u'\\';
  }
  void clear();

 private:
  struct Record {
    uint64_t original, stored;
    uint32_t nameAt, nameLength, stamp;
  };
  std::u16string names_;
  std::vector<std::u16string> stamps_;
  std::vector<Record> records_;
};

// Finds a snapshot's records by name; quickest when asked in the order the
// snapshot lists them, which is the order of the walk that made it.
class NameLookup {
 public:
  explicit NameLookup(const std::vector<SnapRecord>& records) : records_(&records) {}
  explicit NameLookup(const SnapshotRecords& records) : compact_(&records) {}
  // Index of the record of that name, -1 when there is none.
  int Find(std::u16string_view name);

 private:
  size_t Count() const { return records_ ? records_->size() : compact_->size(); }
  std::u16string_view Name(size_t i) const {
    return records_ ? std::u16string_view((*records_)[i].name) : compact_->name(i);
  }
  bool Folder(size_t i) const { return records_ ? (*records_)[i].IsFolder() : compact_->IsFolder(i); }

  const std::vector<SnapRecord>* records_ = nullptr;
  const SnapshotRecords* compact_ = nullptr;
  size_t next_ = 0;
  std::vector<uint32_t> sorted_;  // by name, made at the first miss
};

// One file or folder of a walk of the source, as a run follows it to its
// snapshot. Its path below the source is held in its walk's pool of names,
// what its directory search told of it in the walk's `TreeStat`s.
struct TreeItem {
  int parent = -1;     // index of its folder in the walk, -1 at the top
  int previous = -1;   // its record in the last point's snapshot
  uint32_t relAt = 0;  // of its path in the walk's names
  uint32_t relLength = 0;
  bool folder = false;
  bool changed = false;  // a file to store in this run
  bool meta = false;     // `attributes` and `creation` were read
  bool inRun = false;    // this run's archive holds it
};

// What the directory search told of a walk's item that the archive takes
// (a folder's entry its attributes and times); let go as the run's files
// are stored.
struct TreeStat {
  FILETIME creation{}, lastAccess{}, lastWrite{};
  DWORD sizeLow = 0, sizeHigh = 0;  // two halves: 36 bytes, not 40
  DWORD attributes = 0;

  // The search data a folder entry is added with; `rel` is its path.
  WIN32_FIND_DATAW FindData(std::u16string_view rel) const;
  // What a look-up of the file would tell; only with its item's `meta`.
  WIN32_FILE_ATTRIBUTE_DATA AttributeData() const;
};

// A walk of the source: its items, what was read of each, and their paths
// in one pool (no string of its own an item: at 40,000 files that held 80
// bytes a file more). What was read is held in chunks of consecutive
// items, so that a run lets it go behind the files it stored.
struct Tree {
  static constexpr size_t kStatChunk = 4096;

  std::vector<TreeItem> items;
  std::vector<std::vector<TreeStat>> stats;  // chunk c: items from c * kStatChunk
  std::u16string names;

  size_t size() const { return items.size(); }
  bool empty() const { return items.empty(); }
  TreeItem& operator[](size_t i) { return items[i]; }
  const TreeItem& operator[](size_t i) const { return items[i]; }
  // Only for an item whose chunk is still held.
  const TreeStat& Stat(size_t i) const { return stats[i / kStatChunk][i % kStatChunk]; }
  // Room for `total` items' stats, each chunk made to its size.
  void ReserveStats(size_t total) {
    stats.resize((total + kStatChunk - 1) / kStatChunk);
    for (size_t c = 0; c < stats.size(); ++c) stats[c].reserve(std::min(kStatChunk, total - c * kStatChunk));
  }
  void PushStat(const TreeStat& s) {
    const size_t c = (items.size() - 1) / kStatChunk;  // of the item pushed last
    if (c >= stats.size()) stats.resize(c + 1);
    stats[c].push_back(s);
  }
  // Lets go of the stats of every chunk wholly before item `end`.
  void ReleaseStatsBefore(size_t end) {
    for (size_t c = 0; c < stats.size() && (c + 1) * kStatChunk <= end; ++c) std::vector<TreeStat>().swap(stats[c]);
  }
  void ReleaseStats() { std::vector<std::vector<TreeStat>>().swap(stats); }
  // `prefix`, a backslash and the item's path.
  std::u16string Path(const std::u16string& prefix, size_t i) const {
    const std::u16string_view rel = Rel(i);
    std::u16string p;
    p.reserve(prefix.size() + 1 + rel.size());
    p.append(prefix).append(1, u'\\').append(rel);
    return p;
  }
  std::u16string_view Rel(const TreeItem& item) const { return {names.data() + item.relAt, item.relLength}; }
  std::u16string_view Rel(size_t i) const { return Rel(items[i]); }
  void clear() {
    std::vector<TreeItem>().swap(items);
    ReleaseStats();
    std::u16string().swap(names);
  }
};

// The attributes a restore gives back: a change of these alone is a change
// of the file.
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Whether a walk reads a file's attributes and creation time, asked with
// what the folder's listing told of it.
using MetaWanted = std::function<bool(const vandu::FolderEntry&)>;

// Every file and folder below `source` into `out`, in listing order with
// each folder's contents after it; folders are listed on several threads.
// A file's attributes and creation time are read only when `wanted` asks
// for them (always without `wanted`); otherwise its creation time is its
// last-write time. False when the source cannot be listed and is no folder.
bool WalkTree(const std::u16string& source, Tree* out, const MetaWanted& wanted = {});

// Whether a file time may be from a point's second or later, so that the
// file may have changed since the point took it: the point's stamp is the
// second its run began, and a change made in that second, or later while
// the run went on, is no older. A FAT drive keeps write times to two
// seconds, rounded down to an even second, so the second before the stamp
// counts too; a file so chosen that did not change is only stored once
// more. The
// local time is turned into that UTC moment once, so that each file costs
// one comparison.
class ChangedSince {
 public:
  explicit ChangedSince(const SYSTEMTIME& local);
  bool operator()(const FILETIME& ft) const { return (uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) >= from_; }
  // Whether a listed entry changed in any way (data, attributes, times or
  // name) near or after that time, so that its attributes and creation
  // time must be read:
  // a creation time set earlier is no later than the moment it was set.
  // Two seconds cover the host's coarser clock of the change time.
  bool MayHaveChanged(const vandu::FolderEntry& e) const {
    return (uint64_t(e.change.dwHighDateTime) << 32 | e.change.dwLowDateTime) + 20000000 >= from_;
  }

 private:
  uint64_t from_ = 0;
};

// --- Lists handed out ------------------------------------------------------

// Copies item `index` to `out`, or zeroes `out` past the end; nullptr when
// there is no `out`.
template <class Record>
Record* CopyItem(const std::vector<Record>& items, Record* out, DWORD index) {
  if (!out) return nullptr;
  if (index < items.size())
    *out = items[index];
  else
    std::memset(out, 0, sizeof *out);
  return out;
}

class BrokenPointList final : public IBrokenPointList {
 public:
  std::vector<DWORD> items;
  DWORD GetCount() override { return DWORD(items.size()); }
  DWORD GetAt(DWORD index) override { return index < items.size() ? items[index] : 0; }
};

class PointList final : public IPointList {
 public:
  std::vector<BackupPoint> items;
  ~PointList() override {
    for (auto& p : items) delete[] p.note;
  }
  DWORD GetCount() override { return DWORD(items.size()); }
  BackupPoint* GetAt(BackupPoint* out, DWORD index) override { return CopyItem(items, out, index); }
};

class PointFileList final : public IPointFileList {
 public:
  std::vector<PointFileRecord> items;
  ~PointFileList() override {
    for (auto& r : items) delete[] r.name;
  }
  DWORD GetCount() override { return DWORD(items.size()); }
  PointFileRecord* GetAt(PointFileRecord* out, DWORD index) override { return CopyItem(items, out, index); }
};

class FailureList final : public IResultList {
 public:
  std::vector<FailureRecord> items;
  DWORD GetCount() override { return DWORD(items.size()); }
  void GetAt(FailureRecord* out, DWORD index) override { CopyItem(items, out, index); }
};

struct EntrySizes {
  uint64_t original = 0, stored = 0;
};

std::u16string EntryName(const ArchiveEntry& e);

// Names of a set's entries with their sizes (whole files, pieces summed by
// the list).
using EntryIndex = std::unordered_map<std::u16string, EntrySizes>;
// Of the set open in `archive`; false when it could not be read.
bool ReadEntries(IMrvArchive* archive, EntryIndex* out);

// Closes and destroys an archive object made for one step.
struct ArchiveHolder {
  IMrvArchive* a = create_MrvArchive();
  ~ArchiveHolder() {
    if (a) {
      a->Close();
      delete_MrvArchive(a);
    }
  }
};

}  // namespace backup::engine
