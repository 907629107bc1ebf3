// Shared pieces of the backup engine: constants, file helpers on the Win32
// API, snapshot record ordering and the lists handed out to callers.
#pragma once
#include <BackupEngine.h>
#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/process.h>
#include <win32/time.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <map>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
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
std::u16string DirOf(const std::u16string& rel);

bool Exists(const std::u16string& path);
bool IsFolder(const std::u16string& path);

bool WriteLocal(const std::u16string& path, const void* data, size_t size);

bool ReadLocal(const std::u16string& path, Bytes* out, size_t limit = size_t(1) << 30);

bool RemoveFile(const std::u16string& path);

// Returns once the folder's entries (files made, renamed or removed in it)
// are on the disk; an empty name is the current folder.
bool FlushFolder(const std::u16string& folder);
// CopyFileW whose copy is on the disk when it returns.
bool CopyFileDurably(const std::u16string& from, const std::u16string& to);

// Removes a working copy (plaintext of the source) after overwriting its
// bytes on the disk.
bool ShredFile(const std::u16string& path);

// Deletes everything below `folder`, and the folder itself unless it is
// `keep`; files are shredded when `shred`.
bool DeleteFolderTree(const std::u16string& folder, const std::u16string& keep, bool shred = false);

void LocalTime(const FILETIME& ft, SYSTEMTIME* out);

// Write failures of the archive itself end a run; other failed files are
// reported and left out.
bool IsFatalAddFailure(const FailureRecord& r);

FailureRecord UnreadableRecord(const std::u16string& path, DWORD error);

bool NameLess(const SnapRecord& a, const SnapRecord& b);
bool StampLess(const SnapRecord& a, const SnapRecord& b);
void SortByName(std::vector<SnapRecord>& v);
void SortByStamp(std::vector<SnapRecord>& v);
const SnapRecord* FindByName(const std::vector<SnapRecord>& sorted, const std::u16string& name);

// One file or folder of a walk of the source.
struct TreeItem {
  std::u16string rel;  // below the source
  WIN32_FIND_DATAW data;
  int parent;  // index of its folder in the walk, -1 at the top
  bool folder;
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
  BackupPoint* GetAt(BackupPoint* out, DWORD index) override {
    return CopyItem(items, out, index);
  }
};

class PointFileList final : public IPointFileList {
 public:
  std::vector<PointFileRecord> items;
  ~PointFileList() override {
    for (auto& r : items) delete[] r.name;
  }
  DWORD GetCount() override { return DWORD(items.size()); }
  PointFileRecord* GetAt(PointFileRecord* out, DWORD index) override {
    return CopyItem(items, out, index);
  }
};

class FailureList final : public IResultList {
 public:
  std::vector<FailureRecord> items;
  DWORD GetCount() override { return DWORD(items.size()); }
  void GetAt(FailureRecord* out, DWORD index) override {
    CopyItem(items, out, index);
  }
};

struct EntrySizes {
  uint64_t original = 0, stored = 0;
};

// Names of a set's entries with their sizes (whole files, pieces summed by
// the list).
std::map<std::u16string, EntrySizes> ReadEntries(IEntryList* list);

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
