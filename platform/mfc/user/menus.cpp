// The menu objects: items with their flags, command ids, texts (UTF-16),
// pop-ups and marks. Handles stay valid until DestroyMenu.
#include <algorithm>
#include <map>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "win32/menu.h"

namespace {

// Keeps menus as trees in memory: a menu holds a list of items, and an item may point to a further
// menu as its pop-up. A handle is the menu's address, and the set behind Live records which
// addresses are menus now, so a handle is checked through M before it is followed. Menus come from
// CreateMenu, from a parsed template or from GetSystemMenu, and most item calls find their target
// through Locate, by position or command id. One lock, g_mu, guards the set and the trees, and the
// low-level helpers expect their caller to hold it.
struct Menu;
// An item with a pop-up keeps id 0 and is addressed by position, as the search by command id
// passes over it. The two bitmaps are plain handles; nothing here deletes them.
struct Item {
  UINT flags = 0;
  UINT id = 0;
  std::u16string text;
  Menu* popup = nullptr;
  HBITMAP unchecked = nullptr;
  HBITMAP checked = nullptr;
};
struct Menu {
  std::vector<Item> items;
};

// Recursive because GetSystemMenu holds it while it builds a menu with AppendMenuW, which locks it
// again.
std::recursive_mutex g_mu;
// Allocated once and not deleted, so the set still exists while static objects are destroyed at
// exit.
std::set<Menu*>& Live() {
  static std::set<Menu*>* s = new std::set<Menu*>;
  return *s;
}

// Compares the handle's value with the set before anything is read through it, so null, a
// destroyed menu or a stray number gives null.
Menu* M(HMENU h) {
  auto* m = reinterpret_cast<Menu*>(h);
  return Live().count(m) ? m : nullptr;
}

Menu* NewMenu() {
  auto* m = new Menu;
  Live().insert(m);
  return m;
}

// Destroys a menu with all pop-ups below it. Null and menus already gone are ignored, so callers
// may pass an item's popup without testing it.
void Free(Menu* m) {
  if (!m || !Live().count(m)) return;
  // Leaves the set before the recursion, so a menu met again further down is skipped and not
  // deleted twice.
  Live().erase(m);
  for (auto& i : m->items) Free(i.popup);
  delete m;
}

// The menu and index of an item by position, or by command id anywhere in
// the menu's pop-ups.
bool Locate(Menu* m, UINT item, UINT flags, Menu** owner, size_t* index) {
  if (!m) return false;
  if (flags & MF_BYPOSITION) {
    // A position counts only the direct items of m; pop-ups are not entered.
    if (item >= m->items.size()) return false;
    *owner = m;
    *index = item;
    return true;
  }
  // Depth first in item order, so with duplicate ids the first one met wins, even when it lies
  // inside an earlier pop-up. Separators and items that open a pop-up do not match by id. When
  // nothing matches, owner and index stay as they were.
  for (size_t k = 0; k < m->items.size(); ++k) {
    Item& i = m->items[k];
    if (!i.popup && i.id == item && !(i.flags & MF_SEPARATOR)) {
      *owner = m;
      *index = k;
      return true;
    }
    if (i.popup && Locate(i.popup, item, flags, owner, index)) return true;
  }
  return false;
}

// The result points into the owner's vector, so it is good only until items are added or removed
// there, and only while g_mu is held.
Item* Find(HMENU h, UINT item, UINT flags) {
  Menu* owner = nullptr;
  size_t index = 0;
  return Locate(M(h), item, flags, &owner, &index) ? &owner->items[index] : nullptr;
}

bool MakeItem(UINT flags, UINT_PTR idOrPopup, const char16_t* text, Item* out) {
  // MF_BYPOSITION says how to find the neighbour on insertion and is no property of the new item.
  out->flags = flags & ~(MF_BYPOSITION);
  if (flags & MF_POPUP) {
    // The pop-up must be a live menu at this moment; otherwise the whole insertion fails.
    out->popup = M(reinterpret_cast<HMENU>(idOrPopup));
    if (!out->popup) return false;
  } else {
    out->id = static_cast<UINT>(idOrPopup);
  }
  // For these kinds the pointer need not be a string, so it is not read as one.
  if (text && !(flags & (MF_SEPARATOR | MF_BITMAP | MF_OWNERDRAW))) out->text = text;
  return true;
}

// Shared by the append and insert calls. Both a bad menu and a bad pop-up handle end in
// ERROR_INVALID_HANDLE, with the menu unchanged.
BOOL Insert(HMENU h, UINT position, UINT flags, UINT_PTR idOrPopup, const char16_t* text, bool append) {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  Menu* m = M(h);
  Item it;
  if (!m || !MakeItem(flags, idOrPopup, text, &it)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Menu* owner = m;
  size_t index = m->items.size();
  if (!append) {
    if (flags & MF_BYPOSITION) {
      // Positions past the end append: 99 in a menu of 3 items becomes 3.
      index = std::min<size_t>(position, m->items.size());
    } else if (!Locate(m, position, 0, &owner, &index)) {
      // An unknown command id appends to the given menu itself. A known one puts the new item
      // before its match, which may be inside a nested pop-up, since Locate then changes owner.
      owner = m;
      index = m->items.size();
    }
  }
  owner->items.insert(owner->items.begin() + static_cast<std::ptrdiff_t>(index), std::move(it));
  return TRUE;
}

std::u16string Wide(LPCSTR text) { return text ? vandu::GbkToWide(text) : std::u16string(); }

// Reads one level of a menu template (the standard layout: flags, id unless
// a pop-up, zero-ended UTF-16 text; 0x80 marks the last item of a level).
bool ParseLevel(const BYTE* d, size_t n, size_t* at, Menu* m) {
  // Reads items until one carries the last-item flag; a pop-up's own level follows directly after
  // its text and is read by recursion. The shared offset at thus ends up behind the nested level.
  // Flags of 0x0090 mean a pop-up (0x10) that is last (0x80): no id is read, and 0x0010 is stored.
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
    for (;;) {
      if (*at + 2 > n) return false;
      char16_t c = static_cast<char16_t>(d[*at] | (d[*at + 1] << 8));
      *at += 2;
      if (!c) break;
      it.text.push_back(c);
    }
    // A template writes a separator as an item with no text and id 0, so the flag is added for
    // Locate to skip it.
    if (it.text.empty() && !(flags & MF_POPUP) && it.id == 0) it.flags |= MF_SEPARATOR;
    if (flags & MF_POPUP) {
      it.popup = NewMenu();
      if (!ParseLevel(d, n, at, it.popup)) {
        // The half-read pop-up is attached even on failure, so that the caller's Free of the top
        // menu reaches it too.
        m->items.push_back(std::move(it));
        return false;
      }
    }
    m->items.push_back(std::move(it));
    // Tests the flags as read, because the stored copy has lost this bit.
    if (flags & 0x80) return true;
  }
}

// Returns the length without the ending zero. With no buffer it gives the full length, so a caller
// can measure first; otherwise it cuts to fit: "Open" with size 3 stores "Op" and returns 2.
template <class Ch>
int CopyOut(const std::basic_string<Ch>& s, Ch* buffer, int size) {
  if (!buffer || size <= 0) return static_cast<int>(s.size());
  int n = std::min<int>(static_cast<int>(s.size()), size - 1);
  std::copy(s.begin(), s.begin() + n, buffer);
  buffer[n] = 0;
  return n;
}

}  // namespace

HMENU CreateMenu() {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  return reinterpret_cast<HMENU>(NewMenu());
}

HMENU CreatePopupMenu() { return CreateMenu(); }

BOOL DestroyMenu(HMENU h) {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  Menu* m = M(h);
  if (!m) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
  Free(m);
  return TRUE;
}

BOOL IsMenu(HMENU h) {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  return M(h) ? TRUE : FALSE;
}

HMENU LoadMenuIndirectA(const void* tmpl) {
  if (!tmpl) return nullptr;
  // The template carries no size of its own; levels end by their last-item flag.
  const BYTE* d = static_cast<const BYTE*>(tmpl);
  // The header size at bytes 2 and 3 counts what follows the first four bytes, so 0 puts the first
  // item at offset 4.
  size_t at = 4 + static_cast<size_t>(d[2] | (d[3] << 8));  // version, header size
  std::lock_guard<std::recursive_mutex> g(g_mu);
  Menu* m = NewMenu();
  // SIZE_MAX in effect switches off the length tests in ParseLevel, so the template must be
  // complete and well formed.
  if (!ParseLevel(d, SIZE_MAX, &at, m)) {
    Free(m);
    return nullptr;
  }
  return reinterpret_cast<HMENU>(m);
}

HMENU LoadMenuA(HINSTANCE instance, LPCSTR name) {
  HRSRC r = FindResourceA(instance, name, RT_MENU);
  if (!r) return nullptr;
  const BYTE* d = static_cast<const BYTE*>(LockResource(LoadResource(instance, r)));
  size_t n = SizeofResource(instance, r);
  // The four header bytes must exist before the offset is read from them. An offset past the end
  // needs no test here, since ParseLevel then fails at once.
  if (!d || n < 4) return nullptr;
  size_t at = 4 + static_cast<size_t>(d[2] | (d[3] << 8));
  std::lock_guard<std::recursive_mutex> g(g_mu);
  Menu* m = NewMenu();
  if (!ParseLevel(d, n, &at, m)) {
    Free(m);
    return nullptr;
  }
  return reinterpret_cast<HMENU>(m);
}

BOOL AppendMenuA(HMENU h, UINT flags, UINT_PTR idOrPopup, LPCSTR text) {
  std::u16string w = Wide(text);
  return Insert(h, 0, flags, idOrPopup, text ? w.c_str() : nullptr, true);
}
BOOL AppendMenuW(HMENU h, UINT flags, UINT_PTR idOrPopup, LPCWSTR text) {
  return Insert(h, 0, flags, idOrPopup, text, true);
}
BOOL InsertMenuA(HMENU h, UINT position, UINT flags, UINT_PTR idOrPopup, LPCSTR text) {
  std::u16string w = Wide(text);
  return Insert(h, position, flags, idOrPopup, text ? w.c_str() : nullptr, false);
}
BOOL InsertMenuW(HMENU h, UINT position, UINT flags, UINT_PTR idOrPopup, LPCWSTR text) {
  return Insert(h, position, flags, idOrPopup, text, false);
}

// A pop-up item can be removed by position only. DeleteMenu destroys its pop-up as well, while
// RemoveMenu leaves that menu alive for the caller to reuse or destroy.
static BOOL Remove(HMENU h, UINT position, UINT flags, bool destroy) {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  Menu* owner = nullptr;
  size_t index = 0;
  if (!Locate(M(h), position, flags, &owner, &index)) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  // Taken before the erase, which destroys the item holding it.
  Menu* popup = owner->items[index].popup;
  owner->items.erase(owner->items.begin() + static_cast<std::ptrdiff_t>(index));
  if (destroy) Free(popup);
  return TRUE;
}
BOOL DeleteMenu(HMENU h, UINT position, UINT flags) { return Remove(h, position, flags, true); }
BOOL RemoveMenu(HMENU h, UINT position, UINT flags) { return Remove(h, position, flags, false); }

BOOL SetMenuItemBitmaps(HMENU h, UINT position, UINT flags, HBITMAP unchecked, HBITMAP checked) {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  Item* i = Find(h, position, flags);
  if (!i) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  i->unchecked = unchecked;
  i->checked = checked;
  return TRUE;
}

BOOL GetMenuItemBitmaps(HMENU h, UINT position, UINT flags, HBITMAP* unchecked, HBITMAP* checked) {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  Item* i = Find(h, position, flags);
  if (!i) return FALSE;
  if (unchecked) *unchecked = i->unchecked;
  if (checked) *checked = i->checked;
  return TRUE;
}

int GetMenuItemCount(HMENU h) {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  Menu* m = M(h);
  return m ? static_cast<int>(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU h, int position) {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  Menu* m = M(h);
  // The same -1 answers a bad handle, a bad position and an item that opens a pop-up.
  if (!m || position < 0 || position >= static_cast<int>(m->items.size())) return static_cast<UINT>(-1);
  const Item& i = m->items[static_cast<size_t>(position)];
  return i.popup ? static_cast<UINT>(-1) : i.id;
}

HMENU GetSubMenu(HMENU h, int position) {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  Menu* m = M(h);
  if (!m || position < 0 || position >= static_cast<int>(m->items.size())) return nullptr;
  return reinterpret_cast<HMENU>(m->items[static_cast<size_t>(position)].popup);
}

int GetMenuStringW(HMENU h, UINT item, LPWSTR buffer, int size, UINT flags) {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  Item* i = Find(h, item, flags);
  if (!i) {
    // A missing item still leaves a valid empty string in the buffer.
    if (buffer && size > 0) buffer[0] = 0;
    return 0;
  }
  return CopyOut(i->text, buffer, size);
}

int GetMenuStringA(HMENU h, UINT item, LPSTR buffer, int size, UINT flags) {
  std::u16string w;
  {
    // The text is copied under the lock and converted after it. A missing item leaves w empty, so
    // the result is an empty string and 0. Here size counts bytes, not UTF-16 units.
    std::lock_guard<std::recursive_mutex> g(g_mu);
    Item* i = Find(h, item, flags);
    if (i) w = i->text;
  }
  return CopyOut(vandu::WideToGbk(w), buffer, size);
}

UINT GetMenuState(HMENU h, UINT item, UINT flags) {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  Item* i = Find(h, item, flags);
  if (!i) return static_cast<UINT>(-1);
  // The item count sits above the low flag byte: a plain pop-up with 3 items gives 0x0310. Masking
  // the flags keeps higher bits out of the count.
  if (i->popup) return (static_cast<UINT>(i->popup->items.size()) << 8) | (i->flags & 0xFF) | MF_POPUP;
  return i->flags;
}

UINT EnableMenuItem(HMENU h, UINT item, UINT enable) {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  Item* i = Find(h, item, enable & MF_BYPOSITION);
  if (!i) return static_cast<UINT>(-1);
  UINT old = i->flags & (MF_GRAYED | MF_DISABLED);
  // Both bits are replaced together, so MF_ENABLED, which is 0, clears them. The return value is
  // the state before the change, or -1 if no item was found.
  i->flags = (i->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
  return old;
}

DWORD CheckMenuItem(HMENU h, UINT item, UINT check) {
  std::lock_guard<std::recursive_mutex> g(g_mu);
  Item* i = Find(h, item, check & MF_BYPOSITION);
  if (!i) return static_cast<DWORD>(-1);
  UINT old = i->flags & MF_CHECKED;
  i->flags = (i->flags & ~MF_CHECKED) | (check & MF_CHECKED);
  return old;
}

namespace {

// A new system menu: the commands the window's style offers, then Close.
HMENU NewSystemMenu(HWND window) {
  HMENU m = reinterpret_cast<HMENU>(NewMenu());
  const LONG_PTR style = GetWindowLongPtrA(window, GWL_STYLE);
  // Restore and the separator appear if the window has either box; a window with neither gets
  // Close alone.
  const bool boxes = style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX);
  if (boxes) AppendMenuW(m, MF_STRING, SC_RESTORE, u"还原(&R)");
  if (style & WS_MINIMIZEBOX) AppendMenuW(m, MF_STRING, SC_MINIMIZE, u"最小化(&N)");
  if (style & WS_MAXIMIZEBOX) AppendMenuW(m, MF_STRING, SC_MAXIMIZE, u"最大化(&X)");
  if (boxes) AppendMenuW(m, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(m, MF_STRING, SC_CLOSE, u"关闭(&C)\tAlt+F4");
  return m;
}

}  // namespace

HMENU GetSystemMenu(HWND window, BOOL revert) {
  // The window's own menu of system commands, shown with Alt+Space.
  static std::map<HWND, HMENU>* menus = new std::map<HWND, HMENU>;
  std::lock_guard<std::recursive_mutex> g(g_mu);
  if (!IsWindow(window)) return nullptr;
  HMENU& m = (*menus)[window];
  // Reverting discards the stored menu and returns null; the next plain call builds a new one from
  // the style the window has then.
  if (revert) {
    if (m && M(m)) Free(M(m));
    m = nullptr;
    return nullptr;
  }
  // The stored handle may have been passed to DestroyMenu meanwhile, so it is checked again and
  // replaced if dead.
  if (!m || !M(m)) m = NewSystemMenu(window);
  return m;
}
