// Whole-file operations: delete, move, copy, directories and attributes.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_owner.h"
#include "file_object.h"
#include "win32/hostfile.h"
#include "win32/sync_observer.h"

using namespace vandu;
using namespace vandu::detail;

namespace {

// Implements the Win32 calls that act on whole files by name. Each wide function resolves its
// names, refuses what attributes, drive or owner forbid, does the host operation relative to the
// resolved folder descriptor, and then brings the stored metadata into line. Deletes and renames
// across names hold a ShareGuard from the sharing check to the host call, so that no open by
// another process of the machine slips in between. Moves between host file systems and copies
// share CopyData. Failures leave through SetLastError, while the helpers return a Win32 code with
// 0 for success.
BOOL Fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

std::string Parent(const std::string& host) { return host.substr(0, host.rfind('/')); }

// Both fields are needed, since inode numbers repeat across file systems.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// fsync of a host file or folder by path (a folder: its entries).
DWORD SyncPath(const std::string& host, bool folder) {
  int fd;
  // O_DIRECTORY makes the open fail if the path is not a folder; O_NOFOLLOW makes it fail if the
  // last part of a file's path is a link.
  if (int e = hostfile::Open(host.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : O_NOFOLLOW), 0, &fd))
    return ErrnoToWin32(e);
  int err = hostfile::Sync(fd);
  close(fd);
  if (err) return ErrnoToWin32(err);
  // Reported only once the sync has succeeded.
  vandu::win32::NoteSynced(host);
  return 0;
}

// What MOVEFILE_WRITE_THROUGH asks after a rename: the folders' entries on
// the disk.
DWORD SyncFolders(const std::string& from, const std::string& to) {
  // The target's folder goes first, so the new name is synced before the removal of the old one. A
  // rename within one folder needs a single sync.
  if (DWORD e = SyncPath(Parent(to), true)) return e;
  if (Parent(from) != Parent(to)) return SyncPath(Parent(from), true);
  return 0;
}

// Copies a regular file's data, last-write time and attributes. The target
// is opened the way CreateFile would (share modes apply).
DWORD CopyData(const Resolved& src, const std::u16string& to, bool failIfExists, bool sync = false) {
  HANDLE in = OpenFile(src.full, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
  if (in == INVALID_HANDLE_VALUE) return GetLastError();
  auto fin = FileOf(in);
  // NORMAL is taken out so that the value can be tested for 0 and combined with other bits below.
  DWORD attr = AttributesOf(src.host, src.st, fin->fd) & ~FILE_ATTRIBUTE_NORMAL;
  // Share mode 0 keeps others from opening the target while it is incomplete. READONLY is held
  // back here and written with the other attributes after the data.
  HANDLE out =
      OpenFile(to, GENERIC_WRITE, 0, failIfExists ? CREATE_NEW : CREATE_ALWAYS, attr & ~FILE_ATTRIBUTE_READONLY);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    CloseHandle(in);
    return e;
  }
  auto fout = FileOf(out);
  DWORD e = 0;
  // Data moves in pieces of at most 65536 bytes. With full reads, a 150000-byte file takes 65536 +
  // 65536 + 18928, and a further read returning 0 ends the loop.
  char buf[1 << 16];
  for (;;) {
    size_t n = 0;
    if (int err = hostfile::Read(fin->fd, buf, sizeof buf, -1, &n)) {
      e = ErrnoToWin32(err);
      break;
    }
    if (n == 0) break;
    if (int err = hostfile::WriteAll(fout->fd, buf, n, -1)) {
      e = ErrnoToWin32(err);
      break;
    }
  }
  if (!e) {
    // Done after the last write, which would otherwise set a new modification time. The access
    // time comes from before the copy, so reading the source does not show in it.
    struct timespec ts[2] = {src.st.st_atim, src.st.st_mtim};
    futimens(fout->fd, ts);
    WriteAttributes(fout->host, attr ? attr : FILE_ATTRIBUTE_ARCHIVE, fout->fd);
    // Last, so that the flush also follows the changes to times and attributes.
    if (sync && !fout->Flush()) e = GetLastError();
  }
  if (e) {
    fout->deleteOnClose = true;  // no partial copy is left behind
  }
  CloseHandle(in);
  CloseHandle(out);
  return e;
}

}  // namespace

// Deletes a file, never a folder. The checks run from existence to type, drive, attribute and
// owner, and the first that fails decides the error code.
BOOL DeleteFileW(LPCWSTR name) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  Resolved r;
  if (DWORD e = Resolve(name, r)) return Fail(e);
  if (!r.exists) return Fail(NotFound(r));
  if (S_ISDIR(r.st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (r.drive.readOnly) return Fail(ERROR_WRITE_PROTECT);
  if (AttributesOf(r) & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD e = CheckOwnerAccess(r)) return Fail(e);
  // Held until return, so the answer of CheckDeleteAllowed still stands when the name is removed.
  ShareGuard guard;
  if (DWORD e = CheckDeleteAllowed(r.dirFd, r.leaf.c_str())) return Fail(e);
  if (int e = hostfile::RemoveAt(r.dirFd, r.leaf.c_str(), 0)) return Fail(ErrnoToWin32(e));
  // Only after success. A side table row left behind would hand its attributes to the next file
  // created under this path.
  MetaRemoved(r.host);
  return TRUE;
}

// Passes a null name on as null, so the wide function answers ERROR_INVALID_PARAMETER instead of
// resolving an empty string. The other A functions work the same way.
BOOL DeleteFileA(LPCSTR name) {
  WideArg w(name);
  return DeleteFileW(w.isNull ? nullptr : w.value.c_str());
}

// Renames where the host can, and otherwise copies and deletes if MOVEFILE_COPY_ALLOWED is set and
// the source is not a folder.
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (!from || !to) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & MOVEFILE_DELAY_UNTIL_REBOOT) return Fail(ERROR_NOT_SUPPORTED);
  Resolved s, d;
  if (DWORD e = Resolve(from, s)) return Fail(e);
  if (!s.exists) return Fail(NotFound(s));
  if (s.isRoot || s.self) return Fail(ERROR_ACCESS_DENIED);  // a drive root or the program folder
  if (DWORD e = Resolve(to, d)) return Fail(e);
  if (!d.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
  if (s.drive.readOnly || d.drive.readOnly) return Fail(ERROR_WRITE_PROTECT);
  if (DWORD e = CheckOwnerAccess(s)) return Fail(e);
  // A replaced file counts as deleted, so its owner has a say too, besides the source's owner and
  // the folder that receives the entry.
  if (d.exists)
    if (DWORD e = CheckOwnerAccess(d)) return Fail(e);
  if (DWORD e = CheckCreateAccess(d)) return Fail(e);
  std::string target = d.host;
  bool writeThrough = (flags & MOVEFILE_WRITE_THROUGH) != 0;
  // The moved file's data reaches the disk before its new name does.
  if (writeThrough && S_ISREG(s.st.st_mode))
    if (DWORD e = SyncPath(s.host, false)) return Fail(e);
  // Has to come before the replace test: renaming "a.txt" to "A.TXT" resolves to the existing file
  // itself and would end in ERROR_ALREADY_EXISTS.
  if (d.exists && SameFile(s.st, d.st)) {
    // The same file under another spelling: a change of case only.
    const std::string name = WideToUtf8(d.lastName);
    // Keeps the folder as resolved but takes the last part as the caller spelled it.
    target = Parent(d.host) + "/" + name;
    // The spelling is already the wanted one, so there is nothing to rename.
    if (target == s.host) return TRUE;
    if (int e = hostfile::RenameAt(s.dirFd, s.leaf.c_str(), d.dirFd, name.c_str(), 0)) return Fail(ErrnoToWin32(e));
    MetaMoved(s.host, target);
    if (writeThrough)
      if (DWORD e = SyncFolders(s.host, target)) return Fail(e);
    return TRUE;
  }
  bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  if (d.exists) {
    if (!replace) return Fail(ERROR_ALREADY_EXISTS);
    // A folder is never replaced, even with MOVEFILE_REPLACE_EXISTING.
    if (S_ISDIR(d.st.st_mode) || d.isRoot) return Fail(ERROR_ACCESS_DENIED);
    if (AttributesOf(d) & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
  }
  {
    // The enclosing block must end before the copy fallback, because DeleteFileW takes a
    // ShareGuard of its own and the std::mutex behind it cannot be locked twice by one thread.
    ShareGuard guard;
    if (DWORD e = CheckDeleteAllowed(s.dirFd, s.leaf.c_str())) return Fail(e);
    if (d.exists)
      if (DWORD e = CheckDeleteAllowed(d.dirFd, d.leaf.c_str())) return Fail(e);
    // d.exists may be out of date by now, so without the replace flag the host itself is asked to
    // refuse an existing target.
    int rc = hostfile::RenameAt(s.dirFd, s.leaf.c_str(), d.dirFd, d.leaf.c_str(), replace ? 0 : RENAME_NOREPLACE);
    if (rc == EINVAL && !replace) {  // host file system without RENAME_NOREPLACE
      struct stat st;
      // Not following links means that even a link leading nowhere counts as an existing target.
      if (fstatat(d.dirFd, d.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Fail(ERROR_ALREADY_EXISTS);
      rc = hostfile::RenameAt(s.dirFd, s.leaf.c_str(), d.dirFd, d.leaf.c_str(), 0);
    }
    if (rc == 0) {
      MetaMoved(s.host, target);
      if (writeThrough)
        if (DWORD e = SyncFolders(s.host, target)) return Fail(e);
      return TRUE;
    }
    if (rc == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    // Only EXDEV goes on to the copy below; any other error ends the move.
    if (rc != EXDEV) return Fail(ErrnoToWin32(rc));
  }
  // Another host file system: copy and delete, when allowed.
  if (!(flags & MOVEFILE_COPY_ALLOWED) || S_ISDIR(s.st.st_mode)) return Fail(ERROR_NOT_SAME_DEVICE);
  // Without the replace flag CopyData creates the target with CREATE_NEW. With write-through it
  // flushes the copy before the source is deleted.
  if (DWORD e = CopyData(s, d.full, !replace, writeThrough)) return Fail(e);
  if (!DeleteFileW(s.full.c_str())) {
    // Saved first, because the next DeleteFileW may overwrite the last error.
    DWORD e = GetLastError();
    DeleteFileW(d.full.c_str());
    return Fail(e);
  }
  if (writeThrough)
    if (DWORD e = SyncFolders(s.host, d.host)) return Fail(e);
  return TRUE;
}

BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  WideArg a(from), b(to);
  return MoveFileExW(a.isNull ? nullptr : a.value.c_str(), b.isNull ? nullptr : b.value.c_str(), flags);
}

// May cross host file systems but does not replace an existing target.
BOOL MoveFileW(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }
BOOL MoveFileA(LPCSTR from, LPCSTR to) { return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
  if (!from || !to) return Fail(ERROR_INVALID_PARAMETER);
  Resolved s, d;
  if (DWORD e = Resolve(from, s)) return Fail(e);
  if (!s.exists) return Fail(NotFound(s));
  if (S_ISDIR(s.st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD e = Resolve(to, d)) return Fail(e);
  if (!d.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
  if (d.exists) {
    // Must be caught before CopyData, whose CREATE_ALWAYS would empty the file that is about to be
    // read.
    if (SameFile(s.st, d.st)) return Fail(ERROR_SHARING_VIOLATION);
    if (failIfExists) return Fail(ERROR_FILE_EXISTS);
    if (S_ISDIR(d.st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  }
  // failIfExists is passed on so that a target created since the test above is still refused,
  // through CREATE_NEW.
  if (DWORD e = CopyData(s, d.full, failIfExists)) return Fail(e);
  return TRUE;
}

BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
  WideArg a(from), b(to);
  return CopyFileW(a.isNull ? nullptr : a.value.c_str(), b.isNull ? nullptr : b.value.c_str(), failIfExists);
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  Resolved r;
  if (DWORD e = Resolve(name, r)) return Fail(e);
  if (r.exists) return Fail(ERROR_ALREADY_EXISTS);
  if (!r.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
  if (r.drive.readOnly) return Fail(ERROR_WRITE_PROTECT);
  if (DWORD e = CheckCreateAccess(r)) return Fail(e);
  if (int e = hostfile::MakeDirAt(r.dirFd, r.leaf.c_str(), 0700)) return Fail(ErrnoToWin32(e));
  // The new folder is marked through a descriptor, and O_NOFOLLOW refuses a link found under its
  // name.
  HostFd made(openat(r.dirFd, r.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made) {
    // Protection comes from the caller's access list or is inherited from a protected parent.
    if (ProtectingDacl(sa) || ParentProtected(r)) MarkProtected(r.host, made.get());
    // Without a recorded value TimesOf would report the modification time, which shifts whenever
    // entries are added or removed.
    WriteCreationTime(r.host, NowFiletime(), made.get());
  }
  return TRUE;
}

BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES sa) {
  WideArg w(name);
  return CreateDirectoryW(w.isNull ? nullptr : w.value.c_str(), sa);
}

// Accepts folders and links to folders. r.st describes what a link leads to, so S_ISDIR holds for
// both, and r.link then selects a plain unlink, since the host's folder removal refuses links.
BOOL RemoveDirectoryW(LPCWSTR name) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  Resolved r;
  if (DWORD e = Resolve(name, r)) return Fail(e);
  if (!r.exists) return Fail(NotFound(r));
  if (!S_ISDIR(r.st.st_mode)) return Fail(ERROR_DIRECTORY);
  if (r.isRoot || r.self) return Fail(ERROR_ACCESS_DENIED);
  if (r.drive.readOnly) return Fail(ERROR_WRITE_PROTECT);
  if (AttributesOf(r) & FILE_ATTRIBUTE_READONLY) return Fail(ERROR_ACCESS_DENIED);
  if (DWORD e = CheckOwnerAccess(r)) return Fail(e);
  ShareGuard guard;
  if (DWORD e = CheckDeleteAllowed(r.dirFd, r.leaf.c_str())) return Fail(e);
  // A link to a folder goes itself; what it leads to stays.
  if (int e = hostfile::RemoveAt(r.dirFd, r.leaf.c_str(), r.link ? 0 : AT_REMOVEDIR))
    return Fail(e == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrnoToWin32(e));
  MetaRemoved(r.host);
  return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR name) {
  WideArg w(name);
  return RemoveDirectoryW(w.isNull ? nullptr : w.value.c_str());
}

namespace {

// Attributes of a resolved, existing path; drive roots are directories.
DWORD RootAware(const Resolved& r) { return r.isRoot ? FILE_ATTRIBUTE_DIRECTORY : AttributesOf(r); }

}  // namespace

DWORD GetFileAttributesW(LPCWSTR name) {
  if (!name) return SetLastError(ERROR_INVALID_PARAMETER), INVALID_FILE_ATTRIBUTES;
  Resolved r;
  DWORD e = Resolve(name, r);
  // NotFound picks the error code for a name that resolved but does not exist; an error from
  // Resolve itself is kept.
  if (!e && !r.exists) e = NotFound(r);
  if (e) {
    SetLastError(e);
    return INVALID_FILE_ATTRIBUTES;
  }
  return RootAware(r);
}

DWORD GetFileAttributesA(LPCSTR name) {
  WideArg w(name);
  return GetFileAttributesW(w.isNull ? nullptr : w.value.c_str());
}

BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (!name || !info) return Fail(ERROR_INVALID_PARAMETER);
  if (level != GetFileExInfoStandard) return Fail(ERROR_INVALID_PARAMETER);
  Resolved r;
  DWORD e = Resolve(name, r);
  if (!e && !r.exists) e = NotFound(r);
  if (e) return Fail(e);
  auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  // Read once and used for both attributes and times, which spares a second lookup.
  const FileMeta meta = ReadMeta(r);
  d->dwFileAttributes = r.isRoot ? FILE_ATTRIBUTE_DIRECTORY : AttributesOf(meta, r.st, nullptr);
  // Same rule as in AttributesOf for a resolved path: NORMAL may not stand beside another bit.
  if (r.link) d->dwFileAttributes = (d->dwFileAttributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_REPARSE_POINT;
  uint64_t c, a, w;
  TimesOf(meta, r.st, &c, &a, &w);
  d->ftCreationTime = Ft(c);
  d->ftLastAccessTime = Ft(a);
  d->ftLastWriteTime = Ft(w);
  // Folders report 0 rather than the host's own figure. A 5 GiB file, 0x140000000 bytes, splits
  // into high 1 and low 0x40000000.
  uint64_t size = S_ISDIR(r.st.st_mode) ? 0 : uint64_t(r.st.st_size);
  d->nFileSizeHigh = DWORD(size >> 32);
  d->nFileSizeLow = DWORD(size);
  return TRUE;
}

BOOL GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  WideArg w(name);
  return GetFileAttributesExW(w.isNull ? nullptr : w.value.c_str(), level, info);
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  Resolved r;
  DWORD e = Resolve(name, r);
  if (!e && !r.exists) e = NotFound(r);
  if (e) return Fail(e);
  if (r.drive.readOnly) return Fail(ERROR_WRITE_PROTECT);
  // WriteAttributes drops bits that are not stored: passing NORMAL stores 0, and a DIRECTORY bit
  // is ignored without an error.
  if (!WriteAttributes(r, attributes)) return Fail(ErrnoToWin32(errno));
  return TRUE;
}

BOOL SetFileAttributesA(LPCSTR name, DWORD attributes) {
  WideArg w(name);
  return SetFileAttributesW(w.isNull ? nullptr : w.value.c_str(), attributes);
}

// Takes 0 (exists), 2 (write), 4 (read) or 6 (both); another bit, such as 1, gives EINVAL.
// Existence is enough for 0 and 4, and every failure to resolve is reported as ENOENT.
int _waccess(const char16_t* path, int mode) {
  if (!path || (mode & ~6)) {
    errno = EINVAL;
    return -1;
  }
  Resolved r;
  if (Resolve(path, r) || !r.exists) {
    errno = ENOENT;
    return -1;
  }
  // Only files carry the read-only attribute that _access honours.
  if ((mode & 2) && (r.drive.readOnly || (!S_ISDIR(r.st.st_mode) && (AttributesOf(r) & FILE_ATTRIBUTE_READONLY)))) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

int _access(const char* path, int mode) {
  WideArg w(path);
  return _waccess(w.isNull ? nullptr : w.value.c_str(), mode);
}
