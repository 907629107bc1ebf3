// CWnd over Qt widgets: handles, message maps, translation of Qt events into
// window messages, the message pump inside the Qt event loop, and the input
// hooks fed from the application's events. The window functions of the API
// are in window_api.cpp, the application object in app.cpp.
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

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<HWND, CWnd*> byHandle;
  std::unordered_map<const QObject*, CWnd*> byWidget;
  std::unordered_map<HWND, std::unique_ptr<vandu::WndInfo>> info;
  std::unordered_map<HWND, std::unique_ptr<CWnd>> temporaries;
};

Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

CWnd* ByWidget(const QObject* o) {
  std::lock_guard<std::mutex> g(R().mu);
  auto it = R().byWidget.find(o);
  return it == R().byWidget.end() ? nullptr : it->second;
}

// ---- message pump ----

constexpr QEvent::Type kPumpEvent = static_cast<QEvent::Type>(QEvent::User + 101);

class Pump : public QObject {
 public:
  std::atomic<bool> pending{false};
  bool event(QEvent* e) override {
    if (e->type() != kPumpEvent) return QObject::event(e);
    pending = false;
    Drain();
    return true;
  }
  static void Drain();
};

thread_local Pump* tlsPump = nullptr;

void WakePump(void* ctx) {
  auto* p = static_cast<Pump*>(ctx);
  if (!p->pending.exchange(true)) QCoreApplication::postEvent(p, new QEvent(kPumpEvent));
}

BOOL WalkPreTranslate(MSG* m) {
  for (HWND h = m->hwnd; h; h = GetParent(h)) {
    CWnd* w = CWnd::FromHandlePermanent(h);
    if (w && w->PreTranslateMessage(m)) return TRUE;
  }
  CWinApp* app = AfxGetApp();
  return app && app->PreTranslateMessage(m);
}

void Pump::Drain() {
  MSG m;
  int guard = 0;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      QCoreApplication::exit(static_cast<int>(m.wParam));
      return;
    }
    if (!WalkPreTranslate(&m)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
    // Let Qt breathe on long bursts; the rest follows with the next wake.
    if (++guard == 1000 && tlsPump) {
      WakePump(tlsPump);
      return;
    }
  }
}

// ---- input state and hooks ----

UINT VkOf(int key) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<UINT>('A' + (key - Qt::Key_A));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<UINT>('0' + (key - Qt::Key_0));
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return static_cast<UINT>(VK_F1 + (key - Qt::Key_F1));
  switch (key) {
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Tab: return VK_TAB;
    case Qt::Key_Return: case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Alt: return VK_MENU;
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
    case Qt::Key_Insert: return VK_INSERT;
    case Qt::Key_Delete: return VK_DELETE;
  }
  return static_cast<UINT>(key & 0xFF);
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
        UINT vk = VkOf(k->key());
        bool toggled = (GetKeyState(static_cast<int>(vk)) & 1) != 0;
        if (!up && !k->isAutoRepeat() && (vk == VK_CAPITAL || vk == 0x90 || vk == 0x91)) toggled = !toggled;
        vandu::SetInputKeyState(static_cast<int>(vk), !up, toggled);
        LPARAM flags = KeyFlags(vk, up, k->isAutoRepeat(), (k->modifiers() & Qt::AltModifier) != 0);
        if (vandu::CallHooks(WH_KEYBOARD, HC_ACTION, vk, flags)) return true;
        MSG m{FocusHwnd(obj), up ? UINT(WM_KEYUP) : UINT(WM_KEYDOWN), vk, flags, 0, {}};
        GetCursorPos(&m.pt);
        vandu::CallHooks(WH_GETMESSAGE, HC_ACTION, PM_REMOVE, reinterpret_cast<LPARAM>(&m));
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

EventBridge* Bridge() {
  static EventBridge* b = new EventBridge;
  return b;
}

int g_argc = 1;
char g_arg0[] = "vandu";
char* g_argv[] = {g_arg0, nullptr};

}  // namespace

namespace vandu {

CWnd* WindowOfWidget(const QObject* o) { return ByWidget(o); }

WndInfo* Info(HWND h) {
  std::lock_guard<std::mutex> g(R().mu);
  auto it = R().info.find(h);
  return it == R().info.end() ? nullptr : it->second.get();
}
WndInfo* Info(const CWnd* w) { return w ? Info(w->m_hWnd) : nullptr; }

QString ToQt(const char* gbk, int n) {
  if (!gbk) return QString();
  std::string_view v = n < 0 ? std::string_view(gbk) : std::string_view(gbk, static_cast<size_t>(n));
  return QString::fromStdString(GbkToUtf8(v));
}
std::string FromQt(const QString& s) { return Utf8ToGbk(s.toStdString()); }
QColor ToColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
COLORREF FromColor(const QColor& c) { return RGB(c.red(), c.green(), c.blue()); }

HCURSOR& PendingCursor() {
  static HCURSOR c = nullptr;
  return c;
}

CWnd* TopLevelOf(CWnd* w) {
  while (w && w->GetParent() && !(w->GetStyle() & WS_POPUP)) w = w->GetParent();
  return w;
}

std::vector<CWnd*> AllWindows() {
  std::lock_guard<std::mutex> g(R().mu);
  std::vector<CWnd*> out;
  out.reserve(R().byWidget.size());
  for (auto& [o, w] : R().byWidget) out.push_back(w);
  return out;
}

void EnsureGuiApplication() {
  if (!QCoreApplication::instance()) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(g_argc, g_argv);
    QFont f("Noto Sans CJK SC");
    f.setPixelSize(12);
    QApplication::setFont(f);
  }
  static bool filterInstalled = false;
  if (!filterInstalled) {
    filterInstalled = true;
    qApp->installEventFilter(new InputFilter);
    StartUiMapPublisher();
  }
  if (!tlsPump) {
    tlsPump = new Pump;
    SetQueueWake(WakePump, tlsPump);
  }
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents();
  }
  return true;
}

}  // namespace vandu

// ---- message maps ----

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}

const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(UINT message, UINT code, UINT id) const {
  for (const AFX_MSGMAP* m = GetMessageMap(); m; m = m->pfnGetBaseMap ? m->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = m->lpEntries; e->pfn; ++e) {
      if (e->nMessage != message) continue;
      if (message == WM_COMMAND || message == WM_NOTIFY) {
        if (e->nCode != code || id < e->nID || id > e->nLastID) continue;
      } else if (message == WM_REFLECT_BASE + WM_COMMAND || message == WM_REFLECT_BASE + WM_NOTIFY) {
        if (e->nCode != code) continue;
      }
      return e;
    }
    if (!m->pfnGetBaseMap || m->pfnGetBaseMap() == m) break;
  }
  return nullptr;
}

// ---- CWnd ----

CWnd::CWnd() = default;

CWnd::~CWnd() {
  // Deleted by a handler (PostNcDestroy): the handlers' frames must not touch it.
  for (Current* c = current_; c; c = c->outer) c->windowGone = true;
  if (m_hWnd && !temporary_) {
    HWND h = m_hWnd;
    if (ownsWidget_) {
      DestroyWindow();
    } else {
      DetachWidget();
      (void)h;
    }
  }
}

LRESULT CALLBACK CWnd::StdProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  CWnd* w = FromHandlePermanent(hwnd);
  if (!w) return ::DefWindowProcA(hwnd, msg, wParam, lParam);
  return w->WindowProc(msg, wParam, lParam);
}

CWnd* CWnd::FromHandlePermanent(HWND hwnd) {
  std::lock_guard<std::mutex> g(R().mu);
  auto it = R().byHandle.find(hwnd);
  return it == R().byHandle.end() ? nullptr : it->second;
}

CWnd* CWnd::FromHandle(HWND hwnd) {
  if (!hwnd) return nullptr;
  if (CWnd* w = FromHandlePermanent(hwnd)) return w;
  std::lock_guard<std::mutex> g(R().mu);
  auto& t = R().temporaries[hwnd];
  if (!t) {
    t = std::make_unique<CWnd>();
    t->m_hWnd = hwnd;
    t->temporary_ = true;
  }
  return t.get();
}

void CWnd::AttachWidget(QWidget* w, DWORD style, DWORD exStyle, CWnd* parent, UINT id, bool owns) {
  vandu::EnsureGuiApplication();
  HWND parentH = parent ? parent->m_hWnd : nullptr;
  m_hWnd = vandu::CreateWindowRecord("", style, exStyle, parentH, id, &CWnd::StdProc);
  widget_ = w;
  ownsWidget_ = owns;
  auto info = std::make_unique<vandu::WndInfo>();
  info->style = style;
  info->exStyle = exStyle;
  info->id = id;
  info->parent = parentH;
  // A widget that the library did not make (a part of another control)
  // keeps painting itself.
  if (!owns) info->kind = vandu::Kind::Native;
  {
    std::lock_guard<std::mutex> g(R().mu);
    R().byHandle[m_hWnd] = this;
    R().byWidget[w] = this;
    R().info[m_hWnd] = std::move(info);
  }
  w->setProperty("vandu_hwnd", QVariant::fromValue<qulonglong>(reinterpret_cast<uintptr_t>(m_hWnd)));
  w->setMouseTracking(true);
  w->installEventFilter(Bridge());
  QObject::connect(w, &QObject::destroyed, [h = m_hWnd](QObject* o) {
    CWnd* self = ByWidget(o);
    {
      std::lock_guard<std::mutex> g(R().mu);
      R().byWidget.erase(o);
    }
    if (self && self->m_hWnd == h) {
      // The widget went first (its parent was deleted): the window follows.
      self->widget_ = nullptr;
      self->ownsWidget_ = false;
      if (IsWindow(h)) self->DestroyWindow();
    }
  });
}

void CWnd::DetachWidget() {
  if (!m_hWnd) return;
  HWND h = m_hWnd;
  if (widget_) {
    widget_->removeEventFilter(Bridge());
    std::lock_guard<std::mutex> g(R().mu);
    R().byWidget.erase(widget_);
  }
  {
    std::lock_guard<std::mutex> g(R().mu);
    R().byHandle.erase(h);
  }
  widget_ = nullptr;
  m_hWnd = nullptr;
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent,
                    UINT id, LPVOID param) {
  vandu::EnsureGuiApplication();
  std::string cls = className && !IS_INTRESOURCE(className) ? className : "";
  vandu::Kind kind = vandu::KindOf(0, cls, style);
  bool top = !parent || (style & WS_POPUP) || !(style & WS_CHILD);
  QWidget* w = kind == vandu::Kind::Generic || kind == vandu::Kind::Dialog
                   ? vandu::NewPlainWidget(parent ? parent->widget_ : nullptr, top)
                   : vandu::NewControlWidget(kind, cls, style, parent ? parent->widget_ : nullptr);
  if (top && parent && parent->widget_) w->setParent(parent->widget_, w->windowFlags() | Qt::Tool);
  if (top && !(style & WS_CAPTION)) w->setWindowFlag(Qt::FramelessWindowHint, true);
  AttachWidget(w, style, exStyle, parent, id, true);
  vandu::Info(m_hWnd)->kind = kind;
  w->setGeometry(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
  if (windowName) SetWindowText(windowName);
  if (style & WS_DISABLED) w->setEnabled(false);
  PreSubclassWindow();
  CREATESTRUCT cs{param, AfxGetInstanceHandle(), nullptr, parent ? parent->m_hWnd : nullptr,
                  rect.bottom - rect.top, rect.right - rect.left, rect.top, rect.left,
                  static_cast<LONG>(style), windowName, className, exStyle};
  if (SendMessage(WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow();
    return FALSE;
  }
  if (style & WS_VISIBLE) w->show();
  return TRUE;
}

BOOL CWnd::Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CreateEx(0, className, windowName, style | WS_CHILD, rect, parent, id);
}

BOOL CWnd::CreateMessageOnly() {
  vandu::EnsureGuiApplication();
  QWidget* w = new QWidget;  // never shown
  AttachWidget(w, 0, 0, nullptr, 0, true);
  return TRUE;
}

BOOL CWnd::DestroyWindow() {
  if (!m_hWnd) return FALSE;
  HWND h = m_hWnd;
  QWidget* w = widget_;
  bool owns = ownsWidget_;
  // Children of this window that have objects lose them first.
  ::DestroyWindow(h);  // sends WM_DESTROY and WM_NCDESTROY through WindowProc
  DetachWidget();
  {
    std::lock_guard<std::mutex> g(R().mu);
    R().info.erase(h);
    R().temporaries.erase(h);
  }
  if (w && owns) {
    w->hide();
    w->deleteLater();
  }
  PostNcDestroy();
  return TRUE;
}

BOOL CWnd::SubclassWindow(HWND hwnd) {
  CWnd* old = FromHandlePermanent(hwnd);
  if (!old || old == this || !old->widget_) return FALSE;
  // The library object of the control hands its window over.
  QWidget* w = old->widget_;
  bool owns = old->ownsWidget_;
  old->ownsWidget_ = false;
  {
    std::lock_guard<std::mutex> g(R().mu);
    R().byHandle[hwnd] = this;
    R().byWidget[w] = this;
  }
  m_hWnd = hwnd;
  widget_ = w;
  ownsWidget_ = owns;
  old->m_hWnd = nullptr;
  old->widget_ = nullptr;
  PreSubclassWindow();
  return TRUE;
}

HWND CWnd::UnsubclassWindow() {
  HWND h = m_hWnd;
  DetachWidget();
  return h;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
  if (!parent) return FALSE;
  HWND h = ::GetDlgItem(parent->m_hWnd, static_cast<int>(id));
  return h ? SubclassWindow(h) : FALSE;
}

LRESULT CWnd::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  LRESULT r = 0;
  if (!OnWndMsg(msg, wParam, lParam, &r)) r = DefWindowProc(msg, wParam, lParam);
  return r;
}

static UINT CtlColorKind(UINT msg) { return msg - WM_CTLCOLORMSGBOX; }

BOOL CWnd::OnWndMsg(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  Current* saved = current_;
  Current cur{msg, wParam, lParam, false, saved};
  current_ = &cur;
  struct Restore {
    CWnd* w;
    Current* c;
    ~Restore() {
      if (!c->windowGone) w->current_ = c->outer;
    }
  } restore{this, &cur};
  if (msg == WM_COMMAND) {
    if (OnCommand(wParam, lParam)) {
      *result = 0;
      return TRUE;
    }
    return FALSE;
  }
  if (msg == WM_NOTIFY) {
    return OnNotify(wParam, lParam, result);
  }
  if (msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC) {
    CWnd* child = FromHandlePermanent(reinterpret_cast<HWND>(lParam));
    if (child && child->OnChildNotify(msg, wParam, lParam, result)) return TRUE;
    vandu::CtlColorArgs a{CDC::FromHandle(reinterpret_cast<HDC>(wParam)), FromHandle(reinterpret_cast<HWND>(lParam)),
                          CtlColorKind(msg)};
    if (const AFX_MSGMAP_ENTRY* e = FindEntry(WM_CTLCOLOR, 0, 0)) {
      e->pfn(this, wParam, reinterpret_cast<LPARAM>(&a), result);
      return TRUE;
    }
    return FALSE;
  }
  if (msg == WM_DRAWITEM || msg == WM_MEASUREITEM || msg == WM_COMPAREITEM) {
    HWND from = nullptr;
    if (msg == WM_DRAWITEM) from = reinterpret_cast<LPDRAWITEMSTRUCT>(lParam)->hwndItem;
    if (msg == WM_MEASUREITEM) from = ::GetDlgItem(m_hWnd, static_cast<int>(reinterpret_cast<LPMEASUREITEMSTRUCT>(lParam)->CtlID));
    CWnd* child = FromHandlePermanent(from);
    if (child && child->OnChildNotify(msg, wParam, lParam, result)) return TRUE;
  }
  const AFX_MSGMAP_ENTRY* e = FindEntry(msg, 0, 0);
  if (!e) return FALSE;
  *result = 0;
  if (!e->pfn(this, wParam, lParam, result)) return FALSE;
  return TRUE;
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
  UINT id = LOWORD(wParam), code = HIWORD(wParam);
  HWND ctl = reinterpret_cast<HWND>(lParam);
  LRESULT r = 0;
  if (ctl) {
    CWnd* child = FromHandlePermanent(ctl);
    if (child && child->OnChildNotify(WM_COMMAND, wParam, lParam, &r)) return TRUE;
  }
  if (const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, ctl ? code : 0, id)) return e->pfn(this, wParam, lParam, &r);
  if (!ctl) return FALSE;
  if (const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, code, id)) return e->pfn(this, wParam, lParam, &r);
  return FALSE;
}

BOOL CWnd::OnNotify(WPARAM, LPARAM lParam, LRESULT* result) {
  auto* nm = reinterpret_cast<NMHDR*>(lParam);
  if (!nm) return FALSE;
  CWnd* child = FromHandlePermanent(nm->hwndFrom);
  if (child && child->OnChildNotify(WM_NOTIFY, 0, lParam, result)) return TRUE;
  if (const AFX_MSGMAP_ENTRY* e = FindEntry(WM_NOTIFY, nm->code, static_cast<UINT>(nm->idFrom)))
    return e->pfn(this, 0, lParam, result);
  return FALSE;
}

BOOL CWnd::OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (msg) {
    case WM_COMMAND:
      if (const AFX_MSGMAP_ENTRY* e = FindEntry(WM_REFLECT_BASE + WM_COMMAND, HIWORD(wParam), 0))
        return e->pfn(this, wParam, lParam, result);
      return FALSE;
    case WM_NOTIFY:
      if (const AFX_MSGMAP_ENTRY* e = FindEntry(WM_REFLECT_BASE + WM_NOTIFY, reinterpret_cast<NMHDR*>(lParam)->code, 0))
        return e->pfn(this, wParam, lParam, result);
      return FALSE;
    case WM_DRAWITEM:
      DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
      *result = TRUE;
      return TRUE;
    case WM_MEASUREITEM:
      MeasureItem(reinterpret_cast<LPMEASUREITEMSTRUCT>(lParam));
      *result = TRUE;
      return TRUE;
  }
  if (msg >= WM_CTLCOLORMSGBOX && msg <= WM_CTLCOLORSTATIC) {
    if (const AFX_MSGMAP_ENTRY* e = FindEntry(WM_REFLECT_BASE + WM_CTLCOLOR, 0, 0))
      return e->pfn(this, wParam, CtlColorKind(msg), result);
  }
  return FALSE;
}

BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

LRESULT CWnd::Default() {
  if (!current_) return 0;
  current_->defaultCalled = true;
  return DefWindowProc(current_->msg, current_->wParam, current_->lParam);
}

LRESULT CWnd::DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  qtDefault_ = true;
  if (oldProc_) return CallWindowProcA(oldProc_, m_hWnd, msg, wParam, lParam);
  LRESULT r = 0;
  if (vandu::ControlDefProc(this, msg, wParam, lParam, &r)) return r;
  switch (msg) {
    case WM_CLOSE:
      DestroyWindow();
      return 0;
    case WM_NCHITTEST:
      return HTCLIENT;
    case WM_SETCURSOR: {
      // The parent may set it first, as on Windows.
      CWnd* p = GetParent();
      if (p && (GetStyle() & WS_CHILD)) return p->SendMessage(WM_SETCURSOR, wParam, lParam);
      return FALSE;
    }
    case WM_ERASEBKGND: {
      CDC* dc = CDC::FromHandle(reinterpret_cast<HDC>(wParam));
      CRect rc;
      GetClientRect(&rc);
      if (dc) dc->FillSolidRect(&rc, GetSysColor(COLOR_BTNFACE));
      return TRUE;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX: {
      CDC* dc = CDC::FromHandle(reinterpret_cast<HDC>(wParam));
      if (dc) {
        dc->SetTextColor(GetSysColor(COLOR_WINDOWTEXT));
        dc->SetBkColor(GetSysColor(COLOR_BTNFACE));
      }
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
  }
  return ::DefWindowProcA(m_hWnd, msg, wParam, lParam);
}

// Default handlers.
void CWnd::OnPaint() { Default(); }
BOOL CWnd::OnEraseBkgnd(CDC*) { return static_cast<BOOL>(Default()); }
int CWnd::OnCreate(LPCREATESTRUCT) { return static_cast<int>(Default()); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnClose() { Default(); }
void CWnd::OnSize(UINT, int, int) { Default(); }
void CWnd::OnSizing(UINT, LPRECT) { Default(); }
void CWnd::OnMove(int, int) { Default(); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnMouseMove(UINT, CPoint) { Default(); }
void CWnd::OnLButtonDown(UINT, CPoint) { Default(); }
void CWnd::OnLButtonUp(UINT, CPoint) { Default(); }
void CWnd::OnLButtonDblClk(UINT, CPoint) { Default(); }
void CWnd::OnRButtonDown(UINT, CPoint) { Default(); }
void CWnd::OnRButtonUp(UINT, CPoint) { Default(); }
void CWnd::OnRButtonDblClk(UINT, CPoint) { Default(); }
BOOL CWnd::OnMouseWheel(UINT, short, CPoint) { return static_cast<BOOL>(Default()); }
void CWnd::OnMouseHover(UINT, CPoint) { Default(); }
void CWnd::OnMouseLeave() { Default(); }
BOOL CWnd::OnSetCursor(CWnd*, UINT, UINT) { return static_cast<BOOL>(Default()); }
LRESULT CWnd::OnNcHitTest(CPoint) { return Default(); }
void CWnd::OnSetFocus(CWnd*) { Default(); }
void CWnd::OnKillFocus(CWnd*) { Default(); }
void CWnd::OnEnable(BOOL) { Default(); }
void CWnd::OnKeyDown(UINT, UINT, UINT) { Default(); }
void CWnd::OnChar(UINT, UINT, UINT) { Default(); }
HBRUSH CWnd::OnCtlColor(CDC*, CWnd*, UINT) { return reinterpret_cast<HBRUSH>(Default()); }
BOOL CWnd::OnQueryNewPalette() { return static_cast<BOOL>(Default()); }
void CWnd::OnPaletteChanged(CWnd*) { Default(); }

// ---- state ----

void CWnd::SetWindowText(LPCSTR text) { ::SetWindowTextA(m_hWnd, text); }
int CWnd::GetWindowText(LPSTR buffer, int size) const { return ::GetWindowTextA(m_hWnd, buffer, size); }
void CWnd::GetWindowText(CString& text) const {
  int n = GetWindowTextLength();
  std::string s(static_cast<size_t>(n) + 1, '\0');
  int got = ::GetWindowTextA(m_hWnd, s.data(), n + 1);
  s.resize(static_cast<size_t>(got < 0 ? 0 : got));
  text = CString(s);
}
int CWnd::GetWindowTextLength() const { return ::GetWindowTextLengthA(m_hWnd); }

void CWnd::SetFont(CFont* font, BOOL redraw) {
  SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font ? font->m_hObject : nullptr), redraw);
}
CFont* CWnd::GetFont() const {
  auto* i = vandu::Info(m_hWnd);
  return i && i->font ? CFont::FromHandle(i->font) : nullptr;
}
DWORD CWnd::GetStyle() const {
  auto* i = vandu::Info(m_hWnd);
  return i ? i->style : static_cast<DWORD>(::GetWindowLongPtrA(m_hWnd, GWL_STYLE));
}
DWORD CWnd::GetExStyle() const {
  auto* i = vandu::Info(m_hWnd);
  return i ? i->exStyle : 0;
}

static void ApplyTopStyle(CWnd* w) {
  QWidget* q = w->Widget();
  if (!q || !q->isWindow()) return;
  bool frameless = !(w->GetStyle() & WS_CAPTION);
  if (q->windowFlags().testFlag(Qt::FramelessWindowHint) != frameless) {
    bool vis = q->isVisible();
    q->setWindowFlag(Qt::FramelessWindowHint, frameless);
    if (vis) q->show();
  }
}

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT) {
  auto* i = vandu::Info(m_hWnd);
  if (!i) return FALSE;
  DWORD old = i->style;
  i->style = (old & ~remove) | add;
  ::SetWindowLongPtrA(m_hWnd, GWL_STYLE, static_cast<LONG_PTR>(i->style));
  // A push button turned owner-drawn is painted through WM_DRAWITEM.
  if (i->kind == vandu::Kind::PushButton && (i->style & BS_TYPEMASK) == BS_OWNERDRAW) i->kind = vandu::Kind::OwnerButton;
  if (widget_ && ((old ^ i->style) & WS_DISABLED)) widget_->setEnabled(!(i->style & WS_DISABLED));
  ApplyTopStyle(this);
  return old != i->style;
}
BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT) {
  auto* i = vandu::Info(m_hWnd);
  if (!i) return FALSE;
  DWORD old = i->exStyle;
  i->exStyle = (old & ~remove) | add;
  return old != i->exStyle;
}

int CWnd::GetDlgCtrlID() const {
  auto* i = vandu::Info(m_hWnd);
  return i ? static_cast<int>(i->id) : 0;
}
CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
CWnd* CWnd::GetWindow(UINT relation) const { return FromHandle(::GetWindow(m_hWnd, relation)); }
BOOL CWnd::IsChild(const CWnd* wnd) const {
  for (HWND h = wnd ? ::GetParent(wnd->m_hWnd) : nullptr; h; h = ::GetParent(h))
    if (h == m_hWnd) return TRUE;
  return FALSE;
}
BOOL CWnd::ShowWindow(int cmd) { return ::ShowWindow(m_hWnd, cmd); }
BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
BOOL CWnd::EnableWindow(BOOL enable) { return ::EnableWindow(m_hWnd, enable); }
BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
BOOL CWnd::IsIconic() const { return widget_ && widget_->isMinimized(); }
CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
CWnd* CWnd::GetFocus() { return FromHandle(::GetFocus()); }
CWnd* CWnd::SetCapture() { return FromHandle(::SetCapture(m_hWnd)); }
CWnd* CWnd::GetCapture() { return FromHandle(::GetCapture()); }
void CWnd::SetRedraw(BOOL redraw) {
  if (widget_) widget_->setUpdatesEnabled(redraw);
}

void CWnd::MoveWindow(int x, int y, int w, int h, BOOL repaint) { ::MoveWindow(m_hWnd, x, y, w, h, repaint); }
void CWnd::MoveWindow(LPCRECT r, BOOL repaint) {
  ::MoveWindow(m_hWnd, r->left, r->top, r->right - r->left, r->bottom - r->top, repaint);
}
BOOL CWnd::SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags) {
  return ::SetWindowPos(m_hWnd, after ? after->m_hWnd : nullptr, x, y, cx, cy, flags);
}
void CWnd::GetClientRect(LPRECT r) const { ::GetClientRect(m_hWnd, r); }
void CWnd::GetWindowRect(LPRECT r) const { ::GetWindowRect(m_hWnd, r); }
void CWnd::ScreenToClient(LPPOINT p) const { ::ScreenToClient(m_hWnd, p); }
void CWnd::ScreenToClient(LPRECT r) const {
  ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(&r->left));
  ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(&r->right));
}
void CWnd::ClientToScreen(LPPOINT p) const { ::ClientToScreen(m_hWnd, p); }
void CWnd::ClientToScreen(LPRECT r) const {
  ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(&r->left));
  ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(&r->right));
}
void CWnd::CenterWindow(CWnd*) {
  if (!widget_) return;
  QScreen* s = QGuiApplication::primaryScreen();
  if (!s) return;
  QRect a = s->availableGeometry();
  widget_->move(a.center() - QPoint(widget_->width() / 2, widget_->height() / 2));
}
int CWnd::SetWindowRgn(HRGN rgn, BOOL redraw) { return ::SetWindowRgn(m_hWnd, rgn, redraw); }

void CWnd::Invalidate(BOOL erase) { ::InvalidateRect(m_hWnd, nullptr, erase); }
void CWnd::InvalidateRect(LPCRECT r, BOOL erase) { ::InvalidateRect(m_hWnd, r, erase); }
void CWnd::UpdateWindow() { ::UpdateWindow(m_hWnd); }
void CWnd::RedrawWindow() {
  Invalidate();
  UpdateWindow();
}
CDC* CWnd::GetDC() { return new CClientDC(this); }
int CWnd::ReleaseDC(CDC* dc) {
  delete dc;
  return 1;
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc) { return ::SetTimer(m_hWnd, id, elapse, proc); }
BOOL CWnd::KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }

void CWnd::SetDlgItemText(int id, LPCSTR text) { ::SetWindowTextA(::GetDlgItem(m_hWnd, id), text); }
int CWnd::GetDlgItemText(int id, CString& text) const {
  CWnd* w = GetDlgItem(id);
  if (!w) {
    text.Empty();
    return 0;
  }
  w->GetWindowText(text);
  return text.GetLength();
}
UINT CWnd::GetDlgItemInt(int id, BOOL* translated, BOOL isSigned) const {
  CString s;
  GetDlgItemText(id, s);
  char* end = nullptr;
  long v = isSigned ? std::strtol(s, &end, 10) : static_cast<long>(std::strtoul(s, &end, 10));
  if (translated) *translated = end && end != s.GetString() && *end == 0;
  return static_cast<UINT>(v);
}
void CWnd::SetDlgItemInt(int id, UINT value, BOOL isSigned) {
  CString s;
  if (isSigned)
    s.Format("%d", static_cast<int>(value));
  else
    s.Format("%u", value);
  SetDlgItemText(id, s);
}
void CWnd::CheckDlgButton(int id, UINT check) { ::SendMessageA(::GetDlgItem(m_hWnd, id), BM_SETCHECK, check, 0); }
UINT CWnd::IsDlgButtonChecked(int id) const {
  return static_cast<UINT>(::SendMessageA(::GetDlgItem(m_hWnd, id), BM_GETCHECK, 0, 0));
}
void CWnd::CheckRadioButton(int first, int last, int check) {
  for (int id = first; id <= last; ++id) CheckDlgButton(id, id == check ? BST_CHECKED : BST_UNCHECKED);
}
int CWnd::MessageBox(LPCSTR text, LPCSTR caption, UINT type) { return ::MessageBoxA(m_hWnd, text, caption, type); }

// ---- the Qt event bridge ----

static bool Deliver(CWnd* w, UINT msg, WPARAM wp, LPARAM lp, LRESULT* result = nullptr) {
  w->qtDefault_ = false;
  LRESULT r = w->WindowProc(msg, wp, lp);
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

bool EventBridge::eventFilter(QObject* obj, QEvent* e) {
  CWnd* w = ByWidget(obj);
  if (!w || !w->m_hWnd) return false;
  vandu::WndInfo* info = vandu::Info(w->m_hWnd);
  if (!info) return false;
  HWND h = w->m_hWnd;
  switch (e->type()) {
    case QEvent::Paint: {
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
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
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
            return true;
          }
        }
      }
      return Deliver(w, msg, flags, lp);
    }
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
    case QEvent::Enter:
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
    case QEvent::Leave:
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
    case QEvent::KeyPress: {
      auto* k = static_cast<QKeyEvent*>(e);
      UINT vk = VkOf(k->key());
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
    case QEvent::KeyRelease: {
      auto* k = static_cast<QKeyEvent*>(e);
      UINT vk = VkOf(k->key());
      LPARAM flags = KeyFlags(vk, true, false, false);
      if (PreTranslate(w, WM_KEYUP, vk, flags)) return true;
      return Deliver(w, WM_KEYUP, vk, flags);
    }
    case QEvent::Resize: {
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
    case QEvent::EnabledChange:
      Deliver(w, WM_ENABLE, w->Widget()->isEnabled(), 0);
      return false;
    case QEvent::Close:
      Deliver(w, WM_CLOSE, 0, 0);
      e->ignore();
      return true;
    default: return false;
  }
}

// ---- the window tree ----

HWND GetDlgItem(HWND dialog, int id) {
  std::lock_guard<std::mutex> g(R().mu);
  HWND best = nullptr;
  for (auto& [h, i] : R().info)
    if (i->parent == dialog && static_cast<int>(i->id) == id && (!best || h < best)) best = h;
  return best;
}

// Children in creation order (handles only grow).
HWND GetWindow(HWND hwnd, UINT relation) {
  std::lock_guard<std::mutex> g(R().mu);
  auto it = R().info.find(hwnd);
  HWND parent = relation == GW_CHILD ? hwnd : (it == R().info.end() ? nullptr : it->second->parent);
  if (!parent) return nullptr;
  HWND best = nullptr;
  for (auto& [h, i] : R().info) {
    if (i->parent != parent) continue;
    if (relation == GW_HWNDNEXT && h <= hwnd) continue;
    if (!best || h < best) best = h;
  }
  return best;
}
