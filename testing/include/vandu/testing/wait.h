// Tests: waiting for a condition that another process or thread brings about.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace vandu::test {

// True as soon as `done` holds, false when it still does not after `ms`.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits until the clock has moved on to a new second, and a little longer,
// for file times that come from a coarser clock.
inline void NextSecond() {
  using std::chrono::system_clock;
  const auto second = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  while (std::chrono::floor<std::chrono::seconds>(system_clock::now()) == second)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace vandu::test
