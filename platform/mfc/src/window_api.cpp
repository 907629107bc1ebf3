// The window functions of the API over the class library's windows: showing,
// enabling, placing and finding windows, focus, regions, cursors.
#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "bridge.h"

// Carries out window calls on Qt widgets. A handle is looked up as a registered CWnd, then as that
// object's QWidget, and the matching Qt call is made there; with no widget, calls that change or
// measure one give up early with FALSE or 0. Position, size and visibility are read from the
// widget itself. Style bits, id, kind and mouse tracking live in the WndInfo record, so
// EnableWindow has to update both places. Focus, foreground window and cursor are also noted on
// the bridge side, whatever Qt does with the request.
static CWnd* Obj(HWND h) { return CWnd::FromHandlePermanent(h); }
static QWidget* Wid(HWND h) {
  CWnd* w = Obj(h);
  return w ? w->Widget() : nullptr;
}

// The result is the earlier visibility and not success, so FALSE means hidden before or no widget.
BOOL ShowWindow(HWND hwnd, int cmd) {
  QWidget* q = Wid(hwnd);
  if (!q) return FALSE;
  BOOL was = q->isVisible();
  auto* i = vandu::Info(hwnd);
  switch (cmd) {
    case SW_HIDE:
      q->hide();
      if (i) i->style &= ~WS_VISIBLE;
      break;
    case SW_SHOWNOACTIVATE:
    case SW_SHOWNA:
      // Set before show(), which reads the attribute when it decides whether to activate the
      // window.
      q->setAttribute(Qt::WA_ShowWithoutActivating, true);
      q->show();
      if (i) i->style |= WS_VISIBLE;
      break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED: q->showMinimized(); break;
    case SW_MAXIMIZE: q->showMaximized(); break;
    default:
      q->show();
      if (i) i->style |= WS_VISIBLE;
  }
  return was;
}

// Qt reports a widget as invisible while an ancestor is hidden, so a child's own WS_VISIBLE bit is
// not enough for TRUE.
BOOL IsWindowVisible(HWND hwnd) {
  QWidget* q = Wid(hwnd);
  return q && q->isVisible();
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  QWidget* q = Wid(hwnd);
  if (!q) return FALSE;
  BOOL wasDisabled = !q->isEnabled();
  auto* i = vandu::Info(hwnd);
  // The record changes first because setEnabled() sends its change event at once, and a handler
  // may read the style.
  if (i) i->style = enable ? (i->style & ~WS_DISABLED) : (i->style | WS_DISABLED);
  q->setEnabled(enable != FALSE);
  return wasDisabled;
}

BOOL IsWindowEnabled(HWND hwnd) {
  QWidget* q = Wid(hwnd);
  return q && q->isEnabled();
}

BOOL MoveWindow(HWND hwnd, int x, int y, int w, int h, BOOL repaint) {
  QWidget* q = Wid(hwnd);
  if (!q) return FALSE;
  // Coordinates are relative to the parent widget for a child and to the screen for a top-level
  // window.
  q->setGeometry(x, y, w, h);
  if (repaint) q->update();
  return TRUE;
}

BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
  QWidget* q = Wid(hwnd);
  if (!q) return FALSE;
  // Starting from the present geometry keeps whatever the flags exclude: with SWP_NOSIZE, moving a
  // 100x50 widget to 10, 20 leaves it 100x50.
  QRect g = q->geometry();
  if (!(flags & SWP_NOMOVE)) g.moveTo(x, y);
  if (!(flags & SWP_NOSIZE)) g.setSize(QSize(cx, cy));
  q->setGeometry(g);
  if (!(flags & SWP_NOZORDER) && after == HWND_TOP) q->raise();
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  if (flags & SWP_FRAMECHANGED) q->update();
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, LPRECT r) {
  QWidget* q = Wid(hwnd);
  if (!q || !r) return FALSE;
  *r = RECT{0, 0, q->width(), q->height()};
  return TRUE;
}

BOOL GetWindowRect(HWND hwnd, LPRECT r) {
  QWidget* q = Wid(hwnd);
  if (!q || !r) return FALSE;
  // Right and bottom are exclusive: a 200x100 widget at 50, 60 on the screen gives 50, 60, 250,
  // 160.
  QPoint tl = q->mapToGlobal(QPoint(0, 0));
  *r = RECT{tl.x(), tl.y(), tl.x() + q->width(), tl.y() + q->height()};
  return TRUE;
}

BOOL AdjustWindowRectEx(LPRECT, DWORD, BOOL, DWORD) {
  // Frames are drawn outside the widget by the platform: the window
  // rectangle of a widget is its client rectangle.
  return TRUE;
}

BOOL ScreenToClient(HWND hwnd, LPPOINT p) {
  QWidget* q = Wid(hwnd);
  if (!q || !p) return FALSE;
  QPoint c = q->mapFromGlobal(QPoint(p->x, p->y));
  *p = POINT{c.x(), c.y()};
  return TRUE;
}

BOOL ClientToScreen(HWND hwnd, LPPOINT p) {
  QWidget* q = Wid(hwnd);
  if (!q || !p) return FALSE;
  QPoint c = q->mapToGlobal(QPoint(p->x, p->y));
  *p = POINT{c.x(), c.y()};
  return TRUE;
}

BOOL InvalidateRect(HWND hwnd, const RECT* r, BOOL) {
  QWidget* q = Wid(hwnd);
  if (!q) return FALSE;
  // A null rectangle stands for the whole widget. Either way painting is only scheduled, and
  // UpdateWindow forces it.
  if (r)
    q->update(QRect(r->left, r->top, r->right - r->left, r->bottom - r->top));
  else
    q->update();
  return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
  QWidget* q = Wid(hwnd);
  if (!q) return FALSE;
  q->repaint();
  return TRUE;
}

int GetDlgCtrlID(HWND hwnd) {
  auto* i = vandu::Info(hwnd);
  return i ? static_cast<int>(i->id) : 0;
}

HWND WindowFromPoint(POINT p) {
  // The widget hit may be an inner part of a control without a CWnd of its own, so the walk goes
  // up to the nearest registered one.
  QWidget* q = QApplication::widgetAt(p.x, p.y);
  for (; q; q = q->parentWidget())
    if (CWnd* w = vandu::WindowOfWidget(q)) return w->m_hWnd;
  return nullptr;
}

int GetClassNameA(HWND hwnd, LPSTR name, int size) {
  auto* i = vandu::Info(hwnd);
  if (!i || !name || size <= 0) return 0;
  const char* n = "VanduWnd";
  switch (i->kind) {
    case vandu::Kind::Dialog: n = "#32770"; break;
    case vandu::Kind::Static: n = "Static"; break;
    case vandu::Kind::PushButton:
    case vandu::Kind::CheckBox:
    case vandu::Kind::Radio:
    case vandu::Kind::GroupBox:
    case vandu::Kind::OwnerButton: n = "Button"; break;
    case vandu::Kind::Edit: n = "Edit"; break;
    case vandu::Kind::Combo: n = "ComboBox"; break;
    case vandu::Kind::Progress: n = "msctls_progress32"; break;
    case vandu::Kind::Slider: n = "msctls_trackbar32"; break;
    case vandu::Kind::ListView: n = "SysListView32"; break;
    case vandu::Kind::Tab: n = "SysTabControl32"; break;
    default:
      // Kinds without a fixed name use the class name that CWnd::CreateEx recorded.
      if (!i->className.empty()) n = i->className.c_str();
      break;
  }
  // Copies at most size - 1 characters and a terminator: "Button" with size 4 gives "But" and the
  // result 3.
  lstrcpynA(name, n, size);
  return lstrlenA(name);
}

HWND SetFocus(HWND hwnd) {
  HWND old = GetFocus();
  if (QWidget* q = Wid(hwnd)) q->setFocus(Qt::OtherFocusReason);
  // Runs for a null handle too, which clears the recorded focus without a Qt call.
  vandu::SetFocusValue(hwnd);
  return old;
}

BOOL SetForegroundWindow(HWND hwnd) {
  QWidget* q = Wid(hwnd);
  if (!q) return FALSE;
  q->activateWindow();
  q->raise();
  // Recorded at once, since activateWindow() only asks the window manager and may take effect
  // later or not at all.
  vandu::SetForegroundWindowValue(hwnd);
  return TRUE;
}

int SetWindowRgn(HWND hwnd, HRGN rgn, BOOL redraw) {
  QWidget* q = Wid(hwnd);
  if (!q) return 0;
  const QRegion* r = rgn ? vandu::RegionOf(rgn) : nullptr;
  if (r)
    q->setMask(*r);
  else
    q->clearMask();
  // A top-level window's region is its whole shape, caption included: the
  // window manager draws no frame around it.
  if (q->isWindow()) {
    const bool frameless = r || !(GetWindowLongPtrA(hwnd, GWL_STYLE) & WS_CAPTION);
    if (q->windowFlags().testFlag(Qt::FramelessWindowHint) != frameless) {
      // Changing a window flag hides the widget, so its visibility is read first and restored
      // afterwards.
      const bool vis = q->isVisible();
      q->setWindowFlag(Qt::FramelessWindowHint, frameless);
      if (vis) q->show();
    }
  }
  // Deleted last because r is still read above. On the early return of 0 the region stays with the
  // caller.
  if (rgn) DeleteObject(rgn);  // the system owns the region now
  if (redraw) q->update();
  return 1;
}

BOOL TrackMouseEvent(LPTRACKMOUSEEVENT tme) {
  if (!tme) return FALSE;
  auto* i = vandu::Info(tme->hwndTrack);
  if (!i) return FALSE;
  // TME_CANCEL switches off just the kinds of tracking named along with it.
  bool cancel = tme->dwFlags & TME_CANCEL;
  if (tme->dwFlags & TME_LEAVE) i->trackLeave = !cancel;
  if (tme->dwFlags & TME_HOVER) {
    i->trackHover = !cancel;
    i->hoverTime = tme->dwHoverTime;
    QWidget* q = Wid(tme->hwndTrack);
    // Qt sends Enter only when the pointer crosses the border. With the pointer already inside, an
    // Enter is posted so that hover tracking can begin.
    if (!cancel && q && q->underMouse()) {
      QCoreApplication::postEvent(q, new QEvent(QEvent::Enter));
    }
  }
  return TRUE;
}
BOOL _TrackMouseEvent(LPTRACKMOUSEEVENT tme) { return TrackMouseEvent(tme); }

// The name's pointer value becomes the handle, so a numeric cursor id can be recognized later;
// nothing is loaded.
HCURSOR LoadCursorA(HINSTANCE, LPCSTR name) { return reinterpret_cast<HCURSOR>(reinterpret_cast<uintptr_t>(name)); }
HCURSOR SetCursor(HCURSOR c) {
  HCURSOR old = vandu::PendingCursor();
  vandu::PendingCursor() = c;
  return old;
}
HICON CopyIcon(HICON icon) { return icon; }
BOOL DestroyCursor(HCURSOR) { return TRUE; }
