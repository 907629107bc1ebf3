// CallOffUiThread: a service request on a thread of its own while the window's thread pumps messages.
#include "ServiceCall.h"

#include <atomic>
#include <climits>
#include <thread>

BOOL CallOffUiThread(CWnd* window, const std::function<BOOL()>& request) {
  const HWND h = window ? window->m_hWnd : nullptr;
  const bool wasEnabled = h && IsWindow(h) && IsWindowEnabled(h);
  if (wasEnabled) EnableWindow(h, FALSE);
  std::atomic<bool> done{false};
  BOOL result = FALSE;
  std::thread worker([&] {
    result = request();
    done = true;
    // Wakes the waiting thread's loop at once.
    if (h) PostMessageA(h, WM_NULL, 0, 0);
  });
  vandu::PumpUntil([&] { return done.load(); }, INT_MAX, h ? 50 : 10);
  worker.join();
  if (wasEnabled && IsWindow(h)) EnableWindow(h, TRUE);
  return result;
}
