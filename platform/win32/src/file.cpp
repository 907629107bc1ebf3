// Files and directories on the machine's drives.
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "win32/kobject.h"
#include "file_owner.h"
#include "file_object.h"
#include "win32/hostfile.h"
#include "win32/machine.h"
#if __has_include("win32/sync.h")
#include "win32/sync.h"
#include "win32/sync_observer.h"
// Defined only when the event header is present; Complete tests it to decide whether a finished
// OVERLAPPED request can signal its event.
#define VANDU_HAVE_SET_EVENT 1
#endif

namespace vandu::detail {
namespace {

// Allocated once and never deleted, as is the mutex below, so a file opened while static objects
// are being destroyed at exit still finds both alive.
DeviceOpenHook& Hook() {
  static DeviceOpenHook* h = new DeviceOpenHook;
  return *h;
}
std::mutex& HookMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Share modes among all processes of the machine: each open holds shared OFD
// locks on bytes far past any real data, one byte for each kind of access it
// has and one for each kind it denies; a new open tests the bytes it would
// conflict with. A machine-wide lock file makes test-and-take atomic.
constexpr off_t kLockBase = 0x7FFFFFFF00000000LL;
// An exclusive writer's bytes (has write, denies all) are one range.
enum Slot { kHasDelete, kHasRead, kHasWrite, kDenyRead, kDenyWrite, kDenyDelete, kSlots };

// Asks whether a write lock on the slot's byte would be refused. A write lock conflicts with the
// shared locks of other opens, but not with those of this same open, so an open never sees its own
// slots. For kDenyWrite, the fifth name in Slot, the byte is kLockBase + 4. A failed query counts
// as not held.
bool Held(int fd, Slot s) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + s;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Whether another open holds any slot.
bool HeldAny(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase;
  fl.l_len = kSlots;
  // A failed query counts as held, which only sends CheckAndTakeShare on to its slot-by-slot
  // tests.
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

// Takes `count` neighbouring slots as shared locks, so that many opens can hold the same byte at
// once. A shared lock needs a descriptor open for reading. Nothing here unlocks: the locks belong
// to the open file and go when its last descriptor is closed.
bool Take(int fd, Slot s, int count = 1) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLockBase + s;
  fl.l_len = count;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

}  // namespace

// Two locks are needed. All threads of the process use the one static descriptor, and flock does
// not keep users of the same open file apart, so the mutex orders the threads and flock orders the
// processes. The mutex also covers setting up `fd`; after a failed open it stays -1 and the next
// guard tries again.
ShareGuard::ShareGuard() : lock_(Mutex()) {
  static int fd = -1;
  if (fd < 0) fd = open(MachinePath(".share.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  fd_ = fd;
  if (fd_ >= 0) flock(fd_, LOCK_EX);
}

// The body runs before the member lock_ is destroyed, so flock is dropped while the mutex is still
// held. In the other order, the next thread could take flock through the shared descriptor and
// lose it again to this unlock.
ShareGuard::~ShareGuard() {
  if (fd_ >= 0) flock(fd_, LOCK_UN);
}

std::mutex& ShareGuard::Mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Reduces an access mask to the three kinds that sharing checks know. GENERIC_READ | GENERIC_WRITE
// gives kRead | kWrite, while FILE_WRITE_ATTRIBUTES alone gives 0. MAXIMUM_ALLOWED counts as
// reading and writing, but not as deleting.
unsigned AccessKinds(DWORD access) {
  unsigned k = 0;
  if (access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_READ_DATA | FILE_EXECUTE))
    k |= kRead;
  if (access & (GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_WRITE_DATA | FILE_APPEND_DATA)) k |= kWrite;
  if (access & (GENERIC_ALL | DELETE)) k |= kDelete;
  return k;
}

// Call it with a ShareGuard alive, or another process may take slots between the tests and the
// locks. The tests go both ways: what this open wants against what others deny, and what it denies
// against what others have. If a reader that shares only reading is open, it holds kHasRead,
// kDenyWrite and kDenyDelete; a second such reader passes, but a writer fails on kDenyWrite. On an
// error the caller must close fd, which also drops any slots already taken.
DWORD CheckAndTakeShare(int fd, unsigned kinds, DWORD share) {
  if (!kinds) return 0;  // attribute-only opens take part in no sharing checks
  // One look at all slots first: a file nobody else has open (every new
  // one) needs no look at each.
  if (HeldAny(fd) &&
      (((kinds & kRead) && Held(fd, kDenyRead)) || ((kinds & kWrite) && Held(fd, kDenyWrite)) ||
       ((kinds & kDelete) && Held(fd, kDenyDelete)) || (!(share & FILE_SHARE_READ) && Held(fd, kHasRead)) ||
       (!(share & FILE_SHARE_WRITE) && Held(fd, kHasWrite)) || (!(share & FILE_SHARE_DELETE) && Held(fd, kHasDelete))))
    return ERROR_SHARING_VIOLATION;
  bool want[kSlots];
  want[kHasDelete] = (kinds & kDelete) != 0;
  want[kHasRead] = (kinds & kRead) != 0;
  want[kHasWrite] = (kinds & kWrite) != 0;
  want[kDenyRead] = !(share & FILE_SHARE_READ);
  want[kDenyWrite] = !(share & FILE_SHARE_WRITE);
  want[kDenyDelete] = !(share & FILE_SHARE_DELETE);
  // Neighbouring slots are taken as one range.
  bool ok = true;
  // Each run of wanted slots costs one lock call. A writer that shares nothing wants slots 2 to 5
  // and makes a single Take(fd, 2, 4); a reader that shares only reading wants 1, 4 and 5 and
  // makes two calls.
  for (int s = 0; s < kSlots;) {
    if (!want[s]) {
      ++s;
      continue;
    }
    int end = s;
    while (end < kSlots && want[end]) ++end;
    ok &= Take(fd, Slot(s), end - s);
    s = end;
  }
  return ok ? 0 : ERROR_SHARING_VIOLATION;
}

// Only looks and takes no slots. Closing this descriptor leaves other opens' locks alone, because
// they belong to their own open files. O_NONBLOCK keeps the open from waiting on a FIFO. A name
// that cannot be opened gives no sharing error.
DWORD CheckDeleteAllowed(int dirFd, const char* name) {
  int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  DWORD e = Held(fd, kDenyDelete) ? ERROR_SHARING_VIOLATION : 0;
  close(fd);
  return e;
}

uint64_t NowFiletime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return UnixNsToFiletime(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

namespace {

// Device and inode together identify a file. lstat does not follow links, so a symbolic link
// standing at `path` is not taken for the file it leads to.
bool SameFile(const std::string& path, const struct stat& st) {
  struct stat there;
  return lstat(path.c_str(), &there) == 0 && there.st_dev == st.st_dev && there.st_ino == st.st_ino;
}

// The name the open file has now: the one it was opened by unless it was
// moved since (then its current one), empty when it has no name or another
// file stands at each.
std::string CurrentName(int fd, const std::string& opened) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return opened;
  if (SameFile(opened, st)) return opened;
  char link[40], name[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink adds no terminator, so the length it returns is what bounds the string.
  const ssize_t n = readlink(link, name, sizeof name - 1);
  if (n <= 0) return {};
  const std::string now(name, static_cast<size_t>(n));
  // The link text is checked before use: for a deleted file Linux appends " (deleted)" to it,
  // which does not name this file, and the result is then empty.
  return SameFile(now, st) ? now : std::string();
}

}  // namespace

// The deletion comes before the close because CurrentName needs the descriptor to tell which file
// this is. Stored metadata is dropped only once the name is really gone; a folder that still has
// entries makes rmdir fail and keeps both.
FileObject::~FileObject() {
  if (deleteOnClose) {
    // The file itself goes, by whatever name it has now: a file that took
    // its old name after a move stays.
    const std::string name = CurrentName(fd, host);
    if (!name.empty() && (isDir ? rmdir(name.c_str()) == 0 : unlink(name.c_str()) == 0)) MetaRemoved(name);
  }
  if (fd >= 0) close(fd);
}

namespace {

// Requests are carried out within the call, so this runs after the transfer. The byte count is
// stored before the event is set, so a thread woken by it can read the count.
void Complete(OVERLAPPED* ov, DWORD n) {
  ov->Internal = 0;
  ov->InternalHigh = n;
#ifdef VANDU_HAVE_SET_EVENT
  if (ov->hEvent) SetEvent(ov->hEvent);
#endif
}

// The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
// OffsetHigh 1 with Offset 0x10 gives 0x100000010.
int64_t OffsetOf(const OVERLAPPED* ov) { return int64_t((uint64_t(ov->OffsetHigh) << 32) | ov->Offset); }

}  // namespace

// Reads until `size` bytes are in or the file ends; the mutex is held throughout, so two reads on
// one handle cannot use the same position. At position 100 in a 150-byte file, asking for 80 gives
// 50 bytes, TRUE and position 150. An error part way reports 0 bytes and leaves the position
// alone.
BOOL FileObject::Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  if (done) *done = 0;
  if (isDir) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (!(kinds & kRead)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(mutex);
  int64_t off = ov ? OffsetOf(ov) : position;
  DWORD total = 0;
  while (total < size) {
    size_t n = 0;
    if (int e = hostfile::Read(fd, static_cast<char*>(buffer) + total, size - total, off + total, &n)) {
      SetLastError(ErrnoToWin32(e));
      return FALSE;
    }
    if (n == 0) break;
    total += static_cast<DWORD>(n);
  }
  // The position stays put only for a handle opened overlapped and used with an OVERLAPPED. On an
  // ordinary handle, a read at a given offset also moves it, to the end of what was read.
  if (!(overlapped && ov)) position = off + total;
  if (done) *done = total;
  if (ov) {
    Complete(ov, total);
    if (total == 0 && size > 0) {  // at or past the end, as overlapped reads report it
      ov->Internal = 0xC0000011;   // STATUS_END_OF_FILE
      SetLastError(ERROR_HANDLE_EOF);
      return FALSE;
    }
  }
  return TRUE;
}

// Unlike Read, a failure part way still counts: if 60 of 100 bytes are written before the disk
// fills, *done is 60, the position has moved by 60 where it is kept, and the call returns FALSE.
BOOL FileObject::Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) {
  if (done) *done = 0;
  if (isDir) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (!(kinds & kWrite)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(mutex);
  int64_t off;
  // Both halves all ones is no offset but a request to append, so it must be recognised before
  // OffsetOf is used.
  if (ov && ov->Offset == 0xFFFFFFFF && ov->OffsetHigh == 0xFFFFFFFF) {
    struct stat st;  // write at the end of file
    if (int e = hostfile::Stat(fd, &st)) {
      SetLastError(ErrnoToWin32(e));
      return FALSE;
    }
    off = st.st_size;
  } else {
    off = ov ? OffsetOf(ov) : position;
  }
  DWORD total = 0;
  while (total < size) {
    size_t n = 0;
    int err = hostfile::Write(fd, static_cast<const char*>(buffer) + total, size - total, off + total, &n);
    // A write that moves nothing and gives no error is reported as a full disk; without this the
    // loop would never end.
    if (err || n == 0) {
      DWORD e = err ? ErrnoToWin32(err) : ERROR_DISK_FULL;
      if (!(overlapped && ov)) position = off + total;
      if (done) *done = total;
      SetLastError(e);
      return FALSE;
    }
    total += static_cast<DWORD>(n);
  }
  if (!(overlapped && ov)) position = off + total;
  if (done) *done = total;
  if (ov) Complete(ov, total);
  return TRUE;
}

BOOL FileObject::Flush() {
  if (!(kinds & kWrite)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (int e = hostfile::Sync(fd)) {
    SetLastError(ErrnoToWin32(e));
    return FALSE;
  }
  // Reached only after a successful sync, so a failed flush is not noted as synced.
  vandu::win32::NoteSynced(host);
  return TRUE;
}

// Gives null, with the last error set, both for an unknown handle and for one to another kind of
// object. The shared pointer keeps the descriptor open while the caller works, even if the handle
// is removed meanwhile.
std::shared_ptr<FileObject> FileOf(HANDLE h) {
  auto f = LookupHandleAs<FileObject>(h);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

// Device names leave early through the hook; other names are resolved and checked, then opened,
// then tested for sharing. Existing data is cut and attributes are written only after the sharing
// test, so a refused open does not alter an existing file's contents. From the open on, each
// failure path must close fd itself, since no FileObject owns it yet.
HANDLE OpenFile(const std::u16string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  auto fail = [](DWORD e) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  };
  std::u16string n = name;
  for (auto& c : n)
    if (c == u'/') c = u'\\';
  // "\\.\NAME", and "\\?\" followed by a device-interface path rather than a drive.
  const bool interfacePath =
      n.compare(0, 4, u"\\\\?\\") == 0 && n.size() > 6 && n[5] != u':' && n.compare(4, 4, u"UNC\\") != 0;
  // In "\\?\C:\a" the colon is at index 5, so it is a drive path and goes on to Resolve;
  // "\\?\UNC\" names do so as well.
  if (n.compare(0, 4, u"\\\\.\\") == 0 || interfacePath) {
    // The hook is copied under the lock and called after it is released, so a hook that opens
    // another device or replaces itself does not deadlock.
    DeviceOpenHook hook;
    {
      std::lock_guard<std::mutex> lock(HookMutex());
      hook = Hook();
    }
    if (!hook) return fail(ERROR_FILE_NOT_FOUND);
    std::u16string device = n.substr(4);
    // "\\.\Global\NAME": the global DosDevices alone, never a link of the
    // caller's own map.
    if (!interfacePath && device.size() > 7) {
      std::u16string head = device.substr(0, 7);
      for (auto& c : head)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      if (head == u"GLOBAL\\") device.replace(0, 7, u"\\GLOBAL??\\");
    }
    return hook(device, access, share, disposition, flags);
  }
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return fail(ERROR_INVALID_PARAMETER);
  if (disposition == TRUNCATE_EXISTING && !(AccessKinds(access) & kWrite)) return fail(ERROR_INVALID_PARAMETER);
  Resolved r;
  if (DWORD e = Resolve(n, r)) return fail(e);
  if (!r.parentExists) return fail(ERROR_PATH_NOT_FOUND);
  unsigned kinds = AccessKinds(access);
  // Deleting on close counts as delete access, so it conflicts with opens that do not share
  // deletion, even if the caller did not ask for DELETE.
  if (flags & FILE_FLAG_DELETE_ON_CLOSE) kinds |= kDelete;
  bool creating = disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS ||
                  disposition == TRUNCATE_EXISTING;

  if (r.exists && S_ISDIR(r.st.st_mode)) {
    if (!(flags & FILE_FLAG_BACKUP_SEMANTICS)) return fail(ERROR_ACCESS_DENIED);
    if (disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
    if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) return fail(ERROR_ACCESS_DENIED);
    int fd = OpenObject(r, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(ErrnoToWin32(errno));
    {
      ShareGuard guard;
      if (DWORD e = CheckAndTakeShare(fd, kinds, share)) {
        close(fd);
        return fail(e);
      }
    }
    auto obj = std::make_shared<FileObject>();
    obj->fd = fd;
    obj->host = r.host;
    obj->access = access;
    obj->isDir = true;
    obj->kinds = kinds;
    // A drive's root is never marked, so closing its handle cannot try to remove it.
    obj->deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0 && !r.isRoot;
    SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : 0);
    return InsertHandle(obj);
  }
  // On a read-only drive, OPEN_ALWAYS passes if the file exists and only reading is asked for; it
  // is refused when it would have to create the file.
  if (r.drive.readOnly && ((kinds & (kWrite | kDelete)) || (creating && disposition != OPEN_ALWAYS) ||
                           (disposition == OPEN_ALWAYS && !r.exists)))
    return fail(ERROR_WRITE_PROTECT);
  if (r.exists && !r.isRoot)
    if (DWORD e = CheckOwnerAccess(r)) return fail(e);
  if (!r.exists && creating)
    if (DWORD e = CheckCreateAccess(r)) return fail(e);
  // The attributes refuse only a write, a delete or an overwrite: a plain
  // open for reading does not read them.
  if (r.exists && ((kinds & (kWrite | kDelete)) || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
    DWORD attr = AttributesOf(r);
    if ((attr & FILE_ATTRIBUTE_READONLY) &&
        ((kinds & (kWrite | kDelete)) || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING))
      return fail(ERROR_ACCESS_DENIED);
    // Overwriting a hidden or system file must name those attributes.
    DWORD want = flags & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    // What remains after ~want are stored attributes the caller did not name. Overwriting a hidden
    // file with only FILE_ATTRIBUTE_SYSTEM given leaves HIDDEN and is refused; naming more than is
    // stored does no harm.
    if (disposition == CREATE_ALWAYS && (attr & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) & ~want))
      return fail(ERROR_ACCESS_DENIED);
  }

  // Write-only access still opens O_RDWR, because the shared locks in Take need a readable
  // descriptor. Reading through such a handle is refused by the kinds test in FileObject::Read
  // instead.
  int oflags = O_CLOEXEC | O_NOFOLLOW | ((kinds & kWrite) ? O_RDWR : O_RDONLY);
  if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
  // A program file written on the machine can be started, as on Windows.
  const std::string& hp = r.host;
  // Owner only; programs can be started.
  mode_t mode = hp.size() > 4 && strcasecmp(hp.c_str() + hp.size() - 4, ".exe") == 0 ? 0700 : 0600;
  // Whether this call made the file decides the clean-up after a sharing refusal, the truncation,
  // the creation time and the last error.
  bool created = false;
  int fd = -1;
  switch (disposition) {
    case CREATE_NEW:
      if (int e = hostfile::OpenAt(r.dirFd, r.leaf.c_str(), oflags | O_CREAT | O_EXCL, mode, &fd))
        return fail(e == EEXIST ? ERROR_FILE_EXISTS : ErrnoToWin32(e));
      created = true;
      break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS: {
      // Exclusive creation is tried first because a plain O_CREAT would not tell whether the file
      // was new. Only EEXIST leads to the second open, which does not create.
      int e = hostfile::OpenAt(r.dirFd, r.leaf.c_str(), oflags | O_CREAT | O_EXCL, mode, &fd);
      if (!e)
        created = true;
      else if (e == EEXIST)
        e = hostfile::OpenAt(r.dirFd, r.leaf.c_str(), oflags, 0, &fd);
      if (e) return fail(ErrnoToWin32(e));
      break;
    }
    default:
      if (int e = hostfile::OpenAt(r.dirFd, r.leaf.c_str(), oflags, 0, &fd))
        return fail(e == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(e));
      break;
  }
  struct stat st;  // what was there already may be no file (O_CREAT|O_EXCL made one)
  if (!created && (hostfile::Stat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    return fail(ERROR_ACCESS_DENIED);
  }
  if (created && ParentProtected(r)) MarkProtected(r.host, fd);
  {
    ShareGuard guard;
    if (DWORD e = CheckAndTakeShare(fd, kinds, share)) {
      close(fd);
      if (created) unlinkat(r.dirFd, r.leaf.c_str(), 0);
      return fail(e);
    }
  }
  // Cutting the file here, rather than with O_TRUNC at the open, keeps its data when another
  // open's share mode refuses this one.
  if (!created && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
    if (int e = hostfile::Truncate(fd, 0)) {
      close(fd);
      return fail(ErrnoToWin32(e));
    }
  }
  if (created || disposition == CREATE_ALWAYS) {
    // Hidden on a new file is stored as hidden plus archive. With no attributes given, a new file
    // stores nothing, but an overwritten one is still written, to replace its old attributes.
    DWORD attr = (flags & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)) |
                 FILE_ATTRIBUTE_ARCHIVE;
    // A new file without attributes stored reads as FILE_ATTRIBUTE_ARCHIVE.
    if (!created || attr != FILE_ATTRIBUTE_ARCHIVE) WriteAttributes(r.host, attr, fd);
    // An overwritten file keeps its earlier creation time.
    if (created) WriteCreationTime(r.host, NowFiletime(), fd);
  }
  auto obj = std::make_shared<FileObject>();
  obj->fd = fd;
  obj->host = r.host;
  obj->access = access;
  obj->kinds = kinds;
  obj->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  obj->deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  HANDLE h = InsertHandle(obj);
  // Set last, since the calls above may change the last error. ERROR_ALREADY_EXISTS here comes
  // with a valid handle and only tells the caller that the file was there before.
  SetLastError(!created && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS : 0);
  return h;
}

}  // namespace vandu::detail

namespace vandu {

// Uses the mutex under which OpenFile copies the hook. An open that already has its copy still
// calls the old one; with an empty hook, device names fail with ERROR_FILE_NOT_FOUND.
void SetDeviceOpenHook(DeviceOpenHook hook) {
  std::lock_guard<std::mutex> lock(detail::HookMutex());
  detail::Hook() = std::move(hook);
}

}  // namespace vandu

using namespace vandu;
using namespace vandu::detail;

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                   HANDLE) {
  // Must come before the call, which builds a std::u16string from the pointer; doing that from
  // null is undefined. The security attributes and the template handle are ignored.
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return OpenFile(name, access, share, disposition, flags);
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                   HANDLE tmpl) {
  // `w` owns the converted text and must live until CreateFileW returns. A null name stays null,
  // so that it is refused there.
  WideArg w(name);
  return CreateFileW(w.isNull ? nullptr : w.value.c_str(), access, share, sa, disposition, flags, tmpl);
}

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED ov) {
  KObjectPtr obj = LookupHandle(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A null buffer is accepted when nothing is to be read.
  if (!buffer && toRead) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  return obj->Read(buffer, toRead, read, ov);
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov) {
  KObjectPtr obj = LookupHandle(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!buffer && toWrite) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  return obj->Write(buffer, toWrite, written, ov);
}

BOOL FlushFileBuffers(HANDLE h) {
  KObjectPtr obj = LookupHandle(h);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return obj->Flush();
}

// The new position may lie past the end of the file; the file does not grow until something is
// written or SetEndOfFile is called. In a 100-byte file, FILE_END with -30 gives 70, while -101
// fails and leaves the position as it was.
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPointer, DWORD method) {
  auto f = LookupHandleAs<FileObject>(h);
  if (!f) {
    // Devices keep their own position.
    KObjectPtr obj = LookupHandle(h);
    if (!obj) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    LONGLONG pos = 0;
    if (!obj->Seek(distance.QuadPart, method, &pos)) return FALSE;
    if (newPointer) newPointer->QuadPart = pos;
    return TRUE;
  }
  if (method > FILE_END || f->isDir) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(f->mutex);
  int64_t base = 0;
  if (method == FILE_CURRENT) base = f->position;
  if (method == FILE_END) {
    struct stat st;
    fstat(f->fd, &st);
    base = st.st_size;
  }
  int64_t pos;
  // The overflow test comes first, so a sum too large for 64 bits is refused rather than wrapped.
  if (__builtin_add_overflow(base, distance.QuadPart, &pos) || pos < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return FALSE;
  }
  f->position = pos;
  if (newPointer) newPointer->QuadPart = pos;
  return TRUE;
}

DWORD SetFilePointer(HANDLE h, LONG low, PLONG high, DWORD method) {
  LARGE_INTEGER d, out, zero{}, old{};
  // Without `high`, `low` is a signed distance: -1 means one byte back. With *high at 0, the same
  // bits mean 4294967295 forward, so both halves pass through uint32_t to avoid sign extension.
  d.QuadPart = high ? int64_t((uint64_t(uint32_t(*high)) << 32) | uint32_t(low)) : int64_t(low);
  // The old position is fetched before the move, because the move may have to be undone when its
  // result does not fit in 32 bits.
  if (!high && !SetFilePointerEx(h, zero, &old, FILE_CURRENT)) return INVALID_SET_FILE_POINTER;
  if (!SetFilePointerEx(h, d, &out, method)) return INVALID_SET_FILE_POINTER;
  if (!high && out.QuadPart > 0xFFFFFFFFLL) {  // no room for the result: stay where it was
    SetFilePointerEx(h, old, nullptr, FILE_BEGIN);
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  if (high) *high = out.HighPart;
  // A valid low half can equal INVALID_SET_FILE_POINTER, so callers tell success from failure by
  // the last error, which must be cleared.
  SetLastError(NO_ERROR);
  return out.LowPart;
}

BOOL SetEndOfFile(HANDLE h) {
  auto f = FileOf(h);
  if (!f) return FALSE;
  if (!(f->kinds & kWrite)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(f->mutex);
  off_t end = f->position;
  struct stat st;
  if (int e = hostfile::Stat(f->fd, &st)) {
    SetLastError(ErrnoToWin32(e));
    return FALSE;
  }
  // Growing allocates the space, as Windows does: a full disk fails here,
  // not in some later write.
  if (end > st.st_size) {
    // With the position at 300 in a 100-byte file, this asks for 200 bytes from offset 100.
    // Success returns without a truncate, so it relies on Allocate moving the end of file too, as
    // fallocate does with mode 0.
    int e = hostfile::Allocate(f->fd, 0, st.st_size, end - st.st_size);
    if (e == 0) return TRUE;
    // Where the file system cannot allocate, the code falls through to Truncate, which sets the
    // length without reserving space.
    if (e != EOPNOTSUPP && e != ENOSYS) {
      SetLastError(ErrnoToWin32(e));
      return FALSE;
    }
  }
  if (int e = hostfile::Truncate(f->fd, end)) {
    SetLastError(ErrnoToWin32(e));
    return FALSE;
  }
  return TRUE;
}

BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
  auto f = FileOf(h);
  if (!f) return FALSE;
  struct stat st;
  // EINVAL here only marks a null `size`, which the next test reports as ERROR_INVALID_PARAMETER;
  // the descriptor is not examined then.
  int e = size ? hostfile::Stat(f->fd, &st) : EINVAL;
  if (e) {
    SetLastError(size ? ErrnoToWin32(e) : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  size->QuadPart = f->isDir ? 0 : st.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE h, LPDWORD high) {
  LARGE_INTEGER s;
  if (!GetFileSizeEx(h, &s)) return INVALID_FILE_SIZE;
  if (high) *high = DWORD(s.HighPart);
  // A size whose low half is 0xFFFFFFFF looks like INVALID_FILE_SIZE, so the cleared last error is
  // what marks success.
  SetLastError(NO_ERROR);
  return s.LowPart;
}

BOOL GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
  auto f = FileOf(h);
  if (!f) return FALSE;
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    SetLastError(ErrnoToWin32(errno));
    return FALSE;
  }
  uint64_t c, a, w;
  TimesOf(f->host, st, &c, &a, &w, f->fd);
  if (creation) *creation = Ft(c);
  if (lastAccess) *lastAccess = Ft(a);
  if (lastWrite) *lastWrite = Ft(w);
  return TRUE;
}

BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  auto f = FileOf(h);
  if (!f) return FALSE;
  // The raw access mask is tested as well, because FILE_WRITE_ATTRIBUTES alone allows setting
  // times but yields no kind in AccessKinds.
  if (!(f->kinds & kWrite) && !(f->access & (FILE_WRITE_ATTRIBUTES | GENERIC_WRITE | GENERIC_ALL))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A zero or all-ones time leaves that time as it is.
  auto given = [](const FILETIME* t) { return t && Ft(*t) != 0 && Ft(*t) != ~uint64_t(0); };
  // Other times with the top bit set are no times.
  for (const FILETIME* t : {creation, lastAccess, lastWrite})
    if (given(t) && Ft(*t) > uint64_t(INT64_MAX)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  // futimens takes the access time first and the write time second. An entry marked UTIME_OMIT is
  // left unchanged, so one can be set without the other.
  struct timespec ts[2];
  auto set = [](struct timespec& out, const FILETIME* t, bool use) {
    if (!use) {
      out.tv_sec = 0;
      out.tv_nsec = UTIME_OMIT;
      return;
    }
    int64_t ns = FiletimeToUnixNs(Ft(*t));
    out.tv_sec = ns / 1000000000;
    out.tv_nsec = ns % 1000000000;
    // Division rounds toward zero, but tv_nsec must not be negative. One nanosecond before 1970
    // gives 0 s and -1 ns, corrected to -1 s and 999999999 ns.
    if (out.tv_nsec < 0) out.tv_nsec += 1000000000, --out.tv_sec;
  };
  set(ts[0], lastAccess, given(lastAccess));
  set(ts[1], lastWrite, given(lastWrite));
  if ((given(lastAccess) || given(lastWrite)) && futimens(f->fd, ts) != 0) {
    SetLastError(ErrnoToWin32(errno));
    return FALSE;
  }
  // futimens cannot set a creation time, so it is stored separately, through WriteCreationTime.
  if (given(creation) && !WriteCreationTime(f->host, Ft(*creation), f->fd)) {
    SetLastError(ErrnoToWin32(errno));
    return FALSE;
  }
  return TRUE;
}
