// Accelerator tables: the entries of an ACCELERATORS resource (flags, key,
// command; the last entry's flags carry 0x80), matched against key messages.
#include <cstring>
#include <new>
#include <vector>

#include "win32/user.h"

namespace {
struct Entry {
  WORD flags, key, cmd;
};
struct Table {
  std::vector<Entry> entries;
};
}  // namespace

HACCEL LoadAcceleratorsA(HINSTANCE instance, LPCSTR name) {
  HRSRC r = FindResourceA(instance, name, RT_ACCELERATOR);
  if (!r) return nullptr;
  const BYTE* d = static_cast<const BYTE*>(LockResource(LoadResource(instance, r)));
  DWORD n = SizeofResource(instance, r);
  if (!d) return nullptr;
  auto* t = new (std::nothrow) Table;
  if (!t) return nullptr;
  for (DWORD at = 0; at + 8 <= n; at += 8) {
    WORD w[3];
    std::memcpy(w, d + at, sizeof w);
    t->entries.push_back({static_cast<WORD>(w[0] & 0x7F), w[1], w[2]});
    if (w[0] & 0x80) break;
  }
  return reinterpret_cast<HACCEL>(t);
}

BOOL DestroyAcceleratorTable(HACCEL table) {
  if (!table) return FALSE;
  delete reinterpret_cast<Table*>(table);
  return TRUE;
}

int TranslateAcceleratorA(HWND hwnd, HACCEL table, MSG* msg) {
  if (!hwnd || !table || !msg) return 0;
  const bool key = msg->message == WM_KEYDOWN || msg->message == WM_SYSKEYDOWN;
  const bool chr = msg->message == WM_CHAR || msg->message == WM_SYSCHAR;
  if (!key && !chr) return 0;
  const bool shift = GetKeyState(VK_SHIFT) & 0x8000, ctrl = GetKeyState(VK_CONTROL) & 0x8000,
             alt = (GetKeyState(VK_MENU) & 0x8000) || msg->message == WM_SYSKEYDOWN || msg->message == WM_SYSCHAR;
  for (const Entry& e : reinterpret_cast<Table*>(table)->entries) {
    bool virt = e.flags & FVIRTKEY;
    if (virt ? !key : !chr) continue;
    if (e.key != (msg->wParam & 0xFFFF)) continue;
    if (virt && (bool(e.flags & FSHIFT) != shift || bool(e.flags & FCONTROL) != ctrl)) continue;
    if (bool(e.flags & FALT) != alt) continue;
    SendMessageA(hwnd, WM_COMMAND, MAKEWPARAM(e.cmd, 1), 0);
    return 1;
  }
  return 0;
}
