#include "EngineSupport.h"

namespace backup::engine {

std::u16string W(const std::string& gbk) { return vandu::GbkToWide(gbk); }

std::string A(const std::u16string& wide) { return vandu::WideToGbk(wide); }

void Step(ULONGLONG* progress, uint64_t n) {
  if (progress) *progress += n;
}

bool Cancelled(BackupCancel cancel) { return cancel && *cancel != 0; }

void SetError(DWORD* error, DWORD code) {
  if (error) *error = code;
}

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

bool ReadLocal(const std::u16string& path, Bytes* out, size_t limit) {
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

bool FlushFolder(const std::u16string& folder) {
  HANDLE h = CreateFileW(folder.empty() ? u"." : folder.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = FlushFileBuffers(h);
  CloseHandle(h);
  return ok;
}

bool CopyFileDurably(const std::u16string& from, const std::u16string& to) {
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return false;
  HANDLE h = CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = FlushFileBuffers(h);
  CloseHandle(h);
  return ok && FlushFolder(DirOf(to));
}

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

bool DeleteFolderTree(const std::u16string& folder, const std::u16string& keep, bool shred) {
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

}  // namespace backup::engine
