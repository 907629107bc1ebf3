// Drive queries, system folders, temporary files and module names.
#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "file_object.h"
#include "win32/device.h"
#include "win32/volume_control.h"

using namespace vandu;
using namespace vandu::detail;

namespace {

// Answers Windows calls about drives, volumes, disk space, temporary files and module names out of
// the machine's drive table and the Linux host. Calls that need a drive letter reduce their root
// argument with RootLetter and look it up with FindDrive, while the free-space calls resolve a
// path to a host directory and ask statvfs. Narrow and wide variants share one implementation:
// text arguments are widened on the way in and results converted to GBK on the way out. No state
// is kept here between calls, and failures are reported through the last error.
constexpr std::u16string_view kWindowsDir = u"C:\\WINDOWS";
constexpr std::u16string_view kSystemDir = u"C:\\WINDOWS\\system32";
// Unlike the two folders above, this one ends in a backslash, so a caller can append a file name
// directly.
constexpr std::u16string_view kTempDir = u"C:\\WINDOWS\\Temp\\";

// Drive letter of a root argument ("C:\", "C:", "C:/"; NULL: the current
// directory's drive); 0 when the argument names no drive root.
char RootLetter(LPCWSTR root) {
  std::u16string r = root ? std::u16string(root) : CurrentDirectory().substr(0, 3);
  // "C:" and "C:\" pass, but "C:\WINDOWS" fails on length and an empty string on the two-character
  // minimum.
  if (r.size() < 2 || r[1] != u':' || (r.size() > 3) || (r.size() == 3 && r[2] != u'\\' && r[2] != u'/')) return 0;
  char16_t c = FoldUpper(r[0]);
  return (c >= u'A' && c <= u'Z') ? static_cast<char>(c) : 0;
}

template <class Ch>
DWORD Strings(DWORD size, Ch* buffer) {
  // Builds the list with one terminator per drive; the final extra terminator is added only on
  // copying. Drives C and D give "C:\", NUL, "D:\", NUL, which is 8 characters. A null or short
  // buffer gets 9 back, the size needed with the last NUL, and a successful copy returns 8. With
  // no drives the needed size is 1.
  std::basic_string<Ch> all;
  for (const auto& d : ListDrives()) {
    all += static_cast<Ch>(d.letter);
    all += static_cast<Ch>(':');
    all += static_cast<Ch>('\\');
    all += Ch(0);
  }
  if (!buffer || size < all.size() + 1) return static_cast<DWORD>(all.size() + 1);
  std::copy(all.begin(), all.end(), buffer);
  buffer[all.size()] = 0;
  return static_cast<DWORD>(all.size());
}

// Accepts any existing directory, not just a drive root. Each step runs only while e is still 0,
// so the first failure is the one that reaches the last error, and vfs is filled only when the
// result is true.
bool StatVfs(LPCWSTR root, struct statvfs& vfs) {
  Resolved r;
  DWORD e = Resolve(root ? std::u16string_view(root) : std::u16string_view(u"\\"), r);
  if (!e && !r.exists) e = NotFound(r);
  if (!e && !S_ISDIR(r.st.st_mode)) e = ERROR_DIRECTORY;
  if (!e && statvfs(r.host.c_str(), &vfs) != 0) e = ErrnoToWin32(errno);
  if (e) SetLastError(e);
  return !e;
}

std::string SelfExe() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length. A failure
  // gives an empty string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, n) : std::string();
}

// Windows file name of a build output: programs get ".exe", modules
// ("X.so", "libX.so") become "X.dll".
std::u16string WindowsFileName(std::string base, bool program) {
  if (base.size() > 3 && base.compare(base.size() - 3, 3, ".so") == 0) {
    base.resize(base.size() - 3);
    // The size test keeps a name that is nothing but "lib": "libfoo.so" becomes "foo.dll", while
    // "lib.so" becomes "lib.dll" and not ".dll".
    if (base.compare(0, 3, "lib") == 0 && base.size() > 3) base = base.substr(3);
    // A program whose name already holds a dot is left as it is, so "tool" becomes "tool.exe" but
    // "tool.bin" stays.
    base += ".dll";
  } else if (program && base.find('.') == std::string::npos) {
    base += ".exe";
  }
  return Utf8ToWide(base);
}

// Windows name of a host program or module file.
std::u16string ModuleName(const std::string& host, bool program) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is taken as the
  // base name.
  std::string base = host.substr(host.rfind('/') + 1);
  std::u16string folder = u"C:\\Program Files\\Vandu\\";
  if (auto w = HostToWindowsPath(host)) {
    // A file that has a Windows path outside the product folder keeps that path and its real name.
    // One inside the folder, or with no Windows path at all, is shown directly under the folder
    // with its name converted, and any subfolder is dropped.
    if (!EqualNoCase(std::u16string_view(*w).substr(0, folder.size()), folder)) return *w;
  }
  return folder + WindowsFileName(base, program);
}

// Returns an empty string when the handle has no link map; both GetModuleFileName variants turn
// that into ERROR_MOD_NOT_FOUND.
std::u16string ModulePath(HMODULE module) {
  if (!module) return ModuleName(SelfExe(), true);
  struct link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  if (!*map->l_name) return ModuleName(SelfExe(), true);  // the program's own handle
  char buf[PATH_MAX];
  // The loader may have recorded a relative or symlinked path, so it is made absolute first; if
  // that fails the recorded name is used.
  std::string path = realpath(map->l_name, buf) ? buf : map->l_name;
  return ModuleName(path, false);
}

// Copies as much as fits and always terminates a usable buffer. "C:\A.exe" with size 4 stores
// "C:\" plus NUL and returns 4 with ERROR_INSUFFICIENT_BUFFER. A full copy returns the length
// without the NUL, which is below size, so a result equal to size means the text was cut.
template <class Ch>
DWORD Truncated(std::basic_string_view<Ch> s, Ch* buffer, DWORD size) {
  if (!buffer || size == 0) return SetLastError(ERROR_INSUFFICIENT_BUFFER), 0;
  if (s.size() + 1 <= size) {
    std::copy(s.begin(), s.end(), buffer);
    buffer[s.size()] = 0;
    SetLastError(0);
    return static_cast<DWORD>(s.size());
  }
  std::copy(s.begin(), s.begin() + (size - 1), buffer);
  buffer[size - 1] = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return size;
}

}  // namespace

DWORD GetLogicalDrives() {
  DWORD mask = 0;
  // Bit 0 stands for A, so drives C and D give 0x4 | 0x8 = 0xC. The shift stays in range because
  // the table parser keeps only letters A to Z.
  for (const auto& d : ListDrives()) mask |= 1u << (d.letter - 'A');
  SetLastError(0);
  return mask;
}

DWORD GetLogicalDriveStringsW(DWORD size, LPWSTR buffer) { return Strings(size, buffer); }
DWORD GetLogicalDriveStringsA(DWORD size, LPSTR buffer) { return Strings(size, buffer); }

// The type comes from the table alone; the host folder is not touched, so a drive whose folder is
// missing still reports its type.
UINT GetDriveTypeW(LPCWSTR root) {
  char letter = RootLetter(root);
  if (!letter) return DRIVE_NO_ROOT_DIR;
  auto d = FindDrive(letter);
  return d ? d->type : DRIVE_NO_ROOT_DIR;
}

UINT GetDriveTypeA(LPCSTR root) {
  WideArg w(root);
  // Null has to stay null here, since it selects the current directory's drive while an empty
  // string is rejected.
  return GetDriveTypeW(w.isNull ? nullptr : w.value.c_str());
}

namespace {

template <class Ch, class Conv>
BOOL VolumeInfo(LPCWSTR root, Ch* volumeName, DWORD volumeNameSize, LPDWORD serial, LPDWORD maxComponent,
                LPDWORD fsFlags, Ch* fsName, DWORD fsNameSize, Conv conv) {
  std::u16string r = root ? std::u16string(root) : CurrentDirectory().substr(0, 3);
  char letter = RootLetter(r.c_str());
  // Stricter than RootLetter: the trailing slash is required, so "C:" is refused here although
  // GetDriveType accepts it.
  if (!letter || r.size() != 3) return SetLastError(ERROR_INVALID_NAME), FALSE;
  auto d = FindDrive(letter);
  if (!d) return SetLastError(ERROR_PATH_NOT_FOUND), FALSE;
  if (IsRawDrive(*d)) return SetLastError(ERROR_UNRECOGNIZED_VOLUME), FALSE;
  struct stat st;
  if (stat(d->hostRoot.c_str(), &st) != 0) return SetLastError(ERROR_NOT_READY), FALSE;
  // Conversion comes before the size check so that lengths count the caller's own characters,
  // which are GBK bytes in the narrow variant.
  auto label = conv(Utf8ToWide(d->label));
  auto fs = conv(Utf8ToWide(d->fsName));
  // Both buffers are checked before anything is written, so a short one leaves all outputs
  // untouched.
  if ((volumeName && volumeNameSize < label.size() + 1) || (fsName && fsNameSize < fs.size() + 1))
    return SetLastError(ERROR_BAD_LENGTH), FALSE;
  if (volumeName) CopyOut(label, volumeName, volumeNameSize);
  if (fsName) CopyOut(fs, fsName, fsNameSize);
  if (serial) *serial = d->serial;
  if (maxComponent) *maxComponent = 255;
  if (fsFlags) {
    DWORD f = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    if (d->fsName == "NTFS") f |= FILE_CASE_SENSITIVE_SEARCH | FILE_PERSISTENT_ACLS;
    *fsFlags = f;
  }
  return TRUE;
}

}  // namespace

BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serial, LPDWORD maxComponent,
                           LPDWORD fsFlags, LPWSTR fsName, DWORD fsNameSize) {
  return VolumeInfo(root, volumeName, volumeNameSize, serial, maxComponent, fsFlags, fsName, fsNameSize,
                    [](const std::u16string& s) { return s; });
}

BOOL GetVolumeInformationA(LPCSTR root, LPSTR volumeName, DWORD volumeNameSize, LPDWORD serial, LPDWORD maxComponent,
                           LPDWORD fsFlags, LPSTR fsName, DWORD fsNameSize) {
  WideArg w(root);
  return VolumeInfo(w.isNull ? nullptr : w.value.c_str(), volumeName, volumeNameSize, serial, maxComponent, fsFlags,
                    fsName, fsNameSize, [](const std::u16string& s) { return WideToGbk(s); });
}

namespace {

constexpr size_t kTableLabelMax = 32;

bool IsFat(const DriveInfo& d) { return d.fsName == "FAT" || d.fsName == "FAT32"; }

// A FAT drive's label goes to its file system through the volume device,
// whose driver also updates the drive table.
BOOL SetFatLabel(char letter, const std::u16string& label) {
  if (label.size() > kVolumeLabelMaxChars) return SetLastError(ERROR_INVALID_NAME), FALSE;
  // Spells "\\.\X:" with the drive letter in place of X, the Windows name of a volume device.
  const char16_t device[] = {u'\\', u'\\', u'.', u'\\', char16_t(letter), u':', 0};
  HANDLE h = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Access denied is passed on as it is; other reasons for a failed open are reported as a drive
    // that is not ready.
    if (GetLastError() != ERROR_ACCESS_DENIED) SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  DWORD returned = 0;
  // The label travels as UTF-16 without a terminator, its end given by the byte count: "DATA" is
  // sent as 8 bytes.
  BOOL ok = DeviceIoControl(h, kIoctlVolumeSetLabel, const_cast<char16_t*>(label.data()),
                            DWORD(label.size() * sizeof(char16_t)), nullptr, 0, &returned, nullptr);
  // Saved before CloseHandle, which may change the last error.
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) return SetLastError(e), FALSE;
  return TRUE;
}

}  // namespace

BOOL SetVolumeLabelW(LPCWSTR root, LPCWSTR label) {
  std::u16string r = root ? std::u16string(root) : CurrentDirectory().substr(0, 3);
  char letter = RootLetter(r.c_str());
  if (!letter || r.size() != 3) return SetLastError(ERROR_INVALID_NAME), FALSE;
  auto d = FindDrive(letter);
  if (!d) return SetLastError(ERROR_PATH_NOT_FOUND), FALSE;
  // The order of these checks decides which error a caller sees when several apply: a read-only
  // CD-ROM gives ERROR_ACCESS_DENIED, not ERROR_WRITE_PROTECT.
  if (d->type == DRIVE_CDROM) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
  if (IsRawDrive(*d)) return SetLastError(ERROR_UNRECOGNIZED_VOLUME), FALSE;
  if (d->readOnly) return SetLastError(ERROR_WRITE_PROTECT), FALSE;
  struct stat st;
  if (stat(d->hostRoot.c_str(), &st) != 0) return SetLastError(ERROR_NOT_READY), FALSE;
  // A null label counts as an empty one and clears the current label.
  std::u16string text = label ? std::u16string(label) : std::u16string();
  if (IsFat(*d)) return SetFatLabel(letter, text);
  // A host folder's label lives in the drive table only.
  if (text.size() > kTableLabelMax) return SetLastError(ERROR_INVALID_NAME), FALSE;
  // Tabs and newlines separate fields and rows in the table file, so a label must not carry them;
  // other control characters are refused too.
  for (char16_t c : text)
    if (c < 0x20 || c == 0x7F) return SetLastError(ERROR_INVALID_NAME), FALSE;
  d->label = WideToUtf8(text);
  // d is a copy of the table's row; AddDrive replaces the row with the same letter, so the other
  // fields are carried over unchanged.
  if (!AddDrive(*d)) return FALSE;
  SetLastError(0);
  return TRUE;
}

BOOL SetVolumeLabelA(LPCSTR root, LPCSTR label) {
  WideArg r(root), l(label);
  return SetVolumeLabelW(r.isNull ? nullptr : r.value.c_str(), l.isNull ? nullptr : l.value.c_str());
}

BOOL GetDiskFreeSpaceExW(LPCWSTR root, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total, PULARGE_INTEGER totalFree) {
  struct statvfs v;
  if (!StatVfs(root, v)) return FALSE;
  // f_bavail leaves out blocks reserved for privileged users, while f_bfree below includes them,
  // so the two free figures can differ. Widening to 64 bits comes before the multiplication so
  // that large volumes do not overflow.
  if (freeToCaller) freeToCaller->QuadPart = uint64_t(v.f_bavail) * v.f_frsize;
  if (total) total->QuadPart = uint64_t(v.f_blocks) * v.f_frsize;
  if (totalFree) totalFree->QuadPart = uint64_t(v.f_bfree) * v.f_frsize;
  return TRUE;
}

BOOL GetDiskFreeSpaceExA(LPCSTR root, PULARGE_INTEGER freeToCaller, PULARGE_INTEGER total, PULARGE_INTEGER totalFree) {
  WideArg w(root);
  return GetDiskFreeSpaceExW(w.isNull ? nullptr : w.value.c_str(), freeToCaller, total, totalFree);
}

BOOL GetDiskFreeSpaceW(LPCWSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                       LPDWORD totalClusters) {
  struct statvfs v;
  if (!StatVfs(root, v)) return FALSE;
  // The fallback keeps the divisions below from dividing by zero.
  uint64_t cluster = v.f_frsize ? v.f_frsize : 4096;
  // Counts too large for a DWORD saturate instead of wrapping: with 4096-byte clusters, which are
  // reported as 8 sectors of 512, a volume of 16 TiB or more shows 0xFFFFFFFF clusters.
  auto clamp = [](uint64_t x) { return x > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(x); };
  if (bytesPerSector) *bytesPerSector = 512;
  if (sectorsPerCluster) *sectorsPerCluster = DWORD(cluster >= 512 ? cluster / 512 : 1);
  if (freeClusters) *freeClusters = clamp(uint64_t(v.f_bavail) * v.f_frsize / cluster);
  if (totalClusters) *totalClusters = clamp(uint64_t(v.f_blocks) * v.f_frsize / cluster);
  return TRUE;
}

BOOL GetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                       LPDWORD totalClusters) {
  WideArg w(root);
  return GetDiskFreeSpaceW(w.isNull ? nullptr : w.value.c_str(), sectorsPerCluster, bytesPerSector, freeClusters,
                           totalClusters);
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) { return CopyOut(kTempDir, buffer, size); }
// The narrow folder calls convert to GBK before copying, so size counts bytes.
DWORD GetTempPathA(DWORD size, LPSTR buffer) { return CopyOut(WideToGbk(kTempDir), buffer, size); }

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return CopyOut(kWindowsDir, buffer, size); }
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) { return CopyOut(WideToGbk(kWindowsDir), buffer, size); }
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) { return CopyOut(kSystemDir, buffer, size); }
UINT GetSystemDirectoryA(LPSTR buffer, UINT size) { return CopyOut(WideToGbk(kSystemDir), buffer, size); }

namespace {

// Forms "<path>\<prefix up to 3><hex>.TMP"; with unique 0 creates the first
// free such file.
UINT TempFileName(LPCWSTR path, LPCWSTR prefix, UINT unique, std::u16string& out) {
  if (!path) return SetLastError(ERROR_INVALID_PARAMETER), 0;
  // Trailing slashes are removed because name() adds one itself: "C:\T\" with prefix "abc" and
  // number 0x1A2B gives "C:\T\abc1A2B.TMP".
  std::u16string dir(path);
  while (!dir.empty() && (dir.back() == u'\\' || dir.back() == u'/')) dir.pop_back();
  std::u16string pre = prefix ? std::u16string(prefix).substr(0, 3) : std::u16string();
  auto name = [&](UINT u) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", u & 0xFFFF);
    return dir + u"\\" + pre + Utf8ToWide(hex) + u".TMP";
  };
  // The 10 covers the backslash, up to four hex digits, ".TMP" and the terminator.
  if (dir.size() + pre.size() + 10 > MAX_PATH - 1) return SetLastError(ERROR_BUFFER_OVERFLOW), 0;
  // A number given by the caller only forms the name; no file is created and the folder is not
  // checked.
  if (unique) {
    out = name(unique);
    return unique & 0xFFFF;
  }
  Resolved r;
  DWORD e = Resolve(dir, r);
  if (!e && (!r.exists || !S_ISDIR(r.st.st_mode))) e = ERROR_DIRECTORY;
  if (e) return SetLastError(e), 0;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Time and process id spread the starting points, so that concurrent callers seldom try the same
  // names.
  UINT start = UINT(ts.tv_nsec / 1000 + getpid()) & 0xFFFF;
  for (UINT i = 0; i < 0xFFFF; ++i) {
    // Walks through 1 to 0xFFFF, each once, and skips 0 because that is the failure result. From
    // start 0xFFFE the first number is 0xFFFF and the next is 1.
    UINT u = ((start + i) % 0xFFFF) + 1;
    out = name(u);
    // CREATE_NEW fails on an existing file, so testing the name and claiming it are one step. The
    // empty file stays behind to hold the name for the caller.
    HANDLE h = OpenFile(out, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return u;
    }
    // Only a taken name is worth another try; other errors end the search and stay as the last
    // error.
    if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return 0;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

}  // namespace

UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR tempFileName) {
  if (!tempFileName) return SetLastError(ERROR_INVALID_PARAMETER), 0;
  std::u16string out;
  UINT u = TempFileName(path, prefix, unique, out);
  // No buffer size is passed in, so the caller must provide room for MAX_PATH characters. The
  // buffer is left alone on failure.
  if (u) CopyOut(out, tempFileName, MAX_PATH);
  return u;
}

UINT GetTempFileNameA(LPCSTR path, LPCSTR prefix, UINT unique, LPSTR tempFileName) {
  if (!tempFileName) return SetLastError(ERROR_INVALID_PARAMETER), 0;
  WideArg p(path), x(prefix);
  std::u16string out;
  UINT u = TempFileName(p.isNull ? nullptr : p.value.c_str(), x.isNull ? nullptr : x.value.c_str(), unique, out);
  if (u) {
    std::string g = WideToGbk(out);
    // A character can take two bytes in GBK, so a name that met the limit in UTF-16 may still be
    // too long here.
    if (g.size() + 1 > MAX_PATH) return SetLastError(ERROR_BUFFER_OVERFLOW), 0;
    CopyOut(g, tempFileName, MAX_PATH);
  }
  return u;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::u16string p = ModulePath(module);
  if (p.empty()) return SetLastError(ERROR_MOD_NOT_FOUND), 0;
  return Truncated<char16_t>(p, buffer, size);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::u16string p = ModulePath(module);
  if (p.empty()) return SetLastError(ERROR_MOD_NOT_FOUND), 0;
  std::string g = WideToGbk(p);
  // Truncation works on the GBK text, so size and the returned length are in bytes.
  return Truncated<char>(g, buffer, size);
}
