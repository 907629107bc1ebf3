// Input state: the cursor position, key states, capture, focus and the
// foreground window, and key events delivered to the focus window.
#include "windows_internal.h"

using namespace vandu::user32_internal;

BOOL GetCursorPos(LPPOINT point) {
  if (!point) return FALSE;
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  *point = s.cursor;
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  vandu::SetInputCursorPos(x, y);
  return TRUE;
}

void vandu::SetInputCursorPos(int x, int y) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.cursor = POINT{x, y};
}

void vandu::SetInputKeyState(int vk, bool down, bool toggled) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.keys[vk & 0xFF] = static_cast<BYTE>((down ? 0x80 : 0) | (toggled ? 1 : 0));
}

SHORT GetKeyState(int vk) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  BYTE b = s.keys[vk & 0xFF];
  return static_cast<SHORT>(((b & 0x80) ? 0x8000 : 0) | (b & 1));
}

SHORT GetAsyncKeyState(int vk) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return static_cast<SHORT>((s.keys[vk & 0xFF] & 0x80) ? 0x8000 : 0);
}

// The window that loses the capture hears it (WM_CAPTURECHANGED, lParam the
// window taking it, or null), after the capture has moved.
static void CaptureMoved(HWND old, HWND now) {
  if (old && old != now && IsWindow(old)) SendMessageA(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(now));
}

HWND SetCapture(HWND hwnd) {
  State& s = S();
  HWND old;
  {
    std::lock_guard<std::mutex> g(s.mu);
    old = s.capture;
    s.capture = hwnd;
  }
  CaptureMoved(old, hwnd);
  return old;
}

BOOL ReleaseCapture() {
  State& s = S();
  HWND old;
  {
    std::lock_guard<std::mutex> g(s.mu);
    old = s.capture;
    s.capture = nullptr;
  }
  CaptureMoved(old, nullptr);
  return TRUE;
}

HWND GetCapture() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return s.capture;
}

HWND GetFocus() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return s.focus;
}

void vandu::SetFocusValue(HWND hwnd) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.focus = hwnd;
}

void vandu::SetForegroundWindowValue(HWND hwnd) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  s.foreground = hwnd;
}

HWND GetForegroundWindow() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  return s.foreground;
}

BOOL AttachThreadInput(DWORD, DWORD, BOOL) { return TRUE; }

void keybd_event(BYTE vk, BYTE, DWORD flags, ULONG_PTR) {
  // Delivered to the focus window as key messages.
  HWND f = GetFocus();
  bool up = flags & KEYEVENTF_KEYUP;
  vandu::SetInputKeyState(vk, !up, (GetKeyState(vk) & 1) != 0);
  if (f) PostMessageA(f, up ? WM_KEYUP : WM_KEYDOWN, vk, up ? static_cast<LPARAM>(0xC0000001u) : 1);
}
