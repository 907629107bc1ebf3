// The last-backup record: "vandu_backup_reserve" at the root of a safe box
// holds "backup.id" (the project's GUID text) and "backup.path" (its project
// file), both UTF-16LE without terminator, system, hidden and read-only.
#include <win32/errors.h>
#include <win32/files.h>

#include <cstring>
#include <memory>

#include "ToolCore.h"

namespace {

constexpr size_t kMaxText = 260;
constexpr DWORD kHidden = FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY;

// `drive` comes without a trailing backslash: "E:" gives "E:\vandu_backup_reserve", 23 characters.
bool FolderPath(const std::u16string& drive, std::u16string* out) {
  *out = drive + u"\\vandu_backup_reserve";
  return out->size() <= kMaxText;
}

bool Exists(const std::u16string& path) {
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(path.c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return true;
}

bool WriteText(const std::u16string& path, const std::u16string& text) {
  // At most 259 characters are accepted, which ReadText's buffer holds in full.
  if (text.size() >= kMaxText) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // CREATE_ALWAYS with normal attributes is refused on an existing hidden or system file, and
  // read-only bars writing, so the attributes left by the previous run must be cleared first.
  if (Exists(path)) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::string bytes;
  for (char16_t c : text) {
    // Low byte first: "E" (U+0045) is stored as 45 00.
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  DWORD wrote = 0;
  BOOL ok = bytes.empty() || WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
  // A write can succeed and still store fewer bytes; that is reported as a full disk, which
  // callers read from the last error.
  if (ok && wrote != bytes.size()) {
    SetLastError(ERROR_DISK_FULL);
    ok = FALSE;
  }
  // The record must be on the box before the run that relies on it starts.
  if (ok && !FlushFileBuffers(h)) ok = FALSE;
  // Closing the handle and setting the attributes can change the last error, so the one that
  // explains the result is kept and put back afterwards.
  DWORD error = GetLastError();
  CloseHandle(h);
  SetFileAttributesW(path.c_str(), kHidden);
  SetLastError(error);
  return ok;
}

bool ReadText(const std::u16string& path, std::u16string* out) {
  if (Exists(path)) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The attributes go back before the open is checked, so a failed open does not leave the file
  // visible.
  SetFileAttributesW(path.c_str(), kHidden);
  if (h == INVALID_HANDLE_VALUE) return false;
  uint8_t buffer[(kMaxText + 1) * 2 + 2] = {};
  DWORD got = 0;
  BOOL ok = ReadFile(h, buffer, (kMaxText + 1) * 2, &got, nullptr);
  CloseHandle(h);
  if (!ok) return false;
  out->clear();
  // Stops at a zero character and ignores an odd last byte.
  for (DWORD i = 0; i + 1 < got; i += 2) {
    char16_t c = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (!c) break;
    *out += c;
  }
  return true;
}

}  // namespace

BOOL CLastBackupRecord::WriteLastBackupRecord(const std::u16string& drive, const std::u16string& guid,
                                              const std::u16string& path) {
  std::u16string folder;
  if (!FolderPath(drive, &folder)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!Exists(folder) && !CreateDirectoryW(folder.c_str(), nullptr)) return FALSE;
  // Set on every call, so a folder that has lost its attributes gets them back.
  SetFileAttributesW(folder.c_str(), kHidden);
  if (!WriteText(folder + u"\\backup.id", guid)) return FALSE;
  if (!WriteText(folder + u"\\backup.path", path)) return FALSE;
  return TRUE;
}

// Both outputs start empty, but when only "backup.path" fails, `*guid` already holds the text read
// from "backup.id"; use the outputs only after TRUE.
BOOL CLastBackupRecord::ReadLastBackupRecord(const std::u16string& drive, std::u16string* guid, std::u16string* path) {
  guid->clear();
  path->clear();
  std::u16string folder;
  if (!FolderPath(drive, &folder)) return FALSE;
  if (!ReadText(folder + u"\\backup.id", guid)) return FALSE;
  if (!ReadText(folder + u"\\backup.path", path)) return FALSE;
  return TRUE;
}

// Tries the same path under each present drive letter and compares the GUID in the project header
// found there. `path` must begin with a drive letter, and its own drive is searched too. TRUE
// means the search ran, possibly with `*count` 0; on FALSE `*count` is not set.
BOOL CLastBackupRecord::FindLastBackupDrive(const std::u16string& path, const std::u16string& guid,
                                            std::u16string* found, DWORD capacity, DWORD* count) {
  if (capacity == 0 || path.empty()) return FALSE;
  IBC* engine = CreateIBC();
  if (!engine) return FALSE;
  DWORD n = 0;
  const DWORD mask = GetLogicalDrives();
  for (int d = 0; d < 26 && n < capacity; ++d) {
    // Bit 0 of the mask is drive A, so d = 4 tests "E:\".
    if (!(mask & (1u << d))) continue;
    const char16_t root[] = {static_cast<char16_t>(u'A' + d), u':', u'\\', 0};
    const UINT type = GetDriveTypeW(root);
    if (type != DRIVE_REMOVABLE && type != DRIVE_FIXED && type != DRIVE_REMOTE && type != DRIVE_RAMDISK) continue;
    std::u16string candidate = path;
    // Only the letter changes: "D:\Work\a.ibp" becomes "E:\Work\a.ibp" for drive E.
    candidate[0] = root[0];
    BYTE protection = 0;
    char text[261] = {};
    if (!engine->ReadProjectHeader(candidate.c_str(), &protection, text, sizeof text)) continue;
    std::u16string got = FromAnsi(std::string(text, strnlen(text, sizeof text)));
    // The empty test keeps a header without a GUID from matching an empty `guid`.
    if (!got.empty() && got == guid) found[n++] = candidate;
  }
  engine->Release();
  *count = n;
  return TRUE;
}

// Both files must be readable, although only the GUID is compared, and that exactly.
BOOL CLastBackupRecord::RecordNamesProject(const std::u16string& drive, const std::u16string& guid) {
  std::u16string got, path;
  return ReadLastBackupRecord(drive, &got, &path) && got == guid;
}
