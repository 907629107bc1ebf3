// The console's close-choice file Vandu.CONF and the key identity backup file.
#include "ConsoleFiles.h"

#include <cstring>

#include "ConsoleShared.h"

namespace {

// Reads and writes the console's small files, with writes going through ReplaceWholeFile so that a
// half-written file does not take the place of a good one. The close choice is one fixed-size
// record; forgetting it writes a record with the flag cleared instead of deleting the file.
// Failure is reported as FALSE, and a missing or short file reads like a choice that is not
// remembered.
BOOL WriteWhole(LPCSTR path, const void* bytes, DWORD length) { return ReplaceWholeFile(path, bytes, length); }

BOOL WriteRecord(BOOL remembered, BOOL exit, LPCSTR folder) {
  CLOSE_CHOICE_RECORD r{};
  std::strcpy(r.tag, "CUSTOM");
  r.remembered = remembered ? 1 : 0;
  // As remembered and choice, exit stores 1 and 0, minimise 1 and 1, forget 0 and 0.
  r.choice = remembered && !exit ? 1 : 0;
  return WriteWhole(CloseChoicePath(folder), &r, sizeof r);
}

}  // namespace

BOOL ReplaceWholeFile(LPCSTR path, const void* bytes, DWORD length) {
  // Written beside and renamed over the file: a fault or a power cut leaves
  // the old file or the new one, never a part of either.
  const CString fresh = CString(path) + ".new";
  HANDLE h = CreateFileA(fresh, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  DWORD done = 0;
  // Flushed before the rename, or the file's name could reach the disk ahead of its bytes.
  BOOL ok = WriteFile(h, bytes, length, &done, nullptr) && done == length && FlushFileBuffers(h);
  // CloseHandle stands first so that it runs after a failed write too.
  ok = CloseHandle(h) && ok;
  ok = ok && MoveFileExA(fresh, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) {
    // DeleteFileA may change the last error, so the cause is kept first.
    const DWORD e = GetLastError();
    DeleteFileA(fresh);
    SetLastError(e);
  }
  return ok;
}

CString CloseChoicePath(LPCSTR folder) { return (folder ? CString(folder) : GetProgramDirectory()) + "Vandu.CONF"; }

BOOL ReadCloseChoice(BOOL* exit, LPCSTR folder) {
  HANDLE h = CreateFileA(CloseChoicePath(folder), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  CLOSE_CHOICE_RECORD r{};
  DWORD got = 0;
  BOOL ok = ReadFile(h, &r, sizeof r, &got, nullptr) && got == sizeof r;
  CloseHandle(h);
  if (!ok || !r.remembered) return FALSE;
  if (exit) *exit = r.choice == 0;
  return TRUE;
}

BOOL RememberCloseChoice(BOOL exit, LPCSTR folder) { return WriteRecord(TRUE, exit, folder); }
BOOL ForgetCloseChoice(LPCSTR folder) { return WriteRecord(FALSE, FALSE, folder); }

BOOL WriteIdentityBackup(LPCSTR path, const BYTE* record, DWORD length) {
  return path && record ? WriteWhole(path, record, length) : FALSE;
}
