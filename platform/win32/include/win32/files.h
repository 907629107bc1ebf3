// Files, directories, paths and drives of the machine.
//
// Windows paths ("C:\dir\name", "\\.\DEVICE", relative paths) map through the
// machine's drive table to host folders under the machine root. Lookups are
// case-insensitive and keep case; host names are UTF-8. Every narrow (A)
// function takes GBK text, every wide (W) function UTF-16; the unsuffixed
// names are overloads for both.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/base.h"
#include "win32/types.h"

// Access rights specific to files.
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FFu)

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

#define DRIVE_UNKNOWN 0u
#define DRIVE_NO_ROOT_DIR 1u
#define DRIVE_REMOVABLE 2u
#define DRIVE_FIXED 3u
#define DRIVE_REMOTE 4u
#define DRIVE_CDROM 5u
#define DRIVE_RAMDISK 6u

#define FILE_CASE_SENSITIVE_SEARCH 0x00000001u
#define FILE_CASE_PRESERVED_NAMES 0x00000002u
#define FILE_UNICODE_ON_DISK 0x00000004u
#define FILE_PERSISTENT_ACLS 0x00000008u

typedef struct _WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef WIN32_FIND_DATAA WIN32_FIND_DATA;
typedef LPWIN32_FIND_DATAA LPWIN32_FIND_DATA;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0, GetFileExMaxInfoLevel } GET_FILEEX_INFO_LEVELS;

// --- Files -----------------------------------------------------------------

// Paths of the form "\\.\NAME" go to the device-open hook (below).
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
// Dispatch to the handle's object (files, devices, pipes alike). For files,
// an OVERLAPPED gives the offset and the call completes at once.
BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED ov);
BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov);
BOOL FlushFileBuffers(HANDLE h);
DWORD SetFilePointer(HANDLE h, LONG distanceLow, PLONG distanceHigh, DWORD method);
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPointer, DWORD method);
BOOL SetEndOfFile(HANDLE h);
DWORD GetFileSize(HANDLE h, LPDWORD sizeHigh);
BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size);
BOOL GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);

BOOL DeleteFileA(LPCSTR name);
BOOL DeleteFileW(LPCWSTR name);
BOOL MoveFileA(LPCSTR from, LPCSTR to);
BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags);
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists);
BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists);
BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES sa);
BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa);
BOOL RemoveDirectoryA(LPCSTR name);
BOOL RemoveDirectoryW(LPCWSTR name);

// Patterns: '*' and '?' in the last component, matched without regard to case.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);

DWORD GetFileAttributesA(LPCSTR name);
DWORD GetFileAttributesW(LPCWSTR name);
BOOL GetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);
BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);
BOOL SetFileAttributesA(LPCSTR name, DWORD attributes);
BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes);

// C runtime test of a path: mode 0 existence, 2 writing, 4 reading, 6 both.
// 0 when allowed; else -1 with errno ENOENT, EACCES (read-only file or drive)
// or EINVAL (bad mode).
int _access(const char* path, int mode);
int _waccess(const char16_t* path, int mode);

// --- Paths -----------------------------------------------------------------

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
BOOL SetCurrentDirectoryA(LPCSTR path);
BOOL SetCurrentDirectoryW(LPCWSTR path);
DWORD GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart);
DWORD GetFullPathNameW(LPCWSTR name, DWORD size, LPWSTR buffer, LPWSTR* filePart);
// The path with each component as stored (there are no 8.3 names to expand).
// Fails with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when a part is
// missing; a buffer too small gets nothing and the size needed with the NUL
// is returned. The same buffer may be given for both paths.
DWORD GetLongPathNameA(LPCSTR shortPath, LPSTR longPath, DWORD size);
DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD size);
// The path as given, once it exists (no part has a short form).
DWORD GetShortPathNameA(LPCSTR longPath, LPSTR shortPath, DWORD size);
DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD size);
DWORD GetTempPathA(DWORD size, LPSTR buffer);
DWORD GetTempPathW(DWORD size, LPWSTR buffer);
// unique 0: makes a new empty file with a unique name; else only forms the name.
UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR tempFileName);
UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFileName);
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
// module NULL: the running program, as "C:\Program Files\Vandu\NAME.exe".
// Other values are the handles LoadLibrary returns.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

// --- Drives ----------------------------------------------------------------

DWORD GetLogicalDrives();
DWORD GetLogicalDriveStringsA(DWORD size, LPSTR buffer);
DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer);
UINT GetDriveTypeA(LPCSTR root);
UINT GetDriveTypeW(LPCWSTR root);
// "\\?\Volume{GUID}\" of the volume at a drive root ("X:\") or a volume
// interface path with a trailing backslash: one name per storage device.
BOOL GetVolumeNameForVolumeMountPointA(LPCSTR mountPoint, LPSTR volumeName, DWORD size);
BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, LPDWORD serial,
                           LPDWORD maxComponentLength, LPDWORD fsFlags, LPSTR fsName, DWORD fsNameSize);
BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serial,
                           LPDWORD maxComponentLength, LPDWORD fsFlags, LPWSTR fsName, DWORD fsNameSize);
// Sets (empty or NULL label: removes) the volume label of the drive `root`
// ("X:\"; NULL: the current drive). A FAT drive writes it to its file system
// in the OEM code page, upper-cased, at most 11 bytes; other drives keep it
// in the drive table (at most 32 characters).
BOOL SetVolumeLabelA(LPCSTR root, LPCSTR label);
BOOL SetVolumeLabelW(LPCWSTR root, LPCWSTR label);
BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                       LPDWORD totalClusters);
BOOL GetDiskFreeSpaceW(LPCWSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                       LPDWORD totalClusters);
BOOL GetDiskFreeSpaceExA(LPCSTR root, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total, PULARGE_INTEGER totalFree);
BOOL GetDiskFreeSpaceExW(LPCWSTR root, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total, PULARGE_INTEGER totalFree);

// --- Unsuffixed names for both widths ---------------------------------------

inline HANDLE CreateFile(LPCSTR n, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD d, DWORD f, HANDLE t) {
  return CreateFileA(n, a, s, sa, d, f, t);
}
inline HANDLE CreateFile(LPCWSTR n, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD d, DWORD f, HANDLE t) {
  return CreateFileW(n, a, s, sa, d, f, t);
}
inline BOOL DeleteFile(LPCSTR n) { return DeleteFileA(n); }
inline BOOL DeleteFile(LPCWSTR n) { return DeleteFileW(n); }
inline BOOL MoveFile(LPCSTR a, LPCSTR b) { return MoveFileA(a, b); }
inline BOOL MoveFile(LPCWSTR a, LPCWSTR b) { return MoveFileW(a, b); }
inline BOOL MoveFileEx(LPCSTR a, LPCSTR b, DWORD f) { return MoveFileExA(a, b, f); }
inline BOOL MoveFileEx(LPCWSTR a, LPCWSTR b, DWORD f) { return MoveFileExW(a, b, f); }
inline BOOL CopyFile(LPCSTR a, LPCSTR b, BOOL f) { return CopyFileA(a, b, f); }
inline BOOL CopyFile(LPCWSTR a, LPCWSTR b, BOOL f) { return CopyFileW(a, b, f); }
inline BOOL CreateDirectory(LPCSTR n, LPSECURITY_ATTRIBUTES sa) { return CreateDirectoryA(n, sa); }
inline BOOL CreateDirectory(LPCWSTR n, LPSECURITY_ATTRIBUTES sa) { return CreateDirectoryW(n, sa); }
inline BOOL RemoveDirectory(LPCSTR n) { return RemoveDirectoryA(n); }
inline BOOL RemoveDirectory(LPCWSTR n) { return RemoveDirectoryW(n); }
inline HANDLE FindFirstFile(LPCSTR p, LPWIN32_FIND_DATAA d) { return FindFirstFileA(p, d); }
inline HANDLE FindFirstFile(LPCWSTR p, LPWIN32_FIND_DATAW d) { return FindFirstFileW(p, d); }
inline BOOL FindNextFile(HANDLE h, LPWIN32_FIND_DATAA d) { return FindNextFileA(h, d); }
inline BOOL FindNextFile(HANDLE h, LPWIN32_FIND_DATAW d) { return FindNextFileW(h, d); }
inline DWORD GetFileAttributes(LPCSTR n) { return GetFileAttributesA(n); }
inline DWORD GetFileAttributes(LPCWSTR n) { return GetFileAttributesW(n); }
inline BOOL GetFileAttributesEx(LPCSTR n, GET_FILEEX_INFO_LEVELS l, LPVOID i) { return GetFileAttributesExA(n, l, i); }
inline BOOL GetFileAttributesEx(LPCWSTR n, GET_FILEEX_INFO_LEVELS l, LPVOID i) { return GetFileAttributesExW(n, l, i); }
inline BOOL SetFileAttributes(LPCSTR n, DWORD a) { return SetFileAttributesA(n, a); }
inline BOOL SetFileAttributes(LPCWSTR n, DWORD a) { return SetFileAttributesW(n, a); }
inline DWORD GetCurrentDirectory(DWORD s, LPSTR b) { return GetCurrentDirectoryA(s, b); }
inline DWORD GetCurrentDirectory(DWORD s, LPWSTR b) { return GetCurrentDirectoryW(s, b); }
inline BOOL SetCurrentDirectory(LPCSTR p) { return SetCurrentDirectoryA(p); }
inline BOOL SetCurrentDirectory(LPCWSTR p) { return SetCurrentDirectoryW(p); }
inline DWORD GetFullPathName(LPCSTR n, DWORD s, LPSTR b, LPSTR* f) { return GetFullPathNameA(n, s, b, f); }
inline DWORD GetFullPathName(LPCWSTR n, DWORD s, LPWSTR b, LPWSTR* f) { return GetFullPathNameW(n, s, b, f); }
inline DWORD GetLongPathName(LPCSTR s, LPSTR l, DWORD n) { return GetLongPathNameA(s, l, n); }
inline DWORD GetLongPathName(LPCWSTR s, LPWSTR l, DWORD n) { return GetLongPathNameW(s, l, n); }
inline DWORD GetShortPathName(LPCSTR l, LPSTR s, DWORD n) { return GetShortPathNameA(l, s, n); }
inline DWORD GetShortPathName(LPCWSTR l, LPWSTR s, DWORD n) { return GetShortPathNameW(l, s, n); }
inline DWORD GetTempPath(DWORD s, LPSTR b) { return GetTempPathA(s, b); }
inline DWORD GetTempPath(DWORD s, LPWSTR b) { return GetTempPathW(s, b); }
inline UINT GetTempFileName(LPCSTR p, LPCSTR x, UINT u, LPSTR o) { return GetTempFileNameA(p, x, u, o); }
inline UINT GetTempFileName(LPCWSTR p, LPCWSTR x, UINT u, LPWSTR o) { return GetTempFileNameW(p, x, u, o); }
inline UINT GetWindowsDirectory(LPSTR b, UINT s) { return GetWindowsDirectoryA(b, s); }
inline UINT GetWindowsDirectory(LPWSTR b, UINT s) { return GetWindowsDirectoryW(b, s); }
inline UINT GetSystemDirectory(LPSTR b, UINT s) { return GetSystemDirectoryA(b, s); }
inline UINT GetSystemDirectory(LPWSTR b, UINT s) { return GetSystemDirectoryW(b, s); }
inline DWORD GetModuleFileName(HMODULE m, LPSTR b, DWORD s) { return GetModuleFileNameA(m, b, s); }
inline DWORD GetModuleFileName(HMODULE m, LPWSTR b, DWORD s) { return GetModuleFileNameW(m, b, s); }
inline DWORD GetLogicalDriveStrings(DWORD s, LPSTR b) { return GetLogicalDriveStringsA(s, b); }
inline DWORD GetLogicalDriveStrings(DWORD s, LPWSTR b) { return GetLogicalDriveStringsW(s, b); }
inline UINT GetDriveType(LPCSTR r) { return GetDriveTypeA(r); }
inline UINT GetDriveType(LPCWSTR r) { return GetDriveTypeW(r); }
inline BOOL GetVolumeInformation(LPCSTR r, LPSTR v, DWORD vs, LPDWORD s, LPDWORD m, LPDWORD f, LPSTR n, DWORD ns) {
  return GetVolumeInformationA(r, v, vs, s, m, f, n, ns);
}
inline BOOL GetVolumeInformation(LPCWSTR r, LPWSTR v, DWORD vs, LPDWORD s, LPDWORD m, LPDWORD f, LPWSTR n, DWORD ns) {
  return GetVolumeInformationW(r, v, vs, s, m, f, n, ns);
}
inline BOOL SetVolumeLabel(LPCSTR r, LPCSTR l) { return SetVolumeLabelA(r, l); }
inline BOOL SetVolumeLabel(LPCWSTR r, LPCWSTR l) { return SetVolumeLabelW(r, l); }
inline BOOL GetDiskFreeSpace(LPCSTR r, LPDWORD a, LPDWORD b, LPDWORD c, LPDWORD d) {
  return GetDiskFreeSpaceA(r, a, b, c, d);
}
inline BOOL GetDiskFreeSpace(LPCWSTR r, LPDWORD a, LPDWORD b, LPDWORD c, LPDWORD d) {
  return GetDiskFreeSpaceW(r, a, b, c, d);
}
inline BOOL GetDiskFreeSpaceEx(LPCSTR r, PULARGE_INTEGER a, PULARGE_INTEGER b, PULARGE_INTEGER c) {
  return GetDiskFreeSpaceExA(r, a, b, c);
}
inline BOOL GetDiskFreeSpaceEx(LPCWSTR r, PULARGE_INTEGER a, PULARGE_INTEGER b, PULARGE_INTEGER c) {
  return GetDiskFreeSpaceExW(r, a, b, c);
}

namespace vandu {

// --- Device opens ------------------------------------------------------------
// CreateFile of "\\.\NAME" calls this hook with NAME (e.g. u"VexDisk",
// u"PhysicalDrive1", u"E:"; "\\.\Global\NAME", the global link alone, as
// u"\GLOBAL??\NAME"). The hook returns a handle, or
// INVALID_HANDLE_VALUE with the last error set. Without a hook such opens fail
// with ERROR_FILE_NOT_FOUND.
using DeviceOpenHook =
    std::function<HANDLE(const std::u16string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags)>;
void SetDeviceOpenHook(DeviceOpenHook hook);

// --- Drive table ---------------------------------------------------------------
// The machine's drives, kept in the machine root's drive table (drives.conf)
// and shared by all its processes: a drive added or removed by one process is
// seen by the others at their next path lookup.
struct DriveInfo {
  char letter = 0;          // 'A'..'Z'
  std::string hostRoot;     // absolute host folder holding the drive's files
  UINT type = DRIVE_FIXED;  // DRIVE_*
  std::string label;        // volume label, UTF-8
  std::string fsName = "NTFS";
  DWORD serial = 0;
  bool readOnly = false;  // writes fail with ERROR_WRITE_PROTECT
};
// The file-system name of a volume no file system took: the drive exists,
// but its files and its volume information answer ERROR_UNRECOGNIZED_VOLUME
// and its host folder is never used.
inline constexpr char kRawFsName[] = "RAW";
inline bool IsRawDrive(const DriveInfo& d) { return d.fsName == kRawFsName; }
// Adds or replaces a drive. False (with the last error) when the table cannot
// be written or the letter is invalid.
bool AddDrive(const DriveInfo& drive);
bool RemoveDrive(char letter);
std::optional<DriveInfo> FindDrive(char letter);
std::vector<DriveInfo> ListDrives();
// A volume's drive-letter mount point is recorded while it exists (the
// mount manager's), so that once the host that made it has died, a new host
// or `vmachine stop` can clear its drive entry and detach the file system
// left dead at the drive's folder. Only while no host serves the points.
void RecordMountPoint(char letter);
void ForgetMountPoint(char letter);
// A volume's drive link "\DosDevices\X:" went: the drive entry its file
// system made goes with it, unless a mount point of the mount manager holds it.
void DriveLinkRemoved(char letter);
void ClearDeadMountPoints();

// Lays the machine root out when it is new (drive table, drive C: with its
// Windows folders, registry). Idempotent and safe against concurrent first use;
// every call above does it implicitly.
bool EnsureMachineLayout();

// The host folder of the program folder "C:\Program Files\Vandu": VANDU_BIN
// when set, else the build's bin folder.
const std::string& ProgramHostDir();

// Windows path (absolute or relative to the current directory) to host path.
// Existing components are matched without regard to case; the remaining ones
// keep the caller's spelling. Fails with ERROR_INVALID_NAME,
// ERROR_PATH_NOT_FOUND, ERROR_INVALID_DRIVE, ERROR_BAD_PATHNAME.
bool ResolvePath(std::u16string_view windowsPath, std::string* hostPath, DWORD* error);
// Host path to the Windows path that names it, when it lies on a drive.
std::optional<std::u16string> HostToWindowsPath(const std::string& hostPath);

// Maps an errno value to the Win32 error a file call reports.
DWORD ErrnoToWin32(int err);

}  // namespace vandu
