// The clipboard's text (CF_TEXT) for the programs' edits; the clipboard is
// closed again on every path.
#pragma once
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>

// All of it; false without text.
inline bool ReadClipboardText(std::string* out, HWND owner) {
  if (!out || !OpenClipboard(owner)) return false;
  bool ok = false;
  if (HANDLE block = GetClipboardData(CF_TEXT)) {
    if (const char* text = static_cast<const char*>(GlobalLock(block))) {
      out->assign(text, strnlen(text, GlobalSize(block)));
      GlobalUnlock(block);
      ok = true;
    }
  }
  CloseClipboard();
  return ok;
}

// At most size - 1 bytes and a NUL; FALSE without text.
inline BOOL GetClipboardText(char* buffer, int size, HWND owner) {
  std::string text;
  if (!buffer || size <= 0 || !ReadClipboardText(&text, owner)) return FALSE;
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return TRUE;
}
