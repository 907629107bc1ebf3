// Menus from menu templates or built by calls, and pop-up menus over QMenu.
#include <QAction>
#include <QCursor>
#include <QMenu>
#include <memory>
#include <mutex>
#include <set>

#include "bridge.h"

namespace {

struct Menu;
struct Item {
  UINT flags = 0;
  UINT id = 0;
  std::string text;  // GBK
  Menu* popup = nullptr;
};
struct Menu {
  std::vector<Item> items;
};

std::mutex g_mu;
std::set<Menu*>& Live() {
  static std::set<Menu*>* s = new std::set<Menu*>;
  return *s;
}

Menu* M(HMENU h) {
  std::lock_guard<std::mutex> g(g_mu);
  auto* m = reinterpret_cast<Menu*>(h);
  return Live().count(m) ? m : nullptr;
}

Menu* NewMenu() {
  auto* m = new Menu;
  std::lock_guard<std::mutex> g(g_mu);
  Live().insert(m);
  return m;
}

void Free(Menu* m) {
  if (!m) return;
  for (auto& i : m->items) Free(i.popup);
  std::lock_guard<std::mutex> g(g_mu);
  Live().erase(m);
  delete m;
}

// Reads the items of one level of a menu template.
bool ParseLevel(const BYTE* d, size_t n, size_t* at, Menu* m) {
  for (;;) {
    if (*at + 2 > n) return false;
    WORD flags = static_cast<WORD>(d[*at] | (d[*at + 1] << 8));
    *at += 2;
    Item it;
    it.flags = flags & ~0x80u;
    if (!(flags & MF_POPUP)) {
      if (*at + 2 > n) return false;
      it.id = static_cast<WORD>(d[*at] | (d[*at + 1] << 8));
      *at += 2;
    }
    std::u16string text;
    for (;;) {
      if (*at + 2 > n) return false;
      char16_t c = static_cast<char16_t>(d[*at] | (d[*at + 1] << 8));
      *at += 2;
      if (!c) break;
      text.push_back(c);
    }
    it.text = vandu::WideToGbk(text);
    if (flags & MF_POPUP) {
      it.popup = NewMenu();
      if (!ParseLevel(d, n, at, it.popup)) {
        m->items.push_back(it);
        return false;
      }
    }
    m->items.push_back(it);
    if (flags & 0x80) return true;  // last item of this level
  }
}

Item* Find(Menu* m, UINT item, UINT flags) {
  if (!m) return nullptr;
  if (flags & MF_BYPOSITION) return item < m->items.size() ? &m->items[item] : nullptr;
  for (auto& i : m->items) {
    if (!i.popup && i.id == item) return &i;
    if (i.popup)
      if (Item* f = Find(i.popup, item, flags)) return f;
  }
  return nullptr;
}

void Fill(QMenu* q, Menu* m, UINT* chosen) {
  for (auto& i : m->items) {
    if (i.flags & MF_SEPARATOR) {
      q->addSeparator();
      continue;
    }
    QString text = vandu::ToQt(i.text.c_str());
    if (i.popup) {
      Fill(q->addMenu(text), i.popup, chosen);
      continue;
    }
    QAction* a = q->addAction(text);
    a->setEnabled(!(i.flags & (MF_GRAYED | MF_DISABLED)));
    a->setCheckable(i.flags & MF_CHECKED);
    a->setChecked(i.flags & MF_CHECKED);
    UINT id = i.id;
    QObject::connect(a, &QAction::triggered, [chosen, id] { *chosen = id; });
  }
}

}  // namespace

std::function<UINT(HMENU)>& vandu::MenuHook() {
  static std::function<UINT(HMENU)> f;
  return f;
}

CMenu::~CMenu() { DestroyMenu(); }

CMenu* CMenu::FromHandle(HMENU h) {
  static std::map<HMENU, std::unique_ptr<CMenu>> temps;
  if (!h) return nullptr;
  auto& t = temps[h];
  if (!t) {
    t = std::make_unique<CMenu>();
    t->m_hMenu = h;
  }
  return t.get();
}

BOOL CMenu::LoadMenu(UINT id) {
  DestroyMenu();
  HMODULE mod = AfxGetResourceHandle();
  HRSRC r = FindResourceA(mod, MAKEINTRESOURCEA(id), RT_MENU);
  if (!r) {
    mod = AfxGetInstanceHandle();
    r = FindResourceA(mod, MAKEINTRESOURCEA(id), RT_MENU);
  }
  if (!r) return FALSE;
  const BYTE* d = static_cast<const BYTE*>(LockResource(LoadResource(mod, r)));
  size_t n = SizeofResource(mod, r);
  if (n < 4) return FALSE;
  size_t at = 4;  // version and header size
  Menu* m = NewMenu();
  if (!ParseLevel(d, n, &at, m)) {
    Free(m);
    return FALSE;
  }
  m_hMenu = reinterpret_cast<HMENU>(m);
  return TRUE;
}

BOOL CMenu::CreatePopupMenu() {
  DestroyMenu();
  m_hMenu = reinterpret_cast<HMENU>(NewMenu());
  return TRUE;
}

BOOL CMenu::DestroyMenu() {
  Menu* m = M(m_hMenu);
  m_hMenu = nullptr;
  if (!m) return FALSE;
  Free(m);
  return TRUE;
}

HMENU CMenu::Detach() {
  HMENU h = m_hMenu;
  m_hMenu = nullptr;
  return h;
}

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR idOrPopup, LPCSTR text) {
  Menu* m = M(m_hMenu);
  if (!m) return FALSE;
  Item it;
  it.flags = flags;
  if (flags & MF_POPUP)
    it.popup = M(reinterpret_cast<HMENU>(idOrPopup));
  else
    it.id = static_cast<UINT>(idOrPopup);
  it.text = text ? text : "";
  m->items.push_back(it);
  return TRUE;
}

CMenu* CMenu::GetSubMenu(int pos) const {
  Menu* m = M(m_hMenu);
  if (!m || pos < 0 || pos >= static_cast<int>(m->items.size()) || !m->items[pos].popup) return nullptr;
  return FromHandle(reinterpret_cast<HMENU>(m->items[pos].popup));
}

int CMenu::GetMenuItemCount() const {
  Menu* m = M(m_hMenu);
  return m ? static_cast<int>(m->items.size()) : -1;
}

UINT CMenu::GetMenuItemID(int pos) const {
  Menu* m = M(m_hMenu);
  if (!m || pos < 0 || pos >= static_cast<int>(m->items.size())) return static_cast<UINT>(-1);
  const Item& i = m->items[pos];
  return i.popup ? static_cast<UINT>(-1) : i.id;
}

int CMenu::GetMenuString(UINT item, CString& text, UINT flags) const {
  Item* i = Find(M(m_hMenu), item, flags);
  text = i ? CString(i->text) : CString();
  return text.GetLength();
}

UINT CMenu::GetMenuState(UINT item, UINT flags) const {
  Item* i = Find(M(m_hMenu), item, flags);
  return i ? i->flags : static_cast<UINT>(-1);
}

UINT CMenu::EnableMenuItem(UINT item, UINT enable) {
  Item* i = Find(M(m_hMenu), item, enable & MF_BYPOSITION);
  if (!i) return static_cast<UINT>(-1);
  UINT old = i->flags & (MF_GRAYED | MF_DISABLED);
  i->flags = (i->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
  return old;
}

UINT CMenu::CheckMenuItem(UINT item, UINT check) {
  Item* i = Find(M(m_hMenu), item, check & MF_BYPOSITION);
  if (!i) return static_cast<UINT>(-1);
  UINT old = i->flags & MF_CHECKED;
  i->flags = (i->flags & ~MF_CHECKED) | (check & MF_CHECKED);
  return old;
}

BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, LPCRECT) {
  Menu* m = M(m_hMenu);
  if (!m) return FALSE;
  UINT chosen = 0;
  if (auto& hook = vandu::MenuHook()) {
    chosen = hook(m_hMenu);
    // Disabled items cannot be chosen.
    Item* i = chosen ? Find(m, chosen, MF_BYCOMMAND) : nullptr;
    if (!i || (i->flags & (MF_GRAYED | MF_DISABLED))) chosen = 0;
  } else {
    vandu::EnsureGuiApplication();
    QMenu q(owner ? owner->Widget() : nullptr);
    Fill(&q, m, &chosen);
    q.exec(QPoint(x, y));
  }
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
  if (chosen && owner && !(flags & TPM_NONOTIFY)) owner->PostMessage(WM_COMMAND, MAKEWPARAM(chosen, 0), 0);
  return chosen != 0;
}
