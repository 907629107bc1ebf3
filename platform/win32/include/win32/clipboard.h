// The clipboard (text formats). Implemented by the class library over the
// desktop's clipboard.
#pragma once
#include "win32/global.h"
#include "win32/user.h"

#define CF_TEXT 1
#define CF_OEMTEXT 7
#define CF_UNICODETEXT 13

// One opener at a time in the process; FALSE while another window holds it.
BOOL OpenClipboard(HWND owner);
BOOL CloseClipboard();
// Needs the clipboard open; drops what it holds.
BOOL EmptyClipboard();
// The clipboard keeps the block (ANSI text for CF_TEXT, UTF-16 for
// CF_UNICODETEXT); null on failure.
HANDLE SetClipboardData(UINT format, HANDLE data);
// A block the clipboard owns, valid until it is closed; null without text.
HANDLE GetClipboardData(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);

// Formats registered by name (compared without regard to case) get numbers
// from 0xC000 on, the same number for the same name within the process; 0
// for an empty name. Between programs a registered format travels by its name.
UINT RegisterClipboardFormatA(LPCSTR name);
UINT RegisterClipboardFormatW(LPCWSTR name);
// The name of a registered format (cut to the buffer); 0 for other numbers.
int GetClipboardFormatNameA(UINT format, LPSTR name, int size);
