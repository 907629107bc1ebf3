// CMenu over the system's menu objects, and pop-up menus shown with QMenu.
#include <QAction>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <map>
#include <memory>
#include <mutex>

#include "bridge.h"

namespace {

// Walks the items by position and recurses into submenus, passing the same chosen pointer down, so
// an action at any depth reports to one variable. That variable must outlive q. A negative item
// count, as for a bad handle, leaves the loop unrun.
void Fill(QMenu* q, HMENU m, UINT* chosen) {
  int n = GetMenuItemCount(m);
  for (int k = 0; k < n; ++k) {
    UINT state = GetMenuState(m, static_cast<UINT>(k), MF_BYPOSITION);
    if (state & MF_SEPARATOR) {
      q->addSeparator();
      continue;
    }
    char16_t text[512];
    GetMenuStringW(m, static_cast<UINT>(k), text, 512, MF_BYPOSITION);
    QString label = QString::fromUtf16(text);
    HBITMAP unchecked = nullptr, checked = nullptr;
    GetMenuItemBitmaps(m, static_cast<UINT>(k), MF_BYPOSITION, &unchecked, &checked);
    // A checked item takes its checked bitmap, others the unchecked one. A null bitmap leaves the
    // icon null, and the icon is then not set.
    HBITMAP mark = (state & MF_CHECKED) ? checked : unchecked;
    QIcon icon;
    if (QImage* img = mark ? vandu::BitmapImage(mark) : nullptr) icon = QIcon(QPixmap::fromImage(*img));
    if (HMENU sub = GetSubMenu(m, k)) {
      QMenu* child = q->addMenu(label);
      if (!icon.isNull()) child->setIcon(icon);
      Fill(child, sub, chosen);
      continue;
    }
    QAction* a = q->addAction(label);
    if (!icon.isNull()) a->setIcon(icon);
    a->setEnabled(!(state & (MF_GRAYED | MF_DISABLED)));
    // Checkable has to come first, since QAction ignores setChecked on an action that is not
    // checkable. The HMENU keeps its own check state whatever Qt toggles on a click.
    a->setCheckable(state & MF_CHECKED);
    a->setChecked(state & MF_CHECKED);
    UINT id = GetMenuItemID(m, k);
    QObject::connect(a, &QAction::triggered, [chosen, id] { *chosen = id; });
  }
}

}  // namespace

// Returns a reference so that callers can install a hook by assignment. While it is empty,
// TrackPopupMenu shows a QMenu.
std::function<UINT(HMENU)>& vandu::MenuHook() {
  static std::function<UINT(HMENU)> f;
  return f;
}

// With TPM_RETURNCMD the result is the chosen id, or 0 for none. Otherwise the choice is posted to
// the owner unless TPM_NONOTIFY is set, and the result tells whether anything was chosen.
BOOL TrackPopupMenu(HMENU m, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  if (!IsMenu(m)) return FALSE;
  UINT chosen = 0;
  if (auto& hook = vandu::MenuHook()) {
    chosen = hook(m);
    // Disabled and unknown items cannot be chosen.
    UINT state = chosen ? GetMenuState(m, chosen, MF_BYCOMMAND) : static_cast<UINT>(-1);
    if (state == static_cast<UINT>(-1) || (state & (MF_GRAYED | MF_DISABLED | MF_POPUP))) chosen = 0;
  } else {
    vandu::EnsureGuiApplication();
    CWnd* w = owner ? CWnd::FromHandlePermanent(owner) : nullptr;
    QMenu q(w ? w->Widget() : nullptr);
    Fill(&q, m, &chosen);
    // Blocks until the menu closes. The triggered handler writes chosen before this returns; a
    // dismissed menu leaves it 0.
    q.exec(QPoint(x, y));
  }
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
  // Posted, not sent, so the owner handles the command after this function has returned. The zero
  // high word marks a menu command.
  if (chosen && owner && !(flags & TPM_NONOTIFY)) PostMessageA(owner, WM_COMMAND, MAKEWPARAM(chosen, 0), 0);
  return chosen != 0;
}

// Asks for the id back without notification, because the choice must reach the window as
// WM_SYSCOMMAND and not as WM_COMMAND. Events run while the menu is open, so the window is checked
// again before posting.
void vandu::ShowSystemMenu(HWND top) {
  CWnd* w = CWnd::FromHandlePermanent(top);
  HMENU m = GetSystemMenu(top, FALSE);
  if (!w || !w->Widget() || !m) return;
  QPoint at = w->Widget()->mapToGlobal(QPoint(0, 0));
  UINT id = static_cast<UINT>(TrackPopupMenu(m, TPM_RETURNCMD | TPM_NONOTIFY, at.x(), at.y(), 0, top, nullptr));
  // Chosen from the keyboard: lParam carries no position.
  if (id && IsWindow(top)) PostMessageA(top, WM_SYSCOMMAND, id, 0);
}

CMenu::~CMenu() { DestroyMenu(); }

// Keeps one wrapper per handle in a static map, which owns it: callers must not delete the result.
// The handle is set anew on each call because DestroyMenu or Detach on the wrapper may have
// cleared it.
CMenu* CMenu::FromHandle(HMENU h) {
  static std::mutex mu;
  static std::map<HMENU, std::unique_ptr<CMenu>> temps;
  if (!h) return nullptr;
  std::lock_guard<std::mutex> g(mu);
  auto& t = temps[h];
  if (!t) t = std::make_unique<CMenu>();
  t->m_hMenu = h;
  return t.get();
}

// The current menu goes first, so a failed load leaves the object without one. The instance handle
// is tried when the resource handle has no such menu.
BOOL CMenu::LoadMenu(UINT id) {
  DestroyMenu();
  m_hMenu = ::LoadMenuA(AfxGetResourceHandle(), MAKEINTRESOURCEA(id));
  if (!m_hMenu) m_hMenu = ::LoadMenuA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(id));
  return m_hMenu != nullptr;
}

BOOL CMenu::CreatePopupMenu() {
  DestroyMenu();
  m_hMenu = ::CreatePopupMenu();
  return m_hMenu != nullptr;
}

// The member is cleared before the handle is destroyed, so a second call, such as the
// destructor's, finds nothing and returns FALSE.
BOOL CMenu::DestroyMenu() {
  HMENU h = m_hMenu;
  m_hMenu = nullptr;
  return h ? ::DestroyMenu(h) : FALSE;
}

// Gives the handle to the caller, who must destroy it; the destructor then has nothing to free.
HMENU CMenu::Detach() {
  HMENU h = m_hMenu;
  m_hMenu = nullptr;
  return h;
}

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR idOrPopup, LPCSTR text) {
  return ::AppendMenuA(m_hMenu, flags, idOrPopup, text);
}

// Null when the item has no submenu, as FromHandle maps a null handle to null.
CMenu* CMenu::GetSubMenu(int pos) const { return FromHandle(::GetSubMenu(m_hMenu, pos)); }

int CMenu::GetMenuItemCount() const { return ::GetMenuItemCount(m_hMenu); }

UINT CMenu::GetMenuItemID(int pos) const { return ::GetMenuItemID(m_hMenu, pos); }

// Text beyond the buffer is cut to 511 characters. A zero or negative result gives an empty string
// and length 0.
int CMenu::GetMenuString(UINT item, CString& text, UINT flags) const {
  char buf[512];
  int n = ::GetMenuStringA(m_hMenu, item, buf, sizeof buf, flags);
  text = CString(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)));
  return text.GetLength();
}

UINT CMenu::GetMenuState(UINT item, UINT flags) const { return ::GetMenuState(m_hMenu, item, flags); }

UINT CMenu::EnableMenuItem(UINT item, UINT enable) { return ::EnableMenuItem(m_hMenu, item, enable); }

UINT CMenu::CheckMenuItem(UINT item, UINT check) { return ::CheckMenuItem(m_hMenu, item, check); }

// Without an owner no WM_COMMAND is posted, so the caller learns the id only through
// TPM_RETURNCMD.
BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, LPCRECT rect) {
  return ::TrackPopupMenu(m_hMenu, flags, x, y, 0, owner ? owner->m_hWnd : nullptr, rect);
}
