// Internal pieces shared by the file, path, drive and registry sources.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "win32/codepage.h"
#include "win32/files.h"

namespace vandu::detail {

// A Windows path resolved to the host.
struct Resolved {
  std::u16string full;  // normalized Windows path, e.g. u"C:\\dir\\name"
  std::string host;     // host path
  std::string base;     // host folder the path may not leave (drive or mapped folder)
  DriveInfo drive;
  bool isRoot = false;         // the drive's root itself
  bool exists = false;         // the final component exists
  bool parentExists = false;   // every component but the last exists
  struct stat st {};           // valid when exists
  std::u16string lastName;     // final component as given (wildcards kept)
};

// Resolves a Windows path. wildcardsInLast lets '*' and '?' stand in the last
// component (for FindFirstFile); that component is then not looked up.
// Returns 0 or a Win32 error.
DWORD Resolve(std::u16string_view path, Resolved& out, bool wildcardsInLast = false);
// This process created the file or folder at `host`: lookups in its folder
// (and in it, for a folder) need not read the listing again.
void NoteCreated(const std::string& host, bool folder);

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
  DWORD attributes = 0;      // READONLY|HIDDEN|SYSTEM|ARCHIVE|... without DIRECTORY
  bool hasAttributes = false;
  uint64_t creation = 0;     // FILETIME, 0 when unknown
};
// withCreation false: the attributes alone (creation stays 0).
FileMeta ReadMeta(const std::string& host, int fd = -1, bool withCreation = true);
bool WriteAttributes(const std::string& host, DWORD attributes, int fd = -1);
bool WriteCreationTime(const std::string& host, uint64_t filetime, int fd = -1);
// Keeps the side table (where the host has no extended attributes) in step.
void MetaMoved(const std::string& from, const std::string& to);
void MetaRemoved(const std::string& host);

// Attributes as GetFileAttributes reports them for a stat result.
DWORD AttributesOf(const std::string& host, const struct stat& st, int fd = -1);
// The same from metadata read already (one ReadMeta for both).
DWORD AttributesOf(const FileMeta& m, const struct stat& st, const std::string* host);
void TimesOf(const FileMeta& m, const struct stat& st, uint64_t* creation, uint64_t* access, uint64_t* write);
// Creation/access/write FILETIMEs of a host file.
void TimesOf(const std::string& host, const struct stat& st, uint64_t* creation, uint64_t* access,
             uint64_t* write, int fd = -1);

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
