// The handle getters called through null pointers, as programs call them:
// built at -O2 (with the project's compiler and, where it is installed, with
// the other one), they answer null, and the caller's own test of the pointer
// after the call still runs. The sanitizers rightly report such a call; the
// calls here are left unchecked so that sanitizer builds test the getters too.
#include <gtest/gtest.h>

#include "afxwin.h"

namespace {

// Not inlined either: gcc checks the calls after inlining.
#define UNCHECKED_NULL __attribute__((no_sanitize("null"), noinline))

// Keeps the optimizer from knowing what the pointer holds.
template <class T>
T* Hidden(T* p) {
  asm volatile("" : "+r"(p));
  return p;
}

UNCHECKED_NULL HWND HwndOf(CWnd* w) { return w->GetSafeHwnd(); }
UNCHECKED_NULL HGDIOBJ HandleOf(CGdiObject* o) { return o->GetSafeHandle(); }
UNCHECKED_NULL HDC HdcOf(CDC* d) { return d->GetSafeHdc(); }

// As a caller tests the pointer after the call: 0 the pointer was null, 1 an
// object without a handle, 2 one with a handle.
template <class T, class H, H (T::*Get)() const>
UNCHECKED_NULL int Classify(T* p) {
  const bool handle = (p->*Get)() != nullptr;
  if (!p) return 0;
  return handle ? 2 : 1;
}
constexpr auto kWnd = Classify<CWnd, HWND, &CWnd::GetSafeHwnd>;
constexpr auto kObject = Classify<CGdiObject, HGDIOBJ, &CGdiObject::GetSafeHandle>;
constexpr auto kDc = Classify<CDC, HDC, &CDC::GetSafeHdc>;

// Null known to the optimizer (gcc says so).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnonnull"
UNCHECKED_NULL bool KnownNullsAnswerNull() {
  CWnd* wnd = nullptr;
  CBrush* brush = nullptr;
  CDC* dc = nullptr;
  return !wnd->GetSafeHwnd() && !brush->GetSafeHandle() && !dc->GetSafeHdc();
}
#pragma GCC diagnostic pop

TEST(NullHandles, GettersAnswerNullThroughNullPointers) {
  EXPECT_TRUE(KnownNullsAnswerNull());
  CWnd* wnd = nullptr;
  CGdiObject* object = nullptr;
  CDC* dc = nullptr;
  EXPECT_EQ(HwndOf(Hidden(wnd)), nullptr);
  EXPECT_EQ(HandleOf(Hidden(object)), nullptr);
  EXPECT_EQ(HdcOf(Hidden(dc)), nullptr);
  EXPECT_EQ(kWnd(Hidden(wnd)), 0);
  EXPECT_EQ(kObject(Hidden(object)), 0);
  EXPECT_EQ(kDc(Hidden(dc)), 0);

  // Objects without handles answer null; with handles, the handle.
  CWnd none;
  CBrush empty;
  CDC memory;
  EXPECT_EQ(kWnd(Hidden(&none)), 1);
  EXPECT_EQ(kObject(Hidden<CGdiObject>(&empty)), 1);
  EXPECT_EQ(HdcOf(Hidden(&memory)), memory.m_hDC);
  CBrush red;
  ASSERT_TRUE(red.CreateSolidBrush(RGB(255, 0, 0)));
  EXPECT_EQ(HandleOf(Hidden<CGdiObject>(&red)), red.m_hObject);
  EXPECT_EQ(kObject(Hidden<CGdiObject>(&red)), 2);
}

}  // namespace
