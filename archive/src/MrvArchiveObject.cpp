// The archive object behind IMrvArchive: adding files and folders to the open
// volume set, listing, extracting, deleting and re-protecting. The writers
// that rebuild extracted files are in ExtractWriters.h.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <win32/codepage.h>
#include <win32/memory.h>

#include "AddPipeline.h"
#include "ArchiveNames.h"
#include "MrvArchive.h"
#include "VolumeSet.h"
#include "ExtractWriters.h"

namespace mrv {
namespace {

// The counter is optional and grows without a lock, because StoreFile adds to it on the calling
// thread only. RebuildPool has an AddProgress of its own, with a lock, because several workers
// share that counter.
void AddProgress(ULONGLONG* progress, uint64_t n) {
  if (progress) *progress += n;
}

std::u16string FromW(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// The part behind the last backslash: "a\b\c.txt" gives "c.txt", and a path without a backslash
// comes back whole. A trailing backslash gives an empty name, which is why AddFolder strips those
// before it plans.
std::u16string LastComponent(std::u16string_view path) {
  size_t i = path.find_last_of(u'\\');
  return std::u16string(i == std::u16string_view::npos ? path : path.substr(i + 1));
}

// True for the name itself and for everything below it: "docs" matches "docs" and "docs\a.txt" but
// not "docs2". The length test comes first, so that entry[name.size()] is read only when the entry
// is longer than the name. Case matters.
bool UnderName(std::u16string_view entry, std::u16string_view name) {
  if (entry.size() < name.size() || entry.compare(0, name.size(), name) != 0) return false;
  return entry.size() == name.size() || entry[name.size()] == u'\\';
}

// The mrv:: qualifier is needed to reach the overload of the enclosing namespace; inside this
// namespace the plain name finds only this function.
bool SafeRelativeName(const std::u16string& name) { return mrv::SafeRelativeName(std::u16string_view(name)); }

// Copies a record into the fixed-size form handed to callers. At most kMaxNameUnits units of the
// name are copied, two bytes each, while nameLength keeps the full length; GetEntryList relies on
// that length when it matches pieces to their first record.
ArchiveEntry ToArchiveEntry(const Entry& e) {
  ArchiveEntry a;
  std::memset(&a, 0, sizeof a);
  size_t n = std::min<size_t>(e.name.size(), kMaxNameUnits);
  std::memcpy(a.name, e.name.data(), n * 2);
  a.originalSize = e.originalSize;
  a.storedSize = e.storedSize;
  a.dataOffset = e.dataOffset;
  a.nameLength = DWORD(e.name.size());
  a.nameOffset = e.nameOffset;
  a.attributes = e.attributes;
  a.creationTime = e.creationTime;
  a.lastWriteTime = e.lastWriteTime;
  a.lastAccessTime = e.lastAccessTime;
  a.crc32 = e.crc32;
  a.pieceState = e.pieceState;
  a.volumePosition = e.volumePosition;
  return a;
}

// Orders names by the value of their UTF-16 units, case included, which is also the order
// SortEntries makes. Both names must end in a zero unit. "a" sorts before "ab", because its
// terminator is compared with 'b'.
int CompareNames(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (!*a) return 0;
  }
}

// A snapshot: the records are copies, so the list stays as it was when the archive changes later.
// It goes back through ReleaseList.
class EntryList final : public IEntryList {
 public:
  std::vector<ArchiveEntry> records;

  // An index past the end gives a zeroed record rather than leaving the caller's memory as it was.
  void GetAt(ArchiveEntry* out, DWORD index) override {
    if (!out) return;
    if (index >= records.size())
      std::memset(out, 0, sizeof *out);
    else
      *out = records[index];
  }
  DWORD GetCount() override { return DWORD(records.size()); }
  // Binary search that returns the position plus one, so that 0 can mean "not found": a match in
  // the first record returns 1. The records must be in CompareNames order, from Sort or from
  // SortEntries before the list was made. Among several records of one name, any of them may be
  // the one returned.
  DWORD Find(LPCWSTR name) override {
    if (!name) return 0;
    size_t lo = 0, hi = records.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      int c = CompareNames(records[mid].name, name);
      if (c == 0) return DWORD(mid + 1);
      if (c < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    return 0;
  }
  // Pivots are picked at random, so that a list already in order, the usual case after
  // SortEntries, does not drive the sort to quadratic time. Records of equal names may change
  // their order among themselves.
  void Sort() override {
    std::minstd_rand rng(std::random_device{}());
    QuickSort(0, records.size(), rng);
  }

 private:
  // Sorts the half-open range [lo, hi). The pivot is parked at hi - 1, smaller names are gathered
  // in front of `store`, and the pivot is then swapped into `store`. With 3, 1, 2 and pivot 2, the
  // 1 moves to the front (1, 3, 2) and the last swap gives 1, 2, 3.
  void QuickSort(size_t lo, size_t hi, std::minstd_rand& rng) {
    while (hi - lo > 1) {
      size_t p = lo + rng() % (hi - lo);
      std::swap(records[p], records[hi - 1]);
      // This points into the record at hi - 1. The loop below stops before that slot and `store`
      // never passes i, so the pivot's name stays in place until the final swap.
      const char16_t* pivot = records[hi - 1].name;
      size_t store = lo;
      for (size_t i = lo; i + 1 < hi; ++i)
        if (CompareNames(records[i].name, pivot) < 0) std::swap(records[i], records[store++]);
      std::swap(records[store], records[hi - 1]);
      // Recurse into the smaller side to bound the stack.
      if (store - lo < hi - store - 1) {
        QuickSort(lo, store, rng);
        lo = store + 1;
      } else {
        QuickSort(store + 1, hi, rng);
        hi = store;
      }
    }
  }
};

// Which names a set's records hold: an open-addressed table of record
// positions (4 bytes a slot, at most half full), the names read from the
// records themselves.
class NameIndex {
 public:
  // Probes slot by slot from the name's hash until the name or a free slot turns up. The search
  // ends because Add keeps at least half of the slots free. `entries` must be the list the
  // positions were added from, in the same order; after a sort or a deletion they would point at
  // other records.
  bool Has(const EntryRefs& entries, std::u16string_view name) const {
    // An empty table has no slot to probe, and size() - 1 would wrap to a huge mask.
    if (slots_.empty()) return false;
    for (size_t at = Hash(name) & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == 0) return false;
      if (entries[slots_[at] - 1].name == name) return true;
    }
  }
  // Adds record i unless its name is there already.
  void Add(const EntryRefs& entries, size_t i) {
    // Grows before the table would be more than half full: 64 slots take 32 names, and the next
    // gives 2 * 33 = 66 > 64 and doubles the table to 128. The first Add finds no slots at all and
    // makes 64.
    if (2 * (used_ + 1) > slots_.size()) Grow(entries);
    const std::u16string_view name = entries[i].name;
    for (size_t at = Hash(name) & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == 0) {
        // Positions are kept plus one, because 0 marks a free slot; record 0 is stored as 1.
        slots_[at] = uint32_t(i + 1);
        ++used_;
        return;
      }
      if (entries[slots_[at] - 1].name == name) return;
    }
  }
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  void Clear() {
    std::vector<uint32_t>().swap(slots_);
    used_ = 0;
  }

 private:
  static size_t Hash(std::u16string_view name) { return std::hash<std::u16string_view>()(name); }
  // Puts every position into a table of twice the size. The names must be hashed again because a
  // wider mask sends them to other slots. The size starts at 64 and only doubles, so it stays a
  // power of two, as the masks with size() - 1 require.
  void Grow(const EntryRefs& entries) {
    std::vector<uint32_t> old(std::max<size_t>(64, slots_.size() * 2), 0);
    // After the swap, slots_ is the new zeroed table and `old` holds the positions to move. Names
    // in the old table are distinct, so the loop looks for a free slot without comparing names.
    old.swap(slots_);
    for (uint32_t p : old) {
      if (p == 0) continue;
      size_t at = Hash(entries[p - 1].name) & (slots_.size() - 1);
      while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = p;
    }
  }

  std::vector<uint32_t> slots_;  // record position + 1, 0 for a free slot
  // Filled slots, that is, distinct names; records that repeat a name are not counted.
  size_t used_ = 0;
};

class ResultList final : public IResultList {
 public:
  std::vector<FailureRecord> records;
  DWORD GetCount() override { return DWORD(records.size()); }
  void GetAt(FailureRecord* out, DWORD index) override {
    if (!out) return;
    if (index >= records.size())
      std::memset(out, 0, sizeof *out);
    else
      *out = records[index];
  }
};

// The open set and what is known about it. set_ holds the volumes, entries_ lists their records in
// the order they are worked through, and index_ holds positions in entries_. Whatever removes or
// reorders entries must therefore call RebuildIndex, while Append may extend the index in place.
// The object has no lock of its own, so its calls must not overlap.
class MrvArchiveObject final : public IMrvArchive {
 public:
  // Gives the highest volume number in the set, not the number of volumes. Without an open set the
  // result is 0 and FALSE.
  BOOL GetLastVolumeNumber(ULONGLONG* number) override {
    if (number) *number = 0;
    if (!number || !set_.IsOpen()) return FALSE;
    uint64_t high = 0;
    for (size_t i = 0; i < set_.VolumeCount(); ++i) high = std::max(high, set_.VolumeRef(i).header.volumeNumber);
    *number = high;
    return TRUE;
  }

  // Whatever was open is closed first, even when the path is then refused, so a failed call leaves
  // the object closed. A null password is treated as an empty one.
  BOOL Open(LPCWSTR path, LPCSTR password, IDataKeyProvider* provider, DWORD* error) override {
    Close();
    if (!path) return FALSE;
    std::string_view pw = password ? std::string_view(password) : std::string_view();
    if (!set_.Open(path, pw, provider, error)) return FALSE;
    // The volumes are open by now. If their directories cannot be read, they are closed again, so
    // that IsOpen does not report a set without its records.
    if (!set_.ReadVolumeDirectories(&entries_, error)) {
      Close();
      return FALSE;
    }
    RebuildIndex();
    return TRUE;
  }

  // The records and the index go together with the set. Collected failures stay until
  // GetFailureList takes them.
  void Close() override {
    set_.Close();
    entries_.clear();
    RebuildIndex();
  }

  BOOL Commit() override { return set_.Commit(); }

  // The open set is closed before the arguments are checked, so a refused compression or crypt
  // mode also leaves nothing open. The last parameter is ignored.
  BOOL CreateVolumeSet(LPCWSTR path, DWORD compression, DWORD cryptMode, BYTE protectionType, LPCSTR password,
                       IDataKeyProvider* provider, DWORD splitLow, DWORD splitHigh, DWORD) override {
    Close();
    if (!path) return FALSE;
    if (compression != kCompressionStored && compression != kCompressionZlib) return FALSE;
    if (cryptMode != kCryptNone && cryptMode != kCryptAes256) return FALSE;
    std::string_view pw = password ? std::string_view(password) : std::string_view();
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 0 give 4294967296 bytes, 4 GiB.
    uint64_t split = uint64_t(splitHigh) << 32 | splitLow;
    return set_.Create(path, compression, cryptMode, protectionType, pw, provider, split);
  }

  BOOL ReservedQuery(void*) override { return FALSE; }

  // Runs one file through the same pipeline that AddFiles and AddFolder use, as a batch of one. An
  // entry of the same name is replaced by AddPipelineFile once the new one is stored.
  BOOL AddFile(LPCWSTR source, ULONGLONG* progress, ArchiveCancel cancel, FailureRecord* record,
               LPCWSTR setFolder) override {
    if (record) std::memset(record, 0, sizeof *record);
    if (!source || !set_.IsOpen()) return FALSE;
    std::vector<std::unique_ptr<SourceJob>> jobs;
    jobs.push_back(std::make_unique<SourceJob>());
    jobs[0]->path = source;
    std::u16string name = EntryName(jobs[0]->path, setFolder);
    // Set here so that the pipeline knows in advance; StoreFile makes the same length test and
    // writes the failure record.
    jobs[0]->skip = name.size() > kMaxNameUnits;
    AddPipeline pipeline(std::move(jobs), set_.Compression(), cancel);
    return AddPipelineFile(pipeline, 0, name, progress, cancel, record);
  }

  BOOL AddStream(LPCWSTR name, const WIN32_FILE_ATTRIBUTE_DATA* info, MrvReadSource read, void* context,
                 FailureRecord* record) {
    if (record) std::memset(record, 0, sizeof *record);
    if (!name || !info || !read || !set_.IsOpen()) return FALSE;
    auto job = std::make_unique<SourceJob>();
    job->path = name;
    // The caller's info takes the place of a look-up on disk, as it does for an item with `known`
    // in AddFiles.
    job->known = job->lookedUp = job->found = true;
    job->info = *info;
    job->read = read;
    job->readContext = context;
    std::u16string entry = name;
    job->skip = entry.size() > kMaxNameUnits;
    std::vector<std::unique_ptr<SourceJob>> jobs;
    jobs.push_back(std::move(job));
    // The pipeline lives only in this call, so `context` has to stay valid just until the call
    // returns.
    AddPipeline pipeline(std::move(jobs), set_.Compression(), nullptr, 1);
    return AddPipelineFile(pipeline, 0, entry, nullptr, nullptr, record);
  }

  // Feeds a block of memory to AddStream through a read callback. The caller's info supplies times
  // and attributes, but its size fields are replaced by the real size. `data` may be null only
  // when size is 0.
  BOOL AddBytes(LPCWSTR name, const BYTE* data, size_t size, const WIN32_FILE_ATTRIBUTE_DATA* info,
                FailureRecord* record) {
    if (!data && size) return FALSE;
    struct Left {
      const BYTE* at;
      size_t size;
    } left{data, size};
    // The lambda captures nothing, so that it can be passed as a plain function pointer; its state
    // travels through `context`. With 10 bytes and a capacity of 4 it returns 4, 4, 2 and then 0.
    auto read = [](void* context, BYTE* buffer, size_t capacity) -> size_t {
      auto* l = static_cast<Left*>(context);
      const size_t n = std::min(capacity, l->size);
      if (n) std::memcpy(buffer, l->at, n);
      l->at += n;
      l->size -= n;
      return n;
    };
    if (!info) return FALSE;
    WIN32_FILE_ATTRIBUTE_DATA sized = *info;
    // The size is split into two 32-bit halves: 5 GiB (5368709120) becomes high 1 and low
    // 1073741824. Widening first keeps the shift valid where size_t has 32 bits.
    sized.nFileSizeHigh = DWORD(uint64_t(size) >> 32);
    sized.nFileSizeLow = DWORD(size);
    return AddStream(name, &sized, read, &left, record);
  }

  // Reads one file of the set into memory. *error is written only on failure, and
  // ERROR_FILE_NOT_FOUND also stands for a missing argument or a closed set. Once the pieces are
  // collected, *size is set even when the buffer is too small, so a call with a null buffer can
  // ask for the size and gets ERROR_MORE_DATA.
  BOOL ReadEntry(LPCWSTR name, BYTE* buffer, size_t capacity, size_t* size, DWORD* error) {
    DWORD why = ERROR_FILE_NOT_FOUND;
    auto fail = [&] {
      if (error) *error = why;
      return FALSE;
    };
    if (!name || !size || !set_.IsOpen()) return fail();
    const std::u16string req = name;
    // The last file of that name, as an extraction leaves it.
    size_t found = entries_.size();
    // The whole list is walked without stopping at a match, so the last one wins. Later pieces are
    // passed over here, because CollectPieces gathers them starting from the first.
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.name == req && !(e.attributes & FILE_ATTRIBUTE_DIRECTORY) &&
          (e.pieceState == kPieceWhole || e.pieceState == kPieceFirst))
        found = i;
    }
    if (found == entries_.size()) return fail();
    RebuildPool::Task t;
    if (!CollectPieces(found, &t, &why)) return fail();
    *size = size_t(t.originalSize);
    // An empty file needs no buffer, so null is accepted when the original size is 0.
    if (t.originalSize > capacity || (!buffer && t.originalSize)) {
      why = ERROR_MORE_DATA;
      return fail();
    }
    // The reads see what is in the volume files.
    for (size_t v = 0; v < set_.VolumeCount(); ++v)
      if (!set_.VolumeRef(v).file->Flush()) {
        why = GetLastError();
        return fail();
      }
    // No worker starts here: the pool makes threads only in Submit, and ReadInto decodes on the
    // calling thread.
    RebuildPool pool(nullptr, nullptr);
    why = pool.ReadInto(t, buffer, capacity);
    return why ? fail() : TRUE;
  }

  // Stores the items in order and calls `done` after each one. A file that cannot be added is
  // reported only through `done`: if the second of three is missing, the calls carry TRUE, FALSE,
  // TRUE and the batch still returns TRUE. FALSE means a bad argument, a closed set or a `done`
  // that asked to stop.
  BOOL AddFiles(const MrvAddItem* items, size_t count, ULONGLONG* progress, ArchiveCancel cancel, MrvAddResult done,
                void* context) {
    if ((count && (!items || !done)) || !set_.IsOpen()) return FALSE;
    std::vector<std::unique_ptr<SourceJob>> jobs;
    // Each entry's name is made as it is stored: the batch holds no list of them.
    for (size_t i = 0; i < count; ++i) {
      // Checked while the jobs are being made, before anything is stored, so a null source refuses
      // the whole batch.
      if (!items[i].source) return FALSE;
      auto job = std::make_unique<SourceJob>();
      job->path = items[i].source;
      job->skip = EntryName(job->path, items[i].setFolder).size() > kMaxNameUnits;
      if (items[i].known) {
        job->known = job->lookedUp = job->found = true;
        job->info = *items[i].known;
      }
      jobs.push_back(std::move(job));
    }
    bool result = true;
    {
      // The enclosing block ends the pipeline before ReleaseFreeMemory is called.
      AddPipeline pipeline(std::move(jobs), set_.Compression(), cancel);
      for (size_t i = 0; i < count && result; ++i) {
        FailureRecord r;
        std::memset(&r, 0, sizeof r);
        // The path is taken from the pipeline's job, because the vector of jobs has been moved
        // away.
        const std::u16string name = EntryName(pipeline.Job(i).path, items[i].setFolder);
        const BOOL added = AddPipelineFile(pipeline, i, name, progress, cancel, &r) ? TRUE : FALSE;
        if (!done(context, i, added, &r)) result = false;
      }
      pipeline.Abort();
    }
    // The workers have ended: what their heaps hold free (their buffers and
    // deflate states) goes back rather than staying to the run's end.
    vandu::ReleaseFreeMemory();
    return result;
  }

  // Carries out the plan in order, so a folder's entry comes before those of its contents. A file
  // that fails does not stop the run: the result turns false and the next step follows. Only
  // cancelling ends it early.
  BOOL AddFolder(LPCWSTR source, ULONGLONG* progress, ArchiveCancel cancel, LPCWSTR setFolder) override {
    if (!source || !set_.IsOpen()) return FALSE;
    // The tree is listed first; its files are then read and compressed by
    // the pipeline while the entries are written in the order listed.
    std::vector<PlanStep> plan;
    std::vector<std::unique_ptr<SourceJob>> jobs;
    std::u16string src = source;
    while (src.size() > 1 && src.back() == u'\\') src.pop_back();
    PlanFolder(src, FromW(setFolder), &plan, &jobs);
    AddPipeline pipeline(std::move(jobs), set_.Compression(), cancel);
    bool result = true;
    for (size_t i = 0; i < plan.size(); ++i) {
      const PlanStep& step = plan[i];
      if (step.kind == PlanStep::kFolder) {
        // A folder already in the set is deleted with everything below it before it is added
        // again, so files that are gone from the disk do not survive in the set.
        if (Index().Has(entries_, step.name) && !DeleteByName(step.name)) {
          // The folder and everything below it are left out.
          result = false;
          // The skipped files have jobs in the pipeline that nobody will ask for, so each is
          // released here.
          for (size_t j = i + 1; j < step.end; ++j)
            if (plan[j].kind == PlanStep::kFile) pipeline.Release(plan[j].job);
          // The loop's ++i then lands on step.end. For a folder at step 2 with end 6, the jobs of
          // steps 3 to 5 are released, i becomes 5 and work goes on at step 6.
          i = step.end - 1;
          continue;
        }
        if (Cancelled(cancel)) {
          result = false;
          break;
        }
        if (step.found) AddFolderEntry(step.path.c_str(), *step.findData, step.setFolder.c_str());
        continue;
      }
      if (Cancelled(cancel)) {
        result = false;
        break;
      }
      FailureRecord r;
      std::memset(&r, 0, sizeof r);
      if (!AddPipelineFile(pipeline, step.job, step.name, progress, cancel, &r)) {
        result = false;
        // A cancelled file fails without filling its record, so nothing is listed for it.
        if (r.kind != kFailureNone) failures_.push_back(r);
      }
      std::u16string().swap(plan[i].name);  // the entry has its own copy
    }
    pipeline.Abort();
    return result;
  }

  // Adds a record without data. It does not look for an entry of the same name; AddFolder deletes
  // the old one before it calls this.
  BOOL AddFolderEntry(LPCWSTR source, WIN32_FIND_DATAW fd, LPCWSTR setFolder) override {
    if (!source || !set_.IsOpen()) return FALSE;
    std::u16string name = EntryName(source, setFolder);
    if (name.size() > kMaxNameUnits) return FALSE;
    Entry e;
    e.name = name;
    // The length is passed in bytes, two for each unit: a name of 10 units needs 20. The call also
    // sets a data offset, which is put back to 0 below because a folder has no data.
    if (!set_.ReserveEntry(uint32_t(name.size() * 2), &e.volumePosition, &e.dataOffset)) return FALSE;
    e.dataOffset = 0;
    // The directory bit is forced on, because extraction, ReadEntry and the second pass of
    // ExtractPicked tell folders from files by it alone.
    e.attributes = fd.dwFileAttributes | FILE_ATTRIBUTE_DIRECTORY;
    e.creationTime = fd.ftCreationTime;
    e.lastWriteTime = fd.ftLastWriteTime;
    e.lastAccessTime = fd.ftLastAccessTime;
    const Entry* added = set_.AddVolumeEntry(std::move(e));
    if (!added) return FALSE;
    Append(*added);
    return TRUE;
  }

  // Deletes the named entry and everything below it; the other two parameters are ignored.
  BOOL DeleteEntry(LPCWSTR name, BOOL, DWORD) override {
    if (!name || !set_.IsOpen()) return FALSE;
    return DeleteByName(name);
  }

  // Picks entries by name in one pass over the list, so no sorted order is needed. The name ".."
  // without fullName stands for the whole set, with full names kept. Otherwise the folders above
  // the requested name are cut off: for "a\b", the entry "a\b\c.txt" is written as "b\c.txt".
  BOOL Extract(LPCWSTR name, LPCWSTR destination, ULONGLONG* progress, ArchiveCancel cancel, BOOL leaveTimes,
               DWORD* error, BOOL fullName) override {
    if (!name || !destination || !set_.IsOpen()) return FALSE;
    std::u16string req = name;
    bool root = !fullName && req == u"..";
    std::vector<size_t> picked;
    for (size_t i = 0; i < entries_.size(); ++i)
      if (root || UnderName(entries_[i].name, req)) picked.push_back(i);
    return ExtractPicked(picked, root ? 0 : Cut(req), destination, progress, cancel, leaveTimes, error);
  }

  BOOL ReservedAction(void*, void*, void*, void*, void*) override { return TRUE; }

  BOOL IsOpen() override { return set_.IsOpen(); }

  BOOL ChangeProtection(LPCSTR oldPassword, LPCSTR newPassword, IDataKeyProvider* provider, BYTE newType,
                        DWORD* error) override {
    std::string_view o = oldPassword ? std::string_view(oldPassword) : std::string_view();
    std::string_view n = newPassword ? std::string_view(newPassword) : std::string_view();
    return set_.RewrapVolumeKeys(o, n, provider, newType, error);
  }

  ULONGLONG GetEntriesSize(LPCWSTR, ArchiveCancel) override { return 0; }

  // For a file this is its own size; for a folder, the sum of the files below it. A missing path
  // gives 0, and a cancelled count gives the sum so far.
  ULONGLONG GetDiskFolderSize(LPCWSTR path, ArchiveCancel cancel) override {
    if (!path) return 0;
    WIN32_FILE_ATTRIBUTE_DATA ad;
    if (!GetFileAttributesExW(path, GetFileExInfoStandard, &ad)) return 0;
    if (!(ad.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return uint64_t(ad.nFileSizeHigh) << 32 | ad.nFileSizeLow;
    return FolderSize(path, cancel);
  }

  BOOL GetProtectionType(BYTE* type) override {
    if (!set_.IsOpen() || !type) return FALSE;
    *type = set_.FirstProtection();
    return TRUE;
  }

  // Lists one record per file or folder, with the pieces of a split file summed into its first:
  // pieces of 100, 100 and 30 bytes show as one file of 230. The other fields stay those of the
  // first piece, so the CRC of a split file is the 0 that ClosePiece stored there.
  IEntryList* GetEntryList() override {
    auto* list = new (std::nothrow) EntryList;
    if (!list) return nullptr;
    std::unordered_map<std::u16string, size_t> firstPiece;
    for (const Entry& e : entries_) {
      if (e.pieceState == kPieceWhole || e.pieceState == kPieceFirst) {
        list->records.push_back(ToArchiveEntry(e));
      } else if (!list->records.empty()) {
        ArchiveEntry& last = list->records.back();
        // A piece is added only to a first piece of the same name directly before it in the list.
        // Lengths are compared in full, the text only as far as the copied record holds it.
        if (last.pieceState == kPieceFirst && e.name.size() == last.nameLength &&
            std::memcmp(last.name, e.name.data(), std::min<size_t>(e.name.size(), kMaxNameUnits) * 2) == 0) {
          last.originalSize += e.originalSize;
          last.storedSize += e.storedSize;
        }
      }
    }
    return list;
  }

  // The records GetEntryList would list, one at a time and without a copy.
  BOOL VisitEntries(MrvEntryVisit visit, void* context) {
    if (!visit || !set_.IsOpen()) return FALSE;
    const Entry* open = nullptr;  // the record being summed
    uint64_t original = 0, stored = 0;
    // A record is reported only when the next one begins, since its sizes are not complete before
    // that. With nothing pending this returns true, so an empty set counts as a complete visit.
    auto tell = [&] {
      return !open || visit(context, open->name.c_str(), DWORD(open->name.size()), open->attributes, original, stored);
    };
    for (const Entry& e : entries_) {
      if (e.pieceState == kPieceWhole || e.pieceState == kPieceFirst) {
        if (!tell()) return FALSE;
        open = &e;
        original = e.originalSize;
        stored = e.storedSize;
      } else if (open && open->pieceState == kPieceFirst && e.name == open->name) {
        original += e.originalSize;
        stored += e.storedSize;
      }
    }
    // The last record has no successor to trigger its report, so it is told here.
    return tell();
  }

  // VisitEntries over the set at `path`, opened for the visit only; its
  // directories are read as they are visited, never held.
  BOOL VisitSet(LPCWSTR path, LPCSTR password, IDataKeyProvider* provider, MrvEntryVisit visit, void* context,
                DWORD* error) {
    // The object's own set is closed first and nothing is open afterwards, so a caller must not
    // expect to go on with an earlier set.
    Close();
    if (!path || !visit) return FALSE;
    std::string_view pw = password ? std::string_view(password) : std::string_view();
    if (!set_.Open(path, pw, provider, error)) return FALSE;
    // Name and state are copied, because the entry passed to the callback is not kept once the
    // visit moves on; VisitEntries can hold a pointer instead.
    std::u16string open;  // name of the record being summed
    bool have = false;
    uint8_t openState = kPieceWhole;
    uint32_t attributes = 0;
    uint64_t original = 0, stored = 0;
    auto tell = [&] { return !have || visit(context, open.c_str(), DWORD(open.size()), attributes, original, stored); };
    bool stopped = false;
    bool ok = set_.VisitVolumeDirectories(
        [&](const Entry& e) {
          if (e.pieceState == kPieceWhole || e.pieceState == kPieceFirst) {
            if (!tell()) return false;
            open = e.name;
            have = true;
            openState = e.pieceState;
            attributes = e.attributes;
            original = e.originalSize;
            stored = e.storedSize;
          } else if (have && openState == kPieceFirst && e.name == open) {
            original += e.originalSize;
            stored += e.storedSize;
          }
          return true;
        },
        error, &stopped);
    // Reports the pending last record, unless reading failed or the visitor has already stopped.
    if (ok && !stopped && !tell()) stopped = true;
    set_.Close();
    return ok && !stopped ? TRUE : FALSE;
  }

  void ReleaseList(IEntryList* list) override { delete list; }
  void ReleaseList(IResultList* list) override { delete list; }

  // Hands the collected failures over and leaves the object's list empty, so a second call returns
  // only what failed since. If the list cannot be allocated, the failures stay here.
  IResultList* GetFailureList() override {
    auto* list = new (std::nothrow) ResultList;
    if (!list) return nullptr;
    list->records.swap(failures_);
    failures_.reserve(10);
    return list;
  }

  // Finds the name by binary search, so entries must be in name order: SortEntries has to come
  // first. Unlike Extract, it returns FALSE when no entry has exactly this name. The name ".."
  // without fullName is passed on to Extract.
  BOOL ExtractEntry(LPCWSTR name, LPCWSTR destination, ULONGLONG* progress, ArchiveCancel cancel, BOOL leaveTimes,
                    DWORD* error, BOOL fullName) override {
    if (!name || !destination || !set_.IsOpen()) return FALSE;
    std::u16string req = name;
    bool root = !fullName && req == u"..";
    if (root) return Extract(name, destination, progress, cancel, leaveTimes, error, fullName);
    const std::vector<const Entry*>& refs = entries_.Refs();
    auto it = std::lower_bound(refs.begin(), refs.end(), req,
                               [](const Entry* e, const std::u16string& n) { return e->name < n; });
    if (it == refs.end() || (*it)->name != req) return FALSE;
    size_t i = size_t(it - refs.begin());
    while (i > 0 && (entries_[i].pieceState == kPieceMiddle || entries_[i].pieceState == kPieceLast)) --i;
    std::vector<size_t> picked;
    for (; i < entries_.size() && UnderName(entries_[i].name, req); ++i) picked.push_back(i);
    return ExtractPicked(picked, Cut(req), destination, progress, cancel, leaveTimes, error);
  }

  // Only the pointers are sorted, not the records in the volumes. The sort must be stable: the
  // pieces of a split file share one name, and CollectPieces and GetEntryList need them first,
  // middle, last as they were added.
  BOOL SortEntries() override {
    std::vector<const Entry*>& refs = entries_.Refs();
    std::stable_sort(refs.begin(), refs.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
    RebuildIndex();  // it holds positions
    return TRUE;
  }

 private:
  // The source "C:\x\a.txt" in folder "docs" becomes "docs\a.txt"; with a null or empty folder it
  // becomes "a.txt".
  std::u16string EntryName(const std::u16string& source, LPCWSTR setFolder) {
    std::u16string folder = FromW(setFolder);
    std::u16string name = folder;
    if (!folder.empty()) name += u'\\';
    return name + LastComponent(source);
  }

  // How many leading units of an entry's name to drop so that the requested name's last part comes
  // first: 2 for "a\b", 0 for "a".
  static size_t Cut(const std::u16string& req) {
    size_t i = req.find_last_of(u'\\');
    return i == std::u16string::npos ? 0 : i + 1;
  }

  // The new record goes to the end, so earlier positions stay right and a built index needs only
  // this one name. That spares a rebuild for each file added.
  void Append(const Entry& e) {
    entries_.push_back(e);
    if (indexed_) index_.Add(entries_, entries_.size() - 1);
  }

  // The index is made again when it is next asked for: a set opened only
  // to be read or listed never needs one.
  void RebuildIndex() {
    index_.Clear();
    indexed_ = false;
  }

  // Builds the index on first use and keeps it until RebuildIndex drops it. Callers that look
  // names up must go through here, since index_ alone may be empty.
  const NameIndex& Index() {
    if (!indexed_) {
      index_.Clear();
      for (size_t i = 0; i < entries_.size(); ++i) index_.Add(entries_, i);
      indexed_ = true;
    }
    return index_;
  }

  // Deletes the name and everything below it in all volumes. The index is dropped even when this
  // fails, because part of the list may have changed by then.
  bool DeleteByName(const std::u16string& name) {
    bool ok =
        set_.DeleteVolumeEntries([&](size_t, size_t, const Entry& e) { return UnderName(e.name, name); }, &entries_);
    RebuildIndex();
    return ok;
  }

  // A folder that cannot be listed counts as 0, and cancelling returns what has been summed so
  // far.
  uint64_t FolderSize(const std::u16string& path, ArchiveCancel cancel) {
    uint64_t total = 0;
    WIN32_FIND_DATAW fd;
    std::u16string pattern = path + u"\\*";
    HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return 0;
    do {
      if (Cancelled(cancel)) break;
      std::u16string child = fd.cFileName;
      // Following these two would walk the same folder, or its parent, without end.
      if (child == u"." || child == u"..") continue;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        total += FolderSize(path + u"\\" + child, cancel);
      else
        total += uint64_t(fd.nFileSizeHigh) << 32 | fd.nFileSizeLow;
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return total;
  }

  // --- Adding ------------------------------------------------------------

  // A file's step holds only its name and job (the job has its path): a
  // tree's plan costs little more than its names.
  struct PlanStep {
    enum Kind { kFolder, kFile } kind;
    std::u16string path;                         // folder: source on disk
    std::u16string name;                         // entry name
    std::u16string setFolder;                    // folder: folder inside the set
    std::unique_ptr<WIN32_FIND_DATAW> findData;  // folder
    // Stays false when the disk gave no data for the folder. AddFolder then writes no entry for it
    // but still handles the steps behind it.
    bool found = false;
    size_t end = 0;  // folder: index behind its last step
    size_t job = 0;  // file: its pipeline job
  };

  // Lists a tree depth first, each folder before its contents, so the steps from a folder's own up
  // to its `end` are the folder and all below it. The folder's step is addressed by index, because
  // the recursion grows the plan and may move its elements.
  void PlanFolder(const std::u16string& src, const std::u16string& setFolder, std::vector<PlanStep>* plan,
                  std::vector<std::unique_ptr<SourceJob>>* jobs) {
    size_t at = plan->size();
    plan->push_back(PlanStep{PlanStep::kFolder, src, EntryName(src, setFolder.c_str()), setFolder, {}, false, 0, 0});
    {
      // This reference holds only inside the block, where nothing is added to the plan.
      PlanStep& me = (*plan)[at];
      me.findData = std::make_unique<WIN32_FIND_DATAW>();
      HANDLE f = FindFirstFileW(src.c_str(), me.findData.get());
      if (f != INVALID_HANDLE_VALUE) {
        FindClose(f);
        me.found = true;
      } else {
        // FindFirstFileW finds no entry for a path such as a drive's root. The attributes are then
        // asked for directly and copied into a zeroed find record.
        WIN32_FILE_ATTRIBUTE_DATA ad;
        std::memset(me.findData.get(), 0, sizeof *me.findData);
        if (GetFileAttributesExW(src.c_str(), GetFileExInfoStandard, &ad)) {
          me.findData->dwFileAttributes = ad.dwFileAttributes;
          me.findData->ftCreationTime = ad.ftCreationTime;
          me.findData->ftLastAccessTime = ad.ftLastAccessTime;
          me.findData->ftLastWriteTime = ad.ftLastWriteTime;
          me.found = true;
        }
      }
    }
    // A copy, because the plan grows while the children are listed and a reference into it could
    // dangle.
    std::u16string name = (*plan)[at].name;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((src + u"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::u16string child = fd.cFileName;
        if (child == u"." || child == u"..") continue;
        std::u16string childPath = src + u"\\" + child;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          PlanFolder(childPath, name, plan, jobs);
        } else {
          auto job = std::make_unique<SourceJob>();
          job->path = std::move(childPath);
          std::u16string childName = name + u"\\" + child;
          job->skip = childName.size() > kMaxNameUnits;
          // The job's index is jobs->size() before the job is added, so this line must stay ahead
          // of the push_back below.
          plan->push_back(PlanStep{PlanStep::kFile, {}, childName, {}, {}, false, 0, jobs->size()});
          jobs->push_back(std::move(job));
        }
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    (*plan)[at].end = plan->size();
  }

  // Stores the source of job i as `name`, replacing an entry of that name
  // only once the new one is stored.
  bool AddPipelineFile(AddPipeline& pipeline, size_t i, const std::u16string& name, ULONGLONG* progress,
                       ArchiveCancel cancel, FailureRecord* record) {
    // The counts mark what was in each volume before the file is stored. With 5 records in a
    // volume, positions 0 to 4 are old and the new record gets 5, which lets the deletions below
    // tell the two apart although they share a name.
    std::vector<size_t> oldCounts(set_.VolumeCount());
    for (size_t v = 0; v < oldCounts.size(); ++v) oldCounts[v] = set_.VolumeRef(v).entries.size();
    // Asked before storing, because StoreFile adds the new name to the index and the answer would
    // then be yes every time.
    bool replacing = Index().Has(entries_, name);
    size_t oldVolumes = set_.VolumeCount();

    bool ok = StoreFile(pipeline, i, name, progress, cancel, record);
    // The job is released whether or not the file was stored.
    pipeline.Release(i);
    if (ok && replacing) {
      set_.DeleteVolumeEntries(
          [&](size_t vi, size_t k, const Entry& e) {
            // Only old records match, so the one just stored survives. UnderName also takes what
            // lay below a former folder of this name.
            return vi < oldVolumes && k < oldCounts[vi] && UnderName(e.name, name);
          },
          &entries_);
      RebuildIndex();
    } else if (!ok && pieceClosed_) {
      // Pieces of the failed file must not look like a stored file.
      set_.DeleteVolumeEntries(
          [&](size_t vi, size_t k, const Entry& e) {
            // The opposite choice: only records made since the counts were taken, so an earlier
            // file of this name stays. The volume test comes first because oldCounts has no
            // element for volumes begun since.
            return (vi >= oldVolumes || k >= oldCounts[vi]) && e.name == name;
          },
          &entries_);
      RebuildIndex();
    }
    return ok;
  }

  // Waits for the pipeline step by step (look-up, opening, data), appends the data to the current
  // volume and writes the record last. A failure on the way leaves no record except for pieces
  // already closed, which AddPipelineFile removes. Cancelling returns false without a failure
  // record.
  bool StoreFile(AddPipeline& pipeline, size_t i, const std::u16string& name, ULONGLONG* progress, ArchiveCancel cancel,
                 FailureRecord* record) {
    pieceClosed_ = false;
    SourceJob& job = pipeline.Job(i);
    const std::u16string& src = job.path;
    if (Cancelled(cancel)) return false;
    // The job's fields are filled by the pipeline, so `found` may be read only after this wait,
    // and `opened` only after WaitOpen.
    pipeline.WaitLookup(i);
    if (!job.found) {
      FillRecord(record, src, kFailureAdd, job.lookupError, kMsgSourceMissing);
      return false;
    }
    if (name.size() > kMaxNameUnits) {
      FillRecord(record, src, kFailureAdd, ERROR_FILENAME_EXCED_RANGE, kMsgNameTooLong);
      return false;
    }
    Entry e;
    e.name = name;
    // Settles which volume the data goes to and at what offset, so it must come before the first
    // chunk is appended.
    if (!set_.ReserveEntry(uint32_t(name.size() * 2), &e.volumePosition, &e.dataOffset)) {
      FillRecord(record, src, kFailureAdd, GetLastError());
      return false;
    }
    e.attributes = job.info.dwFileAttributes;
    e.creationTime = job.info.ftCreationTime;
    e.lastWriteTime = job.info.ftLastWriteTime;
    e.lastAccessTime = job.info.ftLastAccessTime;
    pipeline.WaitOpen(i);
    if (!job.opened) {
      // A file listed but gone by the time it is opened is missing, as a
      // look-up would have found.
      const bool gone = job.known && (job.openError == ERROR_FILE_NOT_FOUND || job.openError == ERROR_PATH_NOT_FOUND);
      if (gone)
        FillRecord(record, src, kFailureAdd, job.openError, kMsgSourceMissing);
      else
        FillRecord(record, src, kFailureAdd, job.openError);
      return false;
    }
    const bool stored = set_.Compression() == kCompressionStored;
    uint64_t pieceOriginal = 0, pieceStored = 0;
    Segment seg;
    while (pipeline.NextSegment(i, &seg)) {
      for (const Chunk& c : seg.chunks) {
        // One read can produce several chunks, so its bytes are counted, and cancelling is
        // checked, only at the first of them.
        if (c.firstOfRead) {
          if (Cancelled(cancel)) return false;
          AddProgress(progress, c.readBytes);
          pieceOriginal += c.readBytes;
        }
        // Stored files count a chunk before it is appended, compressed ones after it, inside
        // AppendChunk. AppendChunk allows for this when a volume turns out to be full.
        if (stored) pieceStored += c.length;
        if (!AppendChunk(e, seg.Bytes() + c.offset, c.length, c.readBytes, &pieceOriginal, &pieceStored, stored, src,
                         record))
          return false;
      }
    }
    if (job.incomplete) return false;  // cancelled while reading
    // If the file was split, the counters hold the last piece only; the earlier sizes are in the
    // records ClosePiece wrote.
    e.originalSize = pieceOriginal;
    e.storedSize = pieceStored;
    // The checksum covers the whole file and is kept in its last or only record, where
    // CollectPieces looks for it.
    e.crc32 = job.crc;
    e.pieceState = pieceClosed_ ? kPieceLast : kPieceWhole;
    const Entry* added = set_.AddVolumeEntry(std::move(e));
    if (!added) {
      FillRecord(record, src, kFailureAdd, GetLastError());
      return false;
    }
    Append(*added);
    return true;
  }

  // Closes the current piece into the full volume and continues the file in
  // the next one. The entry's counters then hold the new piece's.
  bool ClosePiece(Entry& e, uint64_t pieceOriginal, uint64_t pieceStored, const std::u16string& src,
                  FailureRecord* record) {
    // A copy is closed, because `e` lives on with the same name, times and attributes for the next
    // piece.
    Entry piece = e;
    piece.originalSize = pieceOriginal;
    piece.storedSize = pieceStored;
    piece.crc32 = 0;
    // A file across four volumes gets the states first, middle, middle and last; the last one is
    // set in StoreFile.
    piece.pieceState = pieceClosed_ ? kPieceMiddle : kPieceFirst;
    const Entry* added = set_.AddVolumeEntry(std::move(piece));
    if (!added) {
      FillRecord(record, src, kFailureAdd, GetLastError());
      return false;
    }
    Append(*added);
    // Set before the next volume is begun, so that if this fails, AddPipelineFile still removes
    // the piece just written.
    pieceClosed_ = true;
    if (!set_.StartNextVolume()) {
      FillRecord(record, src, kFailureAdd, GetLastError());
      return false;
    }
    // Points `e` at the new volume; without this the next piece would carry the position and
    // offset of the one just closed.
    if (!set_.ReserveEntry(uint32_t(e.name.size() * 2), &e.volumePosition, &e.dataOffset)) {
      FillRecord(record, src, kFailureAdd, GetLastError());
      return false;
    }
    return true;
  }

  // Appends one output chunk, beginning the next volume when the last one is
  // full. `readBytes` is the length of the read that produced the chunk.
  bool AppendChunk(Entry& e, const uint8_t* chunk, size_t n, size_t readBytes, uint64_t* pieceOriginal,
                   uint64_t* pieceStored, bool storedMode, const std::u16string& src, FailureRecord* record) {
    // Returns 1 when the chunk was written and -2 when the volume has no room for it; other values
    // are errors described by GetLastError.
    int r = set_.AppendVolumeData(chunk, n);
    if (r == -2) {
      // A stored file has already counted this chunk, so it is taken off again. With three reads
      // of 100 bytes stored as they are, and a third that does not fit, both counters stand at
      // 300: the closed piece gets 200 and 200, the new one starts with 100 and 100.
      uint64_t closedStored = storedMode ? *pieceStored - n : *pieceStored;
      // The whole read behind the chunk is moved to the new piece, even if an earlier chunk of it
      // went into the old one. The original sizes of the pieces still add up to the size of the
      // file.
      if (!ClosePiece(e, *pieceOriginal - readBytes, closedStored, src, record)) return false;
      // The same chunk is appended again in full, so a chunk is never split between volumes.
      r = set_.AppendVolumeData(chunk, n);
      if (r != 1) {
        // A new volume that has no room: the split size is too small.
        FillRecord(record, src, kFailureAdd, r == -2 ? DWORD(ERROR_DISK_FULL) : GetLastError());
        return false;
      }
      *pieceOriginal = readBytes;
      *pieceStored = n;
      return true;
    }
    if (r != 1) {
      FillRecord(record, src, kFailureAdd, GetLastError());
      return false;
    }
    if (!storedMode) *pieceStored += n;
    return true;
  }

  // --- Extracting --------------------------------------------------------

  bool ExtractPicked(const std::vector<size_t>& picked, size_t cut, const std::u16string& destination,
                     ULONGLONG* progress, ArchiveCancel cancel, BOOL leaveTimes, DWORD* error) {
    std::u16string dest = destination;
    while (dest.size() > 1 && dest.back() == u'\\') dest.pop_back();
    // The workers read what is in the volume files.
    for (size_t v = 0; v < set_.VolumeCount(); ++v)
      if (!set_.VolumeRef(v).file->Flush()) {
        if (error) *error = GetLastError();
        return false;
      }
    bool result = true;
    bool folderMet = false;
    // Folders made or found in this run: each is made once, and not looked at again.
    std::unordered_set<std::u16string> madeSet;
    std::vector<std::pair<size_t, std::u16string>> madeFolders;
    // First pass, folders only: they are made on this thread before any worker starts. Each
    // failure is noted and the next folder is tried.
    for (size_t i : picked) {
      const Entry& e = entries_[i];
      if (!(e.attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      folderMet = true;
      // The cut is limited to the name's length because substr throws when it starts past the end.
      std::u16string rel = e.name.substr(std::min(cut, e.name.size()));
      if (!SafeRelativeName(rel)) {
        failures_.push_back(MakeRecord(dest + u"\\" + rel, ERROR_INVALID_NAME));
        result = false;
        continue;
      }
      std::u16string folder = dest + u"\\" + rel;
      if (folder.size() > kMaxOutputPath) {
        result = false;
        continue;
      }
      // Nothing is written through a link found in the destination.
      if (LinkBelow(dest, folder)) {
        failures_.push_back(MakeRecord(folder, ERROR_ACCESS_DENIED));
        result = false;
        continue;
      }
      if (!MakeDirectoryPath(folder)) {
        failures_.push_back(MakeRecord(folder, GetLastError()));
        result = false;
        continue;
      }
      madeSet.insert(folder);
      madeFolders.push_back({i, folder});
    }
    RebuildPool pool(cancel, progress);
    // Failures found here and those of the workers arrive in no fixed order. Each carries its
    // place in `picked`, and sorting by it puts the final list in entry order.
    std::vector<std::pair<size_t, FailureRecord>> records;  // in list order
    bool diskFull = false;
    // The folders above a file are looked at once per folder.
    std::u16string linkFolder;
    bool linkFolderBad = false;
    for (size_t order = 0; order < picked.size(); ++order) {
      size_t i = picked[order];
      const Entry& e = entries_[i];
      if (e.attributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      // Middle and last pieces are written as part of the task of their first piece.
      if (e.pieceState != kPieceWhole && e.pieceState != kPieceFirst) continue;
      if (pool.DiskFull()) break;
      if (Cancelled(cancel)) {
        result = false;
        break;
      }
      std::u16string rel = e.name.substr(std::min(cut, e.name.size()));
      std::u16string outFolder = dest;
      // Subfolders are used only when the picked entries include a folder. With cut 0,
      // "docs\a.txt" then goes to dest\docs\a.txt, and without any folder entry straight to
      // dest\a.txt.
      if (folderMet) {
        size_t slash = rel.find_last_of(u'\\');
        if (slash != std::u16string::npos) outFolder = dest + u"\\" + rel.substr(0, slash);
      }
      if (!SafeRelativeName(rel)) {
        records.push_back({order, MakeRecord(dest + u"\\" + rel, ERROR_INVALID_NAME)});
        result = false;
        continue;
      }
      std::u16string outPath = outFolder + u"\\" + LastComponent(e.name);
      if (outFolder != linkFolder) {
        linkFolder = outFolder;
        linkFolderBad = LinkBelow(dest, outFolder);
      }
      if (linkFolderBad) {
        records.push_back({order, MakeRecord(outPath, ERROR_ACCESS_DENIED)});
        result = false;
        continue;
      }
      if (!madeSet.count(outFolder)) {
        if (!MakeDirectoryPath(outFolder)) {
          records.push_back({order, MakeRecord(outFolder, GetLastError())});
          result = false;
          continue;
        }
        madeSet.insert(outFolder);
      }
      RebuildPool::Task t;
      DWORD why = 0;
      if (!CollectPieces(i, &t, &why)) {
        records.push_back({order, MakeRecord(outPath, why)});
        result = false;
        continue;
      }
      t.order = order;
      t.path = std::move(outPath);
      t.setTimes = !leaveTimes;
      // A file in pieces takes its times and attributes from its first record.
      t.created = e.creationTime;
      t.accessed = e.lastAccessTime;
      t.written = e.lastWriteTime;
      t.attributes = e.attributes;
      // May wait when the pool's queue is full or a file of the same name is still being written.
      pool.Submit(std::move(t));
    }
    // Waits for all workers. This must come before FinishFolders, since files still being written
    // would change the folder times again.
    for (auto& done : pool.Drain()) {
      if (done.ok) continue;
      result = false;
      if (done.record.error == ERROR_DISK_FULL || done.record.error == ERROR_HANDLE_DISK_FULL) diskFull = true;
      if (done.record.kind != kFailureNone) records.push_back({done.order, done.record});
    }
    std::stable_sort(records.begin(), records.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto& rec : records) failures_.push_back(rec.second);
    if (diskFull) {
      if (error) *error = ARCHIVE_ERR_DISK_FULL;
      FinishFolders(madeFolders, leaveTimes);
      return false;
    }
    if (!FinishFolders(madeFolders, leaveTimes)) result = false;
    return result;
  }

  // Folder times and attributes are set once the files inside are written,
  // deepest first, so that writing the files does not change them again.
  bool FinishFolders(const std::vector<std::pair<size_t, std::u16string>>& folders, BOOL leaveTimes) {
    bool ok = true;
    // The list holds folders in entry order, where AddFolder puts a folder before those inside it,
    // so walking backwards reaches the inner ones first.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      const Entry& e = entries_[it->first];
      const std::u16string& folder = it->second;
      if (!leaveTimes) {
        // A folder can be opened as a handle only with FILE_FLAG_BACKUP_SEMANTICS.
        HANDLE h = CreateFileW(folder.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
          ok = false;
        } else {
          SetFileTime(h, &e.creationTime, &e.lastAccessTime, &e.lastWriteTime);
          CloseHandle(h);
        }
      }
      SetFileAttributesW(folder.c_str(), e.attributes);
    }
    return ok;
  }

  static FailureRecord MakeRecord(const std::u16string& path, DWORD error) {
    FailureRecord r;
    FillRecord(&r, path, kFailureExtract, error);
    return r;
  }

  // The stored pieces, sizes, checksum and compression of the file whose
  // first (or only) record is at `first`.
  bool CollectPieces(size_t first, RebuildPool::Task* t, DWORD* why) {
    const Entry& head = entries_[first];
    uint64_t* original = &t->originalSize;
    uint32_t* crc = &t->crc;
    *original = 0;
    t->storedSize = 0;
    t->compression = set_.Compression();
    auto add = [&](const Entry& e) {
      ArchiveFile* f = set_.VolumeAt(e.volumePosition);
      // Fails when the piece's volume is not in the set, or when the summed size would pass 64
      // bits and wrap to a small number.
      if (!f || e.originalSize > UINT64_MAX - *original) return false;
      t->pieces.push_back({f, e.dataOffset, e.storedSize});
      t->storedSize += e.storedSize;
      *original += e.originalSize;
      return true;
    };
    *why = ERROR_FILE_CORRUPT;
    if (!add(head)) return false;
    if (head.pieceState == kPieceWhole) {
      *crc = head.crc32;
      return true;
    }
    // Pieces must follow their first record directly and in order, as they are added and as the
    // stable sort keeps them. Another whole or first record of the name ends the search, and the
    // file then counts as incomplete.
    for (size_t i = first + 1; i < entries_.size() && entries_[i].name == head.name; ++i) {
      const Entry& e = entries_[i];
      if (e.pieceState != kPieceMiddle && e.pieceState != kPieceLast) break;
      if (!add(e)) return false;
      if (e.pieceState == kPieceLast) {
        *crc = e.crc32;
        return true;
      }
    }
    // A volume of the set is missing: the file cannot be rebuilt.
    return false;
  }

  VolumeSet set_;
  EntryRefs entries_;     // the volumes' records
  NameIndex index_;       // names of entries_
  bool indexed_ = false;  // index_ is up to date
  // Collected by AddFolder and the extractions over any number of calls until GetFailureList takes
  // them; AddFile and AddFiles report through the caller's record instead.
  std::vector<FailureRecord> failures_;
  // True once the file being stored has a piece closed into a full volume. StoreFile resets it at
  // its start, and AddPipelineFile reads it right after to see whether there are pieces to remove.
  bool pieceClosed_ = false;
};

}  // namespace
}  // namespace mrv

// Returns null when memory runs out. The object must be given back through delete_MrvArchive.
extern "C" IMrvArchive* create_MrvArchive() { return new (std::nothrow) mrv::MrvArchiveObject; }

extern "C" void delete_MrvArchive(IMrvArchive* object) { delete object; }

// Like the functions below, this reaches a method that is not part of IMrvArchive. The cast is
// unchecked, so `archive` must come from create_MrvArchive; null gives FALSE.
extern "C" BOOL MrvArchiveReadEntry(IMrvArchive* archive, LPCWSTR name, BYTE* buffer, size_t capacity, size_t* size,
                                    DWORD* error) {
  return archive && static_cast<mrv::MrvArchiveObject*>(archive)->ReadEntry(name, buffer, capacity, size, error);
}

extern "C" BOOL MrvArchiveAddFiles(IMrvArchive* archive, const MrvAddItem* items, size_t count, ULONGLONG* progress,
                                   ArchiveCancel cancel, MrvAddResult done, void* context) {
  return archive &&
         static_cast<mrv::MrvArchiveObject*>(archive)->AddFiles(items, count, progress, cancel, done, context);
}

extern "C" BOOL MrvArchiveVisitEntries(IMrvArchive* archive, MrvEntryVisit visit, void* context) {
  return archive && static_cast<mrv::MrvArchiveObject*>(archive)->VisitEntries(visit, context);
}

extern "C" BOOL MrvArchiveAddBytes(IMrvArchive* archive, LPCWSTR name, const BYTE* data, size_t size,
                                   const WIN32_FILE_ATTRIBUTE_DATA* info, FailureRecord* record) {
  return archive && static_cast<mrv::MrvArchiveObject*>(archive)->AddBytes(name, data, size, info, record);
}

extern "C" BOOL MrvArchiveAddStream(IMrvArchive* archive, LPCWSTR name, const WIN32_FILE_ATTRIBUTE_DATA* info,
                                    MrvReadSource read, void* context, FailureRecord* record) {
  return archive && static_cast<mrv::MrvArchiveObject*>(archive)->AddStream(name, info, read, context, record);
}

// Closes the set the object has open, so use a separate object to look into another set while one
// is in use.
extern "C" BOOL MrvArchiveVisitSet(IMrvArchive* archive, LPCWSTR path, LPCSTR password, IDataKeyProvider* provider,
                                   MrvEntryVisit visit, void* context, DWORD* error) {
  return archive &&
         static_cast<mrv::MrvArchiveObject*>(archive)->VisitSet(path, password, provider, visit, context, error);
}
