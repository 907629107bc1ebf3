// A slow request to the service made from the window's thread: the thread
// goes on with its messages and timers while the request waits, the window
// takes no input until it ends, and the request's answer comes back.
#include <gtest/gtest.h>

#include <QTimer>

#include <atomic>
#include <chrono>
#include <thread>

#include "ServiceCall.h"
#include "afxwin.h"

namespace {

class Window : public CWnd {
 public:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_APP + 7) {
      seenDisabled = !IsWindowEnabled();
      answered = true;  // the request waits for this
      return 0;
    }
    return CWnd::WindowProc(message, wParam, lParam);
  }
  std::atomic<bool> answered{false};
  bool seenDisabled = false;
};

TEST(ServiceCall, WindowThreadRunsWhileTheRequestWaits) {
  vandu::EnsureGuiApplication();
  Window w;
  ASSERT_TRUE(w.CreateEx(0, nullptr, "w", WS_POPUP, RECT{0, 0, 50, 50}, nullptr, 0));
  for (BOOL answer : {TRUE, FALSE}) {
    w.answered = false;
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(10);
    const auto start = std::chrono::steady_clock::now();
    // The request ends only once the window's thread has handled a message
    // posted while it waits (a request that held the thread would wait out
    // its 10 s and fail).
    const BOOL r = CallOffUiThread(&w, [&] {
      PostMessageA(w.m_hWnd, WM_APP + 7, 0, 0);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!w.answered && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!w.answered) return static_cast<BOOL>(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return answer;
    });
    EXPECT_EQ(r, answer);
    EXPECT_TRUE(w.seenDisabled) << "the window took input while the request ran";
    EXPECT_TRUE(w.IsWindowEnabled());
    EXPECT_GE(ticks, 3) << "timers stood still while the request ran";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  w.DestroyWindow();
}

}  // namespace
