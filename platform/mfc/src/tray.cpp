// The notification area and the tray kit.
#include <QApplication>
#include <QElapsedTimer>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QWidget>
#include <map>
#include <mutex>

#include "afxtray.h"
#include "bridge.h"

namespace {

// Keeps the program's notification icons and drives them through CSystemTray. Shell_NotifyIconA
// records an icon under its window and id, and mirrors it on the desktop if there is a tray; the
// record exists either way, so TrayIcons and ClickTrayIcon work without one. A click is posted to
// the owner as its callback message, which OnTrayNotification turns into a menu or a command. Mu
// guards the icon map; the animation map, which leads from timer ids back to objects, has no lock.
struct Entry {
  vandu::TrayIconState state;
  QSystemTrayIcon* desktop = nullptr;
};

std::mutex& Mu() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<std::pair<HWND, UINT>, Entry>& Icons() {
  static auto* m = new std::map<std::pair<HWND, UINT>, Entry>;
  return *m;
}
// Counts the accepted calls of DrawAnimatedRects and never goes down.
int g_animations = 0;

std::map<UINT_PTR, CSystemTray*>& Animations() {
  static auto* m = new std::map<UINT_PTR, CSystemTray*>;
  return *m;
}

}  // namespace

namespace vandu {

bool DesktopHasTray() {
  EnsureGuiApplication();
  return QSystemTrayIcon::isSystemTrayAvailable();
}

std::vector<TrayIconState> TrayIcons() {
  std::lock_guard<std::mutex> g(Mu());
  std::vector<TrayIconState> out;
  for (auto& [key, e] : Icons()) out.push_back(e.state);
  return out;
}

// Posts what a real click would: the icon's id as wParam and the mouse message as lParam. Only the
// callback is read under the lock, which is released before posting. An unknown icon, or one
// without a callback, answers FALSE.
BOOL ClickTrayIcon(HWND hwnd, UINT id, UINT mouseMessage) {
  UINT callback = 0;
  {
    std::lock_guard<std::mutex> g(Mu());
    auto it = Icons().find({hwnd, id});
    if (it == Icons().end()) return FALSE;
    callback = it->second.state.callback;
  }
  return callback ? ::PostMessageA(hwnd, callback, id, mouseMessage) : FALSE;
}

int AnimatedRectsCount() { return g_animations; }

}  // namespace vandu

BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data) {
  if (!data || !IsWindow(data->hWnd)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  vandu::EnsureGuiApplication();
  std::lock_guard<std::mutex> g(Mu());
  auto key = std::make_pair(data->hWnd, data->uID);
  auto it = Icons().find(key);
  if (message == NIM_DELETE) {
    if (it == Icons().end()) return FALSE;
    delete it->second.desktop;
    Icons().erase(it);
    return TRUE;
  }
  if (message == NIM_ADD) {
    // A window and id pair can be added once; a second NIM_ADD fails and leaves the first icon as
    // it is.
    if (it != Icons().end()) return FALSE;
    // Starts with no callback, icon or tip. The code shared with NIM_MODIFY below then fills in
    // the fields that uFlags names.
    it = Icons().emplace(key, Entry{{data->hWnd, data->uID, 0, nullptr, {}}, nullptr}).first;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      auto* t = new QSystemTrayIcon();
      HWND owner = data->hWnd;
      UINT id = data->uID;
      // The handler keeps the window and id by value, not a pointer to the entry, and
      // ClickTrayIcon looks the entry up again at the time of the click.
      QObject::connect(t, &QSystemTrayIcon::activated, [owner, id](QSystemTrayIcon::ActivationReason r) {
        UINT mouse = r == QSystemTrayIcon::DoubleClick ? WM_LBUTTONDBLCLK
                     : r == QSystemTrayIcon::Context   ? WM_RBUTTONUP
                                                       : WM_LBUTTONUP;
        vandu::ClickTrayIcon(owner, id, mouse);
      });
      it->second.desktop = t;
    }
  } else if (message != NIM_MODIFY || it == Icons().end()) {
    return FALSE;
  }
  Entry& e = it->second;
  if (data->uFlags & NIF_MESSAGE) e.state.callback = data->uCallbackMessage;
  if (data->uFlags & NIF_ICON) e.state.icon = data->hIcon;
  if (data->uFlags & NIF_TIP) e.state.tipUtf8 = vandu::ToQt(data->szTip).toStdString();
  if (e.desktop) {
    if (const QImage* img = vandu::IconImage(e.state.icon)) e.desktop->setIcon(QIcon(QPixmap::fromImage(*img)));
    e.desktop->setToolTip(QString::fromStdString(e.state.tipUtf8));
    e.desktop->show();
  }
  return TRUE;
}

// Blocks the caller while it runs: nine positions of at least 15 ms, about 135 ms in all. Only the
// left, top and right edges are used, as the outline has a fixed height.
BOOL DrawAnimatedRects(HWND, int idAni, const RECT* from, const RECT* to) {
  if (!from || !to || idAni != IDANI_CAPTION) return FALSE;
  vandu::EnsureGuiApplication();
  ++g_animations;
  // A caption-high outline travels from one rectangle to the other.
  QWidget outline(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  outline.setAttribute(Qt::WA_ShowWithoutActivating);
  outline.setStyleSheet("background: rgb(60, 100, 200);");
  constexpr int kSteps = 8;
  for (int i = 0; i <= kSteps; ++i) {
    // Multiplies before dividing, so integer steps do not vanish: from 100 to 20, step 4 gives 100
    // + (-80 * 4) / 8 = 60. Steps 0 and 8 hit both ends exactly.
    auto mix = [&](LONG a, LONG b) { return static_cast<int>(a + (b - a) * i / kSteps); };
    int l = mix(from->left, to->left), t = mix(from->top, to->top), r = mix(from->right, to->right);
    outline.setGeometry(l, t, std::max(1, r - l), 18);
    outline.show();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 15) QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 5);
  }
  return TRUE;
}

// ---- the tray kit ----

CSystemTray::~CSystemTray() { RemoveIcon(); }

// Sends the whole current state with every message, so setters only store a member and call this.
// Without an owner the handle is null and the call fails.
BOOL CSystemTray::Notify(DWORD message) {
  NOTIFYICONDATAA d{};
  d.cbSize = sizeof d;
  d.hWnd = owner_ ? owner_->m_hWnd : nullptr;
  d.uID = id_;
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d.uCallbackMessage = message_;
  d.hIcon = icon_;
  lstrcpynA(d.szTip, tip_, sizeof d.szTip);
  return Shell_NotifyIconA(message, &d);
}

BOOL CSystemTray::Create(CWnd* owner, UINT message, LPCSTR tip, HICON icon, UINT menuId, UINT id) {
  if (!owner || !owner->m_hWnd) return FALSE;
  owner_ = owner;
  message_ = message;
  id_ = id;
  tip_ = tip ? tip : "";
  icon_ = mainIcon_ = icon;
  if (menuId && !menu_.LoadMenu(menuId)) return FALSE;
  // Set before the icon is added, so that ShowIcon can try again if adding fails. A menu that does
  // not load returns earlier and leaves it unset.
  created_ = TRUE;
  shown_ = Notify(NIM_ADD);
  return shown_;
}

BOOL CSystemTray::ShowIcon() {
  if (!created_) return FALSE;
  if (!shown_) shown_ = Notify(NIM_ADD);
  return shown_;
}

// created_ stays set, so ShowIcon can bring the icon back with its current tip and picture.
BOOL CSystemTray::HideIcon() {
  if (shown_) Notify(NIM_DELETE);
  shown_ = FALSE;
  return TRUE;
}

void CSystemTray::RemoveIcon() {
  // Goes first, so that the timer is gone before the icon is, and, when called from the
  // destructor, before the object is.
  StopAnimation();
  HideIcon();
}

BOOL CSystemTray::SetTooltipText(LPCSTR tip) {
  tip_ = tip ? tip : "";
  return shown_ ? Notify(NIM_MODIFY) : TRUE;
}

// While hidden, the icon is only stored and goes out with the next NIM_ADD. mainIcon_ is not
// touched; it remains the one given to Create, to which StopAnimation returns.
BOOL CSystemTray::SetIcon(HICON icon) {
  icon_ = icon;
  return shown_ ? Notify(NIM_MODIFY) : TRUE;
}

BOOL CSystemTray::SetMenuDefaultItem(UINT item, BOOL byPosition) {
  CMenu* popup = Menu();
  if (!popup) return FALSE;
  if (byPosition) {
    if (static_cast<int>(item) >= popup->GetMenuItemCount()) return FALSE;
    defaultItem_ = item;
  } else {
    // defaultItem_ holds a position, so a command id is translated into one here.
    for (int i = 0; i < popup->GetMenuItemCount(); ++i)
      if (popup->GetMenuItemID(i) == item) defaultItem_ = static_cast<UINT>(i);
  }
  return TRUE;
}

BOOL CSystemTray::SetIconList(const std::vector<HICON>& icons) {
  frames_ = icons;
  return !frames_.empty();
}

// The timer passes only its id, so the map finds the object. The frame advances before it is
// shown: three frames started at 0 appear as 1, 2, 0, 1.
void CALLBACK CSystemTray::Tick(HWND, UINT, UINT_PTR id, DWORD) {
  auto it = Animations().find(id);
  if (it == Animations().end()) return;
  CSystemTray* t = it->second;
  if (GetTickCount() >= t->animationEnd_) {
    // This removes the map entry that the iterator points to, hence the return straight after.
    t->StopAnimation();
    return;
  }
  t->frame_ = (t->frame_ + 1) % static_cast<int>(t->frames_.size());
  t->SetIcon(t->frames_[static_cast<size_t>(t->frame_)]);
}

BOOL CSystemTray::Animate(UINT delayMs, int seconds) {
  if (frames_.empty() || !owner_) return FALSE;
  // Ends a running animation first; otherwise its timer id would be overwritten and that timer
  // could no longer be stopped.
  StopAnimation();
  frame_ = 0;
  animationEnd_ = GetTickCount() + static_cast<DWORD>(seconds) * 1000;
  // Without a window the system chooses the id, so it is known only now and the object is entered
  // in the map afterwards. Ticks arrive through this thread's message loop.
  timer_ = ::SetTimer(nullptr, 0, delayMs, &CSystemTray::Tick);
  if (!timer_) return FALSE;
  Animations()[timer_] = this;
  animating_ = TRUE;
  return TRUE;
}

void CSystemTray::StopAnimation() {
  if (timer_) {
    ::KillTimer(nullptr, timer_);
    Animations().erase(timer_);
    timer_ = 0;
  }
  // Guarded, because RemoveIcon and Animate call this even when nothing runs, and the icon set by
  // SetIcon should then stay.
  if (animating_) SetIcon(mainIcon_);
  animating_ = FALSE;
  frame_ = 0;
}

LRESULT CSystemTray::OnTrayNotification(WPARAM wParam, LPARAM lParam) {
  if (wParam != id_ || !owner_) return 0;
  CMenu* popup = Menu();
  const UINT mouse = static_cast<UINT>(lParam);
  if (mouse == WM_RBUTTONUP && popup) {
    // Sent, not posted, so the owner has updated the menu before it opens.
    if (updateMessage_) owner_->SendMessage(updateMessage_, 0, 0);
    POINT p;
    GetCursorPos(&p);
    // Returns the chosen id itself instead of sending WM_COMMAND; 0 means the menu was dismissed.
    // The command is then posted, so it runs after this handler has returned.
    UINT cmd = popup->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, p.x, p.y, owner_);
    if (cmd) owner_->PostMessage(WM_COMMAND, cmd, 0);
    return 1;
  }
  if (mouse == WM_LBUTTONDBLCLK && popup) {
    if (updateMessage_) owner_->SendMessage(updateMessage_, 0, 0);
    // The item may be a separator (id 0) or open a submenu (id -1); neither is a command. Greyed
    // or disabled items are not run either, judged after the owner's update.
    UINT cmd = popup->GetMenuItemID(static_cast<int>(defaultItem_));
    if (cmd && cmd != static_cast<UINT>(-1) && !(popup->GetMenuState(cmd, MF_BYCOMMAND) & (MF_GRAYED | MF_DISABLED)))
      owner_->SendMessage(WM_COMMAND, cmd, 0);
    return 1;
  }
  return 0;
}
