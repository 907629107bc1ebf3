// BackupEngine: backup projects of a source folder in volume sets. Every
// operation reloads what it needs from the project folder; the project file
// and the snapshots are only ever replaced whole (written to a side copy,
// then renamed over), so a failed step never leaves a half-updated project.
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

namespace backup {
namespace {

using mrv::kFailureAdd;
using mrv::kFailureNone;

constexpr DWORD kBackupSplit = 0x40000000;
constexpr char16_t kSvi[] = u"System Volume Information";
constexpr size_t kMaxPath = 260;
// The hidden folder at the root of the source's drive that holds working copies.
constexpr char16_t kWorkFolder[] = u"VANDU_BACKUP_WORK";
constexpr size_t kMaxTreePath = 520;

std::u16string W(const std::string& gbk) { return vandu::GbkToWide(gbk); }
std::string A(const std::u16string& wide) { return vandu::WideToGbk(wide); }

void Step(ULONGLONG* progress, uint64_t n) {
  if (progress) *progress += n;
}
bool Cancelled(BackupCancel cancel) { return cancel && *cancel != 0; }
void SetError(DWORD* error, DWORD code) {
  if (error) *error = code;
}

// Folders of the system at a source's root, never backed up: the volume's own and
// the engine's working copies.
bool IsSvi(const std::u16string& name) {
  return vandu::EqualNoCase(name, kSvi) || vandu::EqualNoCase(name, kWorkFolder);
}
bool StartsWithSvi(const std::u16string& name) {
  return name.size() >= std::size(kSvi) - 1 && vandu::EqualNoCase(name.substr(0, std::size(kSvi) - 1), kSvi);
}

std::u16string StripSlashes(std::u16string s) {
  while (s.size() > 1 && (s.back() == u'\\' || s.back() == u'/')) s.pop_back();
  return s;
}
std::u16string DirOf(const std::u16string& rel) {
  size_t i = rel.find_last_of(u'\\');
  return i == std::u16string::npos ? std::u16string() : rel.substr(0, i);
}

bool Exists(const std::u16string& path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(path.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return true;
}
bool IsFolder(const std::u16string& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool WriteLocal(const std::u16string& path, const void* data, size_t size) {
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  bool ok = size == 0 || (WriteFile(h, data, DWORD(size), &done, nullptr) && done == size);
  CloseHandle(h);
  if (!ok) DeleteFileW(path.c_str());
  return ok;
}

bool ReadLocal(const std::u16string& path, Bytes* out, size_t limit = size_t(1) << 30) {
  out->clear();
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  uint8_t buf[65536];
  DWORD got = 0;
  bool ok = true;
  while (true) {
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    out->insert(out->end(), buf, buf + got);
    if (out->size() > limit) {
      ok = false;
      break;
    }
  }
  CloseHandle(h);
  return ok;
}

bool RemoveFile(const std::u16string& path) {
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  return DeleteFileW(path.c_str());
}

// Removes a working copy (plaintext of the source) after overwriting its
// bytes on the disk.
bool ShredFile(const std::u16string& path) {
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(h, &size)) {
      static const char zeros[65536] = {};
      for (LONGLONG left = size.QuadPart; left > 0;) {
        DWORD n = static_cast<DWORD>(std::min<LONGLONG>(left, sizeof zeros)), done = 0;
        if (!WriteFile(h, zeros, n, &done, nullptr) || done == 0) break;
        left -= done;
      }
      FlushFileBuffers(h);
    }
    CloseHandle(h);
  }
  return DeleteFileW(path.c_str());
}

// Deletes everything below `folder`, and the folder itself unless it is
// `keep`; files are shredded when `shred`.
bool DeleteFolderTree(const std::u16string& folder, const std::u16string& keep, bool shred = false) {
  if (folder.empty() || folder.size() >= kMaxPath) return false;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((folder + u"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::u16string n = fd.cFileName;
      if (n == u"." || n == u"..") continue;
      std::u16string child = folder + u"\\" + n;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        DeleteFolderTree(child, keep, shred);
      else if (shred)
        ShredFile(child);
      else
        RemoveFile(child);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  if (folder == keep) return true;
  SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
  return RemoveDirectoryW(folder.c_str());
}

void LocalTime(const FILETIME& ft, SYSTEMTIME* out) {
  FILETIME local;
  FileTimeToLocalFileTime(&ft, &local);
  FileTimeToSystemTime(&local, out);
}

// Write failures of the archive itself end a run; other failed files are
// reported and left out.
bool IsFatalAddFailure(const FailureRecord& r) {
  return r.error == ERROR_DISK_FULL || r.error == ERROR_HANDLE_DISK_FULL || r.error == ERROR_WRITE_PROTECT;
}

FailureRecord UnreadableRecord(const std::u16string& path, DWORD error) {
  FailureRecord r;
  std::memset(&r, 0, sizeof r);
  size_t n = std::min(path.size(), std::size(r.path) - 1);
  std::memcpy(r.path, path.data(), n * 2);
  r.kind = kFailureAdd;
  r.error = error;
  std::string msg = vandu::Utf8ToGbk("文件无法读取");
  std::memcpy(r.message, msg.data(), std::min(msg.size(), sizeof r.message - 1));
  return r;
}

bool NameLess(const SnapRecord& a, const SnapRecord& b) { return a.name < b.name; }
bool StampLess(const SnapRecord& a, const SnapRecord& b) { return a.stamp < b.stamp; }
void SortByName(std::vector<SnapRecord>& v) { std::sort(v.begin(), v.end(), NameLess); }
void SortByStamp(std::vector<SnapRecord>& v) { std::stable_sort(v.begin(), v.end(), StampLess); }
const SnapRecord* FindByName(const std::vector<SnapRecord>& sorted, const std::u16string& name) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                             [](const SnapRecord& r, const std::u16string& n) { return r.name < n; });
  return it != sorted.end() && it->name == name ? &*it : nullptr;
}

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
std::map<std::u16string, EntrySizes> ReadEntries(IEntryList* list) {
  std::map<std::u16string, EntrySizes> out;
  for (DWORD i = 0; i < list->GetCount(); ++i) {
    ArchiveEntry e;
    list->GetAt(&e, i);
    WCHAR name[std::size(e.name)];
    std::memcpy(name, e.name, sizeof name);
    std::u16string n(name, std::min<size_t>(e.nameLength, std::size(name)));
    out[n] = {e.originalSize, e.storedSize};
  }
  return out;
}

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

// --- The engine --------------------------------------------------------------

class BackupEngine final : public IBC {
 public:
  BackupEngine() : archive_(create_MrvArchive()) {
    static std::atomic<unsigned> engines{0};
    workTag_ = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++engines);
  }
  ~BackupEngine() override {
    ClearWork();
    if (archive_) {
      archive_->Close();
      delete_MrvArchive(archive_);
    }
    Wipe(password_);
  }

  BOOL ReadProjectHeader(LPCWSTR projectFile, BYTE* protectionType, LPSTR guid, DWORD guidLength) override {
    if (!projectFile || !protectionType) return FALSE;
    std::u16string file = projectFile;
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    uint8_t header[105];
    DWORD got = 0;
    bool ok = ReadFile(h, header, sizeof header, &got, nullptr) && got == sizeof header;
    CloseHandle(h);
    if (!ok || header[88] < 1 || header[88] > 4) return FALSE;
    *protectionType = header[88];
    if (guid && guidLength) {
      std::memset(guid, 0, guidLength);
      size_t slash = file.find_last_of(u'\\');
      std::u16string info = (slash == std::u16string::npos ? u"" : file.substr(0, slash + 1)) + u"ProjectInfo.DB";
      Bytes text;
      if (ReadLocal(info, &text, 4096) && !text.empty())
        std::memcpy(guid, text.data(), std::min<size_t>(text.size(), guidLength - 1));
    }
    return TRUE;
  }

  IBrokenPointList* GetBrokenPoints() override {
    Scope scope(this);
    if (!LoadPointList()) return nullptr;
    auto* list = new (std::nothrow) BrokenPointList;
    if (!list) return nullptr;
    bool broken = false;
    for (size_t i = 0; i < points_.size(); ++i) {
      if (!broken && !CheckPoint(points_[i])) broken = true;
      if (broken) list->items.push_back(DWORD(i));
    }
    return list;
  }

  BOOL Backup(LPCWSTR sourceArg, DWORD, DWORD, BackupCancel cancel, ULONGLONG* progress, DWORD compression,
              DWORD cryptMode, LPCSTR note, DWORD* error) override {
    Scope scope(this);
    ResetRun();
    if (!sourceArg || !archive_) return FALSE;
    std::u16string source = StripSlashes(sourceArg);
    NoteSource(source);
    SYSTEMTIME now;
    GetLocalTime(&now);
    stamp_ = MakeStamp(now);
    if (!CopyFileW(projectFile_.c_str(), (projectFile_ + u".old").c_str(), FALSE)) {
      SetError(error, BACKUP_ERR_COPY_PROJECT_FILE);
      return FALSE;
    }
    if (!LoadPointList()) {
      SetError(error, BACKUP_ERR_POINT_LIST);
      return FALSE;
    }
    for (const PointLine& p : points_)
      if (p.stamp == stamp_) {
        SetError(error, BACKUP_ERR_STAMP_USED);
        return FALSE;
      }
    std::u16string folder = PointFolder(stamp_);
    if (Exists(folder)) DeleteFolderTree(folder, u"");  // left by a run that never recorded its point
    if (!CreateDirectoryW(folder.c_str(), nullptr)) {
      SetError(error, BACKUP_ERR_POINT_FILES);
      return FALSE;
    }
    std::string noteText = EscapeNote(note ? note : "");
    bool incremental = !points_.empty();
    bool ok = incremental ? RunIncrementalBackup(source, folder, noteText, compression, cryptMode, cancel, progress)
                          : RunFullBackup(source, folder, noteText, compression, cryptMode, cancel, progress);
    if (!ok) {
      archive_->Close();
      DeleteFolderTree(folder, u"");
      SetError(error, incremental ? BACKUP_ERR_INCREMENTAL_BACKUP : BACKUP_ERR_FULL_BACKUP);
      return FALSE;
    }
    // The point is recorded and complete from here on: later failures are
    // reported but keep its folder, so that it stays restorable.
    Bytes stored;
    if (!ExtractEntryBytes(projectFile_, u"backupsource.txt", &stored, nullptr)) {
      SetError(error, BACKUP_ERR_READ_SOURCE);
      return FALSE;
    }
    std::u16string storedSource(reinterpret_cast<const char16_t*>(stored.data()), stored.size() / 2);
    if (storedSource != std::u16string(sourceArg)) {
      std::u16string s = sourceArg;
      if (!ReplaceEntry(projectFile_, u"backupsource.txt", s.data(), s.size() * 2)) {
        SetError(error, BACKUP_ERR_WRITE_SOURCE);
        return FALSE;
      }
    }
    if (!CopyFileW(projectFile_.c_str(), (projectFile_ + u".bak").c_str(), FALSE)) {
      SetError(error, BACKUP_ERR_POINT_FILES);
      return FALSE;
    }
    return TRUE;
  }

  BOOL RestorePoint(LPCWSTR destination, LPCWSTR stampArg, BackupCancel cancel, ULONGLONG* progress,
                    BOOL intoDestination, DWORD* error, LPCWSTR subFolder) override {
    Scope scope(this);
    if (!destination || !stampArg || !archive_) return FALSE;
    Step(progress, 5);
    size_t chosen = 0;
    if (!CommonStart(stampArg, &chosen, error)) return FALSE;
    std::u16string dest = StripSlashes(destination);
    std::u16string target = dest;
    if (!intoDestination) {
      if (subFolder && *subFolder) {
        target = dest + u"\\" + subFolder;
      } else {
        SYSTEMTIME t;
        ParseStamp(stamp_, &t);
        char when[40];
        std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d_%02d_%02d", t.wYear, t.wMonth, t.wDay, t.wHour,
                      t.wMinute, t.wSecond);
        target = dest + u"\\" + projectName_ + u"_" + W(when);
      }
      if (target.size() >= kMaxPath) {
        SetError(error, BACKUP_ERR_STRING);
        return FALSE;
      }
      if (!IsFolder(target) && !CreateDirectoryW(target.c_str(), nullptr)) {
        SetError(error, BACKUP_ERR_RESTORE_FOLDER);
        return FALSE;
      }
    }
    SortByStamp(snapshot_);
    archive_->Close();
    if (!archive_->Open(BackupArchive(stamp_).c_str(), password_.c_str(), provider_, error)) return FALSE;
    archive_->SortEntries();
    IEntryList* entries = archive_->GetEntryList();
    if (!entries) {
      archive_->Close();
      return FALSE;
    }
    Step(progress, 80);
    bool failed = false;
    bool diskFull = false;
    auto extracted = [&](BOOL ok, DWORD code) {
      if (ok) return true;
      failed = true;
      if (code == mrv::ARCHIVE_ERR_DISK_FULL) diskFull = true;
      return !diskFull;
    };
    bool cancelled = false;
    DWORD count = entries->GetCount();
    for (DWORD i = 0; i < count && !diskFull; ++i) {
      if (Cancelled(cancel)) {
        cancelled = true;
        break;
      }
      ArchiveEntry e;
      entries->GetAt(&e, i);
      WCHAR raw[std::size(e.name)];
      std::memcpy(raw, e.name, sizeof raw);
      std::u16string name(raw, std::min<size_t>(e.nameLength, std::size(raw)));
      if (StartsWithSvi(name)) continue;
      size_t slash = name.find(u'\\');
      bool folder = e.attributes & FILE_ATTRIBUTE_DIRECTORY;
      if (slash != std::u16string::npos && !(folder && slash == name.size() - 1)) continue;
      if (folder && !name.empty() && name.back() == u'\\') name.pop_back();
      if (!folder && e.pieceState != 1 && e.pieceState != 2) continue;
      DWORD code = 0;
      BOOL ok = folder ? archive_->Extract(name.c_str(), target.c_str(), progress, cancel, FALSE, &code, FALSE)
                       : archive_->ExtractEntry(name.c_str(), target.c_str(), progress, cancel, FALSE, &code, FALSE);
      extracted(ok, code);
    }
    archive_->ReleaseList(entries);
    if (cancelled) {
      archive_->Close();
      return FALSE;
    }
    std::vector<FailureRecord> collected;
    std::string opened = stamp_;
    if (!diskFull && chosen > 0) {
      for (const SnapRecord& r : snapshot_) {
        if (Cancelled(cancel)) {
          cancelled = true;
          break;
        }
        if (StartsWithSvi(r.name) || r.IsFolder()) continue;
        std::string recStamp = A(r.stamp);
        if (recStamp == stamp_ || recStamp == kZeroStamp) continue;
        if (recStamp != opened) {
          Harvest(&collected);
          if (!OpenPointArchive(recStamp, error)) {
            SetError(error, BACKUP_ERR_OPEN_ARCHIVE);
            return FALSE;
          }
          opened = recStamp;
        }
        std::u16string dir = DirOf(r.name);
        std::u16string folder = dir.empty() ? target : target + u"\\" + dir;
        DWORD code = 0;
        if (!extracted(archive_->ExtractEntry(r.name.c_str(), folder.c_str(), progress, cancel, FALSE, &code, FALSE),
                       code))
          break;
      }
    }
    Step(progress, 15);
    Harvest(&collected);
    archive_->Close();
    if (cancelled) return FALSE;
    failures_.insert(failures_.end(), collected.begin(), collected.end());
    if (diskFull) {
      SetError(error, mrv::ARCHIVE_ERR_DISK_FULL);
      return FALSE;
    }
    return failed || !collected.empty() ? FALSE : TRUE;
  }

  BOOL OpenProject(LPCWSTR projectFile, LPCSTR password, IDataKeyProvider* provider, BYTE* protectionType,
                   LPSTR guid, DWORD guidLength, LPWSTR source, DWORD sourceLength, LPSTR description,
                   DWORD descriptionLength, DWORD* error) override {
    Scope scope(this);
    if (!archive_ || !protectionType || !projectFile) return FALSE;
    Wipe(password_);
    provider_ = nullptr;
    guid_.clear();
    std::u16string file = projectFile;
    std::string pw = password ? password : "";
    if (file.size() >= kMaxPath || pw.size() > mrv::kMaxPasswordBytes) {
      Wipe(pw);
      SetError(error, BACKUP_ERR_STRING);
      return FALSE;
    }
    size_t slash = file.find_last_of(u'\\');
    if (slash == std::u16string::npos) {
      Wipe(pw);
      SetError(error, BACKUP_ERR_STRING);
      return FALSE;
    }
    projectFile_ = file;
    projectFolder_ = file.substr(0, slash);
    projectName_ = file.substr(slash + 1);
    if (projectName_.size() >= 4 && vandu::EqualNoCase(projectName_.substr(projectName_.size() - 4), u".ibp"))
      projectName_.resize(projectName_.size() - 4);
    password_ = pw;
    Wipe(pw);
    provider_ = provider;
    if (!Exists(projectFile_)) {
      SetError(error, BACKUP_ERR_NO_PROJECT);
      return FALSE;
    }
    Bytes bytes;
    if (!ExtractEntryBytes(projectFile_, u"projectdesctribe.txt", &bytes, error)) return FALSE;
    if (description && descriptionLength) {
      std::memset(description, 0, descriptionLength);
      if (bytes.size() > descriptionLength) return FALSE;
      if (!bytes.empty()) std::memcpy(description, bytes.data(), bytes.size());
    }
    if (!ExtractEntryBytes(projectFile_, u"guid.txt", &bytes, nullptr)) {
      SetError(error, BACKUP_ERR_READ_GUID);
      return FALSE;
    }
    std::string guidText(bytes.begin(), bytes.end());
    guidText = guidText.substr(0, guidText.find_first_of("\r\n"));
    if (guid && guidLength) {
      std::memset(guid, 0, guidLength);
      if (!guidText.empty()) std::memcpy(guid, guidText.data(), std::min<size_t>(guidText.size(), guidLength - 1));
    }
    if (!ExtractEntryBytes(projectFile_, u"backupsource.txt", &bytes, nullptr)) {
      SetError(error, BACKUP_ERR_READ_SOURCE);
      return FALSE;
    }
    NoteSource(std::u16string(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2));
    if (source && sourceLength) {
      std::memset(source, 0, sourceLength * 2);
      if (bytes.size() >= 2) std::memcpy(source, bytes.data(), std::min<size_t>(bytes.size() / 2, sourceLength - 1) * 2);
    }
    if (!ExtractEntryBytes(projectFile_, u"projectversion.txt", &bytes, nullptr) || !CheckVersion(bytes)) {
      SetError(error, BACKUP_ERR_READ_VERSION);
      return FALSE;
    }
    BYTE type = 0;
    if (!archive_->Open(projectFile_.c_str(), password_.c_str(), provider_, nullptr) ||
        !archive_->GetProtectionType(&type)) {
      archive_->Close();
      SetError(error, BACKUP_ERR_READ_PROTECTION);
      return FALSE;
    }
    archive_->Close();
    if (type == mrv::kProtectPlain || type == mrv::kProtectKeyItem) Wipe(password_);
    if (type == mrv::kProtectPlain || type == mrv::kProtectPassword) provider_ = nullptr;
    if (guidText.size() > 39) {
      SetError(error, BACKUP_ERR_STRING);
      return FALSE;
    }
    ClearWork();
    guid_ = guidText;
    type_ = type;
    *protectionType = type;
    return TRUE;
  }

  IPointList* GetPointList(DWORD*) override {
    Scope scope(this);
    if (!archive_ || !LoadPointList()) return nullptr;
    auto* list = new (std::nothrow) PointList;
    if (!list) return nullptr;
    for (const PointLine& p : points_) {
      BackupPoint b;
      std::memset(&b, 0, sizeof b);
      std::memcpy(b.stamp, p.stamp.data(), std::min<size_t>(p.stamp.size(), 14));
      b.volumeCount = p.volumeCount;
      b.note = new (std::nothrow) char[100]();
      if (!b.note) {
        delete list;
        return nullptr;
      }
      std::memcpy(b.note, p.note.data(), std::min<size_t>(p.note.size(), 99));
      list->items.push_back(b);
    }
    return list;
  }

  IPointFileList* GetPointFileList(LPCWSTR stamp, void*) override {
    Scope scope(this);
    if (!stamp) return nullptr;
    std::vector<SnapRecord> records;
    if (!LoadPointSnapshot(A(stamp), &records)) return nullptr;
    auto* list = new (std::nothrow) PointFileList;
    if (!list) return nullptr;
    for (const SnapRecord& r : records) {
      PointFileRecord p;
      std::memset(&p, 0, sizeof p);
      for (size_t i = 0; i < 14 && i < r.stamp.size(); ++i) p.stamp[i] = r.stamp[i];
      p.storedSize = r.storedSize;
      p.originalSize = r.originalSize;
      p.name = new (std::nothrow) WCHAR[r.name.size() + 1]();
      if (!p.name) {
        delete list;
        return nullptr;
      }
      std::memcpy(p.name, r.name.data(), r.name.size() * 2);
      list->items.push_back(p);
    }
    return list;
  }

  BOOL CreateProject(LPCWSTR folderArg, LPCSTR description, LPCSTR guid, LPCWSTR source, LPCSTR password,
                     IDataKeyProvider* provider, BYTE protectionType, DWORD* error) override {
    if (!archive_ || !folderArg) return FALSE;
    Wipe(password_);
    provider_ = nullptr;
    std::u16string folder = StripSlashes(folderArg);
    if (folder.size() >= kMaxPath) {
      SetError(error, BACKUP_ERR_STRING);
      return FALSE;
    }
    projectFolder_ = folder;
    guid_ = std::string(guid ? guid : "").substr(0, 39);
    if (protectionType < mrv::kProtectPlain || protectionType > mrv::kProtectPasswordAndKeyItem) return FALSE;
    if (protectionType == mrv::kProtectPassword || protectionType == mrv::kProtectPasswordAndKeyItem)
      password_ = std::string(password ? password : "").substr(0, mrv::kMaxPasswordBytes);
    if (protectionType == mrv::kProtectKeyItem || protectionType == mrv::kProtectPasswordAndKeyItem) {
      if (!provider) {
        SetError(error, BACKUP_ERR_NO_KEY_PROVIDER);
        return FALSE;
      }
      provider_ = provider;
    }
    size_t slash = folder.find_last_of(u'\\');
    if (slash == std::u16string::npos || slash + 1 == folder.size()) {
      SetError(error, BACKUP_ERR_STRING);
      return FALSE;
    }
    projectName_ = folder.substr(slash + 1);
    projectFile_ = folder + u"\\" + projectName_ + u".ibp";
    if (projectFile_.size() >= kMaxPath) {
      SetError(error, BACKUP_ERR_STRING);
      return FALSE;
    }
    type_ = protectionType;
    if (Exists(folder)) {
      SetError(error, BACKUP_ERR_PROJECT_EXISTS);
      return FALSE;
    }
    if (!CreateDirectoryW(folder.c_str(), nullptr)) {
      SetError(error, BACKUP_ERR_CREATE_PROJECT);
      return FALSE;
    }
    Scope scope(this);
    std::u16string work;
    std::string desc = description ? description : "";
    std::u16string src = source ? source : u"";
    NoteSource(src);
    Bytes version = EncodeVersion();
    struct Item {
      const char16_t* name;
      const void* data;
      size_t size;
      DWORD code;
    } items[] = {
        {u"projectdesctribe.txt", desc.data(), desc.size(), BACKUP_ERR_CREATE_DESCRIPTION},
        {u"filelist.txt", "", 0, BACKUP_ERR_CREATE_FILELIST},
        {u"guid.txt", guid_.data(), guid_.size(), BACKUP_ERR_CREATE_GUID},
        {u"backupsource.txt", src.data(), src.size() * 2, BACKUP_ERR_WRITE_SOURCE},
        {u"projectversion.txt", version.data(), version.size(), BACKUP_ERR_WRITE_VERSION},
    };
    bool ok = GetWorkFolder(&work);
    for (const Item& it : items) {
      if (!ok || !WriteLocal(work + u"\\" + it.name, it.data, it.size)) {
        SetError(error, it.code);
        DeleteFolderTree(folder, u"");
        return FALSE;
      }
    }
    if (!CreateProjectFile(work)) {
      SetError(error, BACKUP_ERR_CREATE_PROJECT_FILE);
      DeleteFolderTree(folder, u"");
      return FALSE;
    }
    std::u16string info = folder + u"\\ProjectInfo.DB";
    HANDLE h = CreateFileW(info.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    DWORD done = 0;
    bool written = guid_.empty() || (WriteFile(h, guid_.data(), DWORD(guid_.size()), &done, nullptr) &&
                                     done == guid_.size());
    CloseHandle(h);
    return written ? TRUE : FALSE;
  }

  BOOL DeletePoint(LPCWSTR stampArg, BackupCancel cancel, ULONGLONG* progress, DWORD* error) override {
    Scope scope(this);
    if (!stampArg || !archive_) return FALSE;
    Step(progress, 10);
    snapshot_.clear();
    if (!LoadPointList()) {
      SetError(error, BACKUP_ERR_POINT_LIST);
      return FALSE;
    }
    std::string d = A(stampArg);
    size_t di = points_.size();
    for (size_t i = 0; i < points_.size(); ++i)
      if (points_[i].stamp == d) di = i;
    if (di == points_.size()) {
      SetError(error, BACKUP_ERR_NO_POINT);
      return FALSE;
    }
    if (di + 1 < points_.size()) {
      PointLine& next = points_[di + 1];
      std::vector<SnapRecord> deleted;
      if (!LoadPointSnapshot(next.stamp, &snapshot_) || !LoadPointSnapshot(d, &deleted)) return FALSE;
      Step(progress, 10);
      std::vector<SnapRecord> carry;
      for (const SnapRecord& r : snapshot_)
        if (A(r.stamp) == d) carry.push_back(r);
      Step(progress, 20);
      uint64_t volumes = 0;
      if (!CarryFilesToNextPoint(carry, next.stamp, d, cancel, progress, &volumes)) return FALSE;
      if (Cancelled(cancel)) return FALSE;
      next.volumeCount = volumes;
      Step(progress, 10);
      if (!RestampLaterSnapshots(di + 1, d)) return FALSE;
      Step(progress, 10);
    }
    const bool last = di + 1 == points_.size();
    // The list is rewritten before the folder goes, so that a failed rewrite
    // leaves the point listed with everything it needs.
    points_.erase(points_.begin() + long(di));
    if (!RewritePointList()) return FALSE;
    Step(progress, 30);
    bool removed = DeletePointFolder(d);
    snapshot_.clear();
    points_.clear();
    Step(progress, 10);
    if (!removed && last) {
      SetError(error, BACKUP_ERR_DELETE_POINT);
      return FALSE;
    }
    return TRUE;
  }

  BOOL ChangePassword(LPCSTR oldPassword, LPCSTR newPassword, IDataKeyProvider* provider, BYTE newType,
                      DWORD* error) override {
    Scope scope(this);
    if (!archive_) return FALSE;
    if (std::string(oldPassword ? oldPassword : "") != password_) {
      SetError(error, BACKUP_ERR_OLD_PASSWORD);
      return FALSE;
    }
    if (!LoadPointList()) {
      SetError(error, BACKUP_ERR_POINT_LIST);
      return FALSE;
    }
    std::vector<std::u16string> sets = {projectFile_};
    for (const PointLine& p : points_) {
      sets.push_back(BackupArchive(p.stamp));
      sets.push_back(PointFolder(p.stamp) + u"\\snap.vkb");
    }
    // Every archive must open before any is changed; a later failure puts
    // back the old protection on those already changed.
    archive_->Close();
    for (size_t i = 0; i < sets.size(); ++i) {
      DWORD code = 0;
      if (!archive_->Open(sets[i].c_str(), password_.c_str(), provider_, &code)) {
        SetError(error, i == 0 ? DWORD(BACKUP_ERR_OPEN_ARCHIVE) : code);
        return FALSE;
      }
      archive_->Close();
    }
    std::string pw = newPassword ? newPassword : "";
    IDataKeyProvider* back = provider ? provider : provider_;
    for (size_t i = 0; i < sets.size(); ++i) {
      DWORD code = 0;
      bool ok = archive_->Open(sets[i].c_str(), password_.c_str(), provider_, &code) &&
                archive_->ChangeProtection(password_.c_str(), pw.c_str(), provider, newType, &code);
      archive_->Close();
      if (!ok) {
        for (size_t k = 0; k < i; ++k) {
          if (archive_->Open(sets[k].c_str(), pw.c_str(), back, nullptr))
            archive_->ChangeProtection(pw.c_str(), password_.c_str(), provider_ ? provider_ : provider, type_,
                                       nullptr);
          archive_->Close();
        }
        Wipe(pw);
        SetError(error, code ? code : DWORD(BACKUP_ERR_CHANGE_PASSWORD));
        return FALSE;
      }
    }
    Wipe(pw);
    return TRUE;
  }

  BOOL ExtractFiles(LPCWSTR stampArg, LPCWSTR nameArg, LPCWSTR destination, BackupCancel cancel,
                    ULONGLONG* progress, DWORD* error) override {
    Scope scope(this);
    if (!stampArg || !nameArg || !destination || !archive_) return FALSE;
    Step(progress, 10);
    size_t chosen = 0;
    if (!CommonStart(stampArg, &chosen, error)) return FALSE;
    std::u16string name = nameArg;
    std::u16string dest = StripSlashes(destination);
    std::vector<SnapRecord> selection;
    bool isFolder = false;
    for (const SnapRecord& r : snapshot_) {
      if (r.IsFolder()) {
        if (r.name == name) isFolder = true;
        continue;
      }
      if (r.name.compare(0, name.size(), name) == 0 && !StartsWithSvi(r.name)) selection.push_back(r);
    }
    Step(progress, 20);
    if (selection.empty() && !isFolder) {
      SetError(error, BACKUP_ERR_BAD_NAME);
      return FALSE;
    }
    std::u16string folderName = isFolder ? name.substr(0, name.size() - 1) : u"";
    std::u16string lastComponent = folderName.substr(folderName.find_last_of(u'\\') + 1);
    bool failed = false;
    bool diskFull = false;
    std::vector<FailureRecord> collected;
    archive_->Close();
    if (isFolder) {
      if (!archive_->Open(BackupArchive(stamp_).c_str(), password_.c_str(), provider_, error)) return FALSE;
      DWORD code = 0;
      if (!archive_->Extract(folderName.c_str(), dest.c_str(), progress, cancel, FALSE, &code, FALSE)) {
        failed = true;
        diskFull = code == mrv::ARCHIVE_ERR_DISK_FULL;
      }
      Harvest(&collected);
      archive_->Close();
    }
    SortByStamp(selection);
    Step(progress, 30);
    std::string opened;
    for (const SnapRecord& r : selection) {
      if (diskFull) break;
      if (Cancelled(cancel)) {
        archive_->Close();
        return FALSE;
      }
      std::string recStamp = A(r.stamp);
      if (isFolder && recStamp == stamp_) continue;
      if (recStamp != opened) {
        Harvest(&collected);
        if (!OpenPointArchive(recStamp, error)) return FALSE;
        opened = recStamp;
      }
      std::u16string folder = dest;
      if (isFolder) {
        folder += u"\\" + lastComponent;
        std::u16string below = DirOf(r.name.substr(name.size()));
        if (!below.empty()) folder += u"\\" + below;
      }
      if (folder.size() >= kMaxTreePath) {
        SetError(error, BACKUP_ERR_STRING);
        archive_->Close();
        return FALSE;
      }
      Step(progress, 20);
      DWORD code = 0;
      if (!archive_->ExtractEntry(r.name.c_str(), folder.c_str(), progress, cancel, FALSE, &code, FALSE)) {
        failed = true;
        if (code == mrv::ARCHIVE_ERR_DISK_FULL) diskFull = true;
      }
    }
    Harvest(&collected);
    archive_->Close();
    Step(progress, 20);
    failures_.insert(failures_.end(), collected.begin(), collected.end());
    if (diskFull) {
      SetError(error, mrv::ARCHIVE_ERR_DISK_FULL);
      return FALSE;
    }
    return failed || !collected.empty() ? FALSE : TRUE;
  }

  BOOL GetErrorText(DWORD code, LPSTR buffer, DWORD length) override;

  BOOL GetBackupSize(LPCWSTR sourceArg, ULONGLONG* size) override {
    Scope scope(this);
    if (!size || !sourceArg) return FALSE;
    *size = 0;
    points_.clear();
    snapshot_.clear();
    if (!LoadPointList()) return FALSE;
    std::u16string source = StripSlashes(sourceArg);
    uint64_t sum = 0;
    if (!points_.empty()) {
      if (!LoadPointSnapshot(points_.back().stamp, &snapshot_)) return FALSE;
      SortByName(snapshot_);
      SYSTEMTIME last;
      if (!ParseStamp(points_.back().stamp, &last)) return FALSE;
      if (!ChangedFilesSize(source, u"", last, &sum)) return FALSE;
    } else {
      sum = archive_ ? archive_->GetDiskFolderSize(source.c_str(), nullptr) : 0;
    }
    *size = sum + 100;
    return TRUE;
  }

  BOOL GetRestoreSize(LPCWSTR stamp, ULONGLONG* size) override { return SnapshotSize(stamp, nullptr, size); }

  BOOL GetDeleteSize(LPCWSTR stampArg, ULONGLONG* size) override {
    Scope scope(this);
    if (!size || !stampArg) return FALSE;
    std::string s = A(stampArg);
    std::vector<SnapRecord> records;
    if (!LoadPointSnapshot(s, &records)) return FALSE;
    uint64_t sum = 0;
    for (const SnapRecord& r : records)
      if (A(r.stamp) == s) sum += r.storedSize + r.originalSize;
    *size = sum + 100;
    return TRUE;
  }

  BOOL GetExtractSize(LPCWSTR stamp, LPCWSTR prefix, ULONGLONG* size) override {
    return SnapshotSize(stamp, prefix ? prefix : u"", size);
  }

  void ReleasePointFileList(IPointFileList* list) override { delete list; }
  void ReleasePointList(IPointList* list) override { delete list; }
  void ReleaseBrokenPoints(IBrokenPointList* list) override { delete list; }

  IResultList* GetFailureList() override {
    auto* list = new (std::nothrow) FailureList;
    if (list) list->items = failures_;
    return list;
  }
  void ReleaseFailureList(IResultList* list) override { delete list; }
  void Release() override { delete this; }

 private:
  // Leaves no extracted or prepared copies behind when an operation ends.
  struct Scope {
    BackupEngine* e;
    explicit Scope(BackupEngine* engine) : e(engine) {}
    ~Scope() { e->ClearWork(); }
  };

  static void Wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
  }

  // The project's work folder, with one sub-folder per engine object so
  // that engines working at once never empty each other's copies. Working
  // copies are the source's plaintext: they stay on the source's drive (an
  // open box), in a hidden folder at its root; the temporary folder serves
  // only while the source is not known yet.
  std::u16string WorkBase(bool temporary = false) {
    std::u16string base;
    if (!workDrive_.empty() && !temporary) {
      base = workDrive_ + u"\\" + kWorkFolder + u"\\";
    } else {
      WCHAR temp[kMaxPath];
      DWORD n = GetTempPathW(kMaxPath, temp);
      if (n == 0 || n >= kMaxPath) return u"";
      base.assign(temp, n);
      if (base.back() != u'\\') base += u'\\';
    }
    return base + (guid_.empty() ? std::u16string(u"VANDU_BACKUP_TEMP") : W(guid_));
  }

  std::u16string WorkPath(bool temporary = false) {
    std::u16string base = WorkBase(temporary);
    return base.empty() ? base : base + u"\\" + W(workTag_);
  }

  // The drive of the backup source ("G:"), where working copies go.
  void NoteSource(const std::u16string& source) {
    if (source.size() >= 2 && source[1] == u':' && std::isalpha(static_cast<unsigned char>(source[0])))
      workDrive_ = source.substr(0, 2);
  }

  // The project's own bookkeeping entries (never the box's files) may go to
  // the temporary folder while the source's drive is not there (the box is
  // closed); everything else waits for the source's drive.
  bool GetWorkFolder(std::u16string* out, bool bookkeeping = false) {
    const bool away = bookkeeping && !workDrive_.empty() &&
                      GetFileAttributesW((workDrive_ + u"\\").c_str()) == INVALID_FILE_ATTRIBUTES;
    std::u16string base = WorkBase(away);
    std::u16string path = WorkPath(away);
    if (path.empty() || path.size() >= kMaxPath) return false;
    if (!workDrive_.empty() && !away) {
      std::u16string top = workDrive_ + u"\\" + kWorkFolder;
      if (!IsFolder(top) && CreateDirectoryW(top.c_str(), nullptr))
        SetFileAttributesW(top.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    }
    if (!IsFolder(base) && !CreateDirectoryW(base.c_str(), nullptr) && !IsFolder(base)) return false;
    if (!IsFolder(path) && !CreateDirectoryW(path.c_str(), nullptr)) return false;
    *out = path;
    return true;
  }

  void ClearWork() {
    for (bool temporary : {false, true}) {
      std::u16string path = WorkPath(temporary);
      if (path.empty()) continue;
      if (IsFolder(path)) DeleteFolderTree(path, u"", true);
      RemoveDirectoryW(WorkBase(temporary).c_str());  // only when no other engine uses it
      if (!temporary && !workDrive_.empty()) RemoveDirectoryW((workDrive_ + u"\\" + kWorkFolder).c_str());
    }
  }

  void ResetRun() {
    if (archive_) {
      if (IResultList* pending = archive_->GetFailureList()) archive_->ReleaseList(pending);
    }
    failures_.clear();
    points_.clear();
    snapshot_.clear();
    previous_.clear();
    changed_.clear();
    storedInRun_.clear();
  }

  // Moves the archive object's failure records into `out`.
  void Harvest(std::vector<FailureRecord>* out) {
    IResultList* list = archive_->GetFailureList();
    if (!list) return;
    for (DWORD i = 0; i < list->GetCount(); ++i) {
      FailureRecord r;
      list->GetAt(&r, i);
      out->push_back(r);
    }
    archive_->ReleaseList(list);
  }

  std::u16string PointFolder(const std::string& stamp) { return projectFolder_ + u"\\" + W(stamp) + W(guid_); }
  std::u16string BackupArchive(const std::string& stamp) {
    return PointFolder(stamp) + u"\\backup" + W(stamp) + u".vkb";
  }

  // --- Project files ---------------------------------------------------------

  // Extracts one entry of a volume set into the work folder, reads it and
  // deletes the copy.
  bool ExtractEntryBytes(const std::u16string& set, const char16_t* entry, Bytes* out, DWORD* error) {
    out->clear();
    std::u16string work;
    if (!GetWorkFolder(&work, true)) return false;
    archive_->Close();
    if (!archive_->Open(set.c_str(), password_.c_str(), provider_, error)) return false;
    archive_->SortEntries();
    bool ok = archive_->ExtractEntry(entry, work.c_str(), nullptr, nullptr, TRUE, nullptr, FALSE);
    archive_->Close();
    if (IResultList* pending = archive_->GetFailureList()) archive_->ReleaseList(pending);
    std::u16string copy = work + u"\\" + entry;
    ok = ok && ReadLocal(copy, out);
    ShredFile(copy);
    return ok;
  }

  // Stores `data` as the top-level entry `entry` of the single-volume set
  // `set`: the change is made on a side copy that replaces the set only
  // once it is committed.
  bool ReplaceEntry(const std::u16string& set, const char16_t* entry, const void* data, size_t size) {
    std::u16string work;
    if (!GetWorkFolder(&work, true)) return false;
    std::u16string local = work + u"\\" + entry;
    std::u16string side = set + u".new";
    archive_->Close();
    bool ok = WriteLocal(local, data, size) && CopyFileW(set.c_str(), side.c_str(), FALSE) &&
              archive_->Open(side.c_str(), password_.c_str(), provider_, nullptr);
    if (ok) {
      FailureRecord r;
      ok = archive_->AddFile(local.c_str(), nullptr, nullptr, &r, nullptr) && archive_->Commit();
    }
    archive_->Close();
    ShredFile(local);
    ok = ok && MoveFileExW(side.c_str(), set.c_str(), MOVEFILE_REPLACE_EXISTING);
    if (!ok) RemoveFile(side);
    return ok;
  }

  bool CreateProjectFile(const std::u16string& work) {
    archive_->Close();
    bool ok = archive_->CreateVolumeSet(projectFile_.c_str(), mrv::kCompressionZlib, mrv::kCryptAes256, type_,
                                        password_.c_str(), provider_, 0, 0, 0);
    for (const char16_t* n :
         {u"filelist.txt", u"projectdesctribe.txt", u"backupsource.txt", u"guid.txt", u"projectversion.txt"}) {
      FailureRecord r;
      std::u16string local = work + u"\\" + n;
      ok = ok && archive_->AddFile(local.c_str(), nullptr, nullptr, &r, nullptr);
      ShredFile(local);
    }
    ok = ok && archive_->Commit();
    archive_->Close();
    return ok;
  }

  bool LoadPointList() {
    points_.clear();
    if (!Exists(projectFile_)) return false;
    Bytes bytes;
    if (!ExtractEntryBytes(projectFile_, u"filelist.txt", &bytes, nullptr)) return false;
    return DecodePointList(std::string(bytes.begin(), bytes.end()), &points_);
  }

  bool RewritePointList() {
    std::string text = EncodePointList(points_);
    return ReplaceEntry(projectFile_, u"filelist.txt", text.data(), text.size());
  }

  bool AppendPoint(const std::string& note, uint64_t volumes) {
    PointLine p;
    p.stamp = stamp_;
    p.volumeCount = volumes;
    p.note = note;
    points_.push_back(p);
    if (RewritePointList()) return true;
    points_.pop_back();
    return false;
  }

  bool LoadPointSnapshot(const std::string& stamp, std::vector<SnapRecord>* records) {
    records->clear();
    std::u16string set = PointFolder(stamp) + u"\\snap.vkb";
    if (!Exists(set)) return false;
    Bytes bytes;
    if (!ExtractEntryBytes(set, u"snap.txt", &bytes, nullptr)) return false;
    return DecodeSnapshot(bytes, records);
  }

  bool StoreSnapshot(const std::u16string& pointFolder, BackupCancel cancel) {
    if (Cancelled(cancel)) return false;
    std::u16string work;
    if (!GetWorkFolder(&work)) return false;
    Bytes bytes = EncodeSnapshot(snapshot_);
    std::u16string local = work + u"\\snap.txt";
    std::u16string set = pointFolder + u"\\snap.vkb";
    archive_->Close();
    bool ok = WriteLocal(local, bytes.data(), bytes.size()) &&
              archive_->CreateVolumeSet(set.c_str(), mrv::kCompressionZlib, mrv::kCryptAes256, type_,
                                        password_.c_str(), provider_, 0, 0, 0);
    FailureRecord r;
    ok = ok && archive_->AddFile(local.c_str(), nullptr, nullptr, &r, nullptr) && archive_->Commit();
    archive_->Close();
    ShredFile(local);
    return ok;
  }

  bool CheckPoint(const PointLine& p) {
    std::u16string folder = PointFolder(p.stamp);
    if (!Exists(folder) || !Exists(folder + u"\\snap.vkb")) return false;
    std::u16string stem = folder + u"\\backup" + W(p.stamp);
    if (p.volumeCount <= 1) return Exists(stem + u".vkb");
    for (uint64_t v = 1; v <= p.volumeCount; ++v)
      if (!Exists(stem + u"_morvane" + W(std::to_string(v)) + u".vkb")) return false;
    return true;
  }

  bool DeletePointFolder(const std::string& stamp) {
    std::u16string folder = PointFolder(stamp);
    bool ok = RemoveFile(BackupArchive(stamp));
    ok = RemoveFile(folder + u"\\snap.vkb") && ok;
    ok = ok && RemoveDirectoryW(folder.c_str());
    if (ok) return true;
    return DeleteFolderTree(folder, u"");
  }

  // --- Backup runs -------------------------------------------------------

  bool SourceExists(const std::u16string& source) {
    if (source.size() < 4) {
      char16_t letter = source.empty() ? 0 : char16_t(vandu::FoldUpper(source[0]));
      return letter >= u'A' && letter <= u'Z' && (GetLogicalDrives() >> (letter - u'A') & 1);
    }
    return IsFolder(source);
  }

  bool CreateBackupArchive(const std::u16string& folder, DWORD compression, DWORD cryptMode) {
    archive_->Close();
    return archive_->CreateVolumeSet((folder + u"\\backup" + W(stamp_) + u".vkb").c_str(), compression, cryptMode,
                                     type_, password_.c_str(), provider_, kBackupSplit, 0, 0);
  }

  // Takes a failed addition into `failures_`; false when it must end the run.
  bool AbsorbAddFailure(const FailureRecord& r) {
    if (r.kind == kFailureNone || IsFatalAddFailure(r)) return false;
    failures_.push_back(r);
    return true;
  }

  bool RunFullBackup(const std::u16string& source, const std::u16string& folder, const std::string& note,
                     DWORD compression, DWORD cryptMode, BackupCancel cancel, ULONGLONG* progress) {
    Step(progress, 2);
    if (!SourceExists(source)) return false;
    if (!CreateBackupArchive(folder, compression, cryptMode)) return false;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((source + u"\\*.*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      bool ok = true;
      do {
        std::u16string n = fd.cFileName;
        if (n == u"." || n == u"..") continue;
        if (Cancelled(cancel)) {
          ok = false;
          break;
        }
        std::u16string full = source + u"\\" + n;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          if (IsSvi(n)) continue;
          if (archive_->AddFolder(full.c_str(), progress, cancel, nullptr)) continue;
          std::vector<FailureRecord> list;
          Harvest(&list);
          if (list.empty() || Cancelled(cancel)) ok = false;
          for (const FailureRecord& r : list)
            if (!AbsorbAddFailure(r)) ok = false;
        } else {
          FailureRecord r;
          if (!archive_->AddFile(full.c_str(), progress, cancel, &r, nullptr) && !AbsorbAddFailure(r)) ok = false;
        }
      } while (ok && FindNextFileW(h, &fd));
      FindClose(h);
      if (!ok) return false;
    }
    ULONGLONG volumes = 0;
    if (!archive_->GetLastVolumeNumber(&volumes) || !archive_->Commit()) return false;
    archive_->Close();
    if (Cancelled(cancel)) return false;
    Step(progress, 10);
    if (!WriteSnapshot(source, folder, cancel, false)) return false;
    Step(progress, 60);
    if (!AppendPoint(note, volumes)) return false;
    Step(progress, 28);
    return true;
  }

  bool RunIncrementalBackup(const std::u16string& source, const std::u16string& folder, const std::string& note,
                            DWORD compression, DWORD cryptMode, BackupCancel cancel, ULONGLONG* progress) {
    const PointLine last = points_.back();
    if (!LoadPointSnapshot(last.stamp, &previous_)) return false;
    Step(progress, 5);
    if (!CheckSnapshotChain()) return false;
    Step(progress, 20);
    if (Cancelled(cancel)) return false;
    SortByName(previous_);
    SYSTEMTIME lastTime;
    if (!ParseStamp(last.stamp, &lastTime)) return false;
    Step(progress, 10);
    if (!SourceExists(source) || !ScanChangedFiles(source, u"", lastTime)) return false;
    Step(progress, 10);
    uint64_t volumes = 0;
    if (!WriteIncrementalArchive(source, folder, compression, cryptMode, cancel, progress, &volumes)) return false;
    Step(progress, 15);
    if (!WriteSnapshot(source, folder, cancel, true)) return false;
    Step(progress, 30);
    if (!AppendPoint(note, volumes)) return false;
    Step(progress, 10);
    return true;
  }

  // Every file of the last snapshot must be held by the archive its record
  // names.
  bool CheckSnapshotChain() {
    std::vector<SnapRecord> byStamp = previous_;
    SortByStamp(byStamp);
    ArchiveHolder h;
    if (!h.a) return false;
    std::map<std::u16string, EntrySizes> names;
    std::u16string opened;
    for (const SnapRecord& r : byStamp) {
      if (r.IsFolder() || A(r.stamp) == kZeroStamp) continue;
      if (r.stamp != opened) {
        opened = r.stamp;
        names.clear();
        if (!h.a->Open(BackupArchive(A(r.stamp)).c_str(), password_.c_str(), provider_, nullptr)) return false;
        IEntryList* list = h.a->GetEntryList();
        if (!list) return false;
        names = ReadEntries(list);
        h.a->ReleaseList(list);
      }
      if (!names.count(r.name)) return false;
    }
    return true;
  }

  bool Later(const FILETIME& ft, const SYSTEMTIME& t) {
    SYSTEMTIME s;
    LocalTime(ft, &s);
    return CompareToSecond(s, t) > 0;
  }

  bool ScanChangedFiles(const std::u16string& folder, const std::u16string& rel, const SYSTEMTIME& t) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((folder + u"\\*.*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return IsFolder(folder);
    do {
      std::u16string n = fd.cFileName;
      if (n == u"." || n == u"..") continue;
      std::u16string full = folder + u"\\" + n;
      std::u16string childRel = rel.empty() ? n : rel + u"\\" + n;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (rel.empty() && IsSvi(n)) continue;
        ScanChangedFiles(full, childRel, t);
        continue;
      }
      if (Later(fd.ftLastWriteTime, t) || Later(fd.ftCreationTime, t) || !FindByName(previous_, childRel)) {
        SnapRecord r;
        r.stamp = W(stamp_);
        r.name = full;
        changed_.push_back(r);
      }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return true;
  }

  bool ChangedFilesSize(const std::u16string& folder, const std::u16string& rel, const SYSTEMTIME& t,
                        uint64_t* sum) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((folder + u"\\*.*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return IsFolder(folder);
    bool ok = true;
    do {
      std::u16string n = fd.cFileName;
      if (n == u"." || n == u"..") continue;
      std::u16string childRel = rel.empty() ? n : rel + u"\\" + n;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!ChangedFilesSize(folder + u"\\" + n, childRel, t, sum)) ok = false;
        continue;
      }
      if (Later(fd.ftCreationTime, t) || Later(fd.ftLastWriteTime, t) || !FindByName(snapshot_, childRel))
        *sum += uint64_t(fd.nFileSizeHigh) << 32 | fd.nFileSizeLow;
    } while (ok && FindNextFileW(h, &fd));
    FindClose(h);
    return ok;
  }

  // Folder entries of the whole tree; a failure in the source folder itself
  // fails the run.
  bool AddFolderEntries(const std::u16string& folder, const std::u16string& rel) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((folder + u"\\*.*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return IsFolder(folder);
    bool ok = true;
    do {
      std::u16string n = fd.cFileName;
      if (n == u"." || n == u".." || !(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      if (rel.empty() && IsSvi(n)) continue;
      std::u16string full = folder + u"\\" + n;
      if (!archive_->AddFolderEntry(full.c_str(), fd, rel.c_str())) {
        ok = false;
        break;
      }
      AddFolderEntries(full, rel.empty() ? n : rel + u"\\" + n);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return ok || !rel.empty();
  }

  bool WriteIncrementalArchive(const std::u16string& source, const std::u16string& folder, DWORD compression,
                               DWORD cryptMode, BackupCancel cancel, ULONGLONG* progress, uint64_t* volumes) {
    if (!CreateBackupArchive(folder, compression, cryptMode)) return false;
    if (!AddFolderEntries(source, u"")) return false;
    for (const SnapRecord& r : changed_) {
      if (Cancelled(cancel)) return false;
      std::u16string rel = r.name.substr(source.size() + 1);
      std::u16string dir = DirOf(rel);
      FailureRecord fr;
      if (!archive_->AddFile(r.name.c_str(), progress, cancel, &fr, dir.c_str()) && !AbsorbAddFailure(fr))
        return false;
    }
    ULONGLONG count = 0;
    if (!archive_->GetLastVolumeNumber(&count) || !archive_->Commit()) return false;
    *volumes = count;
    IEntryList* list = archive_->GetEntryList();
    if (!list) return false;
    auto names = ReadEntries(list);
    archive_->ReleaseList(list);
    for (SnapRecord& r : changed_) {
      std::u16string rel = r.name.substr(source.size() + 1);
      auto it = names.find(rel);
      if (it == names.end()) continue;
      r.originalSize = it->second.original;
      r.storedSize = it->second.stored;
      storedInRun_.insert(rel);
    }
    archive_->Close();
    return true;
  }

  // Every file that can be opened and every folder, as records of this run.
  void ListSourceTree(const std::u16string& folder, const std::u16string& rel, std::set<std::u16string>* failed) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((folder + u"\\*.*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
      std::u16string n = fd.cFileName;
      if (n == u"." || n == u"..") continue;
      std::u16string full = folder + u"\\" + n;
      std::u16string childRel = rel.empty() ? n : rel + u"\\" + n;
      SnapRecord r;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (rel.empty() && IsSvi(n)) continue;
        r.stamp = W(kZeroStamp);
        r.name = childRel + u"\\";
        snapshot_.push_back(r);
        ListSourceTree(full, childRel, failed);
        continue;
      }
      HANDLE f = CreateFileW(full.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             0, nullptr);
      if (f == INVALID_HANDLE_VALUE) {
        DWORD why = GetLastError();
        if (!failed->count(full)) {
          failures_.push_back(UnreadableRecord(full, why));
          failed->insert(full);
        }
        continue;
      }
      CloseHandle(f);
      r.stamp = W(stamp_);
      r.name = childRel;
      snapshot_.push_back(r);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }

  // Builds and stores the point's snapshot. Only files that an archive of
  // the project really holds are recorded: a file that appeared during the
  // run is left for the next one.
  bool WriteSnapshot(const std::u16string& source, const std::u16string& folder, BackupCancel cancel,
                     bool incremental) {
    snapshot_.clear();
    std::set<std::u16string> failed;
    for (const FailureRecord& f : failures_) failed.insert(std::u16string(f.path));
    ListSourceTree(source, u"", &failed);
    std::vector<SnapRecord> kept;
    kept.reserve(snapshot_.size());
    if (!incremental) {
      archive_->Close();
      if (!archive_->Open((folder + u"\\backup" + W(stamp_) + u".vkb").c_str(), password_.c_str(), provider_,
                          nullptr))
        return false;
      IEntryList* list = archive_->GetEntryList();
      if (!list) return false;
      auto names = ReadEntries(list);
      archive_->ReleaseList(list);
      archive_->Close();
      for (SnapRecord& r : snapshot_) {
        if (Cancelled(cancel)) return false;
        if (r.IsFolder()) {
          kept.push_back(r);
          continue;
        }
        if (failed.count(source + u"\\" + r.name)) continue;
        auto it = names.find(r.name);
        if (it == names.end()) continue;
        r.originalSize = it->second.original;
        r.storedSize = it->second.stored;
        kept.push_back(r);
      }
    } else {
      SortByName(previous_);
      std::sort(changed_.begin(), changed_.end(), NameLess);
      for (SnapRecord& r : snapshot_) {
        if (Cancelled(cancel)) return false;
        if (r.IsFolder()) {
          kept.push_back(r);
          continue;
        }
        std::u16string full = source + u"\\" + r.name;
        if (failed.count(full)) continue;
        if (const SnapRecord* c = FindByName(changed_, full)) {
          if (!StoredInRun(r.name)) continue;
          r.originalSize = c->originalSize;
          r.storedSize = c->storedSize;
        } else if (const SnapRecord* p = FindByName(previous_, r.name)) {
          r.stamp = p->stamp;
          r.originalSize = p->originalSize;
          r.storedSize = p->storedSize;
        } else {
          continue;
        }
        kept.push_back(r);
      }
    }
    snapshot_.swap(kept);
    return StoreSnapshot(folder, cancel);
  }

  // A changed file counts only when the run's archive holds it.
  bool StoredInRun(const std::u16string& rel) { return storedInRun_.count(rel) != 0; }

  // --- Restore -----------------------------------------------------------

  bool CommonStart(LPCWSTR stampArg, size_t* chosen, DWORD* error) {
    if (IResultList* pending = archive_->GetFailureList()) archive_->ReleaseList(pending);
    failures_.clear();
    points_.clear();
    snapshot_.clear();
    if (!LoadPointList()) {
      SetError(error, BACKUP_ERR_POINT_LIST);
      return false;
    }
    std::string s = A(stampArg);
    size_t i = 0;
    while (i < points_.size() && points_[i].stamp != s) ++i;
    if (i == points_.size()) {
      SetError(error, BACKUP_ERR_NO_POINT);
      return false;
    }
    points_.resize(i + 1);
    *chosen = i;
    stamp_ = s;
    if (!LoadPointSnapshot(s, &snapshot_)) {
      SetError(error, BACKUP_ERR_POINT_SNAPSHOT);
      return false;
    }
    return true;
  }

  bool OpenPointArchive(const std::string& stamp, DWORD* error) {
    archive_->Close();
    if (!archive_->Open(BackupArchive(stamp).c_str(), password_.c_str(), provider_, error)) return false;
    archive_->SortEntries();
    return true;
  }

  BOOL SnapshotSize(LPCWSTR stamp, LPCWSTR prefix, ULONGLONG* size) {
    Scope scope(this);
    if (!size || !stamp) return FALSE;
    std::vector<SnapRecord> records;
    if (!LoadPointSnapshot(A(stamp), &records)) return FALSE;
    std::u16string p = prefix ? prefix : u"";
    uint64_t sum = 0;
    for (const SnapRecord& r : records)
      if (!prefix || r.name.compare(0, p.size(), p) == 0) sum += r.storedSize;
    *size = sum + 100;
    return TRUE;
  }

  // --- Point deletion ------------------------------------------------------

  bool CarryFilesToNextPoint(const std::vector<SnapRecord>& carry, const std::string& next, const std::string& d,
                             BackupCancel cancel, ULONGLONG* progress, uint64_t* volumes) {
    std::u16string work;
    if (!GetWorkFolder(&work)) return false;
    ArchiveHolder src, dst;
    if (!src.a || !dst.a) return false;
    if (!src.a->Open(BackupArchive(d).c_str(), password_.c_str(), provider_, nullptr)) return false;
    src.a->SortEntries();
    if (!dst.a->Open(BackupArchive(next).c_str(), password_.c_str(), provider_, nullptr)) return false;
    std::vector<std::u16string> done;
    auto rollback = [&] {
      for (const std::u16string& n : done) dst.a->DeleteEntry(n.c_str(), FALSE, 0);
      dst.a->Commit();
      return false;
    };
    for (const SnapRecord& r : carry) {
      if (Cancelled(cancel)) return rollback();
      DWORD code = 0;
      bool ok = src.a->ExtractEntry(r.name.c_str(), work.c_str(), progress, cancel, FALSE, &code, FALSE);
      std::u16string local = work + u"\\" + r.name.substr(r.name.find_last_of(u'\\') + 1);
      std::u16string dir = DirOf(r.name);
      FailureRecord fr;
      ok = ok && dst.a->AddFile(local.c_str(), progress, cancel, &fr, dir.c_str());
      DeleteFolderTree(work, work, true);
      if (!ok) return rollback();
      done.push_back(r.name);
    }
    ULONGLONG count = 0;
    if (!dst.a->Commit() || !dst.a->GetLastVolumeNumber(&count)) return rollback();
    *volumes = count;
    return true;
  }

  bool RestampLaterSnapshots(size_t from, const std::string& d) {
    std::u16string wd = W(d);
    std::u16string wn = W(points_[from].stamp);
    for (size_t i = from; i < points_.size(); ++i) {
      if (!LoadPointSnapshot(points_[i].stamp, &snapshot_)) return false;
      bool changed = false;
      for (SnapRecord& r : snapshot_)
        if (r.stamp == wd) {
          r.stamp = wn;
          changed = true;
        }
      if (!changed) continue;
      Bytes bytes = EncodeSnapshot(snapshot_);
      if (!ReplaceEntry(PointFolder(points_[i].stamp) + u"\\snap.vkb", u"snap.txt", bytes.data(), bytes.size()))
        return false;
    }
    return true;
  }

  IMrvArchive* archive_;
  std::u16string projectFolder_, projectFile_, projectName_;
  std::string password_, stamp_, guid_, workTag_;
  std::u16string workDrive_;  // the source's drive, once known
  BYTE type_ = 0;
  IDataKeyProvider* provider_ = nullptr;
  std::vector<PointLine> points_;
  std::vector<SnapRecord> snapshot_, previous_, changed_;
  std::set<std::u16string> storedInRun_;
  std::vector<FailureRecord> failures_;
};

struct ErrorText {
  DWORD code;
  const char* text;  // UTF-8
};
constexpr ErrorText kErrorTexts[] = {
    {11, "工程已存在"},
    {12, "创建工程失败"},
    {13, "创建工程描述文件失败"},
    {14, "创建文件列表文件失败"},
    {15, "创建GUID文件失败"},
    {16, "创建快照文件失败"},
    {21, "工程不存在"},
    {22, "获取工程描述失败"},
    {23, "获取GUID值失败"},
    {24, "获取备份源路径失败"},
    {31, "解压快照文件失败"},
    {32, "读取快照文件失败"},
    {41, "解压文件列表文件失败"},
    {42, "读取文件列表文件失败"},
    {51, "创建关联文件副本失败"},
    {52, "创建备份文件夹失败"},
    {53, "全备份失败"},
    {54, "增量备份失败"},
    {55, "备份关联文件失败"},
    {61, "旧口令错误"},
    {62, "修改口令出错"},
    {71, "删除备份文件失败"},
    {101, "获取文件列表内容失败"},
    {102, "获取备份快照内容失败"},
    {103, "备份时间点不存在"},
    {104, "排序失败"},
    {105, "字符串操作失败"},
    {106, "文件路径错误"},
    {107, "打开打包文件失败"},
    {108, "解压打包文件失败"},
    {109, "向打包文件中添加文件夹失败"},
    {110, "向打包文件中添加文件失败"},
    {111, "创建打包文件失败"},
};

BOOL BackupEngine::GetErrorText(DWORD code, LPSTR buffer, DWORD length) {
  const char* text = "未知错误";
  for (const ErrorText& e : kErrorTexts)
    if (e.code == code) text = e.text;
  std::string gbk = vandu::Utf8ToGbk(text);
  if (!buffer || length == 0) return FALSE;
  size_t n = std::min<size_t>(gbk.size(), length - 1);
  std::memcpy(buffer, gbk.data(), n);
  buffer[n] = 0;
  return n == gbk.size() ? TRUE : FALSE;
}

}  // namespace
}  // namespace backup

extern "C" {

__attribute__((visibility("default"))) IBC* CreateIBC() { return new (std::nothrow) backup::BackupEngine; }
__attribute__((visibility("default"))) int BackupInit() { return MrvArchiveInit(); }
__attribute__((visibility("default"))) void BackupExit() { MrvArchiveExit(); }
}
