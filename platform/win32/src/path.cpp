// Windows paths: normalization, the current directory and mapping to host
// paths through the drive table.
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "path_internal.h"

namespace vandu {
namespace detail {
namespace {

constexpr std::u16string_view kProgramFolder = u"Program Files\\Vandu";

bool IsLetter(char16_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char16_t Upper(char16_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

std::vector<std::u16string> Split(std::u16string_view s) {
  std::vector<std::u16string> out;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find(u'\\', i);
    if (j == std::u16string_view::npos) j = s.size();
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Applies ".", ".." (never above the root) and strips trailing dots and
// spaces from each component, as Windows does.
void Push(std::vector<std::u16string>& comps, std::u16string c) {
  if (c == u".") return;
  if (c == u"..") {
    if (!comps.empty()) comps.pop_back();
    return;
  }
  // Patterns keep a trailing dot: "*." means names without an extension.
  if (c.find_first_of(u"*?") == std::u16string::npos)
    while (!c.empty() && (c.back() == u'.' || c.back() == u' ')) c.pop_back();
  if (!c.empty()) comps.push_back(std::move(c));
}

bool IsReservedName(std::u16string_view c) {
  size_t dot = c.find(u'.');
  std::u16string base(c.substr(0, dot));
  while (!base.empty() && base.back() == u' ') base.pop_back();
  base = FoldUpper(base);
  if (base == u"CON" || base == u"PRN" || base == u"AUX" || base == u"NUL") return true;
  if (base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0) && base[3] >= u'1' &&
      base[3] <= u'9')
    return true;
  return false;
}

bool ValidComponent(std::u16string_view c, bool wildcards) {
  for (char16_t ch : c) {
    if (ch < 0x20) return false;
    switch (ch) {
      case u'<': case u'>': case u':': case u'"': case u'|':
        return false;
      case u'*': case u'?':
        if (!wildcards) return false;
        break;
      default:
        break;
    }
  }
  return !IsReservedName(c);
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return {};
  return buf;
}

bool Under(const std::string& path, const std::string& base) {
  return path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                          (base == "/" || path[base.size()] == '/'));
}

// Folder listings for lookups of names that are not there as given, kept
// per process. A listing is used only while the folder is the same one
// with the same change times, and kept only when it was read well after
// the folder last changed: a change within the timestamp granularity of
// the file system would otherwise leave the times as they were.
class ListingCache {
 public:
  // The host name matching `folded` in folder `dir` (stat `st`): true with
  // *name (empty: none) when a valid listing is known.
  bool Find(const std::string& dir, const struct stat& st, const std::u16string& folded, std::string* name) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = folders_.find(dir);
    if (it == folders_.end() || !Same(it->second, st)) return false;
    auto n = it->second.names.find(folded);
    name->clear();
    if (n != it->second.names.end()) *name = n->second;
    return true;
  }
  // This process made `name` in `dir` (a known listing follows the change)
  // or made `dir` itself (empty). Changes by others since the listing was
  // read show in the folder's times; only one in the very same instant as
  // ours can go unseen, as it could between any lookup and create.
  void Added(const std::string& dir, const std::string& name) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = folders_.find(dir);
    if (it == folders_.end() || it->second.dev != st.st_dev || it->second.ino != st.st_ino) return;
    it->second.names.emplace(FoldUpper(Utf8ToWide(name)), name);
    it->second.mtime = st.st_mtim;
    it->second.ctime = st.st_ctim;
  }
  void Made(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return;
    std::lock_guard<std::mutex> hold(mutex_);
    if (folders_.size() >= kMaxFolders) folders_.clear();
    folders_[dir] = Folder{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, {}};
  }
  void Store(const std::string& dir, const struct stat& st, std::unordered_map<std::u16string, std::string> names) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t changed = std::max(Ns(st.st_mtim), Ns(st.st_ctim));
    if (Ns(now) - changed < kSettleNs) return;
    std::lock_guard<std::mutex> hold(mutex_);
    if (folders_.size() >= kMaxFolders) folders_.clear();
    folders_[dir] = Folder{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, std::move(names)};
  }

 private:
  static constexpr int64_t kSettleNs = 100'000'000;
  static constexpr size_t kMaxFolders = 4096;
  struct Folder {
    dev_t dev;
    ino_t ino;
    timespec mtime, ctime;
    std::unordered_map<std::u16string, std::string> names;  // folded name -> first host name
  };
  static int64_t Ns(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }
  static bool Same(const Folder& f, const struct stat& st) {
    return f.dev == st.st_dev && f.ino == st.st_ino && Ns(f.mtime) == Ns(st.st_mtim) && Ns(f.ctime) == Ns(st.st_ctim);
  }
  std::mutex mutex_;
  std::unordered_map<std::string, Folder> folders_;
};

ListingCache& Listings() {
  static ListingCache* c = new ListingCache;
  return *c;
}

// Actual host name of a component in a host folder, matched without regard
// to case, with its lstat; empty when there is none.
std::string FindEntry(const std::string& dir, std::u16string_view comp, struct stat* st) {
  std::string exact = WideToUtf8(comp);
  if (lstat((dir + "/" + exact).c_str(), st) == 0) return exact;
  const std::u16string folded = FoldUpper(comp);
  struct stat dirSt;
  std::string found;
  if (stat(dir.c_str(), &dirSt) != 0 || !S_ISDIR(dirSt.st_mode)) return {};
  if (Listings().Find(dir, dirSt, folded, &found)) {
    if (found.empty() || lstat((dir + "/" + found).c_str(), st) == 0) return found;
    found.clear();
  }
  DIR* d = opendir(dir.c_str());
  if (!d) return {};
  std::unordered_map<std::u16string, std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace(FoldUpper(Utf8ToWide(n)), e->d_name);
  }
  closedir(d);
  auto it = names.find(folded);
  if (it != names.end()) found = it->second;
  Listings().Store(dir, dirSt, std::move(names));
  if (!found.empty() && lstat((dir + "/" + found).c_str(), st) != 0) found.clear();
  return found;
}
std::string FindEntry(const std::string& dir, std::u16string_view comp) {
  struct stat st;
  return FindEntry(dir, comp, &st);
}

}  // namespace

void NoteCreated(const std::string& host, bool folder) {
  const size_t slash = host.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  Listings().Added(host.substr(0, slash), host.substr(slash + 1));
  if (folder) Listings().Made(host);
}

namespace {

// The canonical form of a drive's root, kept per process and checked on
// every use: the root must still be the same folder, reached without a
// link at the remembered place. Saves realpath's walk of every component.
std::string CanonicalRoot(const std::string& root) {
  struct Known {
    std::string real;
    dev_t dev;
    ino_t ino;
  };
  static std::mutex mutex;
  static std::unordered_map<std::string, Known> known;
  struct stat st, at;
  if (stat(root.c_str(), &st) != 0) return {};
  {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = known.find(root);
    if (it != known.end() && lstat(it->second.real.c_str(), &at) == 0 && S_ISDIR(at.st_mode) &&
        at.st_dev == st.st_dev && at.st_ino == st.st_ino && it->second.dev == st.st_dev && it->second.ino == st.st_ino)
      return it->second.real;
  }
  std::string real = RealPath(root);
  if (real.empty()) return real;
  std::lock_guard<std::mutex> hold(mutex);
  if (known.size() > 64) known.clear();
  known[root] = Known{real, st.st_dev, st.st_ino};
  return real;
}

// In the program folder, Windows file names of programs and modules name
// the build's files: "X.exe" is "X", "X.dll" and "X.sys" are "X.so" or "libX.so".
std::string ProgramFileName(const std::string& dir, std::u16string_view comp) {
  if (comp.size() < 5 || comp[comp.size() - 4] != u'.') return {};
  std::u16string ext = FoldUpper(comp.substr(comp.size() - 4));
  std::u16string stem(comp.substr(0, comp.size() - 4));
  std::vector<std::u16string> tries;
  if (ext == u".EXE") tries = {stem};
  if (ext == u".DLL" || ext == u".SYS") tries = {stem + u".so", u"lib" + stem + u".so"};
  for (auto& t : tries) {
    std::string n = FindEntry(dir, t);
    if (!n.empty()) return n;
  }
  return {};
}

struct CwdState {
  std::mutex mutex;
  std::u16string cwd;
};

CwdState& Cwd() {
  static CwdState* s = new CwdState;
  return *s;
}

}  // namespace

std::u16string CurrentDirectory() {
  CwdState& s = Cwd();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.cwd.empty()) {
    char buf[PATH_MAX];
    std::optional<std::u16string> w;
    if (getcwd(buf, sizeof buf)) w = HostToWindowsPath(buf);
    s.cwd = w ? *w : u"C:\\";
  }
  return s.cwd;
}

void SetCurrentDirectoryPath(std::u16string dir) {
  CwdState& s = Cwd();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.cwd = std::move(dir);
}

DWORD FullPath(std::u16string_view in, std::u16string& full) {
  std::u16string p(in);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  if (p.empty()) return ERROR_PATH_NOT_FOUND;
  if (p.compare(0, 4, u"\\\\?\\") == 0) p.erase(0, 4);
  if (p.compare(0, 2, u"\\\\") == 0) return ERROR_BAD_NETPATH;
  std::u16string cwd = CurrentDirectory();
  char16_t drive;
  std::vector<std::u16string> comps;
  std::u16string_view rest;
  if (p.size() >= 2 && p[1] == u':') {
    if (!IsLetter(p[0])) return ERROR_INVALID_NAME;
    drive = Upper(p[0]);
    rest = std::u16string_view(p).substr(2);
    if (rest.empty() || rest[0] != u'\\') {
      if (Upper(cwd[0]) == drive) comps = Split(std::u16string_view(cwd).substr(2));
    }
  } else {
    drive = Upper(cwd[0]);
    rest = p;
    if (p[0] != u'\\') comps = Split(std::u16string_view(cwd).substr(2));
  }
  for (auto& c : Split(rest)) Push(comps, std::move(c));
  full.assign(1, drive);
  full += u":\\";
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i) full += u'\\';
    full += comps[i];
  }
  return 0;
}

DWORD Resolve(std::u16string_view path, Resolved& out, bool wildcardsInLast) {
  out = Resolved{};
  if (DWORD e = FullPath(path, out.full)) return e;
  std::vector<std::u16string> comps = Split(std::u16string_view(out.full).substr(2));
  for (size_t i = 0; i < comps.size(); ++i)
    if (!ValidComponent(comps[i], wildcardsInLast && i + 1 == comps.size())) return ERROR_INVALID_NAME;
  std::optional<DriveInfo> drive = FindDrive(static_cast<char>(out.full[0]));
  if (!drive) return ERROR_PATH_NOT_FOUND;
  out.drive = *drive;
  out.base = CanonicalRoot(drive->hostRoot);
  if (out.base.empty()) return ERROR_NOT_READY;
  size_t first = 0;
  if (out.drive.letter == 'C' && comps.size() >= 2 && EqualNoCase(comps[0], kProgramFolder.substr(0, 13)) &&
      EqualNoCase(comps[1], kProgramFolder.substr(14)) && !ProgramHostDir().empty()) {
    std::string mapped = RealPath(ProgramHostDir());
    if (!mapped.empty()) {
      out.base = mapped;
      first = 2;
    }
  }
  out.lastName = comps.empty() ? std::u16string() : comps.back();
  out.isRoot = comps.empty();
  std::string host = out.base;
  bool exists = true;
  out.parentExists = true;
  for (size_t i = first; i < comps.size(); ++i) {
    bool last = i + 1 == comps.size();
    const std::u16string& c = comps[i];
    bool wild = last && wildcardsInLast && c.find_first_of(u"*?") != std::u16string::npos;
    if (!exists || wild) {
      host += "/" + WideToUtf8(c);
      if (!last) out.parentExists = false;
      exists = false;
      continue;
    }
    struct stat st;
    std::string name = FindEntry(host, c, &st);
    bool haveStat = !name.empty();  // st is the entry's lstat
    if (name.empty() && last && first == 2) name = ProgramFileName(host, c);
    if (name.empty()) {
      host += "/" + WideToUtf8(c);
      if (!last) out.parentExists = false;
      exists = false;
      continue;
    }
    std::string cand = host + "/" + name;
    if (!haveStat && lstat(cand.c_str(), &st) != 0) {
      host = cand;
      exists = false;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link may only lead to somewhere on the same drive.
      std::string target = RealPath(cand);
      if (target.empty() || !Under(target, out.base)) return ERROR_ACCESS_DENIED;
      if (stat(cand.c_str(), &st) != 0) {
        host = cand;
        if (!last) out.parentExists = false;
        exists = false;
        continue;
      }
    }
    host = cand;
    if (!last) {
      if (!S_ISDIR(st.st_mode)) {
        out.parentExists = false;
        exists = false;
      }
    } else {
      out.st = st;
      out.exists = true;
    }
  }
  out.host = host;
  if (comps.size() == first) out.exists = stat(host.c_str(), &out.st) == 0;  // the root itself
  else out.exists = out.exists && exists;
  return 0;
}

DWORD CopyOut(std::u16string_view s, LPWSTR buffer, DWORD size) {
  if (!buffer || size < s.size() + 1) return static_cast<DWORD>(s.size() + 1);
  std::copy(s.begin(), s.end(), buffer);
  buffer[s.size()] = 0;
  return static_cast<DWORD>(s.size());
}

DWORD CopyOut(std::string_view s, LPSTR buffer, DWORD size) {
  if (!buffer || size < s.size() + 1) return static_cast<DWORD>(s.size() + 1);
  std::copy(s.begin(), s.end(), buffer);
  buffer[s.size()] = 0;
  return static_cast<DWORD>(s.size());
}

}  // namespace detail

bool ResolvePath(std::u16string_view windowsPath, std::string* hostPath, DWORD* error) {
  detail::Resolved r;
  DWORD e = detail::Resolve(windowsPath, r);
  if (!e && !r.parentExists) e = ERROR_PATH_NOT_FOUND;
  if (error) *error = e;
  if (e) return false;
  if (hostPath) *hostPath = r.host;
  return true;
}

std::optional<std::u16string> HostToWindowsPath(const std::string& hostPath) {
  std::string h = detail::RealPath(hostPath);
  if (h.empty()) h = hostPath;
  std::string bestBase;
  std::u16string bestPrefix;
  auto consider = [&](const std::string& base, std::u16string prefix) {
    if (!base.empty() && detail::Under(h, base) && base.size() > bestBase.size()) {
      bestBase = base;
      bestPrefix = std::move(prefix);
    }
  };
  for (const auto& d : ListDrives()) consider(detail::RealPath(d.hostRoot), std::u16string(1, d.letter) + u":");
  if (!ProgramHostDir().empty())
    consider(detail::RealPath(ProgramHostDir()), u"C:\\" + std::u16string(detail::kProgramFolder));
  if (bestBase.empty()) return std::nullopt;
  std::u16string rest = Utf8ToWide(std::string_view(h).substr(bestBase.size()));
  for (auto& c : rest)
    if (c == u'/') c = u'\\';
  if (rest.empty() && bestPrefix.size() == 2) rest = u"\\";
  return bestPrefix + rest;
}

DWORD ErrnoToWin32(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EACCES: case EPERM: case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOSPC: case EDQUOT: case EFBIG: return ERROR_DISK_FULL;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EIO: return ERROR_IO_DEVICE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENXIO: case ENODEV: case ENOMEDIUM: return ERROR_NOT_READY;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace vandu

// --- Current directory and full paths ------------------------------------------

using vandu::detail::CopyOut;

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) { return CopyOut(vandu::detail::CurrentDirectory(), buffer, size); }

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
  return CopyOut(vandu::WideToGbk(vandu::detail::CurrentDirectory()), buffer, size);
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  vandu::detail::Resolved r;
  DWORD e = vandu::detail::Resolve(path, r);
  if (!e && !r.exists) e = vandu::detail::NotFound(r);
  if (!e && !S_ISDIR(r.st.st_mode)) e = ERROR_DIRECTORY;
  if (e) {
    SetLastError(e);
    return FALSE;
  }
  vandu::detail::SetCurrentDirectoryPath(r.full);
  return TRUE;
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
  vandu::detail::WideArg w(path);
  return SetCurrentDirectoryW(w.isNull ? nullptr : w.value.c_str());
}

DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
  std::u16string full;
  DWORD e = name ? vandu::detail::FullPath(name, full) : ERROR_INVALID_PARAMETER;
  if (e) {
    SetLastError(e);
    return 0;
  }
  DWORD n = CopyOut(full, buffer, size);
  if (filePart && n == full.size()) {
    size_t slash = full.rfind(u'\\');
    *filePart = slash + 1 < full.size() ? buffer + slash + 1 : nullptr;
  }
  return n;
}

DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart) {
  std::u16string full;
  DWORD e = name ? vandu::detail::FullPath(vandu::GbkToWide(name), full) : ERROR_INVALID_PARAMETER;
  if (e) {
    SetLastError(e);
    return 0;
  }
  std::string g = vandu::WideToGbk(full);
  DWORD n = CopyOut(g, buffer, size);
  if (filePart && n == g.size()) {
    // Split in UTF-16: GBK trail bytes may equal '\\'.
    size_t off = vandu::WideToGbk(std::u16string_view(full).substr(0, full.rfind(u'\\') + 1)).size();
    *filePart = off < g.size() ? buffer + off : nullptr;
  }
  return n;
}
