// The console's own files: the close-button preference "Vandu.CONF" in the
// console's folder, and the key identity backup file ".key".
#pragma once
#include "afxwin.h"

// The 22-byte record of "Vandu.CONF".
#pragma pack(push, 1)
struct CLOSE_CHOICE_RECORD {
  uint32_t zero;
  char tag[16];  // "CUSTOM", zero padded
  uint8_t remembered;
  uint8_t choice;  // 0 exit, 1 minimise
};
#pragma pack(pop)
static_assert(sizeof(CLOSE_CHOICE_RECORD) == 22);

// Replaces the whole file at `path`; TRUE once the new bytes and the file's
// name are on the disk. On FALSE the old file stays as it was.
BOOL ReplaceWholeFile(LPCSTR path, const void* bytes, DWORD length);

// The file's path: `folder` (the console's folder when null) + "Vandu.CONF".
CString CloseChoicePath(LPCSTR folder = nullptr);
// TRUE when a choice is remembered; *exit tells which.
BOOL ReadCloseChoice(BOOL* exit, LPCSTR folder = nullptr);
// Each replaces the whole file; TRUE when the record is on the disk.
BOOL RememberCloseChoice(BOOL exit, LPCSTR folder = nullptr);
BOOL ForgetCloseChoice(LPCSTR folder = nullptr);

// Writes the backup record as the service returned it; FALSE when the file
// cannot be made or written.
BOOL WriteIdentityBackup(LPCSTR path, const BYTE* record, DWORD length);
