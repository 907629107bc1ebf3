// Posted messages: posting to windows and threads, quitting, peeking,
// getting and dispatching, queue status and the foreign event loop's wake.
#include <algorithm>

#include "windows_internal.h"

namespace vandu::user32_internal {

// Moves messages through per-thread queues: posting adds an entry under the queue's mutex and then
// wakes the owner, and the owner takes entries out with PeekMessageA or GetMessageA and hands them
// to DispatchMessageA. Retrieval has a fixed order: sent messages are served first, then posted
// ones, and the quit flag last. Entries may carry a drop function that frees their payload if they
// are thrown away. Callbacks and window procedures run with the queue's mutex released, because
// they may use the queue themselves.
void Wake(const std::shared_ptr<Queue>& q) {
  vandu::QueueWake w;
  void* ctx;
  {
    // The callback and its context are copied as a pair, then called unlocked; the mutex is not
    // recursive, so a callback that posts would otherwise deadlock.
    std::lock_guard<std::mutex> g(q->mu);
    w = q->wake;
    ctx = q->wakeContext;
  }
  q->cv.notify_all();
  if (w) w(ctx);
}

void PurgeWindow(const std::shared_ptr<Queue>& q, HWND h) {
  std::vector<Posted> dropped;
  {
    std::lock_guard<std::mutex> g(q->mu);
    // The predicate runs once for each entry, so it can also collect what it removes. The drop
    // functions run later, outside the lock.
    auto it = std::remove_if(q->posted.begin(), q->posted.end(), [&](const Posted& p) {
      if (p.msg.hwnd != h) return false;
      dropped.push_back(p);
      return true;
    });
    q->posted.erase(it, q->posted.end());
  }
  for (auto& p : dropped)
    if (p.drop) p.drop(p.msg.message, p.msg.wParam, p.msg.lParam);
}

}  // namespace vandu::user32_internal

namespace {

using namespace vandu::user32_internal;

// A null hwnd accepts everything, -1 accepts only messages without a window, and another value
// only that window's. The range includes both ends, and 0 to 0 means no filter.
bool Matches(const MSG& m, HWND hwnd, UINT lo, UINT hi) {
  if (hwnd && hwnd != (HWND)(LONG_PTR)-1 && m.hwnd != hwnd) return false;
  if (hwnd == (HWND)(LONG_PTR)-1 && m.hwnd) return false;
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// Takes the first matching message. Messages for windows that are gone are
// dropped (their payload freed) on the way.
bool TakePosted(const std::shared_ptr<Queue>& q, MSG* out, HWND hwnd, UINT lo, UINT hi, bool remove) {
  for (;;) {
    Posted p;
    bool found = false;
    {
      std::lock_guard<std::mutex> g(q->mu);
      for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
        if (!Matches(it->msg, hwnd, lo, hi)) continue;
        p = *it;
        found = true;
        // A message for a vanished window is erased even on a plain peek; otherwise the loop would
        // find it again and again.
        if (remove || (p.msg.hwnd && !FindWindow(p.msg.hwnd))) q->posted.erase(it);
        break;
      }
    }
    if (!found) return false;
    if (p.msg.hwnd && !FindWindow(p.msg.hwnd)) {
      if (p.drop) p.drop(p.msg.message, p.msg.wParam, p.msg.lParam);
      ClearTimerPending(p.timerKey);
      continue;
    }
    // A peek leaves the message queued, so its timer still counts as pending.
    if (remove) ClearTimerPending(p.timerKey);
    *out = p.msg;
    // Remembered for GetMessageTime and GetMessagePos, on a peek as well.
    q->current = p.msg;
    return true;
  }
}

}  // namespace

using namespace vandu::user32_internal;

// The payload passes to the queue in either case: when the window is unknown, drop runs before
// FALSE is returned, so the caller must not free it again. A null hwnd posts to the calling
// thread.
BOOL vandu::PostMessageOwned(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, DropProc drop) {
  std::shared_ptr<Queue> q;
  if (!hwnd) {
    q = MyQueue();
  } else {
    auto w = FindWindow(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      if (drop) drop(msg, wParam, lParam);
      return FALSE;
    }
    q = w->queue;
  }
  Posted p;
  POINT pt;
  // Time and cursor position are those of the posting, not of the later retrieval.
  GetCursorPos(&pt);
  p.msg = MSG{hwnd, msg, wParam, lParam, NowMs(), pt};
  p.drop = drop;
  {
    std::lock_guard<std::mutex> g(q->mu);
    q->posted.push_back(p);
  }
  Wake(q);
  return TRUE;
}

BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd == HWND_BROADCAST) {
    // No drop function is given, because every target receives the same parameters.
    for (HWND h : BroadcastTargets()) vandu::PostMessageOwned(h, msg, wParam, lParam, nullptr);
    return TRUE;
  }
  return vandu::PostMessageOwned(hwnd, msg, wParam, lParam, nullptr);
}

BOOL PostThreadMessageA(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Queue> q;
  {
    State& s = S();
    // The table's lock is released before the queue's is taken; the shared pointer keeps the queue
    // alive in between.
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.queues.find(threadId);
    if (it == s.queues.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    q = it->second;
  }
  Posted p;
  p.msg = MSG{nullptr, msg, wParam, lParam, NowMs(), {}};
  {
    std::lock_guard<std::mutex> g(q->mu);
    q->posted.push_back(p);
  }
  Wake(q);
  return TRUE;
}

void PostQuitMessage(int exitCode) {
  auto q = MyQueue();
  {
    std::lock_guard<std::mutex> g(q->mu);
    // Quitting is a flag and not an entry, so messages already posted still come out first.
    q->quit = true;
    q->quitCode = exitCode;
  }
  Wake(q);
}

BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT remove) {
  auto q = MyQueue();
  ServeSent(q);
  if (TakePosted(q, msg, hwnd, filterMin, filterMax, (remove & PM_REMOVE) != 0)) {
    if (remove & PM_REMOVE) vandu::CallHooks(WH_GETMESSAGE, HC_ACTION, PM_REMOVE, reinterpret_cast<LPARAM>(msg));
    return TRUE;
  }
  std::lock_guard<std::mutex> g(q->mu);
  // WM_QUIT ignores the window and range filters. Removal clears the flag, so each request is
  // reported once.
  if (q->quit) {
    *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0, NowMs(), {}};
    if (remove & PM_REMOVE) q->quit = false;
    return TRUE;
  }
  return FALSE;
}

BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  auto q = MyQueue();
  for (;;) {
    if (PeekMessageA(msg, hwnd, filterMin, filterMax, PM_REMOVE)) return msg->message == WM_QUIT ? FALSE : TRUE;
    // Something may have arrived since the peek, so the state is tested again under the mutex.
    // Senders add under the same mutex, and wait releases it in one step, so no wake is lost.
    // Messages outside the filter do not stop the thread from sleeping.
    std::unique_lock<std::mutex> g(q->mu);
    if (!q->sent.empty() || q->quit) continue;
    bool any = false;
    for (auto& p : q->posted)
      if (Matches(p.msg, hwnd, filterMin, filterMax)) any = true;
    if (!any) q->cv.wait(g);
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* msg) {
  if (!msg) return 0;
  // A timer with its own procedure carries it in lParam; it is called directly and needs no
  // window.
  if (msg->message == WM_TIMER && msg->lParam) {
    auto proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    proc(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
    return 0;
  }
  if (!msg->hwnd) return 0;
  auto w = FindWindow(msg->hwnd);
  if (!w) return 0;
  return CallProc(w, msg->message, msg->wParam, msg->lParam);
}

DWORD GetMessageTime() { return MyQueue()->current.time; }
DWORD GetMessagePos() {
  auto& pt = MyQueue()->current.pt;
  // x goes in the low half and y in the high half: (300, 20) gives 0x0014012C.
  return static_cast<DWORD>(MAKELONG(pt.x, pt.y));
}

static UINT QueueKind(UINT message) {
  if (message >= 0x0100 && message <= 0x0109) return QS_KEY;  // WM_KEYFIRST..WM_KEYLAST
  if (message == WM_MOUSEMOVE) return QS_MOUSEMOVE;
  if (message > WM_MOUSEMOVE && message <= 0x020E) return QS_MOUSEBUTTON;
  if (message == WM_TIMER) return QS_TIMER;
  if (message == WM_PAINT) return QS_PAINT;
  return QS_POSTMESSAGE;
}

DWORD GetQueueStatus(UINT flags) {
  auto q = MyQueue();
  std::lock_guard<std::mutex> g(q->mu);
  UINT now = 0, arrived = 0;
  for (const Posted& p : q->posted) {
    const UINT kind = QueueKind(p.msg.message);
    now |= kind;
    // The signed difference survives the clock's wrap: 5 against 0xFFFFFFF0 is 21, so it counts as
    // new. The high word of the result reports what came since the last call, the low word all
    // that waits.
    if (static_cast<LONG>(p.msg.time - q->statusAt) >= 0) arrived |= kind;
  }
  if (!q->sent.empty()) now |= QS_SENDMESSAGE, arrived |= QS_SENDMESSAGE;
  q->statusAt = NowMs();
  flags &= QS_ALLINPUT;
  return MAKELONG(now & flags, arrived & flags);
}

void vandu::SetQueueWake(QueueWake wake, void* context) {
  auto q = MyQueue();
  bool pending;
  {
    std::lock_guard<std::mutex> g(q->mu);
    q->wake = wake;
    q->wakeContext = context;
    // Checked under the lock that installs the callback, so messages queued earlier trigger it at
    // once and later ones go through Wake.
    pending = !q->posted.empty() || !q->sent.empty() || q->quit;
  }
  if (wake && pending) wake(context);
}
