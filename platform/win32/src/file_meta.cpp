// DOS attributes and creation times of host files: extended attributes in
// the user namespace, or a side table in the machine root where the host file
// system has none.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "path_internal.h"
#include "win32/machine.h"

namespace vandu::detail {
namespace {

// Reads and writes per-file metadata and turns it, together with stat data, into Win32 attribute
// bits and FILETIME values. StoreWith and ReadWith hold the byte format and the choice of store;
// their callers pass in a function that reaches the file by descriptor, by path, or by name within
// an open folder. When that function reports that the host file system lacks extended attributes,
// the same value goes to or comes from SideTable, keyed by host path. Since those rows do not
// follow a file by themselves, MetaMoved and MetaRemoved must run after a rename or delete has
// succeeded.
constexpr const char* kAttrName = "user.vandu.attributes";
constexpr const char* kCtimeName = "user.vandu.creation";
// Bits worth keeping. NORMAL, DIRECTORY and REPARSE_POINT are left out because AttributesOf works
// them out afresh on each read.
constexpr DWORD kStoredBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// ENODATA is deliberately not matched: it means the file system has extended attributes but this
// file lacks the one asked for, so the side table must not be consulted.
bool NoXattrSupport(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Side table: host path -> attributes, creation time.
class SideTable {
 public:
  // The instance is never destroyed, so calls made while the process is exiting still find a live
  // mutex and connection.
  static SideTable& Get() {
    static SideTable* t = new SideTable;
    return *t;
  }
  bool Read(const std::string& host, FileMeta& meta) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return false;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT attributes, creation FROM meta WHERE path=?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, host.c_str(), -1, SQLITE_TRANSIENT);
    bool found = false;
    if (sqlite3_step(st) == SQLITE_ROW) {
      // A row made by WriteCreationTime alone has NULL here. hasAttributes must then stay unset,
      // or the file would lose its default ARCHIVE bit.
      if (sqlite3_column_type(st, 0) != SQLITE_NULL) {
        meta.attributes = static_cast<DWORD>(sqlite3_column_int64(st, 0));
        meta.hasAttributes = true;
      }
      // SQLite turns a NULL creation into 0, which TimesOf takes as "not recorded".
      meta.creation = static_cast<uint64_t>(sqlite3_column_int64(st, 1));
      found = true;
    }
    sqlite3_finalize(st);
    return found;
  }
  // Inserts a row or updates just the one column, so setting the attributes keeps a creation time
  // stored earlier and the reverse. The column name becomes part of the SQL text, as names cannot
  // be bound; callers must pass only the literals "attributes" or "creation".
  bool Write(const std::string& host, const char* column, int64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return false;
    std::string sql = std::string("INSERT INTO meta(path, ") + column +
                      ") VALUES(?, ?) ON CONFLICT(path) DO UPDATE SET " + column + "=excluded." + column;
    return Exec(sql.c_str(), host, nullptr, value);
  }
  void Move(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!db_ || pid_ != getpid()) return;  // opened by OpenIfPresent when the table exists
    // path is the primary key, so a row left at the target would make the UPDATE fail. Deleting it
    // first also stops the moved file from taking on a replaced file's metadata when the source
    // has no row.
    Exec("DELETE FROM meta WHERE path=?", to, nullptr, 0);
    Exec("UPDATE meta SET path=? WHERE path=?", to, from.c_str(), 0);
  }
  void Remove(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ && pid_ == getpid()) Exec("DELETE FROM meta WHERE path=?", host, nullptr, 0);
  }
  // Opens the table when it already exists (so moves and deletes keep it
  // right for entries other processes made).
  void OpenIfPresent() {
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat st;
    // The stat keeps a plain rename or delete from creating a database on machines that never
    // needed one.
    if ((!db_ || pid_ != getpid()) && stat(MachinePath("fileattrs.db").c_str(), &st) == 0) Open();
  }

 private:
  // Call with mutex_ held; it does not lock by itself.
  bool Open() {
    // A SQLite connection must not be carried across fork, so the child forgets the inherited
    // handle without closing it.
    if (db_ && pid_ != getpid()) db_ = nullptr;  // a child after fork opens its own
    if (db_) return true;
    pid_ = getpid();
    if (sqlite3_open_v2(MachinePath("fileattrs.db").c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
      // sqlite3_open_v2 usually hands back a handle even when it fails, and that handle still has
      // to be closed.
      sqlite3_close(db_);
      db_ = nullptr;
      return false;
    }
    // Set before the statements below, so that they too wait up to 10 seconds for another
    // process's lock.
    sqlite3_busy_timeout(db_, 10000);
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "CREATE TABLE IF NOT EXISTS meta(path TEXT PRIMARY KEY, attributes INTEGER, creation INTEGER)",
                 nullptr, nullptr, nullptr);
    return true;
  }
  // Runs one statement that returns no rows. Parameter 1 is always a; parameter 2 is b when given,
  // otherwise v, and v is skipped when the SQL has a single placeholder, as the DELETE statements
  // do.
  bool Exec(const char* sql, const std::string& a, const char* b, int64_t v) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return false;
    sqlite3_bind_text(st, 1, a.c_str(), -1, SQLITE_TRANSIENT);
    if (b)
      sqlite3_bind_text(st, 2, b, -1, SQLITE_TRANSIENT);
    else if (sqlite3_bind_parameter_count(st) >= 2)
      sqlite3_bind_int64(st, 2, v);
    bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    return ok;
  }
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  // Process that opened db_; a mismatch with getpid() marks the handle as inherited through fork.
  pid_t pid_ = 0;
};

ssize_t GetX(const std::string& host, int fd, const char* name, void* buf, size_t n) {
  return fd >= 0 ? fgetxattr(fd, name, buf, n) : getxattr(host.c_str(), name, buf, n);
}

int SetX(const std::string& host, int fd, const char* name, const void* buf, size_t n) {
  return fd >= 0 ? fsetxattr(fd, name, buf, n, 0) : setxattr(host.c_str(), name, buf, n, 0);
}

// Stores a value little-endian through `set` (setxattr's contract), or in
// the side table where the host has no extended attributes.
template <class Set>
bool StoreWith(const std::string& host, const char* name, const char* column, uint64_t value, size_t bytes, Set set) {
  unsigned char buf[8];
  // For example 0x21 (READONLY and ARCHIVE) with bytes = 4 is stored as 21 00 00 00, whatever the
  // byte order of the host.
  for (size_t i = 0; i < bytes; ++i) buf[i] = static_cast<unsigned char>(value >> (8 * i));
  if (set(name, buf, bytes) == 0) return true;
  // Other errors, such as a refused permission, are returned with errno intact. Falling back on
  // them would leave a row that ReadWith never looks at, because it reads the table only where
  // attributes are unsupported.
  if (!NoXattrSupport(errno)) return false;
  return SideTable::Get().Write(host, column, static_cast<int64_t>(value));
}

bool Store(const std::string& host, int fd, const char* name, const char* column, uint64_t value, size_t bytes) {
  return StoreWith(host, name, column, value, bytes,
                   [&](const char* attr, const void* buf, size_t n) { return SetX(host, fd, attr, buf, n); });
}

// Reads the attributes and creation time through `get` (getxattr's contract).
template <class Get>
FileMeta ReadWith(const std::string& host, bool withCreation, Get get) {
  FileMeta m;
  unsigned char buf[8];
  ssize_t n = get(kAttrName, buf, sizeof buf);
  if (n < 0 && NoXattrSupport(errno)) {
    // One row carries both values, so creation is filled in here even when withCreation is false.
    SideTable::Get().Read(host, m);
    m.attributes &= kStoredBits;
    return m;
  }
  // A value of another length is treated as absent. The mask keeps bits outside kStoredBits from
  // reaching callers, even if something else wrote them.
  if (n == 4) {
    m.attributes = (DWORD(buf[0]) | DWORD(buf[1]) << 8 | DWORD(buf[2]) << 16 | DWORD(buf[3]) << 24) & kStoredBits;
    m.hasAttributes = true;
  }
  if (withCreation && get(kCtimeName, buf, sizeof buf) == 8) {
    // Starts at the last byte, the highest one, undoing the little-endian order of StoreWith.
    for (int i = 7; i >= 0; --i) m.creation = (m.creation << 8) | buf[i];
  }
  return m;
}

// getxattrat/setxattrat: extended attributes of a name in an open folder.
#ifndef SYS_getxattrat
#define SYS_setxattrat 463
#define SYS_getxattrat 464
#endif
// Argument block of the two calls, in the layout the kernel expects: a 64-bit address, then size
// and flags, 16 bytes in all. Its size is passed along with it.
struct XattrArgs {
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};
// Set once on ENOSYS, after which calls go straight to the path. Relaxed loads are enough, since a
// stale false costs only one more failing call.
std::atomic<bool> noXattrAt{false};  // the host kernel has no *xattrat calls

}  // namespace

bool LocalHostFileSystem(unsigned long type) {
  switch (type) {
    case 0xEF53:      // ext2/3/4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
      return true;
    default: return false;
  }
}

// Tells whether a change of metadata also moves the change time of the inode. That holds for
// extended attributes on the listed file systems, but not for side table rows, whose writes leave
// the file untouched.
bool ChangeTimeCoversMeta(int dirFd) {
  struct statfs fs;
  if (fstatfs(dirFd, &fs) != 0) return false;
  if (!LocalHostFileSystem(static_cast<unsigned long>(fs.f_type))) return false;
  // The folder's descriptor may be O_PATH, which fgetxattr refuses (EBADF); ask through its name.
  unsigned char buf[8];
  const std::string self = "/proc/self/fd/" + std::to_string(dirFd);
  // A missing attribute (ENODATA) still proves support; only an "unsupported" error gives false.
  return GetXattrAt(dirFd, ".", self, kAttrName, buf, sizeof buf) >= 0 || !NoXattrSupport(errno);
}

// Uses dirFd and name where possible, so a folder renamed meanwhile does not redirect the lookup;
// host serves when dirFd is negative or the kernel lacks the call.
ssize_t GetXattrAt(int dirFd, const std::string& name, const std::string& host, const char* attr, void* buf, size_t n) {
  if (dirFd >= 0 && !noXattrAt.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(buf), uint32_t(n), 0};
    long r = syscall(SYS_getxattrat, dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, attr, &args, sizeof args);
    if (r >= 0 || errno != ENOSYS) return r;
    noXattrAt = true;
  }
  return getxattr(host.c_str(), attr, buf, n);
}

int SetXattrAt(int dirFd, const std::string& name, const std::string& host, const char* attr, const void* buf,
               size_t n) {
  if (dirFd >= 0 && !noXattrAt.load(std::memory_order_relaxed)) {
    XattrArgs args{reinterpret_cast<uintptr_t>(buf), uint32_t(n), 0};
    long r = syscall(SYS_setxattrat, dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, attr, &args, sizeof args);
    if (r >= 0 || errno != ENOSYS) return int(r);
    noXattrAt = true;
  }
  return setxattr(host.c_str(), attr, buf, n, 0);
}

FileMeta ReadMetaAt(int dirFd, const std::string& name, const std::string& host, bool withCreation) {
  return ReadWith(host, withCreation,
                  [&](const char* attr, void* buf, size_t n) { return GetXattrAt(dirFd, name, host, attr, buf, n); });
}

FileMeta ReadMeta(const Resolved& r, bool withCreation) {
  return ReadMetaAt(r.ObjectDir(), r.ObjectName(), r.host, withCreation);
}

bool WriteAttributes(const Resolved& r, DWORD attributes) {
  return StoreWith(r.host, kAttrName, "attributes", attributes & kStoredBits, 4,
                   [&](const char* attr, const void* buf, size_t n) {
                     return SetXattrAt(r.ObjectDir(), r.ObjectName(), r.host, attr, buf, n);
                   });
}

DWORD AttributesOf(const Resolved& r) {
  DWORD a = AttributesOf(ReadMeta(r, false), r.st, nullptr);
  // NORMAL is valid only on its own, so it must go when another bit is added: 0x80 becomes 0x400,
  // not 0x480.
  if (r.link) a = (a & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_REPARSE_POINT;
  return a;
}

FileMeta ReadMeta(const std::string& host, int fd, bool withCreation) {
  return ReadWith(host, withCreation,
                  [&](const char* attr, void* buf, size_t n) { return GetX(host, fd, attr, buf, n); });
}

bool WriteAttributes(const std::string& host, DWORD attributes, int fd) {
  return Store(host, fd, kAttrName, "attributes", attributes & kStoredBits, 4);
}

bool WriteCreationTime(const std::string& host, uint64_t filetime, int fd) {
  return Store(host, fd, kCtimeName, "creation", filetime, 8);
}

void MetaMoved(const std::string& from, const std::string& to) {
  SideTable::Get().OpenIfPresent();
  SideTable::Get().Move(from, to);
}

void MetaRemoved(const std::string& host) {
  SideTable::Get().OpenIfPresent();
  SideTable::Get().Remove(host);
}

// Converts nanoseconds since 1970 to 100 ns units since 1601, dropping the remainder below 100 ns.
// One second, 1000000000, gives 10000000 + 116444736000000000 = 116444736010000000.
uint64_t UnixNsToFiletime(int64_t ns) {
  constexpr int64_t kEpochDiff = 116444736000000000LL;  // 1601 -> 1970 in 100 ns
  int64_t v = ns / 100 + kEpochDiff;
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

int64_t FiletimeToUnixNs(uint64_t ft) {
  constexpr int64_t kEpochDiff = 116444736000000000LL;
  // Times beyond what nanoseconds since 1970 can hold end at the limit.
  constexpr int64_t kMax = INT64_MAX / 100, kMin = INT64_MIN / 100;
  // Capped before the cast so that a huge value does not turn negative.
  int64_t units = ft > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(ft);
  units -= kEpochDiff;
  // The limits are applied before multiplying, which would overflow otherwise. For ft = 0, units
  // is -116444736000000000, below kMin, so the result is -9223372036854775800.
  return (units > kMax ? kMax : units < kMin ? kMin : units) * 100;
}

DWORD AttributesOf(const std::string& host, const struct stat& st, int fd) {
  // With an open descriptor no path is passed on, which skips the lstat and hence the reparse bit.
  return AttributesOf(ReadMeta(host, fd, false), st, fd < 0 ? &host : nullptr);
}

DWORD AttributesOf(const FileMeta& m, const struct stat& st, const std::string* host) {
  // Stored attributes win even when they are 0: a file set to NORMAL stores 0 and reads back as
  // NORMAL, while one never set reads as ARCHIVE.
  DWORD a = m.hasAttributes ? m.attributes : (S_ISDIR(st.st_mode) ? 0 : FILE_ATTRIBUTE_ARCHIVE);
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  // A link is a reparse point; the rest describes what it leads to.
  struct stat link;
  if (host && lstat(host->c_str(), &link) == 0 && S_ISLNK(link.st_mode)) a |= FILE_ATTRIBUTE_REPARSE_POINT;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

// Each output may be null. The metadata is read only when creation is wanted, and the last-write
// time stands in when none is recorded.
void TimesOf(const std::string& host, const struct stat& st, uint64_t* creation, uint64_t* access, uint64_t* write,
             int fd) {
  auto ns = [](const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  if (write) *write = UnixNsToFiletime(ns(st.st_mtim));
  if (access) *access = UnixNsToFiletime(ns(st.st_atim));
  if (creation) {
    FileMeta m = ReadMeta(host, fd);
    *creation = m.creation ? m.creation : UnixNsToFiletime(ns(st.st_mtim));
  }
}

void TimesOf(const FileMeta& m, const struct stat& st, uint64_t* creation, uint64_t* access, uint64_t* write) {
  auto ns = [](const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  if (write) *write = UnixNsToFiletime(ns(st.st_mtim));
  if (access) *access = UnixNsToFiletime(ns(st.st_atim));
  if (creation) *creation = m.creation ? m.creation : UnixNsToFiletime(ns(st.st_mtim));
}

}  // namespace vandu::detail
