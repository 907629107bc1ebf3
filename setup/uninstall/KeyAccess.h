// The access list the uninstall key carries: INTERACTIVE, then the
// Administrators, both with one mask and no inheritance, replacing the whole
// list.
#pragma once
#include <windows.h>

BOOL SetTwoGroupKeyAccess(HKEY root, const char* key, DWORD mask);
