// Timers: the thread that posts WM_TIMER when a window or thread timer is
// due (one at a time per timer), SetTimer and KillTimer.
#include <algorithm>

#include "windows_internal.h"

namespace vandu::user32_internal {

// Keeps timer records in the shared state and turns due ones into WM_TIMER messages on the queue
// stored with each timer. SetTimer adds or resets a record and wakes the background loop, which
// marks due records pending, posts their messages and sleeps until the next due time. While a
// record is pending the loop posts nothing more for it; clearing the flag by key allows the next
// message. The state lock guards the records, each queue's own lock its posted messages.
void ClearTimerPending(UINT_PTR key) {
  if (!key) return;
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.timers.find(key);
  if (it != s.timers.end()) it->second.pending = false;
}

namespace {

void TimerLoop() {
  State& s = S();
  std::unique_lock<std::mutex> g(s.mu);
  for (;;) {
    auto next = Clock::time_point::max();
    auto now = Clock::now();
    std::vector<std::pair<std::shared_ptr<Queue>, Posted>> fire;
    for (auto& [key, t] : s.timers) {
      if (t.due <= now) {
        if (!t.pending) {
          t.pending = true;
          Posted p;
          p.msg = MSG{t.hwnd, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), NowMs(), s.cursor};
          p.timerKey = key;
          fire.emplace_back(t.queue, p);
        }
        // Counts from now, not from the old due time, so missed periods are not made up: a 100 ms
        // timer due at 1000 and seen at 1030 is next due at 1130. An interval of 0 becomes 1 ms.
        t.due = now + std::chrono::milliseconds(std::max<UINT>(t.elapse, 1));
      }
      next = std::min(next, t.due);
    }
    if (!fire.empty()) {
      g.unlock();
      for (auto& [q, p] : fire) {
        {
          std::lock_guard<std::mutex> qg(q->mu);
          q->posted.push_back(p);
        }
        Wake(q);
      }
      g.lock();
      // Timers may have changed while the lock was free, so the next due time is worked out
      // afresh.
      continue;
    }
    if (next == Clock::time_point::max())
      s.timerCv.wait(g);
    else
      s.timerCv.wait_until(g, next);
  }
}

}  // namespace

// Call with the state lock held, so that two callers cannot both find the flag clear.
void EnsureTimerThread() {
  State& s = S();
  if (s.timerThreadStarted) return;
  s.timerThreadStarted = true;
  std::thread(TimerLoop).detach();
}

}  // namespace vandu::user32_internal

using namespace vandu::user32_internal;

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
  std::shared_ptr<Queue> q;
  if (hwnd) {
    auto w = FindWindow(hwnd);
    if (!w) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    q = w->queue;
  } else {
    q = MyQueue();
  }
  // FindWindow and MyQueue may take this same non-recursive lock, so the queue is fetched first.
  State& s = S();
  std::lock_guard<std::mutex> g(s.mu);
  EnsureTimerThread();
  if (!hwnd) {
    // Thread timers get an id of their own unless an existing one is reset.
    bool exists = false;
    for (auto& [k, t] : s.timers)
      if (!t.hwnd && t.id == id && t.queue == q) exists = true;
    if (!exists) id = ++s.nextThreadTimerId;
  }
  // A reset keeps the key and the pending flag, so a message already posted still belongs to the
  // timer.
  for (auto it = s.timers.begin(); it != s.timers.end(); ++it) {
    if (it->second.hwnd == hwnd && it->second.id == id && it->second.queue == q) {
      it->second.elapse = elapseMs;
      it->second.proc = proc;
      it->second.due = Clock::now() + std::chrono::milliseconds(std::max<UINT>(elapseMs, 1));
      s.timerCv.notify_all();
      return hwnd ? 1 : id;
    }
  }
  Timer t{hwnd,     id,
          elapseMs, proc,
          q,        Clock::now() + std::chrono::milliseconds(std::max<UINT>(elapseMs, 1)),
          false,    s.nextTimerKey++};
  s.timers.emplace(t.key, t);
  s.timerCv.notify_all();
  return hwnd ? (id ? id : 1) : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  std::shared_ptr<Queue> q;
  UINT_PTR key = 0;
  {
    State& s = S();
    std::lock_guard<std::mutex> g(s.mu);
    for (auto it = s.timers.begin(); it != s.timers.end(); ++it) {
      if (it->second.hwnd == hwnd && it->second.id == id) {
        q = it->second.queue;
        key = it->first;
        s.timers.erase(it);
        break;
      }
    }
  }
  if (!q) return FALSE;
  std::lock_guard<std::mutex> g(q->mu);
  // Drops the timer's messages that are still queued, found by key.
  q->posted.erase(
      std::remove_if(q->posted.begin(), q->posted.end(), [&](const Posted& p) { return p.timerKey == key; }),
      q->posted.end());
  return TRUE;
}
