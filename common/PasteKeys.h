// The keys that paste into an edit, Ctrl+V and Shift+Insert, as a message
// the edit's owner sees before the edit does.
#pragma once
#include <windows.h>

inline bool IsPasteKey(const MSG* msg, HWND edit) {
  return msg->message == WM_KEYDOWN && msg->hwnd == edit &&
         ((msg->wParam == 'V' && (GetKeyState(VK_CONTROL) & 0x8000)) ||
          (msg->wParam == VK_INSERT && (GetKeyState(VK_SHIFT) & 0x8000)));
}
