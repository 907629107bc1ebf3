// CWnd over Qt widgets: handles, message maps, translation of Qt events into
// window messages, the message pump inside the Qt event loop, and the input
// hooks fed from the application's events. The translation of events is in
// events.cpp, the window functions of the API in window_api.cpp, the
// application object in app.cpp.
#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QPixmap>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>
#include <climits>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "bridge.h"
#include "wnd_internal.h"
#include "win32/desktop.h"

namespace vandu::wnd {

// Ties window handles, CWnd objects and Qt widgets together in one process-wide registry and runs
// messages through it. A queued message wakes the Pump, which drains the queue inside the Qt event
// loop, offers each message to PreTranslateMessage up the parent chain and dispatches it. StdProc
// finds the object for the handle, OnWndMsg tries reflection and the message maps, and
// DefWindowProc takes what is left. AttachWidget registers a window and DestroyWindow removes it.
// The registry's mutex is not recursive, so it must be released before calling anything that looks
// a window up.
struct Registry {
  std::mutex mu;
  std::unordered_map<HWND, CWnd*> byHandle;
  // Keyed by QObject because the destroyed signal delivers no more than that; by then the QWidget
  // part is gone.
  std::unordered_map<const QObject*, CWnd*> byWidget;
  // Held through unique_ptr so that a pointer from Info() survives a rehash of the map.
  std::unordered_map<HWND, std::unique_ptr<vandu::WndInfo>> info;
  // Wrappers made by FromHandle for handles without a permanent object. They are owned here and
  // freed when DestroyWindow is called on the permanent object of the same handle.
  std::unordered_map<HWND, std::unique_ptr<CWnd>> temporaries;
};

// Allocated once and not deleted, so that static objects destroyed at exit can still use it.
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

// Receives the wake event in the thread that created it, so the queue is drained in that thread
// whichever thread posted the message.
class Pump : public QObject {
 public:
  std::atomic<bool> pending{false};
  bool event(QEvent* e) override {
    if (e->type() != kPumpEvent) return QObject::event(e);
    // Cleared before draining: a message queued meanwhile then posts a new wake and is not left
    // waiting.
    pending = false;
    Drain();
    return true;
  }
  static void Drain();
};

// One pump for each thread that has called EnsureGuiApplication.
thread_local Pump* tlsPump = nullptr;

void WakePump(void* ctx) {
  auto* p = static_cast<Pump*>(ctx);
  // exchange() returns the previous value, so ten wakes before the event is delivered post a
  // single event. postEvent may be called from another thread and takes ownership of the event.
  if (!p->pending.exchange(true)) QCoreApplication::postEvent(p, new QEvent(kPumpEvent));
}

// Asks the target window, then its ancestors, then the application. The first TRUE ends the walk
// and keeps the message from being dispatched. A message without a window goes straight to the
// application.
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
      // The quit code becomes the exit code of the Qt loop; messages still queued are left there.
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

// QApplication keeps a reference to argc and the argv pointer for its whole life, so these must be
// globals and not locals.
int g_argc = 1;
char g_arg0[] = "vandu";
char* g_argv[] = {g_arg0, nullptr};

}  // namespace vandu::wnd

using namespace vandu::wnd;

namespace vandu {

CWnd* WindowOfWidget(const QObject* o) { return ByWidget(o); }

// The lock ends with the return, but the pointer stays good until DestroyWindow erases the record.
// Look it up again after sending a message that may have destroyed the window.
WndInfo* Info(HWND h) {
  std::lock_guard<std::mutex> g(R().mu);
  auto it = R().info.find(h);
  return it == R().info.end() ? nullptr : it->second.get();
}
WndInfo* Info(const CWnd* w) { return w ? Info(w->m_hWnd) : nullptr; }

QString ToQt(const char* gbk, int n) {
  if (!gbk) return QString();
  // A negative n means the text ends at its terminator; otherwise exactly n bytes are converted,
  // terminator or not.
  std::string_view v = n < 0 ? std::string_view(gbk) : std::string_view(gbk, static_cast<size_t>(n));
  return QString::fromStdString(GbkToUtf8(v));
}
std::string FromQt(const QString& s) { return Utf8ToGbk(s.toStdString()); }
QColor ToColor(COLORREF c) { return QColor(GetRValue(c), GetGValue(c), GetBValue(c)); }
COLORREF FromColor(const QColor& c) { return RGB(c.red(), c.green(), c.blue()); }

// Returned by reference so that SetCursor can both read and replace the one stored value.
HCURSOR& PendingCursor() {
  static HCURSOR c = nullptr;
  return c;
}

// A pop-up ends the climb even when it has a parent, because it is a top-level window owned by
// that parent.
CWnd* TopLevelOf(CWnd* w) {
  while (w && w->GetParent() && !(w->GetStyle() & WS_POPUP)) w = w->GetParent();
  return w;
}

// Returns a copy, so the caller can send messages while going through it without holding the lock.
// The order is unspecified, and a window destroyed meanwhile leaves its pointer in the list.
std::vector<CWnd*> AllWindows() {
  std::lock_guard<std::mutex> g(R().mu);
  std::vector<CWnd*> out;
  out.reserve(R().byWidget.size());
  for (auto& [o, w] : R().byWidget) out.push_back(w);
  return out;
}

// May be called repeatedly: the application, the event filter and the thread's pump are each made
// only if they do not exist yet. The creation paths call it first because a QWidget needs a
// QApplication.
void EnsureGuiApplication() {
  if (!QCoreApplication::instance()) {
    // The display the program was started on, else none: offscreen only
    // when asked for (tests) or when there is no display at all.
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    // A platform already chosen in the environment is kept. The variable must be set before
    // QApplication is constructed, which reads it. With both displays present, "wayland;xcb" makes
    // Qt try Wayland first and then X11.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
      if (wayland)
        qputenv("QT_QPA_PLATFORM", x11 ? "wayland;xcb" : "wayland");
      else if (x11)
        qputenv("QT_QPA_PLATFORM", "xcb");
      else
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    new QApplication(g_argc, g_argv);
    QFont f("Noto Sans CJK SC");
    f.setPixelSize(12);
    QApplication::setFont(f);
  }
  static bool filterInstalled = false;
  if (!filterInstalled) {
    filterInstalled = true;
    // Installed on the application object, the filter sees events before the widgets' own filters
    // do.
    qApp->installEventFilter(NewInputFilter());
    StartUiMapPublisher();
  }
  if (!tlsPump) {
    tlsPump = new Pump;
    SetQueueWake(WakePump, tlsPump);
  }
}

// Returns true as soon as done() holds and false once the time is up. Handlers run inside this
// call, so the caller's windows may change or be destroyed meanwhile.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs, int pollMs) {
  QElapsedTimer t;
  t.start();
  // Sleeps in the event loop until something arrives (a posted message from
  // any thread, a timer, input, a socket), the next look at `done` or the
  // time-out.
  QTimer wake;
  wake.setSingleShot(true);
  // The condition is tested before the clock, so one that already holds succeeds even with a
  // time-out of 0.
  while (!done()) {
    const qint64 left = static_cast<qint64>(timeoutMs) - t.elapsed();
    if (left < 0) return false;
    // One millisecond past the deadline, so that the next pass finds left negative. With a
    // time-out of 100 and 40 elapsed, left is 60 and the wait 61; a pollMs of 10 shortens it to
    // 10, a negative one leaves it.
    qint64 wait = left + 1;
    if (pollMs >= 0 && pollMs < wait) wait = pollMs;
    // With a time-out of INT_MAX, left + 1 can exceed an int, hence the clamp before the cast.
    wake.start(static_cast<int>(std::min<qint64>(wait, INT_MAX)));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    QCoreApplication::sendPostedEvents();
  }
  return true;
}

}  // namespace vandu

// ---- message maps ----

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  // The root of the map chain: an entry with a null pfn ends the table at once, and the null base
  // getter ends the walk in FindEntry.
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}

// Searches the most derived class first and then its bases, and the first match wins, so a derived
// entry overrides a base one. Apart from commands, notifications and their reflected forms, the
// message number alone decides.
const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(UINT message, UINT code, UINT id) const {
  for (const AFX_MSGMAP* m = GetMessageMap(); m; m = m->pfnGetBaseMap ? m->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = m->lpEntries; e->pfn; ++e) {
      if (e->nMessage != message) continue;
      if (message == WM_COMMAND || message == WM_NOTIFY) {
        // The id range includes both ends: an entry for 100 to 109 takes 105 and 109 but not 110.
        if (e->nCode != code || id < e->nID || id > e->nLastID) continue;
      } else if (message == WM_REFLECT_BASE + WM_COMMAND || message == WM_REFLECT_BASE + WM_NOTIFY) {
        // Reflected messages carry no id test, since the control is looking at its own
        // notification.
        if (e->nCode != code) continue;
      }
      return e;
    }
    // A map that names itself as its base would otherwise be searched forever.
    if (!m->pfnGetBaseMap || m->pfnGetBaseMap() == m) break;
  }
  return nullptr;
}

// ---- CWnd ----

CWnd::CWnd() = default;

CWnd::~CWnd() {
  // Deleted by a handler (PostNcDestroy): the handlers' frames must not touch it.
  for (Current* c = current_; c; c = c->outer) c->windowGone = true;
  // A temporary wrapper only borrows its handle, so its end leaves the window alone. Virtual calls
  // made from here resolve to CWnd's own versions because the derived part is already destroyed.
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
  // Looked up for each message and not stored with the window, so that after SubclassWindow
  // messages reach the new object.
  CWnd* w = FromHandlePermanent(hwnd);
  if (!w) return ::DefWindowProcA(hwnd, msg, wParam, lParam);
  return w->WindowProc(msg, wParam, lParam);
}

CWnd* CWnd::FromHandlePermanent(HWND hwnd) {
  std::lock_guard<std::mutex> g(R().mu);
  auto it = R().byHandle.find(hwnd);
  return it == R().byHandle.end() ? nullptr : it->second;
}

// Gives the permanent object if there is one, else a cached wrapper, so repeated calls return the
// same pointer. Callers must not delete it or keep it beyond the window's life.
CWnd* CWnd::FromHandle(HWND hwnd) {
  if (!hwnd) return nullptr;
  // This lookup takes and releases the lock itself, so it has to come before the lock below.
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
  // Comes first because the new handle is the key for everything registered below.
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
  // Without tracking, Qt reports mouse moves only while a button is held.
  w->setMouseTracking(true);
  // As a filter, the bridge sees the widget's events before the widget does and can turn them into
  // messages.
  w->installEventFilter(Bridge());
  vandu::FollowRealFrame(w);
  // Looks the object up by widget and does not capture this, so it also finds an object that took
  // over through SubclassWindow. After an ordinary DestroyWindow the widget is no longer
  // registered, and the handler finds nothing to do.
  QObject::connect(w, &QObject::destroyed, [h = m_hWnd](QObject* o) {
    CWnd* self = ByWidget(o);
    {
      std::lock_guard<std::mutex> g(R().mu);
      R().byWidget.erase(o);
    }
    if (self && self->m_hWnd == h) {
      // The widget went first (its parent was deleted): the window follows.
      self->widget_ = nullptr;
      // Cleared together with widget_ before DestroyWindow, which would otherwise call hide() and
      // deleteLater() on a widget already being destroyed.
      self->ownsWidget_ = false;
      if (IsWindow(h)) self->DestroyWindow();
    }
  });
}

// Unlinks the object from its handle and widget but destroys neither. The info record stays, and
// DestroyWindow erases it separately.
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
  // A class may be given as a small integer in place of a string pointer; such a value must not be
  // read as text.
  std::string cls = className && !IS_INTRESOURCE(className) ? className : "";
  vandu::Kind kind = vandu::KindOf(0, cls, style);
  // WS_CHILD with a parent makes a child, WS_POPUP with a parent makes an owned top-level window,
  // and without a parent the window is top-level even if WS_CHILD is set.
  bool top = !parent || (style & WS_POPUP) || !(style & WS_CHILD);
  QWidget* w = kind == vandu::Kind::Generic || kind == vandu::Kind::Dialog
                   ? vandu::NewPlainWidget(parent ? parent->widget_ : nullptr, top)
                   : vandu::NewControlWidget(kind, cls, style, parent ? parent->widget_ : nullptr);
  // The owner becomes the Qt parent, so the window stays above it and is deleted with it. The
  // window flags are passed along because setParent() would otherwise turn it into an embedded
  // child.
  if (top && parent && parent->widget_) w->setParent(parent->widget_, w->windowFlags() | Qt::Tool);
  if (top && !(style & WS_CAPTION)) w->setWindowFlag(Qt::FramelessWindowHint, true);
  AttachWidget(w, style, exStyle, parent, id, true);
  // The record exists only after AttachWidget, and the kind must be in place before the messages
  // sent below.
  vandu::Info(m_hWnd)->kind = kind;
  if (kind == vandu::Kind::Generic) vandu::Info(m_hWnd)->className = cls;
  w->setGeometry(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
  if (windowName) SetWindowText(windowName);
  if (style & WS_DISABLED) w->setEnabled(false);
  // The handle, text and geometry are set by now, so an override can use them; WM_CREATE has not
  // been sent yet.
  PreSubclassWindow();
  // Filled by position: height comes before width and y before x.
  CREATESTRUCT cs{param,
                  AfxGetInstanceHandle(),
                  nullptr,
                  parent ? parent->m_hWnd : nullptr,
                  rect.bottom - rect.top,
                  rect.right - rect.left,
                  rect.top,
                  rect.left,
                  static_cast<LONG>(style),
                  windowName,
                  className,
                  exStyle};
  // A handler refuses the window by returning -1. DestroyWindow then also calls PostNcDestroy, so
  // an object that deletes itself there is gone when FALSE is returned.
  if (SendMessage(WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow();
    return FALSE;
  }
  // Shown only after WM_CREATE, so that children made by the handler are there for the first
  // paint.
  if (style & WS_VISIBLE) w->show();
  return TRUE;
}

BOOL CWnd::Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CreateEx(0, className, windowName, style | WS_CHILD, rect, parent, id);
}

BOOL CWnd::CreateMessageOnly() {
  vandu::EnsureGuiApplication();
  // The hidden widget gives the object a handle that can receive messages without anything on the
  // screen.
  QWidget* w = new QWidget;  // never shown
  AttachWidget(w, 0, 0, nullptr, 0, true);
  return TRUE;
}

BOOL CWnd::DestroyWindow() {
  if (!m_hWnd) return FALSE;
  // Copied to locals because DetachWidget clears the members while the handle and widget are still
  // needed below.
  HWND h = m_hWnd;
  QWidget* w = widget_;
  bool owns = ownsWidget_;
  // Children of this window that have objects lose them first.
  ::DestroyWindow(h);  // sends WM_DESTROY and WM_NCDESTROY through WindowProc
  // Only after the destroy messages have been sent: StdProc finds the object through the registry,
  // and detaching sooner would keep WM_DESTROY from its handlers.
  DetachWidget();
  {
    std::lock_guard<std::mutex> g(R().mu);
    R().info.erase(h);
    R().temporaries.erase(h);
  }
  if (w && owns) {
    w->hide();
    // Deferred to the event loop, since this may be running inside one of the widget's own event
    // handlers.
    w->deleteLater();
  }
  // Must stay the last step, as an override may delete the object; no member may be touched after
  // it.
  PostNcDestroy();
  return TRUE;
}

// Moves an existing window from its present object to this one. It fails if the handle has no
// permanent object, already belongs to this one, or has no widget. The info record and the event
// filter stay, being tied to the handle and the widget.
BOOL CWnd::SubclassWindow(HWND hwnd) {
  CWnd* old = FromHandlePermanent(hwnd);
  if (!old || old == this || !old->widget_) return FALSE;
  // The library object of the control hands its window over.
  QWidget* w = old->widget_;
  bool owns = old->ownsWidget_;
  old->ownsWidget_ = false;
  {
    // Both maps change under one lock, so no other lookup can find the handle and the widget with
    // different objects.
    std::lock_guard<std::mutex> g(R().mu);
    R().byHandle[hwnd] = this;
    R().byWidget[w] = this;
  }
  m_hWnd = hwnd;
  widget_ = w;
  ownsWidget_ = owns;
  // With its handle cleared, the old object's destructor no longer touches the window.
  old->m_hWnd = nullptr;
  old->widget_ = nullptr;
  PreSubclassWindow();
  return TRUE;
}

// The window lives on without an object: StdProc no longer finds one and passes its messages to
// the API's default procedure.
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

namespace vandu::wnd {
// Counts the WindowProc calls nested on this thread. DefWindowProc compares it with deliverDepth,
// where -1 means that no delivery is marked.
thread_local int procDepth = 0;
thread_local int deliverDepth = -1;
}  // namespace vandu::wnd

LRESULT CWnd::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // A destructor does the counting down, so the depth is right again on whichever path the call is
  // left.
  struct Depth {
    Depth() { ++vandu::wnd::procDepth; }
    ~Depth() { --vandu::wnd::procDepth; }
  } depth;
  LRESULT r = 0;
  if (!OnWndMsg(msg, wParam, lParam, &r)) r = DefWindowProc(msg, wParam, lParam);
  return r;
}

// The control colour messages are consecutive, so the offset is the control type:
// WM_CTLCOLORSTATIC, 0x138, minus WM_CTLCOLORMSGBOX, 0x132, gives 6, which is CTLCOLOR_STATIC.
static UINT CtlColorKind(UINT msg) { return msg - WM_CTLCOLORMSGBOX; }

// Returns TRUE when the message was handled and result holds the answer; FALSE makes WindowProc go
// on to DefWindowProc. Messages about a control are offered to the control's own object before
// this window's map.
BOOL CWnd::OnWndMsg(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  Current* saved = current_;
  // Frames of nested messages form a chain on the stack. Default() reads the innermost one to
  // repeat the message being handled.
  Current cur{msg, wParam, lParam, false, saved};
  current_ = &cur;
  struct Restore {
    CWnd* w;
    Current* c;
    ~Restore() {
      // A handler may have deleted the object. The destructor marks the frames then, and current_
      // must not be written.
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
    // The separate colour messages share one WM_CTLCOLOR entry, which gets the device context,
    // control and type in this struct. It lives on the stack, so a handler must not keep its
    // address.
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
    // MEASUREITEMSTRUCT carries a control id and no window handle, so the control is found among
    // the children.
    if (msg == WM_MEASUREITEM)
      from = ::GetDlgItem(m_hWnd, static_cast<int>(reinterpret_cast<LPMEASUREITEMSTRUCT>(lParam)->CtlID));
    CWnd* child = FromHandlePermanent(from);
    if (child && child->OnChildNotify(msg, wParam, lParam, result)) return TRUE;
  }
  const AFX_MSGMAP_ENTRY* e = FindEntry(msg, 0, 0);
  if (!e) return FALSE;
  *result = 0;
  // A handler that returns FALSE declines the message, which then gets default processing although
  // an entry was found.
  if (!e->pfn(this, wParam, lParam, result)) return FALSE;
  return TRUE;
}

// The low word of wParam is the id and the high word the notification code. A control's handle in
// lParam marks a notification; without one the command comes from a menu or an accelerator.
BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
  UINT id = LOWORD(wParam), code = HIWORD(wParam);
  HWND ctl = reinterpret_cast<HWND>(lParam);
  LRESULT r = 0;
  if (ctl) {
    CWnd* child = FromHandlePermanent(ctl);
    if (child && child->OnChildNotify(WM_COMMAND, wParam, lParam, &r)) return TRUE;
  }
  // An accelerator puts 1 in the high word and a menu 0, so the code is taken as 0 for both. With
  // wParam 0x00010064 and no control, the search is for id 100 with code 0.
  if (const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, ctl ? code : 0, id)) return e->pfn(this, wParam, lParam, &r);
  if (!ctl) return FALSE;
  if (const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, code, id)) return e->pfn(this, wParam, lParam, &r);
  return FALSE;
}

BOOL CWnd::OnNotify(WPARAM, LPARAM lParam, LRESULT* result) {
  auto* nm = reinterpret_cast<NMHDR*>(lParam);
  if (!nm) return FALSE;
  CWnd* child = FromHandlePermanent(nm->hwndFrom);
  // The control may handle its own notification, and the parent's map is then not consulted.
  if (child && child->OnChildNotify(WM_NOTIFY, 0, lParam, result)) return TRUE;
  if (const AFX_MSGMAP_ENTRY* e = FindEntry(WM_NOTIFY, nm->code, static_cast<UINT>(nm->idFrom)))
    return e->pfn(this, 0, lParam, result);
  return FALSE;
}

// Gives a control the first chance at messages sent to its parent about it. TRUE ends the handling
// there, FALSE lets the parent go on with its own map.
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
      // Called without looking for an entry, so once a control has a permanent object, owner
      // drawing goes to that object and not to the parent's map.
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
  // Outside a message there is nothing to repeat. Inside one the original parameters are used,
  // even if the handler changed its own copies.
  if (!current_) return 0;
  current_->defaultCalled = true;
  return DefWindowProc(current_->msg, current_->wParam, current_->lParam);
}

void CWnd::SendContextMenuAtCursor() {
  POINT p;
  GetCursorPos(&p);
  // The position is in screen coordinates, 16 bits for each axis.
  SendMessage(WM_CONTEXTMENU, reinterpret_cast<WPARAM>(m_hWnd), MAKELPARAM(p.x, p.y));
}

LRESULT CWnd::DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Set when no delivery is marked or when the default is reached by the message delivered itself.
  // With deliverDepth 2, depth 3 counts, while depth 4 is a message sent by a handler and leaves
  // the flag alone.
  if (vandu::wnd::deliverDepth < 0 || vandu::wnd::procDepth <= vandu::wnd::deliverDepth + 1) qtDefault_ = true;
  // A replaced procedure gets the message first and decides the result; none of the handling below
  // runs.
  if (oldProc_) return CallWindowProcA(oldProc_, m_hWnd, msg, wParam, lParam);
  LRESULT r = 0;
  // The context menu is asked for by the Menu key or Shift+F10 (at no point:
  // -1, -1) and after the right button is released (at the cursor); a window
  // that leaves it passes it on to its parent.
  const bool shift = (GetKeyState(VK_SHIFT) & 0x8000) || (QApplication::keyboardModifiers() & Qt::ShiftModifier);
  if (msg == WM_KEYDOWN && (wParam == VK_APPS || (wParam == VK_F10 && shift))) {
    // Kept in a local because the menu's handler may destroy this object. The member below is
    // written only if the window still exists.
    const HWND self = m_hWnd;
    SendMessage(WM_CONTEXTMENU, reinterpret_cast<WPARAM>(self), static_cast<LPARAM>(static_cast<DWORD>(-1)));
    if (IsWindow(self)) qtDefault_ = false;  // the key went no further
    return 0;
  }
  if (msg == WM_CONTEXTMENU) {
    // Only a child passes the request up, so the climb ends at a top-level window.
    CWnd* parent = (GetStyle() & WS_CHILD) ? GetParent() : nullptr;
    return parent ? parent->SendMessage(WM_CONTEXTMENU, wParam, lParam) : 0;
  }
  if (vandu::ControlDefProc(this, msg, wParam, lParam, &r)) {
    if (msg == WM_RBUTTONUP && IsWindow(m_hWnd)) SendContextMenuAtCursor();
    return r;
  }
  if (msg == WM_RBUTTONUP) SendContextMenuAtCursor();
  switch (msg) {
    // Closing destroys the window unless a handler keeps WM_CLOSE from getting here.
    case WM_CLOSE: DestroyWindow(); return 0;
    case WM_SETICON: {
      auto* i = vandu::Info(m_hWnd);
      // Slot 0 is the small icon and slot 1 the big one. The former handle is returned, so the
      // sender can release it.
      if (!i || wParam > 1) return 0;
      HICON old = i->icons[wParam];
      i->icons[wParam] = reinterpret_cast<HICON>(lParam);
      if (widget_ && widget_->isWindow()) {
        QIcon icon;
        // Both icons go into one QIcon, from which Qt picks the size it needs; empty slots are
        // skipped.
        for (HICON h : i->icons)
          if (const QImage* img = h ? vandu::IconImage(h) : nullptr) icon.addPixmap(QPixmap::fromImage(*img));
        widget_->setWindowIcon(icon);
      }
      return reinterpret_cast<LRESULT>(old);
    }
    case WM_GETICON: {
      auto* i = vandu::Info(m_hWnd);
      // ICON_SMALL2 (2): the small icon, else the big one.
      if (!i || wParam > 2) return 0;
      if (wParam == 2) return reinterpret_cast<LRESULT>(i->icons[0] ? i->icons[0] : i->icons[1]);
      return reinterpret_cast<LRESULT>(i->icons[wParam]);
    }
    case WM_SYSCOMMAND:
      // The low four bits are used internally by the system and masked off: 0xF023 is still
      // SC_MINIMIZE, 0xF020.
      switch (wParam & 0xFFF0) {
        case SC_CLOSE: SendMessage(WM_CLOSE); break;
        case SC_MINIMIZE: ShowWindow(SW_MINIMIZE); break;
        case SC_MAXIMIZE: ShowWindow(SW_MAXIMIZE); break;
        case SC_RESTORE: ShowWindow(SW_RESTORE); break;
        case SC_KEYMENU:
          // A space is what Alt+Space sends; other menu keys are ignored.
          if (LOWORD(lParam) == ' ') vandu::ShowSystemMenu(m_hWnd);
          break;
      }
      return 0;
    case WM_NCHITTEST: return HTCLIENT;
    case WM_SETCURSOR: {
      // The parent may set it first, as on Windows.
      CWnd* p = GetParent();
      // Each parent repeats this step, so the question climbs to the first handler that answers or
      // to a window that is not a child.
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
      // A shared system brush, which the receiver must not delete.
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
  }
  return ::DefWindowProcA(m_hWnd, msg, wParam, lParam);
}

// Default handlers.
void CWnd::OnPaint() { Default(); }
// Like the handlers around it, ignores its arguments and repeats the current message through
// Default(). An override that passes changed values to the base class therefore still gets default
// handling of the original ones.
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
  // One character more than the text, for the terminator; the string is then cut to what was
  // really copied.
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
  // Handles without an info record, such as those behind temporary wrappers, fall back to the
  // style kept by the API.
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
  // Touched only on a real change, because setting the flag hides the window and show() has to
  // bring it back.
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
  // Bits are removed before others are added, so a bit named in both ends up set. The style is
  // kept in the info record and in the API's window record, and both must agree.
  i->style = (old & ~remove) | add;
  ::SetWindowLongPtrA(m_hWnd, GWL_STYLE, static_cast<LONG_PTR>(i->style));
  // A push button turned owner-drawn is painted through WM_DRAWITEM.
  if (i->kind == vandu::Kind::PushButton && (i->style & BS_TYPEMASK) == BS_OWNERDRAW)
    i->kind = vandu::Kind::OwnerButton;
  // The XOR leaves the changed bits, so the widget is touched only when WS_DISABLED really flips.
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
CWnd* CWnd::SetParent(CWnd* newParent) {
  auto* i = vandu::Info(m_hWnd);
  HWND to = newParent ? newParent->m_hWnd : nullptr;
  if (!i || !widget_ || (newParent && !newParent->widget_)) return nullptr;
  HWND old = ::GetParent(m_hWnd);
  // The API returns the former parent, so null means failure only if there was a parent before.
  if (!::SetParent(m_hWnd, to) && old) return nullptr;
  // GetDlgItem and GetWindow search by this field, so it must follow the move.
  i->parent = to;
  // setParent() hides the widget. isHidden() tells whether the widget itself was hidden, where
  // isVisible() would also be false under a hidden parent.
  const bool shown = !widget_->isHidden();
  widget_->setParent(newParent ? newParent->widget_ : nullptr);
  if (shown) widget_->show();
  return FromHandle(old);
}
CWnd* CWnd::GetWindow(UINT relation) const { return FromHandle(::GetWindow(m_hWnd, relation)); }
// Climbs from the given window, so descendants at any depth count but the window itself does not.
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
  // A null window becomes a null handle, which equals HWND_TOP, so the window is raised unless
  // SWP_NOZORDER is given.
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
void CWnd::CenterWindow(CWnd* alternateOwner) {
  if (!widget_) return;
  const bool child = (GetStyle() & WS_CHILD) != 0;
  // Against the alternate owner, else the parent (a child's) or the owner (a
  // pop-up's), when it is shown and not minimized; else the work area.
  CWnd* against = alternateOwner ? alternateOwner : GetParent();
  QWidget* a = against ? against->widget_ : nullptr;
  if (a && (!a->isVisible() || (a->isWindow() && a->isMinimized()))) a = nullptr;
  // The frame size includes the title bar, so the window is centered as the user sees it.
  const QSize size = widget_->frameGeometry().size();
  // Centered on `on`, then moved to lie within `bounds` (its top-left kept in
  // them when it is larger).
  auto place = [&](QRect on, QRect bounds) {
    // Half the difference in size is added to the corner: a 200x100 window on a 400x300 one at
    // 100, 100 lands at 200, 200.
    QPoint p(on.left() + (on.width() - size.width()) / 2, on.top() + (on.height() - size.height()) / 2);
    // The lower bound is applied last, so it wins for an oversized window: 1000 wide within 0 to
    // 800, the minimum is at most -200 and the maximum raises it to 0.
    p.setX(std::max(bounds.left(), std::min(p.x(), bounds.left() + bounds.width() - size.width())));
    p.setY(std::max(bounds.top(), std::min(p.y(), bounds.top() + bounds.height() - size.height())));
    widget_->move(p);
  };
  auto global = [](QWidget* w) {
    return w->isWindow() ? w->frameGeometry() : QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
  };
  if (child) {
    // Within the parent's client area, in its coordinates.
    QWidget* parent = widget_->parentWidget();
    if (!parent) return;
    // Everything is turned into the parent's coordinates, because move() takes a child's position
    // relative to its parent.
    QRect on = a ? QRect(parent->mapFromGlobal(global(a).topLeft()), a->size()) : parent->rect();
    place(on, parent->rect());
    return;
  }
  RECT work{};
  if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0)) return;
  QRect area(work.left, work.top, work.right - work.left, work.bottom - work.top);
  place(a ? global(a) : area, area);
}
int CWnd::SetWindowRgn(HRGN rgn, BOOL redraw) { return ::SetWindowRgn(m_hWnd, rgn, redraw); }

void CWnd::Invalidate(BOOL erase) { ::InvalidateRect(m_hWnd, nullptr, erase); }
void CWnd::InvalidateRect(LPCRECT r, BOOL erase) { ::InvalidateRect(m_hWnd, r, erase); }
void CWnd::UpdateWindow() { ::UpdateWindow(m_hWnd); }
void CWnd::RedrawWindow() {
  // Marks the whole area first, then paints it at once and does not wait for the event loop.
  Invalidate();
  UpdateWindow();
}
// The caller owns the result and must give it to ReleaseDC, which deletes it.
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
  // True only if there was a number and nothing follows it: "42" passes, while "42px" still
  // returns 42 but reports FALSE, as does empty text.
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
  // Both ends are included, and setting the whole range leaves at most one button checked.
  for (int id = first; id <= last; ++id) CheckDlgButton(id, id == check ? BST_CHECKED : BST_UNCHECKED);
}
int CWnd::MessageBox(LPCSTR text, LPCSTR caption, UINT type) { return ::MessageBoxA(m_hWnd, text, caption, type); }

// ---- the window tree ----

HWND GetDlgItem(HWND dialog, int id) {
  // Looks at direct children only. If several share the id, the lowest handle wins, whatever order
  // the hash map yields.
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
  // For GW_CHILD the window itself is the parent to search under; otherwise its own parent is, and
  // its siblings are examined. A window without a parent gives null.
  HWND parent = relation == GW_CHILD ? hwnd : (it == R().info.end() ? nullptr : it->second->parent);
  if (!parent) return nullptr;
  HWND best = nullptr;
  for (auto& [h, i] : R().info) {
    if (i->parent != parent) continue;
    // Keeps only younger siblings, of which the lowest is the next: among 5, 8 and 11, the one
    // after 8 is 11, and after 11 there is none.
    if (relation == GW_HWNDNEXT && h <= hwnd) continue;
    if (!best || h < best) best = h;
  }
  return best;
}
