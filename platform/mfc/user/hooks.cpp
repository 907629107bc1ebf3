// Window hooks: installing and removing them and calling a type's chain for
// the calling thread, newest first.
#include <algorithm>

#include "windows_internal.h"

using namespace vandu::user32_internal;

HHOOK SetWindowsHookExA(int type, HOOKPROC proc, HINSTANCE, DWORD threadId) {
  if (!proc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  Hook h{reinterpret_cast<HHOOK>(s.nextHook++), type, proc, threadId};
  s.hooks.push_back(h);
  return h.handle;
}

BOOL UnhookWindowsHookEx(HHOOK hook) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = std::find_if(s.hooks.begin(), s.hooks.end(), [&](const Hook& h) { return h.handle == hook; });
  if (it == s.hooks.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  s.hooks.erase(it);
  return TRUE;
}

// Next hook of the same type for this thread, installed before `after`
// (null: the newest).
static bool NextHook(HHOOK after, int type, Hook* out) {
  State& s = S();
  DWORD tid = CurrentTid();
  std::lock_guard<std::mutex> g(s.mu);
  int start = static_cast<int>(s.hooks.size()) - 1;
  if (after) {
    auto it = std::find_if(s.hooks.begin(), s.hooks.end(), [&](const Hook& h) { return h.handle == after; });
    if (it == s.hooks.end()) return false;
    type = it->type;
    start = static_cast<int>(it - s.hooks.begin()) - 1;
  }
  for (int i = start; i >= 0; --i) {
    const Hook& h = s.hooks[i];
    if (h.type == type && (h.tid == 0 || h.tid == tid)) {
      *out = h;
      return true;
    }
  }
  return false;
}

LRESULT vandu::CallHooks(int type, int code, WPARAM wParam, LPARAM lParam) {
  Hook h;
  if (!NextHook(nullptr, type, &h)) return 0;
  return h.proc(code, wParam, lParam);
}

LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam) {
  Hook h;
  if (!hook || !NextHook(hook, 0, &h)) return 0;
  return h.proc(code, wParam, lParam);
}
