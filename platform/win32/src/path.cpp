// Windows paths: normalization, the current directory and mapping to host
// paths through the drive table.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "path_internal.h"
#include "win32/hostfile.h"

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
      case u'<':
      case u'>':
      case u':':
      case u'"':
      case u'|': return false;
      case u'*':
      case u'?':
        if (!wildcards) return false;
        break;
      default: break;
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
// per process and kept exact by the kernel's change notifications: each
// listed folder is watched (inotify) from before its listing is read, and
// every lookup first takes the queued changes. A change that completed
// before a lookup began, by any process, is in that queue, so a listing
// is never stale. Only folders on local file systems are kept (every
// change there goes through this kernel); others are read at each lookup.
// A name moved away may still be there (an exchange of two names reports
// each as moved away and moved in, in an order that can end with either
// gone): it is looked at again when a lookup asks for it.
class ListingCache {
 public:
  using Names = std::unordered_map<std::u16string, std::vector<std::string>>;  // folded -> host names

  static ListingCache& Listings();

  ListingCache() {
    pthread_atfork([] { Listings().mutex_.lock(); }, [] { Listings().mutex_.unlock(); },
                   [] {
                     // The child must not take the parent's notifications. It
                     // drops the listings at its first lookup, not here: a child
                     // of a threaded process may find the heap locked.
                     ListingCache& c = Listings();
                     if (c.fd_ >= 0) close(c.fd_);
                     c.fd_ = -1;
                     c.forked_ = true;
                     c.mutex_.unlock();
                   });
  }

  // The host name matching `folded` in the folder with stat `dir`: true
  // with *name (empty: none) when its listing is known.
  bool Find(int dirFd, const struct stat& dir, const std::u16string& folded, std::string* name) {
    auto hold = Hold();
    Drain();
    auto it = folders_.find(Key{dir.st_dev, dir.st_ino});
    if (it == folders_.end() || !it->second.ready) return false;
    if (auto d = it->second.doubted.find(folded); d != it->second.doubted.end()) {
      const std::vector<std::string> moved = std::move(d->second);
      it->second.doubted.erase(d);
      struct stat st;
      for (const std::string& m : moved)
        if (fstatat(dirFd, m.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) Apply(it->second, IN_CREATE, m);
    }
    auto n = it->second.names.find(folded);
    name->clear();
    if (n != it->second.names.end() && !n->second.empty()) *name = n->second.front();
    return true;
  }

  // Starts watching the folder open as dirFd before its listing is read;
  // 0 when it cannot be kept.
  uint64_t Watch(int dirFd, const struct stat& dir) {
    struct statfs fs;
    if (fstatfs(dirFd, &fs) != 0 || !LocalHostFileSystem(static_cast<unsigned long>(fs.f_type))) return 0;
    auto hold = Hold();
    if (fd_ < 0) fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return 0;
    const Key key{dir.st_dev, dir.st_ino};
    auto it = folders_.find(key);
    if (it != folders_.end()) return it->second.ready ? 0 : it->second.token;
    if (folders_.size() >= kMaxFolders) Reset();  // drops every watch with the descriptor
    if (fd_ < 0) fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return 0;
    const std::string self = "/proc/self/fd/" + std::to_string(dirFd);
    int wd = inotify_add_watch(fd_, self.c_str(),
                               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR);
    if (wd < 0) return 0;
    Folder& f = folders_[key];
    f.wd = wd;
    f.token = ++tokens_;
    byWd_[wd] = key;
    return f.token;
  }

  // The listing read after Watch gave `token`, with the changes queued
  // since applied on top of it.
  void Store(const struct stat& dir, uint64_t token, Names names) {
    auto hold = Hold();
    auto it = folders_.find(Key{dir.st_dev, dir.st_ino});
    if (it == folders_.end() || it->second.token != token || it->second.ready) return;
    Folder& f = it->second;
    f.names = std::move(names);
    for (auto& [mask, name] : f.pending) Apply(f, mask, name);
    f.pending.clear();
    f.ready = true;
    Drain();
  }

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key& o) const { return dev == o.dev && ino == o.ino; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<uint64_t>()(uint64_t(k.ino) * 31 + uint64_t(k.dev)); }
  };
  struct Folder {
    int wd = -1;
    uint64_t token = 0;
    bool ready = false;  // names hold the listing
    Names names;
    Names doubted;                                          // moved away: looked at again when asked for
    std::vector<std::pair<uint32_t, std::string>> pending;  // changes seen before the listing was stored
  };
  static constexpr size_t kMaxFolders = 4096;

  static constexpr size_t kMaxDoubted = 1024;
  static constexpr int kMaxQueued = 16384;  // bytes of queued changes: one read

  // One change (the event's mask) to a stored listing.
  static void Apply(Folder& f, uint32_t mask, const std::string& name) {
    const std::u16string folded = FoldUpper(Utf8ToWide(name));
    auto& list = f.names[folded];
    auto at = std::find(list.begin(), list.end(), name);
    const bool added = (mask & (IN_CREATE | IN_MOVED_TO)) != 0;
    if (added && at == list.end()) list.push_back(name);
    if (!added && at != list.end()) list.erase(at);
    auto d = f.doubted.find(folded);
    if (mask & IN_MOVED_FROM) {
      auto& moved = d != f.doubted.end() ? d->second : f.doubted[folded];
      if (std::find(moved.begin(), moved.end(), name) == moved.end()) moved.push_back(name);
    } else if (d != f.doubted.end()) {  // made or removed since: known again
      d->second.erase(std::remove(d->second.begin(), d->second.end(), name), d->second.end());
      if (d->second.empty()) f.doubted.erase(d);
    }
  }

  // Takes the changes queued when called (mutex held): those that completed
  // before the lookup began. Changes that keep coming meanwhile wait for the
  // next lookup, so a folder that never rests cannot hold a lookup up; more
  // than one read of them costs more than reading the listings again.
  void Drain() {
    if (fd_ < 0) return;
    int queued = 0;
    if (ioctl(fd_, FIONREAD, &queued) != 0) queued = -1;  // then to the end of the queue
    if (queued > kMaxQueued) {
      Reset();
      return;
    }
    alignas(inotify_event) char buf[16384];
    for (ssize_t taken = 0; queued < 0 || taken < queued;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno != EAGAIN) Reset();  // cannot know what changed
        return;
      }
      taken += n;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += ssize_t(sizeof(inotify_event) + e->len);
        if (e->mask & IN_Q_OVERFLOW) {
          Reset();
          return;
        }
        auto w = byWd_.find(e->wd);
        if (w == byWd_.end()) continue;
        auto it = folders_.find(w->second);
        if (e->mask & (IN_DELETE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          if (it != folders_.end()) folders_.erase(it);
          byWd_.erase(w);
          continue;
        }
        if (it == folders_.end() || !e->len) continue;
        std::string name(e->name);
        if (!it->second.ready) {
          it->second.pending.emplace_back(e->mask, std::move(name));
        } else {
          Apply(it->second, e->mask, name);
          if (it->second.doubted.size() > kMaxDoubted) {  // read again at its next lookup
            it->second.ready = false;
            it->second.doubted.clear();
          }
        }
      }
    }
  }

  // The lock, with what a forked child kept of its parent's listings dropped.
  std::unique_lock<std::mutex> Hold() {
    std::unique_lock<std::mutex> hold(mutex_);
    if (forked_) {
      forked_ = false;
      Reset();
    }
    return hold;
  }

  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    folders_.clear();
    byWd_.clear();
  }

  std::mutex mutex_;
  int fd_ = -1;
  bool forked_ = false;
  uint64_t tokens_ = 0;
  std::unordered_map<Key, Folder, KeyHash> folders_;
  std::unordered_map<int, Key> byWd_;
};

ListingCache& ListingCache::Listings() {
  static ListingCache* c = new ListingCache;
  return *c;
}

ListingCache& Listings() { return ListingCache::Listings(); }

// An lstat through the host-file seam: 0, EIO when the host's disk fails
// it (the lookup answers so), else ENOENT: not there (a vanished file too).
// Other faults are left to the call on the file to answer.
int Lstat(int dirFd, const char* name, struct stat* st) {
  const int e = hostfile::StatAt(dirFd, name, st, AT_SYMLINK_NOFOLLOW);
  if (e == 0 || e == EIO) return e;
  return e != ENOENT && fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : ENOENT;
}

// Actual host name of a component in the folder open as dirFd, matched
// without regard to case, with its lstat; empty when there is none (a
// vanished file is gone from lookups too) or when `*err` is set to the
// host's failure of the lookup.
std::string FindEntry(int dirFd, std::u16string_view comp, struct stat* st, int* err) {
  *err = 0;
  std::string exact = WideToUtf8(comp);
  if ((*err = Lstat(dirFd, exact.c_str(), st)) != ENOENT) return *err ? std::string() : exact;
  *err = 0;
  const std::u16string folded = FoldUpper(comp);
  struct stat dirSt;
  std::string found;
  if (fstat(dirFd, &dirSt) != 0 || !S_ISDIR(dirSt.st_mode)) return {};
  if (Listings().Find(dirFd, dirSt, folded, &found)) {
    if (found.empty()) return found;
    if ((*err = Lstat(dirFd, found.c_str(), st)) != ENOENT) return *err ? std::string() : found;
    *err = 0;
    found.clear();
  }
  const uint64_t token = Listings().Watch(dirFd, dirSt);
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listFd < 0 ? nullptr : fdopendir(listFd);
  if (!d) {
    if (listFd >= 0) close(listFd);
    return {};
  }
  ListingCache::Names names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names[FoldUpper(Utf8ToWide(n))].emplace_back(e->d_name);
  }
  closedir(d);
  auto it = names.find(folded);
  if (it != names.end()) found = it->second.front();
  if (token) Listings().Store(dirSt, token, std::move(names));
  if (!found.empty() && (*err = Lstat(dirFd, found.c_str(), st)) != 0) {
    if (*err == ENOENT) *err = 0;
    found.clear();
  }
  return found;
}

}  // namespace

namespace {

// Folders opened from the root without any link, never above it.
int OpenBeneath(int rootFd, const std::string& rel, int flags) {
  struct open_how how {};
  how.flags = uint64_t(flags | O_PATH | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int tries = 0;; ++tries) {
    int fd = int(syscall(SYS_openat2, rootFd, rel.empty() ? "." : rel.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN || tries == 8) return fd;  // EAGAIN: a rename ran beside the lookup
  }
}

// A drive's root (or the program folder) held open, kept per process and
// checked on every use: its canonical place must still hold the same
// folder (one lstat when the configured path is canonical itself).
std::shared_ptr<const HostRoot> RootHandle(const std::string& root) {
  static std::mutex mutex;
  static auto* known = new std::unordered_map<std::string, std::shared_ptr<const HostRoot>>;
  std::shared_ptr<const HostRoot> h;
  {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = known->find(root);
    if (it != known->end()) h = it->second;
  }
  struct stat at, st;
  if (h && lstat(h->real.c_str(), &at) == 0 && S_ISDIR(at.st_mode) && at.st_dev == h->dev && at.st_ino == h->ino &&
      (h->real == root || (stat(root.c_str(), &st) == 0 && st.st_dev == h->dev && st.st_ino == h->ino)))
    return h;
  auto made = std::make_shared<HostRoot>();
  made->real = RealPath(root);
  if (made->real.empty()) return nullptr;
  made->fd.reset(open(made->real.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made->fd || fstat(made->fd.get(), &at) != 0 || stat(root.c_str(), &st) != 0 || st.st_dev != at.st_dev ||
      st.st_ino != at.st_ino)
    return nullptr;  // moved while being opened
  made->dev = at.st_dev;
  made->ino = at.st_ino;
  std::lock_guard<std::mutex> hold(mutex);
  if (known->size() > 64) known->clear();
  (*known)[root] = made;
  return made;
}

// In the program folder, Windows file names of programs and modules name
// the build's files: "X.exe" is "X", "X.dll" and "X.sys" are "X.so" or "libX.so".
std::string ProgramFileName(int dirFd, std::u16string_view comp, struct stat* st, int* err) {
  if (comp.size() < 5 || comp[comp.size() - 4] != u'.') return {};
  std::u16string ext = FoldUpper(comp.substr(comp.size() - 4));
  std::u16string stem(comp.substr(0, comp.size() - 4));
  std::vector<std::u16string> tries;
  if (ext == u".EXE") tries = {stem};
  if (ext == u".DLL" || ext == u".SYS") tries = {stem + u".so", u"lib" + stem + u".so"};
  for (auto& t : tries) {
    std::string n = FindEntry(dirFd, t, st, err);
    if (!n.empty() || *err) return n;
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

namespace {

constexpr DWORD kRaced = 0xFFFFFFFF;  // the tree changed under the lookup: look again

std::string RelativeTo(const std::string& path, const std::string& base) {
  if (path.size() <= base.size()) return {};
  return path.substr(base == "/" ? 1 : base.size() + 1);
}

}  // namespace

bool LinkTarget(const HostRoot& root, const std::string& link, HostFd* dir, std::string* name, struct stat* st) {
  const std::string target = RealPath(link);
  if (target.empty() || !Under(target, root.real)) return false;
  const std::string rel = RelativeTo(target, root.real);
  const size_t slash = rel.rfind('/');
  dir->reset(OpenBeneath(root.fd.get(), slash == std::string::npos ? "" : rel.substr(0, slash), O_DIRECTORY));
  *name = rel.empty() ? "." : slash == std::string::npos ? rel : rel.substr(slash + 1);
  return *dir && fstatat(dir->get(), name->c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st->st_mode);
}

namespace {

// A link may only lead to somewhere on the same drive.
DWORD FollowLink(Resolved& out, const std::string& link, struct stat* st) {
  if (LinkTarget(*out.root, link, &out.targetDir, &out.targetName, st)) return 0;
  // Refused when it leads off the drive or nowhere; looked at again when
  // what it named changed meanwhile.
  const std::string target = RealPath(link);
  return target.empty() || !Under(target, out.base) ? ERROR_ACCESS_DENIED : kRaced;
}

// The final component, in the open folder dirFd (host path dirHost).
DWORD LastStep(Resolved& out, int dirFd, const std::string& dirHost, const std::u16string& comp, bool programFolder,
               bool wild) {
  out.dirFd = dirFd;
  out.parentExists = true;
  struct stat st;
  std::string name;
  if (!wild) {
    int err = 0;
    name = FindEntry(dirFd, comp, &st, &err);
    if (name.empty() && !err && programFolder) name = ProgramFileName(dirFd, comp, &st, &err);
    if (err) return ErrnoToWin32(err);
  }
  out.leaf = name.empty() ? WideToUtf8(comp) : name;
  out.host = dirHost + "/" + out.leaf;
  if (name.empty()) return 0;
  if (S_ISLNK(st.st_mode)) {
    if (DWORD e = FollowLink(out, out.host, &st)) return e;
    out.link = true;
  }
  out.st = st;
  out.exists = true;
  return 0;
}

// Component by component from the root, without regard to case; links on
// the way lead to their real place, which must be on the drive.
DWORD Walk(Resolved& out, const std::vector<std::u16string>& comps, size_t first, bool wild) {
  int cur = out.root->fd.get();
  std::string curHost = out.base;
  for (size_t i = first; i + 1 < comps.size(); ++i) {
    auto missing = [&](size_t from) {
      out.parentExists = false;
      out.host = curHost;
      for (size_t j = from; j < comps.size(); ++j) out.host += "/" + WideToUtf8(comps[j]);
      return DWORD(0);
    };
    struct stat st;
    int err = 0;
    const std::string name = FindEntry(cur, comps[i], &st, &err);
    if (err) return ErrnoToWin32(err);
    if (name.empty()) return missing(i);
    const std::string cand = curHost + "/" + name;
    HostFd next;
    if (S_ISLNK(st.st_mode)) {
      const std::string target = RealPath(cand);
      if (target.empty() || !Under(target, out.base)) return ERROR_ACCESS_DENIED;
      next.reset(OpenBeneath(out.root->fd.get(), RelativeTo(target, out.base), O_DIRECTORY));
    } else if (S_ISDIR(st.st_mode)) {
      next.reset(OpenBeneath(cur, name, O_DIRECTORY));
    } else {
      errno = ENOTDIR;
    }
    if (!next) {
      if (errno != ENOENT && errno != ENOTDIR) return kRaced;
      curHost = cand;
      return missing(i + 1);
    }
    out.ownDir = std::move(next);
    cur = out.ownDir.get();
    curHost = cand;
  }
  return LastStep(out, cur, curHost, comps.back(), first == 2, wild);
}

DWORD ResolveOnce(std::u16string_view path, Resolved& out, bool wildcardsInLast) {
  out = Resolved{};
  if (DWORD e = FullPath(path, out.full)) return e;
  std::vector<std::u16string> comps = Split(std::u16string_view(out.full).substr(2));
  for (size_t i = 0; i < comps.size(); ++i)
    if (!ValidComponent(comps[i], wildcardsInLast && i + 1 == comps.size())) return ERROR_INVALID_NAME;
  std::optional<DriveInfo> drive = FindDrive(static_cast<char>(out.full[0]));
  if (!drive) return ERROR_PATH_NOT_FOUND;
  out.drive = std::move(*drive);
  if (IsRawDrive(out.drive)) return ERROR_UNRECOGNIZED_VOLUME;
  out.root = RootHandle(out.drive.hostRoot);
  if (!out.root) return ERROR_NOT_READY;
  size_t first = 0;
  if (out.drive.letter == 'C' && comps.size() >= 2 && EqualNoCase(comps[0], kProgramFolder.substr(0, 13)) &&
      EqualNoCase(comps[1], kProgramFolder.substr(14)) && !ProgramHostDir().empty()) {
    if (auto mapped = RootHandle(ProgramHostDir())) {
      out.root = std::move(mapped);
      first = 2;
    }
  }
  out.base = out.root->real;
  out.lastName = comps.empty() ? std::u16string() : comps.back();
  out.isRoot = comps.empty();
  if (comps.size() == first) {  // the root itself
    out.self = true;
    out.parentExists = true;
    out.host = out.base;
    out.exists = fstat(out.root->fd.get(), &out.st) == 0;
    return 0;
  }
  const bool wild = wildcardsInLast && comps.back().find_first_of(u"*?") != std::u16string::npos;
  // The folder named exactly as given, in one look from the root; any
  // other case (another spelling, a link, something missing) walks.
  std::string parent;
  for (size_t i = first; i + 1 < comps.size(); ++i) {
    if (!parent.empty()) parent += '/';
    parent += WideToUtf8(comps[i]);
  }
  if (parent.empty()) return LastStep(out, out.root->fd.get(), out.base, comps.back(), first == 2, wild);
  out.ownDir.reset(OpenBeneath(out.root->fd.get(), parent, O_DIRECTORY));
  if (out.ownDir) return LastStep(out, out.ownDir.get(), out.base + "/" + parent, comps.back(), first == 2, wild);
  return Walk(out, comps, first, wild);
}

}  // namespace

DWORD Resolve(std::u16string_view path, Resolved& out, bool wildcardsInLast) {
  for (int tries = 0;; ++tries) {
    DWORD e = ResolveOnce(path, out, wildcardsInLast);
    if (e != kRaced) return e;
    if (tries == 4) {  // changing faster than it can be looked at
      out = Resolved{};
      return ERROR_ACCESS_DENIED;
    }
  }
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
    case ENOTDIR:
    case ELOOP: return ERROR_PATH_NOT_FOUND;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EIO: return ERROR_IO_DEVICE;
    case ESTALE: return ERROR_FILE_INVALID;  // the open file is gone from under it
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM: return ERROR_NOT_READY;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace vandu

// --- Current directory and full paths ------------------------------------------

using vandu::detail::CopyOut;

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
  return CopyOut(vandu::detail::CurrentDirectory(), buffer, size);
}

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
