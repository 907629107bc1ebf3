// The handle getters called through null pointers, as programs call them:
// built at -O2 (with the project's compiler and, where it is installed, with
// the other one), they answer null, and the caller's own test of the pointer
// after the call still runs.
#include <gtest/gtest.h>

#include "afxwin.h"

namespace {

// Keeps the optimizer from knowing what the pointer holds.
template <class T>
T* Hidden(T* p) {
  asm volatile("" : "+r"(p));
  return p;
}

// 0: the pointer was null; 1: a window object without a window; 2: a window.
template <class T, class Get>
[[gnu::noinline]] int Classify(T* p, Get get) {
  const bool handle = get(p) != nullptr;
  if (!p) return 0;
  return handle ? 2 : 1;
}

TEST(NullHandles, GettersAnswerNullThroughNullPointers) {
  CWnd* wnd = nullptr;
  CGdiObject* object = nullptr;
  CBrush* brush = nullptr;
  CDC* dc = nullptr;
  // Null known to the optimizer (gcc says so), then hidden from it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnonnull"
  EXPECT_EQ(wnd->GetSafeHwnd(), nullptr);
  EXPECT_EQ(object->GetSafeHandle(), nullptr);
  EXPECT_EQ(brush->GetSafeHandle(), nullptr);
  EXPECT_EQ(dc->GetSafeHdc(), nullptr);
#pragma GCC diagnostic pop
  EXPECT_EQ(Hidden(wnd)->GetSafeHwnd(), nullptr);
  EXPECT_EQ(Hidden(brush)->GetSafeHandle(), nullptr);
  EXPECT_EQ(Hidden(dc)->GetSafeHdc(), nullptr);

  auto hwnd = [](CWnd* w) { return w->GetSafeHwnd(); };
  auto hobj = [](CGdiObject* o) { return o->GetSafeHandle(); };
  auto hdc = [](CDC* d) { return d->GetSafeHdc(); };
  EXPECT_EQ(Classify(Hidden(wnd), hwnd), 0);
  EXPECT_EQ(Classify(Hidden(object), hobj), 0);
  EXPECT_EQ(Classify(Hidden(dc), hdc), 0);

  // Objects without handles answer null; with handles, the handle.
  CWnd none;
  CBrush empty;
  CDC memory;
  EXPECT_EQ(Classify(Hidden(&none), hwnd), 1);
  EXPECT_EQ(Classify(Hidden<CGdiObject>(&empty), hobj), 1);
  EXPECT_EQ(Hidden(&memory)->GetSafeHdc(), memory.m_hDC);
  CBrush red;
  ASSERT_TRUE(red.CreateSolidBrush(RGB(255, 0, 0)));
  EXPECT_EQ(Hidden(&red)->GetSafeHandle(), red.m_hObject);
  EXPECT_EQ(Classify(Hidden<CGdiObject>(&red), hobj), 2);
}

}  // namespace
