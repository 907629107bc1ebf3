// Handle tests: closing twice, stale handles never reused, the last error per thread.
#include <gtest/gtest.h>
#include <windows.h>
#include "win32/kobject.h"
#include <thread>

namespace {
// Counts handle closings through OnHandleClosed, so that the first test can follow one object
// through two handles; the other test covers the last error across threads.
struct Probe : vandu::KObject {
  int* closed;
  explicit Probe(int* c) : closed(c) {}
  const char* TypeName() const override { return "Probe"; }
  void OnHandleClosed() override { ++*closed; }
};
}  // namespace

TEST(Handles, CloseTwiceAndStaleHandlesFail) {
  int closed = 0;
  HANDLE h = vandu::InsertHandle(std::make_shared<Probe>(&closed));
  ASSERT_NE(h, nullptr);
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_NE(dup, h);
  EXPECT_TRUE(CloseHandle(h));
  // One closing is counted although the object lives on: the duplicate still finds it below.
  EXPECT_EQ(closed, 1);
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(vandu::LookupHandleAs<Probe>(dup));
  EXPECT_TRUE(CloseHandle(dup));
  // A new handle never takes a closed one's value.
  HANDLE again = vandu::InsertHandle(std::make_shared<Probe>(&closed));
  EXPECT_NE(again, h);
  EXPECT_NE(again, dup);
  CloseHandle(again);
}

TEST(Handles, LastErrorIsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  std::thread([] {
    // A new thread starts with 0 instead of its creator's error, and what it sets must not reach
    // the creator.
    EXPECT_EQ(GetLastError(), 0u);
    SetLastError(5);
  }).join();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}
