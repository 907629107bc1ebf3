// Qt's events as window messages: the input state and the keyboard, mouse and
// get-message hooks fed from every input event of the application, and the
// bridge that turns the events of one window's widget into its messages.
#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QEvent>
#include <QInputMethodEvent>
#include <QCoreApplication>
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
#include "controls_internal.h"
#include "wnd_internal.h"

namespace vandu::wnd {
namespace {

// ---- input state and hooks ----

// The virtual key of a Qt key, as a US keyboard's key gives it; 0 for a key
// that has none (a character typed from outside the keyboard's layout, or
// committed by an input method).
UINT VkOf(int key) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<UINT>('A' + (key - Qt::Key_A));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<UINT>('0' + (key - Qt::Key_0));
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return static_cast<UINT>(VK_F1 + (key - Qt::Key_F1));
  switch (key) {
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Alt: return VK_MENU;
    case Qt::Key_Pause: return 0x13;
    case Qt::Key_CapsLock: return VK_CAPITAL;
    case Qt::Key_NumLock: return 0x90;
    case Qt::Key_ScrollLock: return 0x91;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Print: return 0x2C;
    case Qt::Key_Insert: return VK_INSERT;
    case Qt::Key_Delete: return VK_DELETE;
    case Qt::Key_Meta:
    case Qt::Key_Super_L: return VK_LWIN;
    case Qt::Key_Super_R: return VK_LWIN + 1;
    case Qt::Key_Menu: return VK_APPS;
  }
  // Punctuation: the key that types it, shifted or not.
  static constexpr struct {
    char plain, shifted;
    UINT vk;
  } kPunctuation[] = {{';', ':', 0xBA},  {'=', '+', 0xBB}, {',', '<', 0xBC}, {'-', '_', 0xBD},
                      {'.', '>', 0xBE},  {'/', '?', 0xBF}, {'`', '~', 0xC0}, {'[', '{', 0xDB},
                      {'\\', '|', 0xDC}, {']', '}', 0xDD}, {'\'', '"', 0xDE}};
  for (const auto& p : kPunctuation)
    if (key == p.plain || key == p.shifted) return p.vk;
  static constexpr char kShiftedDigits[] = ")!@#$%^&*(";
  for (int d = 0; d < 10; ++d)
    if (key == kShiftedDigits[d]) return static_cast<UINT>('0' + d);
  return 0;
}

// The virtual key a key's messages carry: a key that types a character
// without a key of its own comes as VK_PROCESSKEY, as the keys an input
// method takes do; 0 for a key with neither, which sends no key messages.
UINT MessageVk(const QKeyEvent* k) {
  if (UINT vk = VkOf(k->key())) return vk;
  return k->text().isEmpty() || k->text().at(0) < u' ' ? 0 : VK_PROCESSKEY;
}

// Set-1 scan codes of the keys a keyboard hook may look at.
UINT ScanOf(UINT vk) {
  static const char* rows[] = {"1234567890", "QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
  static const UINT starts[] = {0x02, 0x10, 0x1E, 0x2C};
  for (int r = 0; r < 4; ++r)
    for (int i = 0; rows[r][i]; ++i)
      if (static_cast<UINT>(rows[r][i]) == vk) return starts[r] + static_cast<UINT>(i);
  switch (vk) {
    case VK_ESCAPE: return 0x01;
    case VK_BACK: return 0x0E;
    case VK_TAB: return 0x0F;
    case VK_RETURN: return 0x1C;
    case VK_CONTROL: return 0x1D;
    case VK_SHIFT: return 0x2A;
    case VK_MENU: return 0x38;
    case VK_SPACE: return 0x39;
    case VK_CAPITAL: return 0x3A;
  }
  return 0;
}

LPARAM KeyFlags(UINT vk, bool up, bool repeat, bool alt) {
  DWORD f = 1u | (ScanOf(vk) << 16);
  if (alt) f |= 1u << 29;
  if (up || repeat) f |= 1u << 30;
  if (up) f |= 1u << 31;
  return static_cast<LPARAM>(f);
}

UINT MouseMessage(QEvent::Type t, Qt::MouseButton b) {
  bool right = b == Qt::RightButton, mid = b == Qt::MiddleButton;
  switch (t) {
    case QEvent::MouseButtonPress: return right ? WM_RBUTTONDOWN : mid ? WM_MBUTTONDOWN : WM_LBUTTONDOWN;
    case QEvent::MouseButtonRelease: return right ? WM_RBUTTONUP : mid ? WM_MBUTTONUP : WM_LBUTTONUP;
    case QEvent::MouseButtonDblClick: return right ? WM_RBUTTONDBLCLK : mid ? WM_MBUTTONDBLCLK : WM_LBUTTONDBLCLK;
    default: return WM_MOUSEMOVE;
  }
}

WPARAM MouseFlags(const QMouseEvent* e) {
  WPARAM f = 0;
  if (e->buttons() & Qt::LeftButton) f |= MK_LBUTTON;
  if (e->buttons() & Qt::RightButton) f |= MK_RBUTTON;
  if (e->buttons() & Qt::MiddleButton) f |= MK_MBUTTON;
  if (e->modifiers() & Qt::ShiftModifier) f |= MK_SHIFT;
  if (e->modifiers() & Qt::ControlModifier) f |= MK_CONTROL;
  return f;
}

// Feeds the keyboard, mouse and get-message hooks and the input state from
// every input event of the application, once per event.
class InputFilter : public QObject {
 public:
  bool eventFilter(QObject* obj, QEvent* e) override {
    switch (e->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease: {
        // One event passes the window and then the widget: it counts once.
        // Events made one after another may share an address, so the
        // address alone does not tell them apart.
        auto* k = static_cast<QKeyEvent*>(e);
        if (e == lastEvent_ && e->type() == lastType_ && k->key() == lastKey_ && k->timestamp() == lastKeyTime_ &&
            obj != lastTarget_)
          return false;
        lastEvent_ = e;
        lastType_ = e->type();
        lastKey_ = k->key();
        lastKeyTime_ = k->timestamp();
        lastTarget_ = obj;
        bool up = e->type() == QEvent::KeyRelease;
        UINT vk = MessageVk(k);
        if (!vk) return false;
        bool toggled = (GetKeyState(static_cast<int>(vk)) & 1) != 0;
        if (!up && !k->isAutoRepeat() && (vk == VK_CAPITAL || vk == 0x90 || vk == 0x91)) toggled = !toggled;
        vandu::SetInputKeyState(static_cast<int>(vk), !up, toggled);
        LPARAM flags = KeyFlags(vk, up, k->isAutoRepeat(), (k->modifiers() & Qt::AltModifier) != 0);
        if (vandu::CallHooks(WH_KEYBOARD, HC_ACTION, vk, flags)) return true;
        MSG m{FocusHwnd(obj), up ? UINT(WM_KEYUP) : UINT(WM_KEYDOWN), vk, flags, 0, {}};
        GetCursorPos(&m.pt);
        vandu::CallHooks(WH_GETMESSAGE, HC_ACTION, PM_REMOVE, reinterpret_cast<LPARAM>(&m));
        // Alt+F4 closes the top-level window with the focus, whatever its
        // frame, as the system's default handling of the key does; Alt+Space
        // opens its system menu, once this event has been handled (the menu
        // runs a loop of its own).
        const bool alt = (k->modifiers() & (Qt::AltModifier | Qt::ControlModifier)) == Qt::AltModifier;
        if (alt && (vk == VK_F1 + 3 || vk == VK_SPACE)) {
          QObject* at = QApplication::focusWidget() ? QApplication::focusWidget() : obj;
          HWND focus = FocusHwnd(at);
          CWnd* w = focus ? CWnd::FromHandlePermanent(focus) : nullptr;
          CWnd* top = w ? vandu::TopLevelOf(w) : nullptr;
          if (!top) return false;
          if (up || k->isAutoRepeat()) return true;
          HWND h = top->m_hWnd;
          const bool close = vk != VK_SPACE;
          QMetaObject::invokeMethod(
              QCoreApplication::instance(),
              [h, close] {
                if (!IsWindow(h)) return;
                if (close && IsWindowEnabled(h))
                  ::SendMessageA(h, WM_SYSCOMMAND, SC_CLOSE, 0);
                else if (!close)
                  ::SendMessageA(h, WM_SYSCOMMAND, SC_KEYMENU, ' ');
              },
              Qt::QueuedConnection);
          return true;
        }
        return false;
      }
      case QEvent::MouseMove:
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick: {
        auto* me = static_cast<QMouseEvent*>(e);
        QPoint g = me->globalPosition().toPoint();
        UINT msg = MouseMessage(e->type(), me->button());
        if (g == lastPos_ && msg == lastMsg_ && me->timestamp() == lastTime_) return false;
        lastPos_ = g;
        lastMsg_ = msg;
        lastTime_ = me->timestamp();
        vandu::SetInputCursorPos(g.x(), g.y());
        if (msg == WM_LBUTTONDOWN) vandu::SetInputKeyState(VK_LBUTTON, true, false);
        if (msg == WM_LBUTTONUP) vandu::SetInputKeyState(VK_LBUTTON, false, false);
        MOUSEHOOKSTRUCT mh{{g.x(), g.y()}, FocusHwnd(obj), HTCLIENT, 0};
        if (vandu::CallHooks(WH_MOUSE, HC_ACTION, msg, reinterpret_cast<LPARAM>(&mh))) return true;
        return false;
      }
      default: return false;
    }
  }

 private:
  static HWND FocusHwnd(QObject* obj) {
    for (QObject* o = obj; o; o = o->parent())
      if (CWnd* w = ByWidget(o)) return w->m_hWnd;
    return nullptr;
  }
  QEvent* lastEvent_ = nullptr;
  QEvent::Type lastType_ = QEvent::None;
  int lastKey_ = 0;
  quint64 lastKeyTime_ = 0;
  QObject* lastTarget_ = nullptr;
  QPoint lastPos_{-100000, -100000};
  UINT lastMsg_ = 0;
  quint64 lastTime_ = 0;
};

// Translates the events of one window's widget into its messages.
class EventBridge : public QObject {
 public:
  bool eventFilter(QObject* obj, QEvent* e) override;
};

}  // namespace

QObject* Bridge() {
  static EventBridge* b = new EventBridge;
  return b;
}

QObject* NewInputFilter() { return new InputFilter; }

// ---- the Qt event bridge ----

static bool Deliver(CWnd* w, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result = nullptr) {
  w->qtDefault_ = false;
  const int outer = deliverDepth;
  deliverDepth = procDepth;
  LRESULT r = w->WindowProc(msg, wp, lp);
  deliverDepth = outer;
  if (result) *result = r;
  bool wantDefault = w->qtDefault_;
  w->qtDefault_ = false;
  return !wantDefault;  // true: the message was handled, Qt's default is skipped
}

static bool PreTranslate(CWnd* w, UINT msg, WPARAM wp, LPARAM lp) {
  MSG m{w->m_hWnd, msg, wp, lp, GetMessageTime(), {}};
  GetCursorPos(&m.pt);
  return WalkPreTranslate(&m);
}

static bool IsPlain(vandu::Kind k) {
  return k == vandu::Kind::Generic || k == vandu::Kind::Dialog || k == vandu::Kind::Static ||
         k == vandu::Kind::OwnerButton;
}

// Paints through WM_ERASEBKGND and WM_PAINT, then the window's client buffer.
static bool OnPaint(CWnd* w, vandu::WndInfo* info, HWND h) {
  bool plain = IsPlain(info->kind);
  if (plain) {
    CDC dc;
    dc.BeginOnWidget(w->Widget(), nullptr);
    Deliver(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc.m_hDC), 0);
    dc.End();
  }
  bool handled = Deliver(w, WM_PAINT, 0, 0);
  if (IsWindow(h) && info->clientBuffer) {
    QPainter p(w->Widget());
    p.drawImage(0, 0, *info->clientBuffer);
    info->clientBuffer.reset();
  }
  return plain || handled;
}

// A mouse event as its message, after the hit test, the cursor and a move by the caption.
static bool OnMouse(CWnd* w, HWND h, QEvent* e) {
  auto* me = static_cast<QMouseEvent*>(e);
  QPoint p = me->position().toPoint();
  UINT msg = MouseMessage(e->type(), me->button());
  WPARAM flags = MouseFlags(me);
  LPARAM lp = MAKELPARAM(p.x(), p.y());
  if (PreTranslate(w, msg, flags, lp)) return true;
  if (!IsWindow(h)) return true;
  if (msg == WM_MOUSEMOVE || msg == WM_LBUTTONDOWN) {
    QPoint g = me->globalPosition().toPoint();
    LRESULT hit = HTCLIENT;
    if (w->Widget()->isWindow() || msg == WM_LBUTTONDOWN) {
      Deliver(w, WM_NCHITTEST, 0, MAKELPARAM(g.x(), g.y()), &hit);
      if (!IsWindow(h)) return true;
    }
    if (msg == WM_LBUTTONDOWN && hit == HTCAPTION) {
      CWnd* top = vandu::TopLevelOf(w);
      auto* ti = vandu::Info(top);
      if (ti && top->Widget()) {
        ti->dragging = true;
        ti->dragOffset = g - top->Widget()->pos();
        ::SendMessageA(top->m_hWnd, WM_ENTERSIZEMOVE, 0, 0);
      }
      return true;
    }
    vandu::PendingCursor() = nullptr;
    LRESULT set = 0;
    Deliver(w, WM_SETCURSOR, reinterpret_cast<WPARAM>(h), MAKELPARAM(HTCLIENT, msg), &set);
    if (!IsWindow(h)) return true;
    if (set && vandu::PendingCursor() && w->Widget()) {
      auto id = reinterpret_cast<uintptr_t>(vandu::PendingCursor());
      w->Widget()->setCursor(id == 32649 ? Qt::PointingHandCursor : id == 32644 ? Qt::SizeHorCursor : Qt::ArrowCursor);
    }
  }
  {
    CWnd* top = vandu::TopLevelOf(w);
    auto* ti = vandu::Info(top);
    if (ti && ti->dragging && top->Widget()) {
      QPoint g = me->globalPosition().toPoint();
      if (msg == WM_MOUSEMOVE) {
        top->Widget()->move(g - ti->dragOffset);
        return true;
      }
      if (msg == WM_LBUTTONUP) {
        ti->dragging = false;
        // The move by the caption is over.
        ::SendMessageA(top->m_hWnd, WM_EXITSIZEMOVE, 0, 0);
        return true;
      }
    }
  }
  return Deliver(w, msg, flags, lp);
}

// The pointer entering: WM_MOUSEHOVER once it rests, when asked for.
static bool OnEnter(CWnd* w, vandu::WndInfo* info, HWND h) {
  if (info->trackHover) {
    DWORD t = info->hoverTime == HOVER_DEFAULT ? 400 : info->hoverTime;
    QPointer<QWidget> qw = w->Widget();
    QTimer::singleShot(static_cast<int>(t), qw, [h] {
      auto* i = vandu::Info(h);
      if (!i || !i->trackHover) return;
      i->trackHover = false;
      POINT p;
      GetCursorPos(&p);
      ScreenToClient(h, &p);
      ::SendMessageA(h, WM_MOUSEHOVER, 0, MAKELPARAM(p.x, p.y));
    });
  }
  return false;
}

// The pointer leaving: moves to the capture holder, WM_MOUSELEAVE when asked for.
static bool OnLeave(CWnd* w, vandu::WndInfo* info, HWND h) {
  // A window holding the capture keeps getting the mouse outside itself.
  if (GetCapture() == h) {
    POINT c;
    GetCursorPos(&c);
    QPoint p = w->Widget()->mapFromGlobal(QPoint(c.x, c.y));
    Deliver(w, WM_MOUSEMOVE, 0, MAKELPARAM(p.x(), p.y()));
    if (!IsWindow(h)) return true;
  }
  if (info->trackLeave) {
    info->trackLeave = false;
    info->trackHover = false;
    Deliver(w, WM_MOUSELEAVE, 0, 0);
  }
  return false;
}

// A key pressed: WM_KEYDOWN, then its characters as WM_CHAR (an edit hears them first).
static bool OnKeyPress(CWnd* w, vandu::WndInfo* info, HWND h, QEvent* e) {
  auto* k = static_cast<QKeyEvent*>(e);
  UINT vk = MessageVk(k);
  if (!vk) return false;
  LPARAM flags = KeyFlags(vk, false, k->isAutoRepeat(), false);
  if (PreTranslate(w, WM_KEYDOWN, vk, flags)) return true;
  if (!IsWindow(h)) return true;
  bool handled = Deliver(w, WM_KEYDOWN, vk, flags);
  if (!handled && !k->text().isEmpty() && IsWindow(h) && IsPlain(info->kind)) {
    std::string s = vandu::FromQt(k->text());
    for (unsigned char c : s) Deliver(w, WM_CHAR, c, flags);
  }
  // An edit hears the characters first: a handler that swallows one
  // keeps it out of the text.
  if (!handled && !k->text().isEmpty() && IsWindow(h) && info->kind == vandu::Kind::Edit) {
    std::string s = vandu::FromQt(k->text());
    for (unsigned char c : s)
      if (IsWindow(h) && Deliver(w, WM_CHAR, c, flags)) handled = true;
  }
  return handled;
}

// Text an input method commits.
static bool OnInputMethod(CWnd* w, vandu::WndInfo* info, HWND h, QEvent* e) {
  // Text an input method commits comes to an edit as characters, each
  // as the bytes of the code page, as typed ones do: a handler that
  // swallows one keeps it out, and the limit takes what fits.
  auto* im = static_cast<QInputMethodEvent*>(e);
  if (info->kind != vandu::Kind::Edit || im->commitString().isEmpty()) return false;
  const QString commit = im->commitString();
  QString kept;
  for (int i = 0; i < commit.size(); ++i) {
    const int n = commit.at(i).isHighSurrogate() && i + 1 < commit.size() ? 2 : 1;
    const QString ch = commit.mid(i, n);
    i += n - 1;
    bool swallowed = false;
    for (unsigned char c : vandu::FromQt(ch))
      if (IsWindow(h) && Deliver(w, WM_CHAR, c, 1)) swallowed = true;
    if (!IsWindow(h)) return true;
    if (!swallowed) kept += ch;
  }
  im->setCommitString(vandu::FitEditText(w->Widget(), kept), im->replacementStart(), im->replacementLength());
  return false;
}

// A resize, offered to the window first when the user makes it.
static bool OnResize(CWnd* w, HWND h, QEvent* e) {
  auto* re = static_cast<QResizeEvent*>(e);
  // A resize by the user is offered to the window first (WM_SIZING).
  if (e->spontaneous() && w->Widget()->isWindow()) {
    QRect g = w->Widget()->geometry();
    RECT r{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
    ::SendMessageA(h, WM_SIZING, WMSZ_BOTTOMRIGHT, reinterpret_cast<LPARAM>(&r));
    if (!IsWindow(h)) return true;
    if (r.right - r.left != g.width() || r.bottom - r.top != g.height()) {
      w->Widget()->resize(r.right - r.left, r.bottom - r.top);
      return true;
    }
  }
  Deliver(w, WM_SIZE, SIZE_RESTORED, MAKELPARAM(re->size().width(), re->size().height()));
  return false;
}

bool EventBridge::eventFilter(QObject* obj, QEvent* e) {
  CWnd* w = ByWidget(obj);
  if (!w || !w->m_hWnd) return false;
  vandu::WndInfo* info = vandu::Info(w->m_hWnd);
  if (!info) return false;
  HWND h = w->m_hWnd;
  switch (e->type()) {
    case QEvent::Paint: return OnPaint(w, info, h);
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: return OnMouse(w, h, e);
    case QEvent::ToolTip: {
      auto* lc = dynamic_cast<CListCtrl*>(w);
      if (!lc || !lc->TooltipsEnabled()) return false;
      auto* he = static_cast<QHelpEvent*>(e);
      CString text = lc->ToolTipTextAt(CPoint(he->pos().x(), he->pos().y()));
      if (text.IsEmpty())
        QToolTip::hideText();
      else
        QToolTip::showText(he->globalPos(), vandu::ToQt(text), w->Widget());
      return true;
    }
    case QEvent::Wheel: {
      auto* we = static_cast<QWheelEvent*>(e);
      QPoint g = we->globalPosition().toPoint();
      return Deliver(w, WM_MOUSEWHEEL, MAKEWPARAM(0, we->angleDelta().y()), MAKELPARAM(g.x(), g.y()));
    }
    case QEvent::Enter: return OnEnter(w, info, h);
    case QEvent::Leave: return OnLeave(w, info, h);
    case QEvent::KeyPress: return OnKeyPress(w, info, h, e);
    case QEvent::InputMethod: return OnInputMethod(w, info, h, e);
    case QEvent::KeyRelease: {
      auto* k = static_cast<QKeyEvent*>(e);
      UINT vk = MessageVk(k);
      if (!vk) return false;
      LPARAM flags = KeyFlags(vk, true, false, false);
      if (PreTranslate(w, WM_KEYUP, vk, flags)) return true;
      return Deliver(w, WM_KEYUP, vk, flags);
    }
    case QEvent::Resize: return OnResize(w, h, e);
    case QEvent::Move: {
      QPoint p = w->Widget()->pos();
      Deliver(w, WM_MOVE, 0, MAKELPARAM(p.x(), p.y()));
      return false;
    }
    case QEvent::FocusIn:
      vandu::SetFocusValue(h);
      Deliver(w, WM_SETFOCUS, 0, 0);
      return false;
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::DragLeave:
    case QEvent::Drop:
      if (vandu::HandleOleDrop(w, e)) return true;
      return e->type() != QEvent::DragLeave && vandu::HandleFileDrop(w, e);
    case QEvent::FocusOut:
      if (GetFocus() == h) vandu::SetFocusValue(nullptr);
      Deliver(w, WM_KILLFOCUS, 0, 0);
      return false;
    case QEvent::WindowActivate:
      vandu::SetForegroundWindowValue(h);
      Deliver(w, WM_ACTIVATE, 1, 0);
      return false;
    case QEvent::EnabledChange: Deliver(w, WM_ENABLE, w->Widget()->isEnabled(), 0); return false;
    case QEvent::Close:
      Deliver(w, WM_CLOSE, 0, 0);
      e->ignore();
      return true;
    default: return false;
  }
}

}  // namespace vandu::wnd
