// Internal pieces shared by the file, path, drive and registry sources.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "win32/codepage.h"
#include "win32/files.h"

namespace vandu::detail {

// A host descriptor closed with the object.
class HostFd {
 public:
  HostFd() = default;
  explicit HostFd(int fd) : fd_(fd) {}
  HostFd(HostFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  HostFd& operator=(HostFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  HostFd(const HostFd&) = delete;
  HostFd& operator=(const HostFd&) = delete;
  ~HostFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A folder paths may not leave (a drive's root or the program folder), held
// open (O_PATH) so that lookups go from it rather than from its path.
struct HostRoot {
  HostFd fd;
  std::string real;  // canonical host path
  dev_t dev = 0;
  ino_t ino = 0;
};

// A Windows path resolved to the host. Every component but the last is
// reached from the root folder without a link (a link on the way is
// followed only to its real place inside the root), so work on the final
// component goes through `dir` and cannot leave the drive, whatever is
// renamed or linked meanwhile.
struct Resolved {
  std::u16string full;  // normalized Windows path, e.g. u"C:\\dir\\name"
  std::string host;     // host path
  std::string base;     // host folder the path may not leave (drive or mapped folder)
  DriveInfo drive;
  bool isRoot = false;        // the drive's root itself
  bool exists = false;        // the final component exists
  bool parentExists = false;  // every component but the last exists
  struct stat st {};          // valid when exists
  std::u16string lastName;    // final component as given (wildcards kept)

  std::shared_ptr<const HostRoot> root;  // set on success
  bool self = false;                     // the path names `base` itself
  int dirFd = -1;                        // folder holding the final component (root's or ownDir), when parentExists
  HostFd ownDir;
  std::string leaf;   // host name of the final component in that folder
  bool link = false;  // the final component is a link (st describes where it leads)
  HostFd targetDir;   // for a link: the folder holding its target, reached without links
  std::string targetName;

  // The final entry for *at calls: (dirFd, leaf), or (root, ".") for `base`.
  int EntryFd() const { return self ? root->fd.get() : dirFd; }
  const char* EntryName() const { return self ? "." : leaf.c_str(); }
  // What the final component is (a link's target) as folder and name; no
  // folder (-1) for `base` itself.
  int ObjectDir() const { return self ? -1 : link ? targetDir.get() : dirFd; }
  const std::string& ObjectName() const { return link ? targetName : leaf; }
};

// Resolves a Windows path. wildcardsInLast lets '*' and '?' stand in the last
// component (for FindFirstFile); that component is then not looked up.
// Returns 0 or a Win32 error.
DWORD Resolve(std::u16string_view path, Resolved& out, bool wildcardsInLast = false);

// Where a link inside `root` leads: its target's folder (reached without
// links) and name, with the target's lstat. False when it leads off the
// drive or nowhere.
bool LinkTarget(const HostRoot& root, const std::string& link, HostFd* dir, std::string* name, struct stat* st);

// Opens what a resolved, existing path names (a link's target), never
// through a link put there since.
inline int OpenObject(const Resolved& r, int flags) {
  return r.self ? openat(r.root->fd.get(), ".", flags)
                : openat(r.ObjectDir(), r.ObjectName().c_str(), flags | O_NOFOLLOW);
}

// Normalized absolute Windows path (GetFullPathName's rules) or an error.
DWORD FullPath(std::u16string_view path, std::u16string& full);

// Error for a missing object: file or path not found depending on the parent.
inline DWORD NotFound(const Resolved& r) { return r.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND; }

std::u16string CurrentDirectory();
void SetCurrentDirectoryPath(std::u16string dir);

// Unix time (ns) <-> FILETIME (100 ns since 1601).
uint64_t UnixNsToFiletime(int64_t ns);
int64_t FiletimeToUnixNs(uint64_t ft);
inline uint64_t Ft(const FILETIME& f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; }
inline FILETIME Ft(uint64_t v) { return FILETIME{DWORD(v), DWORD(v >> 32)}; }

// DOS attributes and creation time of a host file.
struct FileMeta {
  DWORD attributes = 0;  // READONLY|HIDDEN|SYSTEM|ARCHIVE|... without DIRECTORY
  bool hasAttributes = false;
  uint64_t creation = 0;  // FILETIME, 0 when unknown
};
// withCreation false: the attributes alone (creation stays 0).
FileMeta ReadMeta(const std::string& host, int fd = -1, bool withCreation = true);
bool WriteAttributes(const std::string& host, DWORD attributes, int fd = -1);
bool WriteCreationTime(const std::string& host, uint64_t filetime, int fd = -1);
// The same for a resolved path, through its folder (no walk of the path).
FileMeta ReadMeta(const Resolved& r, bool withCreation = true);
// `name` in folder dirFd (no link followed; by host path when dirFd < 0).
FileMeta ReadMetaAt(int dirFd, const std::string& name, const std::string& host, bool withCreation = true);
bool WriteAttributes(const Resolved& r, DWORD attributes);
// An extended attribute of `name` in folder `dirFd` (no link followed), or
// of `host` when dirFd < 0 or the host cannot read one relative to a
// folder. The getxattr contract: size, or -1 with errno.
ssize_t GetXattrAt(int dirFd, const std::string& name, const std::string& host, const char* attr, void* buf, size_t n);
int SetXattrAt(int dirFd, const std::string& name, const std::string& host, const char* attr, const void* buf,
               size_t n);
// Whether the change time of the files in folder dirFd moves with every
// change of their attributes and creation time as well as of their data
// and other times: a local file system that keeps them in extended
// attributes (not a side table, not a FUSE or FAT file system of its own).
bool ChangeTimeCoversMeta(int dirFd);
// Whether a statfs type is one of the host's own local disk or memory file
// systems (ext2/3/4, xfs, btrfs, tmpfs, f2fs).
bool LocalHostFileSystem(unsigned long type);
// Keeps the side table (where the host has no extended attributes) in step.
void MetaMoved(const std::string& from, const std::string& to);
void MetaRemoved(const std::string& host);

// Attributes as GetFileAttributes reports them for a stat result.
DWORD AttributesOf(const std::string& host, const struct stat& st, int fd = -1);
DWORD AttributesOf(const Resolved& r);
// The same from metadata read already (one ReadMeta for both).
DWORD AttributesOf(const FileMeta& m, const struct stat& st, const std::string* host);
void TimesOf(const FileMeta& m, const struct stat& st, uint64_t* creation, uint64_t* access, uint64_t* write);
// Creation/access/write FILETIMEs of a host file.
void TimesOf(const std::string& host, const struct stat& st, uint64_t* creation, uint64_t* access, uint64_t* write,
             int fd = -1);

// Copies a bounded string result into a caller buffer the Windows way:
// returns the length without NUL on success, else the size needed with NUL.
DWORD CopyOut(std::u16string_view s, LPWSTR buffer, DWORD size);
DWORD CopyOut(std::string_view s, LPSTR buffer, DWORD size);

// Wide form of a narrow (GBK) argument; null stays null.
struct WideArg {
  explicit WideArg(LPCSTR s) : isNull(!s) {
    if (s) value = GbkToWide(s);
  }
  bool isNull;
  std::u16string value;
};

}  // namespace vandu::detail
