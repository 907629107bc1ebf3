// Sent messages: sending to a window of another thread, waiting for its
// answer while serving what is sent to this thread, time-outs and broadcasts.
#include <atomic>
#include <functional>

#include "broadcast.h"
#include "windows_internal.h"

namespace vandu::user32_internal {

namespace {

// Carries messages between threads that need an answer: the sender puts a shared record in the
// target's queue, wakes it and waits, and the target runs the window procedure from ServeSent and
// reports back. The record's state moves from 0 (waiting) to 1 (taken) to 2 (done), or from 0 to 3
// when the sender gives up. Waiting threads keep serving their own incoming messages, and
// broadcasts repeat the send for each top-level window.
void CompleteSent(const std::shared_ptr<SentMessage>& sm) {
  sm->state.store(2);
  // Taking the sender's mutex for a moment means it either sees state 2 in its test or is already
  // waiting when the notification comes; without that the wake could fall between the two.
  if (sm->sender) {
    { std::lock_guard<std::mutex> g(sm->sender->mu); }
    sm->sender->cv.notify_all();
  }
}

}  // namespace

// Handles every message sent to the calling thread.
void ServeSent(const std::shared_ptr<Queue>& q) {
  for (;;) {
    std::shared_ptr<SentMessage> sm;
    {
      std::lock_guard<std::mutex> g(q->mu);
      if (q->sent.empty()) return;
      sm = q->sent.front();
      q->sent.pop_front();
    }
    int expected = 0;
    // Taking the record is atomic, so either the receiver runs it or the sender withdraws it, not
    // both.
    if (!sm->state.compare_exchange_strong(expected, 1)) continue;  // sender gave up
    auto w = FindWindow(sm->hwnd);
    // A window gone by now is not called, but the record is still completed so that its sender
    // stops waiting.
    if (w) {
      // A count and not a flag, since the procedure may wait on a send of its own and serve
      // further messages inside this one.
      q->inSend++;
      sm->result = CallProc(w, sm->msg, sm->wParam, sm->lParam);
      q->inSend--;
    }
    CompleteSent(sm);
  }
}

}  // namespace vandu::user32_internal

using namespace vandu::user32_internal;

static LRESULT SendImpl(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT timeoutMs, bool* ok) {
  *ok = false;
  auto w = FindWindow(hwnd);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  auto me = MyQueue();
  // Within one thread the procedure is called directly; queueing would make the thread wait for
  // itself.
  if (w->queue == me) {
    *ok = true;
    return CallProc(w, msg, wParam, lParam);
  }
  auto sm = std::make_shared<SentMessage>();
  sm->hwnd = hwnd;
  sm->msg = msg;
  sm->wParam = wParam;
  sm->lParam = lParam;
  sm->sender = me;
  {
    std::lock_guard<std::mutex> g(w->queue->mu);
    w->queue->sent.push_back(sm);
  }
  Wake(w->queue);
  auto deadline =
      timeoutMs == INFINITE ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Without serving in this loop, two threads sending to each other would both wait for ever.
  for (;;) {
    // While waiting, serve what other threads send to this one.
    ServeSent(me);
    std::unique_lock<std::mutex> g(me->mu);
    if (sm->state.load() == 2) break;
    if (!me->sent.empty()) continue;
    if (deadline == Clock::time_point::max()) {
      me->cv.wait(g);
    } else if (me->cv.wait_until(g, deadline) == std::cv_status::timeout) {
      if (sm->state.load() == 2) break;
      int expected = 0;
      // Withdraws the message only if it is not yet taken. In state 1 the receiver finishes it,
      // and the shared record stays alive for that.
      sm->state.compare_exchange_strong(expected, 3);
      g.unlock();
      SetLastError(ERROR_TIMEOUT);
      return 0;
    }
  }
  // A window that is gone with a zero result counts as a failure; a non-zero answer is still
  // returned.
  if (!IsWindow(hwnd) && sm->result == 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  *ok = true;
  return sm->result;
}

// The copy of the shared pointer keeps the queue alive, so the function may be called from another
// thread.
std::function<void()> vandu::ThreadWaker() {
  auto q = MyQueue();
  return [q] { Wake(q); };
}

// Whoever sets done must set it before calling the waker, as this loop tests it again only when
// woken. The deadline is fixed at the start, so serving messages does not extend it.
bool vandu::WaitServingSent(const std::atomic<bool>& done, UINT timeoutMs) {
  auto me = MyQueue();
  auto deadline =
      timeoutMs == INFINITE ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    ServeSent(me);
    std::unique_lock<std::mutex> g(me->mu);
    if (done.load()) return true;
    if (!me->sent.empty()) continue;
    if (deadline == Clock::time_point::max())
      me->cv.wait(g);
    else if (me->cv.wait_until(g, deadline) == std::cv_status::timeout)
      return done.load();
  }
}

void vandu::SendToLocalTopLevel(UINT msg, WPARAM wParam, LPARAM lParam, UINT timeoutMs) {
  bool ok;
  for (HWND h : BroadcastTargets()) SendImpl(h, msg, wParam, lParam, timeoutMs, &ok);
}

LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  bool ok;
  if (hwnd == HWND_BROADCAST) {
    vandu::SendToLocalTopLevel(msg, wParam, lParam, INFINITE);
    vandu::BroadcastToMachine(msg, wParam, lParam, INFINITE);
    return 0;
  }
  return SendImpl(hwnd, msg, wParam, lParam, INFINITE, &ok);
}

LRESULT SendMessageTimeoutA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT, UINT timeoutMs,
                            DWORD_PTR* result) {
  bool ok;
  if (hwnd == HWND_BROADCAST) {
    // Each window gets the time-out; one that does not answer in time is
    // skipped, the others still hear the message. Then the machine's other
    // processes hear it.
    vandu::SendToLocalTopLevel(msg, wParam, lParam, timeoutMs);
    vandu::BroadcastToMachine(msg, wParam, lParam, timeoutMs);
    if (result) *result = 0;
    return 1;
  }
  LRESULT r = SendImpl(hwnd, msg, wParam, lParam, timeoutMs, &ok);
  // On failure or time-out the caller's result is left untouched.
  if (!ok) return 0;
  if (result) *result = static_cast<DWORD_PTR>(r);
  return 1;
}

// True only while ServeSent runs a procedure; a direct call within the same thread does not count.
BOOL InSendMessage() { return MyQueue()->inSend > 0 ? TRUE : FALSE; }
