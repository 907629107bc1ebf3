// Synthetic mouse input through the window system, for the GUI tests: each
// event enters at the top-level window of the widget it names, and Qt routes
// it to whatever widget lies under the point (with the enter, leave and
// button state that come with it), as a person's mouse would. Points are in
// the client coordinates of the given window. Link with mfc_test_input.
#pragma once
#include <QTest>
#include <QWidget>
#include <QWindow>

#include "afxwin.h"

namespace vandu::test {

inline QWindow* TopWindow(CWnd* w) {
  QWidget* top = w->Widget()->window();
  top->winId();  // makes the native window when it is not there yet
  return top->windowHandle();
}

inline QPoint TopPoint(CWnd* w, int x, int y) { return w->Widget()->mapTo(w->Widget()->window(), QPoint(x, y)); }

inline void SystemMove(CWnd* w, int x, int y) { QTest::mouseMove(TopWindow(w), TopPoint(w, x, y)); }

inline void SystemPress(CWnd* w, int x, int y) {
  QTest::mousePress(TopWindow(w), Qt::LeftButton, Qt::NoModifier, TopPoint(w, x, y));
}

inline void SystemRelease(CWnd* w, int x, int y) {
  QTest::mouseRelease(TopWindow(w), Qt::LeftButton, Qt::NoModifier, TopPoint(w, x, y));
}

// Moves to the point, then presses and releases there.
inline void SystemClick(CWnd* w, int x, int y) {
  SystemMove(w, x, y);
  SystemPress(w, x, y);
  SystemRelease(w, x, y);
}

}  // namespace vandu::test
