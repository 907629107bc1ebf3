// Tests of SynLock: exclusion, no re-entry, one of two threads through, release from another thread.
#include "SynLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Runs Lock on a helper thread; true when it returned within `ms`. A helper
// that stays blocked is released by a later Unlock of the caller.
bool LocksWithin(SynLock& lock, DWORD ms, std::thread* helper) {
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  *helper = std::thread([&lock, done] {
    if (lock.Lock()) SetEvent(done);
  });
  bool passed = WaitForSingleObject(done, ms) == WAIT_OBJECT_0;
  if (!passed) {
    lock.Unlock();  // let the helper through so it can end
    WaitForSingleObject(done, INFINITE);
  }
  helper->join();
  CloseHandle(done);
  return passed;
}

TEST(SynLock, ExcludesAndIsReleasedFromAnotherThread) {
  SynLock lock;
  ASSERT_TRUE(lock.Lock());
  std::thread helper;
  EXPECT_FALSE(LocksWithin(lock, 50, &helper)) << "a second Lock must wait while held";
  // The helper took the lock when released above; free it from yet another thread.
  std::thread([&] { lock.Unlock(); }).join();
  ASSERT_TRUE(lock.Lock());
  lock.Unlock();
}

TEST(SynLock, NotReentrant) {
  SynLock lock;
  std::atomic<int> stage{0};
  HANDLE second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread t([&] {
    lock.Lock();
    stage = 1;
    lock.Lock();  // the same thread again: waits until someone unlocks
    stage = 2;
    SetEvent(second);
    lock.Unlock();
  });
  EXPECT_EQ(WaitForSingleObject(second, 100), WAIT_TIMEOUT);
  EXPECT_EQ(stage, 1);
  lock.Unlock();  // from this thread: the blocked thread passes
  EXPECT_EQ(WaitForSingleObject(second, 5000), WAIT_OBJECT_0);
  t.join();
  CloseHandle(second);
}

TEST(SynLock, TwoThreadsAtOnceExactlyOnePasses) {
  SynLock lock;
  std::atomic<int> inside{0}, maxInside{0}, passes{0};
  auto body = [&] {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(lock.Lock());
      int n = ++inside;
      if (n > maxInside) maxInside = n;
      ++passes;
      --inside;
      lock.Unlock();
    }
  };
  std::thread a(body), b(body);
  a.join();
  b.join();
  EXPECT_EQ(maxInside, 1);
  EXPECT_EQ(passes, 4000);
}

TEST(SynLock, UnlockWithoutLockLetsExactlyOneThrough) {
  SynLock lock;
  lock.Unlock();  // the event stays set: auto-reset events do not count
  ASSERT_TRUE(lock.Lock());
  std::thread helper;
  EXPECT_FALSE(LocksWithin(lock, 50, &helper));
  lock.Unlock();
}

}  // namespace
