// Unnamed kernel objects, waits, threads, APCs and critical sections.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "win32/base.h"
#include "win32/sync.h"

namespace {

// Checks Win32 waits and synchronisation objects, mostly by using the result of a wait to probe an
// object's state. A wait with a zero time-out asks whether an object is signalled and, for
// auto-reset events, semaphores and mutexes, also takes it, so the order of the expectations
// within a test matters. Handle closes its object at the end of the scope, after the std::threads
// that use it have been joined. The APC test gets its results through a global vector and a struct
// on its own stack, and reads them once the thread has ended.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  // Lets a Handle stand where a HANDLE argument or array element is expected. Ownership stays
  // here, so the copied value must not be closed separately.
  operator HANDLE() const { return h; }
};

TEST(Events, AutoResetPassesOneWaiterManualResetStaysSet) {
  // The two events differ only in the second argument, manual reset; the third starts both of them
  // signalled.
  Handle autoEv(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  Handle manual(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  ASSERT_TRUE(autoEv.h && manual.h);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);  // consumed
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 20), WAIT_TIMEOUT);
}

TEST(Events, SetFromAnotherThreadReleasesInfiniteWait) {
  Handle ev(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  // The set may come before or after the main thread starts to wait. The event stays signalled
  // until a wait takes it, so either order passes.
  std::thread t([&] { SetEvent(ev); });
  EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
  t.join();
}

TEST(Waits, AnyReportsLowestSignalledIndexAndTakesOnlyThatOne) {
  Handle a(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Handle b(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  Handle c(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  HANDLE hs[3] = {a, b, c};
  // a is unset while b and c are set, so the lowest signalled index is 1. Only b is reset by this
  // wait.
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);  // c was left alone
  EXPECT_EQ(WaitForMultipleObjects(3, hs, FALSE, 10), WAIT_TIMEOUT);
}

TEST(Waits, AllTakesEverythingAtOnceOrNothing) {
  Handle ev(CreateEventA(nullptr, FALSE, TRUE, nullptr));
  Handle sem(CreateSemaphoreA(nullptr, 0, 5, nullptr));
  HANDLE hs[2] = {ev, sem};
  // The semaphore's count is 0, so the wait for both times out although the event is set.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 10), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0) << "a failed wait-all must not consume the event";
  // The check above took the event, so it has to be set again; the thread then supplies the
  // missing semaphore unit while the main thread waits.
  SetEvent(ev);
  std::thread t([&] {
    Sleep(20);
    ReleaseSemaphore(sem, 1, nullptr);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, hs, TRUE, 5000), WAIT_OBJECT_0);
  t.join();
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(sem, 0), WAIT_TIMEOUT);
}

TEST(Waits, BadArgumentsFail) {
  Handle ev(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  HANDLE dup[2] = {ev, ev};
  HANDLE bad = reinterpret_cast<HANDLE>(0x7777);
  // Each row is a call to be refused, with its error. The row above MAXIMUM_WAIT_OBJECTS passes an
  // array of two, so the count must be refused before the handles are read. Listing one handle
  // twice is an error only when waiting for all.
  struct Case {
    DWORD n;
    const HANDLE* hs;
    BOOL all;
    DWORD error;
  } cases[] = {
      {0, dup, FALSE, ERROR_INVALID_PARAMETER},
      {MAXIMUM_WAIT_OBJECTS + 1, dup, FALSE, ERROR_INVALID_PARAMETER},
      {2, dup, TRUE, ERROR_INVALID_PARAMETER},
      {1, &bad, FALSE, ERROR_INVALID_HANDLE},
  };
  for (auto& c : cases) {
    // Cleared so that an error left by the previous row cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.n, c.hs, c.all, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(WaitForMultipleObjects(2, dup, FALSE, 0), WAIT_OBJECT_0);  // duplicates are fine for "any"
}

TEST(Mutexes, RecursiveOwnerAndNotOwnerRelease) {
  // TRUE makes the creating thread the owner at once, so the wait below reaches the second level.
  // Two releases are then needed, and a third has nothing left to release.
  Handle m(CreateMutexA(nullptr, TRUE, nullptr));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // second level
  std::atomic<DWORD> other{0}, otherErr{0};
  std::thread t([&] {
    other = WaitForSingleObject(m, 10);
    // The last error belongs to the thread that made the call, so it is read here and carried out
    // in an atomic.
    otherErr = ReleaseMutex(m) ? 0 : GetLastError();
  });
  t.join();
  EXPECT_EQ(other, WAIT_TIMEOUT);
  EXPECT_EQ(otherErr, static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  // Another thread has to try, because the owner could take the mutex again at any level and that
  // would not prove it is free.
  std::thread t2([&] {
    other = WaitForSingleObject(m, 0);
    ReleaseMutex(m);
  });
  t2.join();
  EXPECT_EQ(other, WAIT_OBJECT_0);
}

TEST(Mutexes, OwnerThreadEndingAbandonsOnce) {
  Handle m(CreateMutexA(nullptr, FALSE, nullptr));
  Handle other(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  // The thread ends while it still owns the mutex.
  std::thread t([&] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); });
  t.join();
  HANDLE hs[2] = {other, m};
  // The event at index 0 is never set, so the mutex at index 1 ends the wait. An abandoned mutex
  // still passes to the waiter, which is why the release succeeds.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 1000), WAIT_ABANDONED_0 + 1);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // abandoned is reported once
  ReleaseMutex(m);
}

TEST(Semaphores, CountsAndMaximum) {
  // Starts at 1 of at most 2. The first release reports 1 and makes it 2; the second would make it
  // 3, so it fails and leaves the count alone, and exactly two waits succeed.
  Handle s(CreateSemaphoreA(nullptr, 1, 2, nullptr));
  LONG prev = -1;
  EXPECT_TRUE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(prev, 1);
  EXPECT_FALSE(ReleaseSemaphore(s, 1, &prev));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_POSTS));
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
  EXPECT_EQ(CreateSemaphoreA(nullptr, 3, 2, nullptr), nullptr);
}

// Uses the parameter itself as the exit code, so a pointer made from 5 gives 5.
DWORD WINAPI Returns(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }
DWORD WINAPI Exits(LPVOID) { ExitThread(42); }
DWORD WINAPI WaitsForEvent(LPVOID p) {
  WaitForSingleObject(static_cast<HANDLE>(p), INFINITE);
  return 7;
}

TEST(Threads, ExitCodesAndWaitingOnThreads) {
  DWORD tid = 0;
  Handle a(CreateThread(nullptr, 0, Returns, reinterpret_cast<LPVOID>(uintptr_t{5}), 0, &tid));
  Handle b(CreateThread(nullptr, 64 * 1024, Exits, nullptr, 0, nullptr));
  EXPECT_NE(tid, 0u);
  EXPECT_NE(tid, GetCurrentThreadId());
  HANDLE hs[2] = {a, b};
  ASSERT_EQ(WaitForMultipleObjects(2, hs, TRUE, 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(a, &code));
  EXPECT_EQ(code, 5u);
  EXPECT_TRUE(GetExitCodeThread(b, &code));
  EXPECT_EQ(code, 42u);

  Handle gate(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  Handle c(CreateThread(nullptr, 0, WaitsForEvent, gate.h, 0, nullptr));
  // The gate is still closed, so the thread cannot have ended, whether or not it has begun to run.
  EXPECT_TRUE(GetExitCodeThread(c, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(c, 10), WAIT_TIMEOUT);
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(c, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(c, &code));
  EXPECT_EQ(code, 7u);
}

std::atomic<int> g_ran{0};
DWORD WINAPI Counts(LPVOID) {
  ++g_ran;
  return 0;
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResume) {
  g_ran = 0;
  Handle t(CreateThread(nullptr, 0, Counts, nullptr, CREATE_SUSPENDED, nullptr));
  // The time-out gives a thread that was not really suspended the chance to count, which the next
  // check would show.
  EXPECT_EQ(WaitForSingleObject(t, 20), WAIT_TIMEOUT);
  EXPECT_EQ(g_ran, 0);
  // ResumeThread returns the suspend count from before the call; 1 means that this call lets the
  // thread run.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(g_ran, 1);
}

// Filled by the waiting thread as its APCs run, and read by the test after that thread has ended,
// so it needs no lock.
std::vector<int> g_order;
void CALLBACK Record(ULONG_PTR v) { g_order.push_back(static_cast<int>(v)); }

// The handles are borrowed from the test's Handle objects and the struct lives on the test's
// stack, so the thread must end before the test does.
struct ApcCase {
  HANDLE ready, go, ev;
  DWORD result1 = 0, result2 = 0, sleepResult = 0;
};
DWORD WINAPI AlertableWaiter(LPVOID p) {
  auto* c = static_cast<ApcCase*>(p);
  SetEvent(c->ready);
  WaitForSingleObject(c->go, INFINITE);  // not alertable: APCs stay queued
  // Nothing sets ev, so only an APC can end this infinite wait. All three queued calls run here,
  // which leaves the next two alertable calls an empty queue and a plain time-out.
  c->result1 = WaitForSingleObjectEx(c->ev, INFINITE, TRUE);
  c->result2 = WaitForSingleObjectEx(c->ev, 0, TRUE);
  c->sleepResult = SleepEx(10, TRUE);
  return 0;
}

TEST(Apcs, RunInQueueOrderOnAlertableWaitOnly) {
  g_order.clear();
  Handle ready(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Handle go(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  Handle ev(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  ApcCase c{ready, go, ev};
  Handle t(CreateThread(nullptr, 0, AlertableWaiter, &c, 0, nullptr));
  WaitForSingleObject(ready, INFINITE);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(QueueUserAPC(Record, t, static_cast<ULONG_PTR>(i)), 1u);
  SetEvent(go);
  ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(c.result1, WAIT_IO_COMPLETION);
  EXPECT_EQ(c.result2, WAIT_TIMEOUT);
  EXPECT_EQ(c.sleepResult, 0u);
  EXPECT_EQ(g_order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(QueueUserAPC(Record, t, 9), 0u);  // the thread has ended
}

TEST(CriticalSections, ReentrantAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  std::atomic<BOOL> other{TRUE};
  // The attempt comes from another thread, because the owner may always enter again.
  std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other);
  LeaveCriticalSection(&cs);
  std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other) << "one level is still held";
  LeaveCriticalSection(&cs);
  std::thread([&] {
    other = TryEnterCriticalSection(&cs);
    // The thread that entered has to leave, so that the section is free when it is deleted.
    if (other) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(other);
  DeleteCriticalSection(&cs);
}

TEST(Handles, ClosedHandleIsInvalidAndObjectLivesWhileDuplicated) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), ev, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_TRUE(CloseHandle(ev));
  EXPECT_FALSE(SetEvent(ev));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // The event lives on through the second handle, although the first one is closed.
  EXPECT_TRUE(SetEvent(dup));
  EXPECT_EQ(WaitForSingleObject(dup, 0), WAIT_OBJECT_0);
  CloseHandle(dup);
}

}  // namespace
