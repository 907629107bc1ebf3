// MS-DOS device names: DefineDosDevice makes, replaces and removes the
// links "\??\<name>" of the machine's object namespace, which the machine
// host keeps. CreateFile of "\\.\<name>" follows such a link to its device.
// A name has one definition at a time: defining it again replaces the
// target, and removing it leaves no earlier one behind.
#pragma once
#include "win32/types.h"

// The target is an NT path used as it is; without this flag it is a Win32
// path and the link points to "\??\" followed by it.
#define DDD_RAW_TARGET_PATH 0x00000001u
// Removes the name's definition: whatever its target when the target is
// null or empty, otherwise only when its target begins with the one given.
#define DDD_REMOVE_DEFINITION 0x00000002u
// With DDD_REMOVE_DEFINITION: only a definition whose target is exactly the
// target given (compared without regard to case).
#define DDD_EXACT_MATCH_ON_REMOVE 0x00000004u
// No WM_SETTINGCHANGE broadcast (this platform sends none anyway).
#define DDD_NO_BROADCAST_SYSTEM 0x00000008u

// TRUE on success. Errors: ERROR_INVALID_PARAMETER (unknown flags, an empty
// name, a name with a backslash or, unless a drive "X:", ending with a colon;
// a definition without a target; DDD_EXACT_MATCH_ON_REMOVE without
// DDD_REMOVE_DEFINITION), ERROR_FILE_NOT_FOUND (nothing to remove, or no
// definition matches), ERROR_ALREADY_EXISTS (a device has the name).
// Narrow texts are GBK.
BOOL DefineDosDeviceA(DWORD flags, LPCSTR deviceName, LPCSTR targetPath);
BOOL DefineDosDeviceW(DWORD flags, LPCWSTR deviceName, LPCWSTR targetPath);
inline BOOL DefineDosDevice(DWORD f, LPCSTR n, LPCSTR t) { return DefineDosDeviceA(f, n, t); }
inline BOOL DefineDosDevice(DWORD f, LPCWSTR n, LPCWSTR t) { return DefineDosDeviceW(f, n, t); }
