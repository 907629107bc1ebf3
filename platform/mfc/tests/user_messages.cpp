// Message queues without a toolkit: posting order, dropped messages,
// cross-thread sends with and without time-outs, timers, hooks and the
// mouse capture's moves.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <windows.h>

namespace {

std::vector<std::pair<UINT, WPARAM>> g_seen;

LRESULT CALLBACK RecordProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m >= WM_USER) {
    g_seen.emplace_back(m, w);
    return static_cast<LRESULT>(w * 2);
  }
  return DefWindowProc(h, m, w, l);
}

HWND MakeWindow() { return vandu::CreateWindowRecord("test", 0, 0, HWND_MESSAGE, 0, RecordProc); }

void Pump() {
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
}

TEST(UserMessages, PostsFromWorkersArriveInOrderPerSender) {
  g_seen.clear();
  HWND h = MakeWindow();
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([h, t] {
      for (int i = 0; i < 500; ++i) PostMessage(h, WM_USER + 1 + t, static_cast<WPARAM>(i), 0);
    });
  for (auto& w : workers) w.join();
  Pump();
  ASSERT_EQ(g_seen.size(), 2000u);
  WPARAM last[4] = {0, 0, 0, 0};
  bool first[4] = {true, true, true, true};
  for (auto& [m, w] : g_seen) {
    int t = static_cast<int>(m - WM_USER - 1);
    if (!first[t]) {
      EXPECT_EQ(w, last[t] + 1);
    }
    first[t] = false;
    last[t] = w;
  }
  DestroyWindow(h);
}

int g_freed = 0;
void FreePayload(UINT, WPARAM, LPARAM l) {
  delete reinterpret_cast<int*>(l);
  ++g_freed;
}

TEST(UserMessages, MessagesToDeadWindowsAreDroppedAndFreed) {
  g_seen.clear();
  g_freed = 0;
  HWND h = MakeWindow();
  EXPECT_TRUE(vandu::PostMessageOwned(h, WM_USER, 1, reinterpret_cast<LPARAM>(new int(1)), FreePayload));
  EXPECT_TRUE(vandu::PostMessageOwned(h, WM_USER, 2, reinterpret_cast<LPARAM>(new int(2)), FreePayload));
  DestroyWindow(h);
  EXPECT_EQ(g_freed, 2);
  EXPECT_FALSE(vandu::PostMessageOwned(h, WM_USER, 3, reinterpret_cast<LPARAM>(new int(3)), FreePayload));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(g_freed, 3);
  EXPECT_FALSE(PostMessage(h, WM_USER, 4, 0));
  Pump();
  EXPECT_TRUE(g_seen.empty());
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(SendMessage(h, WM_USER, 1, 0), 0);
}

TEST(UserMessages, HandlesAreNeverReusedAndFitIn32Bits) {
  HWND a = MakeWindow();
  DestroyWindow(a);
  HWND b = MakeWindow();
  EXPECT_NE(a, b);
  EXPECT_LE(reinterpret_cast<uintptr_t>(b), 0xFFFFFFFFu);
  DestroyWindow(b);
}

TEST(UserMessages, SendAcrossThreadsBlocksUntilHandled) {
  g_seen.clear();
  HWND h = MakeWindow();
  std::atomic<LRESULT> result{-1};
  std::thread worker([&] { result = SendMessage(h, WM_USER + 7, 21, 0); });
  // The worker waits until this thread serves its queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(result.load(), -1);
  MSG m;
  while (result.load() == -1) PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
  worker.join();
  EXPECT_EQ(result.load(), 42);
  ASSERT_EQ(g_seen.size(), 1u);
  DestroyWindow(h);
}

TEST(UserMessages, SendTimeoutExpiresAndTheMessageIsNotRunLater) {
  g_seen.clear();
  HWND h = MakeWindow();
  DWORD_PTR r = 99;
  LRESULT ok = 1;
  DWORD err = 0;
  std::thread worker([&] {
    ok = SendMessageTimeout(h, WM_USER + 8, 5, 0, SMTO_NORMAL, 100, &r);
    err = GetLastError();
  });
  worker.join();  // this thread never serves its queue meanwhile
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_TIMEOUT));
  EXPECT_EQ(r, 99u);
  Pump();
  EXPECT_TRUE(g_seen.empty());
  DestroyWindow(h);
}

TEST(UserMessages, SendOnOwnThreadCallsDirectly) {
  g_seen.clear();
  HWND h = MakeWindow();
  DWORD_PTR r = 0;
  EXPECT_EQ(SendMessageTimeout(h, WM_USER + 9, 4, 0, SMTO_NORMAL, 10, &r), 1);
  EXPECT_EQ(r, 8u);
  SetWindowText(h, "abc");
  char buf[8];
  EXPECT_EQ(GetWindowText(h, buf, 3), 2);
  EXPECT_STREQ(buf, "ab");
  DestroyWindow(h);
}

int g_timerTicks = 0;
LRESULT CALLBACK TimerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_TIMER && w == 101) {
    if (++g_timerTicks == 3) KillTimer(h, 101);
    return 0;
  }
  return DefWindowProc(h, m, w, l);
}

TEST(UserMessages, TimersPostUntilKilled) {
  g_timerTicks = 0;
  HWND h = vandu::CreateWindowRecord("t", 0, 0, HWND_MESSAGE, 0, TimerProc);
  EXPECT_NE(SetTimer(h, 101, 5, nullptr), 0u);
  MSG m;
  while (g_timerTicks < 3 && GetMessage(&m, nullptr, 0, 0)) DispatchMessage(&m);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Pump();
  EXPECT_EQ(g_timerTicks, 3);
  EXPECT_FALSE(KillTimer(h, 101));
  DestroyWindow(h);
}

TEST(UserMessages, QuitEndsGetMessage) {
  PostQuitMessage(7);
  MSG m;
  EXPECT_FALSE(GetMessage(&m, nullptr, 0, 0));
  EXPECT_EQ(m.wParam, 7u);
}

TEST(UserMessages, QueueStatusNamesWaitingKindsAndNewArrivals) {
  Pump();
  EXPECT_EQ(GetQueueStatus(QS_ALLINPUT), 0u);
  HWND h = MakeWindow();
  ASSERT_TRUE(PostMessage(h, WM_USER + 1, 0, 0));
  ASSERT_TRUE(PostMessage(h, WM_KEYDOWN, 'A', 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_EQ(GetQueueStatus(QS_ALLINPUT), DWORD(MAKELONG(QS_POSTMESSAGE | QS_KEY, QS_POSTMESSAGE | QS_KEY)));
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_EQ(GetQueueStatus(QS_ALLINPUT), DWORD(MAKELONG(QS_POSTMESSAGE | QS_KEY, 0)));  // seen already
  EXPECT_EQ(GetQueueStatus(QS_KEY), DWORD(QS_KEY));                                     // only what was asked
  Pump();
  EXPECT_EQ(GetQueueStatus(QS_ALLINPUT), 0u);
  DestroyWindow(h);
}

std::vector<int> g_hookOrder;
HHOOK g_h1, g_h2;
LRESULT CALLBACK Hook1(int c, WPARAM w, LPARAM l) {
  g_hookOrder.push_back(1);
  return CallNextHookEx(g_h1, c, w, l);
}
LRESULT CALLBACK Hook2(int c, WPARAM w, LPARAM l) {
  g_hookOrder.push_back(2);
  return CallNextHookEx(g_h2, c, w, l) + 10;
}

TEST(UserMessages, HooksRunNewestFirstOnTheirThread) {
  g_h1 = SetWindowsHookEx(WH_KEYBOARD, Hook1, nullptr, 0);
  g_h2 = SetWindowsHookEx(WH_KEYBOARD, Hook2, nullptr, 0);
  EXPECT_EQ(vandu::CallHooks(WH_KEYBOARD, 0, 'A', 0), 10);
  EXPECT_EQ(g_hookOrder, (std::vector<int>{2, 1}));
  g_hookOrder.clear();
  EXPECT_EQ(vandu::CallHooks(WH_MOUSE, 0, 0, 0), 0);
  EXPECT_TRUE(g_hookOrder.empty());
  EXPECT_TRUE(UnhookWindowsHookEx(g_h2));
  EXPECT_TRUE(UnhookWindowsHookEx(g_h1));
  EXPECT_FALSE(UnhookWindowsHookEx(g_h1));
  EXPECT_EQ(vandu::CallHooks(WH_KEYBOARD, 0, 'A', 0), 0);
}

std::vector<std::pair<HWND, HWND>> g_captureLost;  // (window, the one taking the capture)

LRESULT CALLBACK CaptureProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_CAPTURECHANGED) g_captureLost.emplace_back(h, reinterpret_cast<HWND>(l));
  return DefWindowProc(h, m, w, l);
}

// The window losing the capture hears who takes it, also when it lets go
// itself; taking it again, or letting go of none, says nothing.
TEST(UserMessages, TheWindowLosingTheCaptureHearsIt) {
  g_captureLost.clear();
  HWND a = vandu::CreateWindowRecord("test", 0, 0, HWND_MESSAGE, 0, CaptureProc);
  HWND b = vandu::CreateWindowRecord("test", 0, 0, HWND_MESSAGE, 0, CaptureProc);
  EXPECT_EQ(SetCapture(a), nullptr);
  EXPECT_EQ(SetCapture(a), a);
  EXPECT_EQ(SetCapture(b), a);
  EXPECT_TRUE(ReleaseCapture());
  EXPECT_TRUE(ReleaseCapture());
  EXPECT_EQ(GetCapture(), nullptr);
  const std::vector<std::pair<HWND, HWND>> expected{{a, b}, {b, nullptr}};
  EXPECT_EQ(g_captureLost, expected);
  DestroyWindow(a);
  DestroyWindow(b);
}

}  // namespace
