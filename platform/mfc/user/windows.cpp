// Window records: classes, creating and destroying windows, parents, window
// longs, texts and the default window procedure, over the state shared by
// the queues, timers, hooks and input state (windows_internal.h).
#include <sys/syscall.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "broadcast.h"
#include "windows_internal.h"

namespace vandu::user32_internal {

// Holds the process-wide window state and the window calls built on it. A window is a shared
// record found by handle; creation ties it to the calling thread's queue, publishes it under the
// state lock and then sends WM_CREATE. Messages go to the record's procedure or, without one, to
// DefWindowProcA, which keeps the text. The state lock is not recursive and the lookup helpers
// take it themselves, so code here copies what it needs, releases the lock and only then calls
// procedures or other window functions.
DWORD CurrentTid() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

// The cast keeps the low 32 bits, so the value wraps after about 49.7 days; compare times by
// unsigned difference.
DWORD NowMs() {
  return static_cast<DWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

State& S() {
  static State* s = new State;  // lives for the process; never destroyed under running timers
  return *s;
}

// The map entry is made on first use and filled under the same lock, so callers asking for one
// thread id share one queue.
std::shared_ptr<Queue> QueueOf(DWORD tid) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto& q = s.queues[tid];
  if (!q) {
    q = std::make_shared<Queue>();
    q->tid = tid;
  }
  return q;
}

static thread_local std::shared_ptr<Queue> tlsQueue;

// The first call on a thread takes the state lock through QueueOf, so do not hold that lock here;
// later calls use the thread's cached pointer.
std::shared_ptr<Queue> MyQueue() {
  if (!tlsQueue) tlsQueue = QueueOf(CurrentTid());
  return tlsQueue;
}

// The returned pointer keeps the record alive even if the window is destroyed meanwhile. Null when
// the handle is unknown.
std::shared_ptr<Window> FindWindow(HWND h) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.windows.find(reinterpret_cast<uintptr_t>(h));
  return it == s.windows.end() ? nullptr : it->second;
}

LRESULT CallProc(const std::shared_ptr<Window>& w, UINT msg, WPARAM wp, LPARAM lp) {
  WNDPROC p = w->proc;
  if (!p) return DefWindowProcA(w->hwnd, msg, wp, lp);
  return p(w->hwnd, msg, wp, lp);
}

std::vector<HWND> BroadcastTargets() {
  std::vector<HWND> out;
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  for (auto& [key, w] : s.windows)
    if (!w->parent && !w->messageOnly && !(w->style & WS_CHILD)) out.push_back(w->hwnd);
  // Handles grow with each window, so this order is the order of creation.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vandu::user32_internal

using namespace vandu::user32_internal;

ATOM RegisterClassA(const WNDCLASSA* wc) {
  if (!wc || !wc->lpszClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  // Registering a name again replaces the earlier class; windows already made keep the procedure
  // they copied.
  s.classes[wc->lpszClassName] = *wc;
  return static_cast<ATOM>(0xC000 + s.classes.size());
}

// A parent of HWND_MESSAGE is stored as no parent plus the messageOnly flag, which keeps the
// window out of BroadcastTargets and FindWindowExA.
HWND vandu::CreateWindowRecord(LPCSTR className, DWORD style, DWORD exStyle, HWND parent, UINT_PTR id, WNDPROC proc) {
  auto w = std::make_shared<Window>();
  w->tid = CurrentTid();
  w->queue = MyQueue();
  w->className = className ? className : "";
  w->style = style;
  w->exStyle = exStyle;
  w->parent = parent == HWND_MESSAGE ? nullptr : parent;
  w->messageOnly = parent == HWND_MESSAGE;
  w->id = id;
  w->proc = proc;
  State& s = S();
  {
    std::lock_guard<std::mutex> g(s.mu);
    // Handles are even 32-bit values that only grow: a handle is never reused.
    s.nextHandle += 2;
    w->hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(s.nextHandle));
    // Published last, with every field set, so another thread cannot find a half-filled record.
    s.windows[reinterpret_cast<uintptr_t>(w->hwnd)] = w;
  }
  // Top-level windows hear the broadcasts of the machine's other processes.
  if (!w->parent && !w->messageOnly && !(style & WS_CHILD)) vandu::ListenForBroadcasts();
  return w->hwnd;
}

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int, int, int, int, HWND parent,
                     HMENU menu, HINSTANCE, LPVOID param) {
  WNDPROC proc = nullptr;
  if (className && !IS_INTRESOURCE(className)) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.classes.find(className);
    if (it != s.classes.end()) proc = it->second.lpfnWndProc;
  }
  // A class given as an atom is not looked up: the window gets an empty class name and no
  // procedure, so DefWindowProcA answers for it.
  HWND h = vandu::CreateWindowRecord(IS_INTRESOURCE(className) ? "" : className, style, exStyle, parent,
                                     reinterpret_cast<UINT_PTR>(menu), proc);
  if (windowName) FindWindow(h)->text = windowName;
  // Carries only lpCreateParams, the first field of CREATESTRUCTA; a WM_CREATE handler must not
  // read further fields.
  struct {
    LPVOID lpCreateParams;
  } cs{param};
  // The procedure is called directly on this thread. An answer of -1 refuses the window, which is
  // then destroyed again.
  if (proc && proc(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(h);
    return nullptr;
  }
  return h;
}

BOOL DestroyWindow(HWND hwnd) {
  auto w = FindWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // Children first.
  std::vector<HWND> children;
  {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    for (auto& [k, c] : s.windows)
      if (c->parent == hwnd) children.push_back(c->hwnd);
  }
  // Each call takes the state lock itself, hence the list copied beforehand. With A holding B and
  // B holding C, the records go in the order C, B, A.
  for (HWND c : children) DestroyWindow(c);
  // Both messages are sent while the record is still in the map, so the procedure can still use
  // its handle.
  CallProc(w, WM_DESTROY, 0, 0);
  CallProc(w, WM_NCDESTROY, 0, 0);
  std::vector<UINT_PTR> dead;
  {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    s.windows.erase(reinterpret_cast<uintptr_t>(hwnd));
    // The window's timers go with it; erase returns the next valid iterator, so the loop goes on
    // safely from there.
    for (auto it = s.timers.begin(); it != s.timers.end();)
      it = it->second.hwnd == hwnd ? s.timers.erase(it) : std::next(it);
    if (s.capture == hwnd) s.capture = nullptr;
    if (s.focus == hwnd) s.focus = nullptr;
    if (s.foreground == hwnd) s.foreground = nullptr;
  }
  PurgeWindow(w->queue, hwnd);
  return TRUE;
}

HWND FindWindowExA(HWND parent, HWND after, LPCSTR className, LPCSTR windowName) {
  std::vector<std::shared_ptr<Window>> all;
  {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    for (auto& [k, w] : s.windows)
      if (w->parent == parent && !w->messageOnly) all.push_back(w);
  }
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a->hwnd < b->hwnd; });
  // The search starts behind `after` in handle order: with children 2, 4 and 6 and `after` 4, only
  // 6 is tried. When `after` is not among the children nothing is found.
  bool past = after == nullptr;
  for (auto& w : all) {
    if (!past) {
      past = w->hwnd == after;
      continue;
    }
    if (className && strcasecmp(w->className.c_str(), className) != 0) continue;
    // The text is asked for by message, so the window's own procedure may decide the match; the
    // state lock must be free here.
    if (windowName && GetWindowTextLengthA(w->hwnd) >= 0) {
      char text[512] = {};
      GetWindowTextA(w->hwnd, text, sizeof text);
      if (std::strcmp(text, windowName) != 0) continue;
    }
    return w->hwnd;
  }
  return nullptr;
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) { return FindWindowExA(nullptr, nullptr, className, windowName); }

BOOL IsWindow(HWND hwnd) { return hwnd && FindWindow(hwnd) ? TRUE : FALSE; }

HWND GetParent(HWND hwnd) {
  auto w = FindWindow(hwnd);
  return w ? w->parent : nullptr;
}

// A null new parent makes the window parentless. Null is also the answer when there was no parent
// before, so it does not by itself mean failure.
HWND SetParent(HWND hwnd, HWND newParent) {
  auto w = FindWindow(hwnd);
  if (!w || (newParent && !FindWindow(newParent))) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // Not under itself or one of its own children.
  for (HWND up = newParent; up; up = GetParent(up))
    if (up == hwnd) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  HWND old = w->parent;
  w->parent = newParent;
  return old;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
  auto w = FindWindow(hwnd);
  if (!w) return 0;
  if (processId) *processId = static_cast<DWORD>(::getpid());
  return w->tid;
}

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) {
  auto w = FindWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWL_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    // The cast to LONG sign-extends on 64-bit: a style of 0x80000000 comes back as
    // 0xFFFFFFFF80000000.
    case GWL_STYLE: return static_cast<LONG>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG>(w->exStyle);
    case GWL_USERDATA: return w->userData;
    case GWL_ID: return static_cast<LONG_PTR>(w->id);
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

// Returns the value it replaces. An old procedure obtained this way can be passed to
// CallWindowProcA, which falls back to DefWindowProcA when it is null.
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
  auto w = FindWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  LONG_PTR old = 0;
  switch (index) {
    case GWL_WNDPROC:
      old = reinterpret_cast<LONG_PTR>(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(value);
      break;
    case GWL_STYLE:
      old = static_cast<LONG>(w->style);
      w->style = static_cast<DWORD>(value);
      break;
    case GWL_EXSTYLE:
      old = static_cast<LONG>(w->exStyle);
      w->exStyle = static_cast<DWORD>(value);
      break;
    case GWL_USERDATA:
      old = w->userData;
      w->userData = value;
      break;
    case GWL_ID:
      old = static_cast<LONG_PTR>(w->id);
      w->id = static_cast<UINT_PTR>(value);
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return 0;
  }
  return old;
}

LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto w = FindWindow(hwnd);
  if (!w) return 0;
  switch (msg) {
    case WM_SETTEXT: w->text = lParam ? reinterpret_cast<const char*>(lParam) : ""; return TRUE;
    case WM_GETTEXT: {
      if (wParam == 0) return 0;
      // Leaves room for the terminator: "Hello" with a buffer of 4 gives "Hel" and returns 3. A
      // size of 0 was turned away above because subtracting 1 would wrap round.
      size_t n = std::min<size_t>(w->text.size(), wParam - 1);
      std::memcpy(reinterpret_cast<char*>(lParam), w->text.data(), n);
      reinterpret_cast<char*>(lParam)[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w->text.size());
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_NCHITTEST: return HTCLIENT;
  }
  return 0;
}

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, msg, wParam, lParam) : DefWindowProcA(hwnd, msg, wParam, lParam);
}

int GetWindowTextA(HWND hwnd, LPSTR buffer, int size) {
  // A negative size would turn into a huge WPARAM.
  if (!buffer || size <= 0) return 0;
  return static_cast<int>(SendMessageA(hwnd, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthA(HWND hwnd) { return static_cast<int>(SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0)); }

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
  if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE : FALSE;
}
