// CViewerArchive: folders inside a .vk archive, adding and extracting files, the self-extractor writer.
#include "ViewerArchive.h"

#include <win32/base.h>
#include <win32/codepage.h>
#include <win32/files.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ArchiveConstants.h"

namespace {

constexpr size_t kCopyChunk = 64 * 1024;

bool Cancelled(const volatile LONG* cancel) { return cancel && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0; }

std::string Join(const std::string& folder, const std::string& leaf) {
  return folder.empty() ? leaf : folder + "\\" + leaf;
}

std::string DropTrailingSlash(std::string p) {
  if (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  return p;
}

bool IsFolder(const char* path) {
  DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

std::string FullPath(const char* path) {
  char buf[MAX_PATH * 2] = {};
  DWORD n = GetFullPathNameA(path, sizeof buf, buf, nullptr);
  return n && n < sizeof buf ? std::string(buf, n) : std::string(path);
}

uint64_t FileSizeOf(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &d)) return 0;
  return (uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

// Copies the whole of `from` to `to`, counting into *current.
bool CopyAll(HANDLE from, HANDLE to, uint64_t* current, const volatile LONG* cancel, uint64_t* copied) {
  std::vector<uint8_t> buf(kCopyChunk);
  for (;;) {
    if (Cancelled(cancel)) return false;
    DWORD got = 0;
    if (!ReadFile(from, buf.data(), DWORD(buf.size()), &got, nullptr)) return false;
    if (got == 0) return true;
    DWORD put = 0;
    if (!WriteFile(to, buf.data(), got, &put, nullptr) || put != got) return false;
    if (copied) *copied += got;
    if (current) *current += got;
  }
}

}  // namespace

std::string LastLevel(const std::string& name) {
  size_t p = name.rfind('\\');
  return p == std::string::npos ? name : name.substr(p + 1);
}

std::string ParentOf(const std::string& name) {
  size_t p = name.rfind('\\');
  return p == std::string::npos ? std::string() : name.substr(0, p);
}

CViewerArchive::~CViewerArchive() { Close(); }

bool CViewerArchive::Open(const char* path, const char* password, DWORD* error) {
  Close();
  DWORD err = 0;
  if (!archive_.Open(path, password, &err)) {
    if (error) *error = err;
    return false;
  }
  // A name that is not a plain relative path (".." levels, a drive, empty
  // levels) could place files outside the destination: such an archive is
  // refused as damaged before anything is listed or written.
  for (const auto& e : archive_.Entries()) {
    if (!mrv::SafeArchiveName(e.name)) {
      archive_.Close();
      if (error) *error = ERROR_FILE_CORRUPT;
      return false;
    }
  }
  path_ = path;
  folder_.clear();
  return true;
}

bool CViewerArchive::Create(const char* path, uint32_t compression, uint32_t cryptMode, const char* password,
                            DWORD* error) {
  Close();
  if (!archive_.Create(path, compression, cryptMode, password, error)) return false;
  path_ = path;
  return true;
}

void CViewerArchive::Close() {
  archive_.Close();
  path_.clear();
  folder_.clear();
}

bool CViewerArchive::GetArchiveSize(uint64_t* size) const {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!IsOpen() || !GetFileAttributesExA(path_.c_str(), GetFileExInfoStandard, &d)) return false;
  *size = (uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
  return true;
}

std::vector<size_t> CViewerArchive::Children(const std::string& folder) const {
  std::vector<size_t> out;
  const auto& all = archive_.Entries();
  for (size_t i = 0; i < all.size(); ++i)
    if (ParentOf(all[i].name) == folder) out.push_back(i);
  return out;
}

const std::string& CViewerArchive::ChangeFolder(const std::string& name) {
  if (name.empty()) return folder_;
  if (name == "..") {
    folder_ = ParentOf(folder_);
  } else if (name[0] == '\\') {
    folder_ = name.substr(1);
  } else {
    folder_ = Join(folder_, name);
  }
  return folder_;
}

std::string CViewerArchive::Target(const std::string* folder, const std::string& leaf) const {
  return Join(folder ? *folder : folder_, leaf);
}

std::string CViewerArchive::FullName(const std::string& name, bool full) const {
  return full ? name : Join(folder_, name);
}

bool CViewerArchive::AddFile(const char* source, uint64_t* progress, const volatile LONG* cancel,
                             const std::string* folder) {
  if (!IsOpen()) return false;
  std::string target = Target(folder, LastLevel(source));
  if (archive_.Find(target) >= 0) {
    if (!Ask(ArchiveAsk::kReplaceEntry, target)) {
      if (progress) *progress += FileSizeOf(source);  // the caller's progress still reaches its end
      return false;
    }
    DeleteEntry(target, true);
  }
  if (Cancelled(cancel)) return false;
  DWORD err = 0;
  if (!archive_.AddFile(source, target, progress, cancel, &err)) return false;
  if (made_) made_->push_back(target);
  return true;
}

bool CViewerArchive::NewFolder(const std::string& name, const std::string* folder) {
  if (!IsOpen()) return false;
  return archive_.AddFolderEntry(Target(folder, LastLevel(name)));
}

bool CViewerArchive::AddFolder(const char* source, uint64_t* progress, const volatile LONG* cancel,
                               const std::string* folder, bool* complete) {
  auto missed = [complete] {
    if (complete) *complete = false;
  };
  if (!IsOpen()) return false;
  std::string src = DropTrailingSlash(source);
  if (LastLevel(src).empty()) return false;
  std::string target = Target(folder, LastLevel(src));
  if (Cancelled(cancel)) return false;
  std::string parent = ParentOf(target);
  if (archive_.Find(target) < 0 && !NewFolder(target, &parent)) return false;
  std::string pattern = src + "\\*";
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    missed();
    return true;  // nothing below it is added
  }
  bool ok = true;
  do {
    if (Cancelled(cancel)) {
      ok = false;
      break;
    }
    std::string leaf = fd.cFileName;
    if (leaf == "." || leaf == "..") continue;
    std::string item = src + "\\" + leaf;
    if (leaf.size() + pattern.size() > MAX_PATH) {
      Ask(ArchiveAsk::kNameTooLong, item);
      missed();
      continue;
    }
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!AddFolder(item.c_str(), progress, cancel, &target, complete)) {
        missed();
        if (Cancelled(cancel)) ok = false;
      }
    } else if (!AddFile(item.c_str(), progress, cancel, &target)) {
      missed();
    }
  } while (ok && FindNextFileA(h, &fd));
  FindClose(h);
  return ok && !Cancelled(cancel);
}

bool CViewerArchive::Commit() { return IsOpen() && archive_.Commit(); }

bool CViewerArchive::DeleteEntry(const std::string& name, bool full) {
  if (!IsOpen() || (!full && name == "..")) return false;
  std::string target = FullName(name, full);
  if (archive_.Find(target) < 0) return archive_.Commit();
  return archive_.Remove(target);
}

bool CViewerArchive::Extract(const std::string& name, const char* destination, uint64_t* progress,
                             const volatile LONG* cancel, bool full) {
  if (!IsOpen()) return false;
  std::string target = !full && name == ".." ? folder_ : FullName(name, full);
  std::string dest = DropTrailingSlash(destination);
  int index = archive_.Find(target);
  if (index < 0) return true;
  const mrv::SingleEntry& e = archive_.Entries()[size_t(index)];
  if (!(e.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (Cancelled(cancel)) return false;
    return ExtractFile(size_t(index), dest, progress, cancel);
  }
  std::string sub = dest + "\\" + LastLevel(target);
  if (!mrv::MakeDirectoryPath(sub) || !IsFolder(sub.c_str())) return false;
  std::string folder = target;  // the list may be rebuilt below
  for (size_t i : Children(folder)) {
    if (Cancelled(cancel)) return false;
    Extract(archive_.Entries()[i].name, sub.c_str(), progress, cancel, true);
  }
  return !Cancelled(cancel);
}

bool CViewerArchive::ExtractFile(size_t index, const std::string& destination, uint64_t* progress,
                                 const volatile LONG* cancel) {
  if (!mrv::MakeDirectoryPath(destination) || !IsFolder(destination.c_str())) return false;
  const mrv::SingleEntry& e = archive_.Entries()[index];
  std::string out = destination + "\\" + LastLevel(e.name);
  if (Exists(out.c_str()) && !Ask(ArchiveAsk::kReplaceFile, out)) return false;
  DWORD err = 0;
  return archive_.ExtractFile(index, out.c_str(), progress, cancel, &err);
}

uint64_t CViewerArchive::GetStoredSize(const std::string& name, const volatile LONG* cancel) const {
  std::string target = name == ".." ? folder_ : FullName(name, false);
  int index = archive_.Find(target);
  if (index < 0 && !target.empty()) return 0;
  if (index >= 0 && !(archive_.Entries()[size_t(index)].attributes & FILE_ATTRIBUTE_DIRECTORY))
    return archive_.Entries()[size_t(index)].storedSize;
  uint64_t sum = 0;
  const auto& all = archive_.Entries();
  std::string prefix = target.empty() ? std::string() : target + "\\";
  for (const auto& e : all) {
    if (Cancelled(cancel)) break;
    if (!(e.attributes & FILE_ATTRIBUTE_DIRECTORY) && e.name.compare(0, prefix.size(), prefix) == 0)
      sum += e.storedSize;
  }
  return sum;
}

uint64_t CViewerArchive::GetDiskSize(const char* path, const volatile LONG* cancel, int* error) {
  *error = 0;
  if (Cancelled(cancel)) {
    *error = 2;
    return 0;
  }
  std::string p = DropTrailingSlash(path);
  if (!IsFolder(p.c_str())) return FileSizeOf(p.c_str());
  if (p.size() + 2 >= MAX_PATH) {
    *error = 1;
    return 0;
  }
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((p + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    *error = 2;
    return 0;
  }
  uint64_t sum = 0;
  do {
    if (Cancelled(cancel)) {
      *error = 2;
      sum = 0;
      break;
    }
    std::string leaf = fd.cFileName;
    if (leaf == "." || leaf == "..") continue;
    if (leaf.size() + p.size() + 2 >= MAX_PATH) {
      *error = 1;
      sum = 0;
      break;
    }
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      int sub = 0;
      sum += GetDiskSize((p + "\\" + leaf).c_str(), cancel, &sub);
      if (sub) {
        *error = sub;
        sum = 0;
        break;
      }
    } else {
      sum += (uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
    }
  } while (FindNextFileA(h, &fd));
  FindClose(h);
  return sum;
}

bool CViewerArchive::AppendArchiveToStub(const char* stub, const char* output, uint64_t* current, uint64_t* total,
                                         const volatile LONG* cancel) {
  if (!IsOpen() || ReadOnly()) return false;
  // Writing over the archive or the stub would destroy what is being copied.
  std::string out = FullPath(output);
  if (lstrcmpiA(out.c_str(), FullPath(path_.c_str()).c_str()) == 0 ||
      lstrcmpiA(out.c_str(), FullPath(stub).c_str()) == 0)
    return false;
  HANDLE arc = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (arc == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER arcSize{};
  GetFileSizeEx(arc, &arcSize);
  *total += uint64_t(arcSize.QuadPart);
  HANDLE in = CreateFileA(stub, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) {
    CloseHandle(arc);
    return false;
  }
  LARGE_INTEGER stubSize{};
  GetFileSizeEx(in, &stubSize);
  *total += uint64_t(stubSize.QuadPart);
  bool ok = *total != 0 && !Cancelled(cancel) && stubSize.QuadPart <= 0xFFFFFFFFll;
  HANDLE o = INVALID_HANDLE_VALUE;
  if (ok) {
    o = CreateFileA(output, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ok = o != INVALID_HANDLE_VALUE;
  }
  bool created = ok;
  uint64_t stubLength = 0;
  if (ok) ok = CopyAll(in, o, current, cancel, &stubLength) && CopyAll(arc, o, current, cancel, nullptr);
  if (ok) {
    uint8_t trailer[4] = {uint8_t(stubLength), uint8_t(stubLength >> 8), uint8_t(stubLength >> 16),
                          uint8_t(stubLength >> 24)};
    DWORD put = 0;
    ok = WriteFile(o, trailer, 4, &put, nullptr) && put == 4 && FlushFileBuffers(o);
  }
  if (o != INVALID_HANDLE_VALUE) CloseHandle(o);
  CloseHandle(in);
  CloseHandle(arc);
  if (!ok && created) DeleteFileA(output);
  return ok;
}
