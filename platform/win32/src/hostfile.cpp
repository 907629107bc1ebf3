// The host-file seam: error-returning file calls and the machine's injected faults.
#include "win32/hostfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "win32/machine.h"

namespace vandu::hostfile {
namespace {

// The fault table, one page shared by the machine's processes. A writer
// takes the file's flock; readers look only at `count` until it is non-zero.
constexpr uint32_t kMagic = 0x544C4656;  // "VFLT"
constexpr int kSlots = 7;
// One fault rule. The first `after` matching operations pass; `seen` counts the matches, `fired`
// records that the short write has happened, and `live` says whether the slot is in use.
struct Slot {
  char path[520];
  int32_t fault;
  uint32_t after;
  uint32_t seen;
  uint32_t fired;
  uint32_t live;
};
// This layout is shared memory between processes, so all of them must agree on it. `count` is the
// quick test for whether there are rules at all; the slots are not read while it is 0.
struct Table {
  uint32_t magic;
  uint32_t count;
  uint32_t reserved[2];
  Slot slots[kSlots];
};
// MapTable maps a single page. A slot takes 540 bytes, so seven plus the 16-byte head make 3796;
// an eighth would give 4336 and not fit.
static_assert(sizeof(Table) <= 4096);

// Pairs with the release in Store: a reader that sees `live` set also sees the path and fault
// written before it.
uint32_t Load(const uint32_t& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
void Store(uint32_t& v, uint32_t x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

std::string FaultFile(const std::string& root) { return root + "/faults"; }

// Maps the table of `root`, creating it when asked. Null when it cannot.
Table* MapTable(const std::string& root, bool create, int* fdOut = nullptr) {
  int fd = ::open(FaultFile(root).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  // A file shorter than the table is extended with zeros when creating and refused otherwise,
  // since touching mapped pages past a file's end raises SIGBUS. A zeroed page means no rules.
  if (::fstat(fd, &st) != 0 ||
      (st.st_size < static_cast<off_t>(sizeof(Table)) && (!create || ::ftruncate(fd, 4096) != 0))) {
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // With fdOut the descriptor passes to the caller, who needs it for flock and must close it.
  // Without it the descriptor can go at once, because a mapping outlives it.
  if (fdOut && p != MAP_FAILED)
    *fdOut = fd;
  else
    ::close(fd);
  if (p == MAP_FAILED) return nullptr;
  auto* t = static_cast<Table*>(p);
  // A page without the magic counts as a table only when creating, and is then stamped; rules in
  // an existing table are kept.
  if (Load(t->magic) != kMagic) {
    if (!create) {
      ::munmap(p, 4096);
      if (fdOut) ::close(*fdOut);
      return nullptr;
    }
    Store(t->magic, kMagic);
  }
  return t;
}

// Once found, the mapping stays for the life of the process, so later calls cost one atomic load.
std::atomic<Table*> g_table{nullptr};
// The coarse monotonic second before which Mine() does not look for the table again.
std::atomic<int64_t> g_nextTry{0};

// This process's view of its machine's table; looked for again at most once
// a second while there is none.
Table* Mine() noexcept {
  if (Table* t = g_table.load(std::memory_order_acquire)) return t;
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (now.tv_sec < g_nextTry.load(std::memory_order_relaxed)) return nullptr;
  static std::mutex m;
  std::lock_guard g(m);
  // Another thread may have mapped the table while this one waited for the mutex; a second mapping
  // would be left over.
  if (Table* t = g_table.load(std::memory_order_acquire)) return t;
  // Set before the attempt, so a failure also counts: a miss in second 100 keeps calls away until
  // second 101.
  g_nextTry.store(now.tv_sec + 1, std::memory_order_relaxed);
  Table* t = nullptr;
  // Building the path can throw, and this function is noexcept; a failure is treated as no table.
  try {
    t = MapTable(MachineRoot(), false);
  } catch (...) {
    t = nullptr;
  }
  if (t) g_table.store(t, std::memory_order_release);
  return t;
}

// Matches whole path components: the rule /a/b covers /a/b and /a/b/c but not /a/bc. An empty rule
// matches nothing.
bool Under(const char* rule, const char* path) {
  size_t n = std::strlen(rule);
  return n && std::strncmp(rule, path, n) == 0 && (path[n] == '/' || path[n] == 0 || rule[n - 1] == '/');
}

// The errno a fault of `t` injects into `op` on `path` (`byFd`: an open
// descriptor's operation), or on the store `also` it is kept for.
int Decide(Table* t, Op op, const char* path, bool byFd, size_t size, size_t* shortBy, const char* also = nullptr) {
  if (shortBy) *shortBy = 0;
  for (Slot& s : t->slots) {
    if (!Load(s.live) || !(Under(s.path, path) || (also && Under(s.path, also)))) continue;
    // Each matching operation takes its own number, even across processes. With `after` 2, numbers
    // 0 and 1 pass and the third operation is the first that can fail.
    uint32_t seen = __atomic_fetch_add(&s.seen, 1, __ATOMIC_ACQ_REL);
    if (seen < Load(s.after)) continue;
    switch (static_cast<Fault>(__atomic_load_n(&s.fault, __ATOMIC_ACQUIRE))) {
      case Fault::kNoSpace:
        // Other operations, kOverwrite among them, fall through to the next slot, though they have
        // already been counted in `seen`.
        if (op == Op::kWrite || op == Op::kCreate || op == Op::kGrow) return ENOSPC;
        break;
      case Fault::kIo: return EIO;
      case Fault::kShortWrite:
        if (op == Op::kWrite) {
          // The first write is cut: for 7 bytes shortBy becomes 7 - 3 = 4, so 3 get written. Later
          // writes fail with ENOSPC. A one-byte write, or a caller that passes no shortBy, gets
          // ENOSPC straight away.
          if (__atomic_exchange_n(&s.fired, 1u, __ATOMIC_ACQ_REL) == 0 && size > 1 && shortBy) {
            *shortBy = size - size / 2;
            return 0;
          }
          return ENOSPC;
        }
        // Creating and growing fail only after the short write has happened, as on a disk that has
        // just filled up.
        if ((op == Op::kCreate || op == Op::kGrow) && Load(s.fired)) return ENOSPC;
        break;
      // An open descriptor reports a stale file, whereas a lookup by name reports that nothing is
      // there.
      case Fault::kVanish: return byFd ? ESTALE : ENOENT;
      case Fault::kNone: break;
    }
  }
  return 0;
}

// Asks the kernel for the descriptor's present path, so a file renamed since it was opened is
// matched under its new name. Empty when the link cannot be read.
std::string FdPath(int fd) {
  char link[40], buf[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Joins the text only: symbolic links and ".." are not resolved, so rules are compared with the
// path as spelled. An empty name or "." stands for the folder itself.
std::string AtPath(int dirFd, const char* name) {
  if (name[0] == '/') return name;
  std::string dir;
  if (dirFd == AT_FDCWD) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) dir = buf;
  } else {
    dir = FdPath(dirFd);
  }
  if (!*name || std::strcmp(name, ".") == 0) return dir;
  return dir + "/" + name;
}

// The gate in front of all fault work: with no table or a zero count, callers skip building paths
// and scanning slots.
bool Active(Table** t) noexcept {
  *t = Mine();
  return *t && Load((*t)->count) != 0;
}

// Building the path may run out of memory; as the callers are noexcept, that is reported as
// ENOMEM.
int InjectAt(Op op, int dirFd, const char* name) noexcept {
  Table* t;
  if (!Active(&t)) return 0;
  try {
    return Decide(t, op, AtPath(dirFd, name).c_str(), false, 0, nullptr);
  } catch (...) {
    return ENOMEM;
  }
}

int Errno(int rc) { return rc == 0 ? 0 : errno; }

}  // namespace

bool FaultsActive() noexcept {
  Table* t;
  return Active(&t);
}

int Injected(Op op, const char* path, size_t size, size_t* shortBy) noexcept {
  if (shortBy) *shortBy = 0;
  Table* t;
  if (!Active(&t) || !path) return 0;
  return Decide(t, op, path, false, size, shortBy);
}

// A rule applies when it covers either `path` or `store`; a slot covering both still counts the
// operation once.
int InjectedFor(Op op, const char* path, const char* store, size_t size, size_t* shortBy) noexcept {
  if (shortBy) *shortBy = 0;
  Table* t;
  if (!Active(&t) || !path) return 0;
  return Decide(t, op, path, false, size, shortBy, store);
}

int InjectedFd(Op op, int fd, size_t size, size_t* shortBy) noexcept {
  if (shortBy) *shortBy = 0;
  Table* t;
  if (!Active(&t)) return 0;
  try {
    std::string p = FdPath(fd);
    // A descriptor whose path cannot be found gets no fault.
    return p.empty() ? 0 : Decide(t, op, p.c_str(), true, size, shortBy);
  } catch (...) {
    return ENOMEM;
  }
}

int OpenAt(int dirFd, const char* name, int flags, unsigned mode, int* fd) noexcept {
  *fd = -1;
  Op op = Op::kOpen;
  if (flags & O_CREAT) {
    struct stat st;
    // A creation only when there is nothing to open.
    if (FaultsActive() && ((flags & O_EXCL) || ::fstatat(dirFd, name, &st, 0) != 0)) op = Op::kCreate;
  }
  // Asked before the real open, so an injected failure leaves no new file behind.
  if (int e = InjectAt(op, dirFd, name)) return e;
  int r;
  do {
    r = ::openat(dirFd, name, flags, mode);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno;
  *fd = r;
  return 0;
}

int Open(const char* path, int flags, unsigned mode, int* fd) noexcept {
  return OpenAt(AT_FDCWD, path, flags, mode, fd);
}

int Close(int fd) noexcept { return fd < 0 ? EBADF : Errno(::close(fd)); }

// A negative offset reads at the file position and moves it; otherwise the position stays.
// Returning 0 with *done 0 for a non-zero size means the end of the file.
int Read(int fd, void* buffer, size_t size, int64_t offset, size_t* done) noexcept {
  *done = 0;
  if (int e = InjectedFd(Op::kRead, fd)) return e;
  for (;;) {
    ssize_t n = offset < 0 ? ::read(fd, buffer, size) : ::pread(fd, buffer, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    *done = static_cast<size_t>(n);
    return 0;
  }
}

// Whether a write of `size` bytes at `offset` (< 0: the position) takes new
// space: past the end, or over a hole.
bool NeedsSpace(int fd, size_t size, int64_t offset) {
  struct stat st;
  if (offset < 0 && size && (::fcntl(fd, F_GETFL) & O_APPEND)) return true;  // it lands past the end
  if (offset < 0) offset = ::lseek(fd, 0, SEEK_CUR);
  // What cannot be measured, such as a pipe, counts as needing space, so the space faults apply to
  // it.
  if (offset < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  // In a 100-byte file, 10 bytes at offset 95 end at 105 and need space.
  if (offset + static_cast<int64_t>(size) > st.st_size) return true;
  off_t hole = ::lseek(fd, offset, SEEK_HOLE);
  return hole >= 0 && hole < offset + static_cast<int64_t>(size);
}

int Write(int fd, const void* buffer, size_t size, int64_t offset, size_t* done) noexcept {
  *done = 0;
  size_t shortBy = 0;
  if (FaultsActive()) {
    // A write inside space the file already has is asked about as kOverwrite, which kNoSpace and
    // kShortWrite let through.
    const Op op = NeedsSpace(fd, size, offset) ? Op::kWrite : Op::kOverwrite;
    if (int e = InjectedFd(op, fd, size, &shortBy)) return e;
  }
  // A cut write is really carried out at the smaller size, and *done reports that size with a
  // return of 0. Callers must therefore compare *done with what they asked for.
  size -= shortBy;
  for (;;) {
    ssize_t n = offset < 0 ? ::write(fd, buffer, size) : ::pwrite(fd, buffer, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    *done = static_cast<size_t>(n);
    return 0;
  }
}

// Repeats Write until all bytes are out. `done` gets the total even on failure: with a short-write
// fault 10 bytes give 5 from the first round, then ENOSPC, so the caller sees ENOSPC and 5.
int WriteAll(int fd, const void* buffer, size_t size, int64_t offset, size_t* done) noexcept {
  size_t total = 0;
  int e = 0;
  while (total < size) {
    size_t n = 0;
    // A negative offset stays -1 because the file position advances by itself; an explicit one
    // must move on by the bytes already written.
    e = Write(fd, static_cast<const char*>(buffer) + total, size - total, offset < 0 ? -1 : offset + total, &n);
    // A write that makes no progress becomes an error; otherwise this loop would not end.
    if (!e && n == 0) e = ENOSPC;
    if (e) break;
    total += n;
  }
  if (done) *done = total;
  return e;
}

int Sync(int fd) noexcept {
  if (int e = InjectedFd(Op::kSync, fd)) return e;
  return Errno(::fsync(fd));
}

int SyncData(int fd) noexcept {
  if (int e = InjectedFd(Op::kSync, fd)) return e;
  return Errno(::fdatasync(fd));
}

int Stat(int fd, struct stat* st) noexcept {
  if (int e = InjectedFd(Op::kStat, fd)) return e;
  return Errno(::fstat(fd, st));
}

int StatAt(int dirFd, const char* name, struct stat* st, int flags) noexcept {
  if (int e = InjectAt(Op::kStat, dirFd, name)) return e;
  return Errno(::fstatat(dirFd, name, st, flags));
}

int Truncate(int fd, int64_t size) noexcept {
  if (FaultsActive()) {
    struct stat st;
    // Setting the same size is not growth, and a failed fstat is treated as no growth either.
    bool grows = ::fstat(fd, &st) == 0 && st.st_size < size;
    if (int e = InjectedFd(grows ? Op::kGrow : Op::kOverwrite, fd)) return e;
  }
  return Errno(::ftruncate(fd, size));
}

int Allocate(int fd, int mode, int64_t offset, int64_t length) noexcept {
  // Asked as growth whatever the mode is.
  if (int e = InjectedFd(Op::kGrow, fd)) return e;
  return Errno(::fallocate(fd, mode, offset, length));
}

// Replaces the contents of `out`. On an error it may hold the entries read so far, so the return
// value must be checked first.
int List(int dirFd, std::vector<Entry>* out) noexcept {
  out->clear();
  if (int e = InjectedFd(Op::kList, dirFd)) return e;
  // Read straight from a descriptor of its own (the folder's may be a path
  // descriptor), without a directory stream's set-up calls.
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = 0;
  try {
    alignas(dirent64) char buffer[32768];
    for (;;) {
      const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
      // Zero is the end of the folder; only a negative count is an error.
      if (n <= 0) {
        if (n < 0) e = errno;
        break;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* de = reinterpret_cast<const dirent64*>(buffer + at);
        // Records vary in length, so the step comes from the record itself, and it is taken before
        // the test that skips "." and "..".
        at += de->d_reclen;
        if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
          out->push_back({de->d_name, de->d_type});
      }
    }
  } catch (...) {
    // Caught here rather than around the whole function, so the descriptor is still closed below.
    e = ENOMEM;
  }
  ::close(fd);
  return e;
}

int RenameAt(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
  // Both names are asked about before anything moves. A rule covering both counts the rename
  // twice: an EIO rule with `after` 1 passes the source as number 0 and fails the target as number
  // 1.
  if (int e = InjectAt(Op::kRename, fromDir, from)) return e;
  if (int e = InjectAt(Op::kRename, toDir, to)) return e;
  return Errno(flags ? ::renameat2(fromDir, from, toDir, to, flags) : ::renameat(fromDir, from, toDir, to));
}

int RemoveAt(int dirFd, const char* name, int flags) noexcept {
  if (int e = InjectAt(Op::kRemove, dirFd, name)) return e;
  return Errno(::unlinkat(dirFd, name, flags));
}

int MakeDirAt(int dirFd, const char* name, unsigned mode) noexcept {
  if (int e = InjectAt(Op::kCreate, dirFd, name)) return e;
  return Errno(::mkdirat(dirFd, name, mode));
}

int ReadWhole(const std::string& path, std::string* data) noexcept {
  try {
    data->clear();
    int fd;
    if (int e = Open(path.c_str(), O_RDONLY | O_CLOEXEC, 0, &fd)) return e;
    char buf[8192];
    int e = 0;
    for (;;) {
      size_t n = 0;
      // Ends on an error or at the end of the file; after an error `data` keeps what was read
      // before it.
      if ((e = Read(fd, buf, sizeof buf, -1, &n)) || n == 0) break;
      data->append(buf, n);
    }
    ::close(fd);
    return e;
  } catch (...) {
    return ENOMEM;
  }
}

// Writes a temporary file, syncs it, renames it over `path`, then syncs the folder. Syncing before
// the rename keeps the name from pointing at contents not yet on disk, and readers find either the
// old file or the whole new one.
int ReplaceWhole(const std::string& path, const std::string& data, unsigned mode) noexcept {
  try {
    size_t slash = path.rfind('/');
    // The folder to sync at the end: "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // Beside the target, so the rename stays within one folder; the process id keeps two processes
    // from sharing a temporary file.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd;
    if (int e = Open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode, &fd)) return e;
    int e = WriteAll(fd, data.data(), data.size(), -1);
    if (!e) e = Sync(fd);
    ::close(fd);
    if (!e) e = RenameAt(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), 0);
    // Up to here the old file is untouched, so dropping the temporary one undoes everything. An
    // error from the folder steps below comes after the new contents are in place.
    if (e) {
      ::unlink(tmp.c_str());
      return e;
    }
    int dfd;
    if ((e = Open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &dfd))) return e;
    e = Sync(dfd);
    ::close(dfd);
    return e;
  } catch (...) {
    return ENOMEM;
  }
}

// Case does not matter. An unknown word returns false and leaves *fault unchanged; "none", which
// FaultName can give, is not accepted.
bool ParseFault(const std::string& word, Fault* fault) {
  static const struct {
    const char* name;
    Fault fault;
  } kNames[] = {{"ENOSPC", Fault::kNoSpace},
                {"EIO", Fault::kIo},
                {"short-write", Fault::kShortWrite},
                {"vanish", Fault::kVanish}};
  for (const auto& n : kNames)
    if (strcasecmp(word.c_str(), n.name) == 0) {
      *fault = n.fault;
      return true;
    }
  return false;
}

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kNoSpace: return "ENOSPC";
    case Fault::kIo: return "EIO";
    case Fault::kShortWrite: return "short-write";
    case Fault::kVanish: return "vanish";
    case Fault::kNone: break;
  }
  return "none";
}

// Makes the table exist so that Mine() can find it; rules already set stay as they are.
int PrepareFaults(const std::string& root) noexcept {
  try {
    Table* t = MapTable(root, true);
    if (!t) return errno ? errno : EIO;
    ::munmap(t, 4096);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

int SetFault(const std::string& root, const std::string& hostPath, Fault fault, uint32_t after) noexcept {
  try {
    int fd = -1;
    Table* t = MapTable(root, true, &fd);
    if (!t) return errno ? errno : EIO;
    // `e` also steers the loop: EINVAL skips every slot, ENOSPC means still looking for a free
    // one, and 0 means placed. A path may have at most 519 bytes, so that a terminating zero
    // remains.
    int e = hostPath.empty() || hostPath.size() >= sizeof(Slot::path) ? EINVAL : ENOSPC;
    ::flock(fd, LOCK_EX);
    for (Slot& s : t->slots) {
      if (e != ENOSPC || Load(s.live)) continue;
      std::memset(s.path, 0, sizeof s.path);
      std::memcpy(s.path, hostPath.data(), hostPath.size());
      __atomic_store_n(&s.fault, static_cast<int32_t>(fault), __ATOMIC_RELEASE);
      Store(s.after, after);
      Store(s.seen, 0);
      Store(s.fired, 0);
      // Set last, because Decide reads slots without the file lock and must not match a
      // half-filled one.
      Store(s.live, 1);
      // Raised only after the slot is live, as a zero count keeps readers from looking at the
      // slots.
      __atomic_fetch_add(&t->count, 1u, __ATOMIC_ACQ_REL);
      e = 0;
    }
    ::flock(fd, LOCK_UN);
    ::munmap(t, 4096);
    ::close(fd);
    g_nextTry.store(0, std::memory_order_relaxed);  // this process sees it at once
    return e;
  } catch (...) {
    return ENOMEM;
  }
}

int ClearFaults(const std::string& root) noexcept {
  try {
    int fd = -1;
    Table* t = MapTable(root, false, &fd);
    // No table file means there are no faults to clear, which is success.
    if (!t) return errno == ENOENT ? 0 : errno;
    ::flock(fd, LOCK_EX);
    // Zeroing the count first turns readers away before the slots are switched off. The file
    // itself stays, so other processes' mappings remain valid for later rules.
    Store(t->count, 0);
    for (Slot& s : t->slots) Store(s.live, 0);
    ::flock(fd, LOCK_UN);
    ::munmap(t, 4096);
    ::close(fd);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

// The shared lock keeps SetFault and ClearFaults out while the rules are copied. `seen` can still
// move, since Decide counts without the lock.
int ListFaults(const std::string& root, std::vector<FaultRule>* out) noexcept {
  try {
    out->clear();
    int fd = -1;
    Table* t = MapTable(root, false, &fd);
    if (!t) return errno == ENOENT ? 0 : errno;
    ::flock(fd, LOCK_SH);
    for (Slot& s : t->slots)
      if (Load(s.live))
        out->push_back({std::string(s.path, strnlen(s.path, sizeof s.path)),
                        static_cast<Fault>(__atomic_load_n(&s.fault, __ATOMIC_ACQUIRE)), Load(s.after), Load(s.seen)});
    ::flock(fd, LOCK_UN);
    ::munmap(t, 4096);
    ::close(fd);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

}  // namespace vandu::hostfile
