// Last error, handles and the per-process handle table.
#pragma once
#include "win32/errors.h"
#include "win32/types.h"

// Read it right after the failing call, since a later call may replace the value.
DWORD GetLastError();
void SetLastError(DWORD error);
BOOL CloseHandle(HANDLE h);

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
// DuplicateHandle then ignores its access argument and copies the source's rights.
#define DUPLICATE_SAME_ACCESS 0x00000002u
HANDLE GetCurrentProcess();
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, LPHANDLE target, DWORD access,
                     BOOL inherit, DWORD options);
