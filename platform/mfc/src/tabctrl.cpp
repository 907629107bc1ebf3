// The tab control: a row of tabs drawn by the library over a framed body.
// Its state is kept per window, so that plain windows made from templates
// and CTabCtrl objects answer the same TCM_* messages.
#include <QWidget>
#include <algorithm>
#include <cstring>
#include <map>

#include "bridge.h"

namespace {

// Keeps the tabs and the selection of tab controls by window handle, and paints and hit-tests
// them. TabDefProc is the centre: it finds the window's TabData and answers messages from it,
// while the CTabCtrl methods only wrap their arguments into those messages. Painting, hit testing,
// item rectangles and TabItems share Layout, so what is drawn and what can be clicked agree.
// Rectangles are computed anew on every request and never stored, so a changed text or font needs
// no more than a repaint.
struct TabItem {
  CString text;
  LPARAM param = 0;
  int image = -1;
};
struct TabData {
  std::vector<TabItem> items;
  // -1 while there are no tabs; otherwise an index into items.
  int selected = -1;
};
std::map<HWND, TabData>& Tabs() {
  static auto* m = new std::map<HWND, TabData>;
  return *m;
}

constexpr int kPadding = 8;  // beside each tab's text
constexpr int kRaise = 2;    // the selected tab stands out by this much

// Text height plus 4 pixels of room and the 2 by which the selected tab rises: a 12-pixel font
// gives 18. A memory device context is enough for measuring, so this also works outside WM_PAINT.
int RowHeight(CWnd* w) {
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  if (CFont* f = w->GetFont()) dc.SelectObject(f);
  TEXTMETRIC tm;
  dc.GetTextMetrics(&tm);
  return tm.tmHeight + 4 + kRaise;
}

// Answers the unselected shape of the tabs, in item order and client coordinates. They lie side by
// side from x = 2: a text 30 pixels wide makes a tab of 46, from 2 to 48, and the next one starts
// at 48.
std::vector<CRect> Layout(CWnd* w, const TabData& d) {
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  if (CFont* f = w->GetFont()) dc.SelectObject(f);
  const int h = RowHeight(w);
  std::vector<CRect> out;
  int x = kRaise;
  for (const TabItem& it : d.items) {
    const int width = dc.GetTextExtent(it.text).cx + 2 * kPadding;
    out.emplace_back(x, kRaise, x + width, h);
    x += width;
  }
  return out;
}

void Paint(CWnd* w, CDC* dc, const TabData& d) {
  CRect client;
  w->GetClientRect(&client);
  dc->FillSolidRect(&client, GetSysColor(COLOR_BTNFACE));
  const int h = RowHeight(w);
  // The body's upper edge is at y = h, exactly where the tabs of Layout end.
  CRect body(client.left, h, client.right, client.bottom);
  dc->Draw3dRect(&body, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
  if (CFont* f = w->GetFont()) dc->SelectObject(f);
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(GetSysColor(COLOR_BTNTEXT));
  const std::vector<CRect> rects = Layout(w, d);
  for (size_t n = 0; n < rects.size(); ++n) {
    CRect r = rects[n];
    const bool sel = static_cast<int>(n) == d.selected;
    // Grows to the left, top and right by kRaise and down by one pixel, onto the body's upper
    // edge. With a row height of 18 the tab goes from 2..18 to 0..19.
    if (sel) r.InflateRect(kRaise, kRaise, kRaise, 1);
    dc->FillSolidRect(&r, GetSysColor(COLOR_BTNFACE));
    dc->Draw3dRect(&r, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
    // Wipes out the tab's bottom line and the body's edge beneath it (y = 18 and 19 in that
    // example), so that the selected tab and the body look like one surface.
    if (sel) dc->FillSolidRect(r.left + 1, r.bottom - 1, r.Width() - 2, 2, GetSysColor(COLOR_BTNFACE));
    CRect text = r;
    CString s = d.items[n].text;
    dc->DrawText(s, &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  }
}

// Tells the parent; answers what it answered.
LRESULT Notify(CWnd* w, UINT code) {
  auto* info = vandu::Info(w);
  if (!info || !info->parent) return 0;
  NMHDR hdr{w->m_hWnd, info->id, code};
  return ::SendMessageA(info->parent, WM_NOTIFY, info->id, reinterpret_cast<LPARAM>(&hdr));
}

// Answers the index of the tab under a client point, or -1. It tests the shapes of Layout, without
// the selected tab's extra pixels.
int Hit(CWnd* w, const TabData& d, POINT p) {
  const std::vector<CRect> rects = Layout(w, d);
  for (size_t n = 0; n < rects.size(); ++n)
    if (rects[n].PtInRect(CPoint(p))) return static_cast<int>(n);
  return -1;
}

void CopyItem(const TabItem& from, TCITEM* to) {
  // Text is copied into the caller's buffer, cut to cchTextMax with its null included; without a
  // buffer it is left out and the other fields are still filled.
  if (to->mask & TCIF_TEXT && to->pszText && to->cchTextMax > 0) lstrcpynA(to->pszText, from.text, to->cchTextMax);
  if (to->mask & TCIF_PARAM) to->lParam = from.param;
  if (to->mask & TCIF_IMAGE) to->iImage = from.image;
}

void SetItem(TabItem* to, const TCITEM* from) {
  // Only the fields named in the mask change. A null text with TCIF_TEXT set empties the label.
  if (from->mask & TCIF_TEXT) to->text = from->pszText ? from->pszText : "";
  if (from->mask & TCIF_PARAM) to->param = from->lParam;
  if (from->mask & TCIF_IMAGE) to->image = from->iImage;
}

}  // namespace

namespace vandu {

// Answers true when the message is dealt with and *result holds the answer, false to leave it to
// further handling. The lookup creates an empty entry for a window seen for the first time.
bool TabDefProc(CWnd* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  TabData& d = Tabs()[w->m_hWnd];
  const int count = static_cast<int>(d.items.size());
  // Indices arrive as WPARAM; the cast to int turns a passed -1 negative again, so it is refused.
  auto valid = [&](WPARAM n) { return static_cast<int>(n) >= 0 && static_cast<int>(n) < count; };
  switch (msg) {
    case WM_PAINT: {
      CPaintDC dc(w);
      Paint(w, &dc, d);
      *result = 0;
      return true;
    }
    case WM_ERASEBKGND: *result = TRUE; return true;
    case WM_LBUTTONDOWN: {
      const int n = Hit(w, d, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
      *result = 0;
      if (n < 0 || n == d.selected) return true;
      const HWND h = w->m_hWnd;
      // The parent may veto the change by answering nonzero. Its handler may also destroy this
      // window, which is why the handle was saved and is tested before going on.
      if (Notify(w, TCN_SELCHANGING)) return true;
      if (!IsWindow(h)) return true;
      // Looked up afresh, because the reference d may no longer be valid after the parent's
      // handler has run.
      Tabs()[h].selected = n;
      w->Invalidate();
      Notify(w, TCN_SELCHANGE);
      return true;
    }
    case WM_DESTROY: Tabs().erase(w->m_hWnd); return false;
    case TCM_GETITEMCOUNT: *result = count; return true;
    case TCM_INSERTITEMA: {
      auto* tc = reinterpret_cast<const TCITEM*>(lParam);
      // Positions out of range are pulled in: with 3 tabs, 10 appends at 3 and -1 inserts at 0.
      int at = std::clamp(static_cast<int>(wParam), 0, count);
      TabItem it;
      if (tc) SetItem(&it, tc);
      d.items.insert(d.items.begin() + at, it);
      // The first tab becomes selected by itself. Later, a tab put at or before the selected one
      // pushes the index up, so the same tab stays selected: inserting at 1 with 2 selected gives
      // 3.
      if (d.selected < 0)
        d.selected = 0;
      else if (at <= d.selected && count > 0)
        ++d.selected;
      w->Invalidate();
      *result = at;
      return true;
    }
    case TCM_GETITEMA:
      *result = valid(wParam) && lParam ? (CopyItem(d.items[wParam], reinterpret_cast<TCITEM*>(lParam)), TRUE) : FALSE;
      return true;
    case TCM_SETITEMA:
      *result =
          valid(wParam) && lParam ? (SetItem(&d.items[wParam], reinterpret_cast<const TCITEM*>(lParam)), TRUE) : FALSE;
      w->Invalidate();
      return true;
    case TCM_DELETEITEM:
      if (!valid(wParam)) {
        *result = FALSE;
        return true;
      }
      d.items.erase(d.items.begin() + static_cast<int>(wParam));
      // Keeps the index inside the list: with the last of three tabs selected, a deletion leaves
      // two and the index becomes 1. Deleting the only tab gives -1.
      if (d.selected >= static_cast<int>(d.items.size())) d.selected = static_cast<int>(d.items.size()) - 1;
      w->Invalidate();
      *result = TRUE;
      return true;
    case TCM_DELETEALLITEMS:
      d.items.clear();
      d.selected = -1;
      w->Invalidate();
      *result = TRUE;
      return true;
    case TCM_GETCURSEL:
    case TCM_GETCURFOCUS: *result = d.selected; return true;
    case TCM_SETCURSEL:
    case TCM_SETCURFOCUS: {
      // Selecting by message sends no TCN_* notification; only a click does. An invalid index
      // answers -1 and leaves the selection alone.
      const int old = d.selected;
      if (!valid(wParam)) {
        *result = -1;
        return true;
      }
      d.selected = static_cast<int>(wParam);
      w->Invalidate();
      *result = old;
      return true;
    }
    case TCM_GETITEMRECT: {
      if (!valid(wParam) || !lParam) {
        *result = FALSE;
        return true;
      }
      *reinterpret_cast<RECT*>(lParam) = Layout(w, d)[wParam];
      *result = TRUE;
      return true;
    }
    case TCM_HITTEST: {
      auto* hit = reinterpret_cast<TCHITTESTINFO*>(lParam);
      *result = hit ? Hit(w, d, hit->pt) : -1;
      if (hit) hit->flags = *result >= 0 ? 6 /* TCHT_ONITEM */ : 1 /* TCHT_NOWHERE */;
      return true;
    }
    case TCM_ADJUSTRECT: {
      auto* r = reinterpret_cast<RECT*>(lParam);
      if (r) {
        // A nonzero wParam turns a body rectangle into the control's, zero does the reverse. With
        // a row height of 18, (0, 0, 200, 100) shrinks to (2, 20, 198, 98), and enlarging that
        // gives the first one back.
        const int top = RowHeight(w) + 2, side = 2;
        if (wParam) {
          r->left -= side, r->right += side, r->top -= top, r->bottom += side;
        } else {
          r->left += side, r->right -= side, r->top += top, r->bottom -= side;
        }
      }
      *result = 0;
      return true;
    }
  }
  return false;
}

// Lists texts in UTF-8 with client rectangles. It uses find, so asking about a window that is no
// tab control adds no entry and answers an empty list.
std::vector<std::pair<std::string, RECT>> TabItems(HWND tab) {
  std::vector<std::pair<std::string, RECT>> out;
  auto it = Tabs().find(tab);
  CWnd* w = CWnd::FromHandlePermanent(tab);
  if (!w) w = CWnd::FromHandle(tab);
  if (it == Tabs().end() || !w) return out;
  const std::vector<CRect> rects = Layout(w, it->second);
  for (size_t n = 0; n < rects.size(); ++n)
    out.emplace_back(ToQt(it->second.items[n].text).toUtf8().toStdString(), rects[n]);
  return out;
}

}  // namespace vandu

// ---- CTabCtrl ----

BOOL CTabCtrl::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CreateEx(0, "SysTabControl32", nullptr, style | WS_CHILD, rect, parent, id);
}
LONG CTabCtrl::InsertItem(int item, LPCSTR text) {
  TCITEM tc{};
  tc.mask = TCIF_TEXT;
  // The cast is harmless here: inserting only reads the text and copies it into the item.
  tc.pszText = const_cast<LPSTR>(text);
  return InsertItem(item, &tc);
}
LONG CTabCtrl::InsertItem(int item, TCITEM* tc) {
  return static_cast<LONG>(SendMessage(TCM_INSERTITEMA, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(tc)));
}
BOOL CTabCtrl::GetItem(int item, TCITEM* tc) const {
  return static_cast<BOOL>(
      ::SendMessageA(m_hWnd, TCM_GETITEMA, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(tc)));
}
BOOL CTabCtrl::SetItem(int item, TCITEM* tc) {
  return static_cast<BOOL>(SendMessage(TCM_SETITEMA, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(tc)));
}
BOOL CTabCtrl::DeleteItem(int item) {
  return static_cast<BOOL>(SendMessage(TCM_DELETEITEM, static_cast<WPARAM>(item)));
}
BOOL CTabCtrl::DeleteAllItems() { return static_cast<BOOL>(SendMessage(TCM_DELETEALLITEMS)); }
int CTabCtrl::GetItemCount() const { return static_cast<int>(::SendMessageA(m_hWnd, TCM_GETITEMCOUNT, 0, 0)); }
int CTabCtrl::GetCurSel() const { return static_cast<int>(::SendMessageA(m_hWnd, TCM_GETCURSEL, 0, 0)); }
int CTabCtrl::SetCurSel(int item) { return static_cast<int>(SendMessage(TCM_SETCURSEL, static_cast<WPARAM>(item))); }
BOOL CTabCtrl::GetItemRect(int item, LPRECT rect) const {
  return static_cast<BOOL>(
      ::SendMessageA(m_hWnd, TCM_GETITEMRECT, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(rect)));
}
int CTabCtrl::HitTest(TCHITTESTINFO* info) const {
  return static_cast<int>(::SendMessageA(m_hWnd, TCM_HITTEST, 0, reinterpret_cast<LPARAM>(info)));
}
void CTabCtrl::AdjustRect(BOOL larger, LPRECT rect) {
  SendMessage(TCM_ADJUSTRECT, static_cast<WPARAM>(larger), reinterpret_cast<LPARAM>(rect));
}
