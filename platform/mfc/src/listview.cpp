// The list view class: its items, columns, image lists, painting and window procedure.
#include <QScrollBar>
#include <QSignalBlocker>
#include <QWidget>
#include <algorithm>

#include "listview_internal.h"

using namespace vandu::listview;

namespace vandu::listview {

// Per-window state keyed by handle. Indexing creates a default entry for an unknown handle, even
// from the const getters. References into a std::map stay valid when other windows add entries, so
// methods can hold `d` across calls until its own entry is erased.
std::map<HWND, ListData>& Lists() {
  static std::map<HWND, ListData>* m = new std::map<HWND, ListData>;
  return *m;
}
// Text height plus 4 pixels, but at least 16: a 13-pixel font gives 17, an 11-pixel font 16.
// Painting, hit testing and paging all build on this value, so they must keep sharing it.
int RowHeight(const CWnd* w) {
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  if (CFont* f = w->GetFont()) dc.SelectObject(f);
  TEXTMETRIC tm;
  dc.GetTextMetrics(&tm);
  return std::max<int>(16, tm.tmHeight + 4);
}
// Without a normal image list the icon counts as 32 by 32. The width is at least 72: a 32-pixel
// image would need 48 and gets 72, a 64-pixel one gets 80.
CSize IconCell(const ListData& d) {
  CSize image = d.normal ? d.normal->ImageSize() : CSize(32, 32);
  return CSize(std::max<int>(image.cx + 16, 72), image.cy + kIconLabelHeight + 6);
}
// Cells side by side; with more rows than show, the scroll bar takes its
// width at the right.
int IconColumns(const CWnd* w, const ListData& d) {
  CRect client;
  w->GetClientRect(&client);
  const CSize cell = IconCell(d);
  const int n = static_cast<int>(d.items.size());
  // Tried first without a scroll bar. With a client 300 wide and cells of 72, four fit; 10 items
  // then need (10 + 3) / 4 = 3 rows. If only 2 rows show, the count is taken again with the bar's
  // width removed. At least one column remains, which keeps the callers' divisions by the column
  // count valid.
  const int full = std::max<int>(1, client.Width() / cell.cx);
  if ((n + full - 1) / full <= IconRowsShown(w, d)) return full;
  return std::max<int>(1, (client.Width() - kIconBarWidth) / cell.cx);
}
// Counts whole rows of cells, but at least one: a client 200 high with cells 70 high shows 2.
int IconRowsShown(const CWnd* w, const ListData& d) {
  CRect client;
  w->GetClientRect(&client);
  return std::max<int>(1, client.Height() / IconCell(d).cy);
}
// The largest first row that still fills the view: 10 items in 4 columns make 3 rows, so with 2
// shown the limit is 1. An empty list gives 0.
int IconTopLimit(const CWnd* w, const ListData& d) {
  const int cols = IconColumns(w, d), n = static_cast<int>(d.items.size());
  return std::max(0, (n + cols - 1) / cols - IconRowsShown(w, d));
}
// In icon view `top` counts rows of cells, not items. The scroll bar is not moved here;
// SyncIconBar brings it into line at the next paint.
void ScrollIconsTo(CWnd* w, ListData& d, int top) {
  top = std::clamp(top, 0, IconTopLimit(w, d));
  if (top == d.top) return;
  d.top = top;
  w->Invalidate();
}
// Tells the parent; answers what it answered.
LRESULT SendListNotify(const CWnd* w, NMHDR* hdr, UINT code) {
  // Callers fill the fields specific to their notification, and the common header is completed
  // here. The header's address is sent as lParam, so it must be the first member of the larger
  // structure. SendMessage returns after the parent's handler has run, and that handler may
  // destroy the list; callers that go on must test the window again. With no parent the answer is
  // 0.
  auto* info = vandu::Info(w);
  if (!info || !info->parent) return 0;
  hdr->hwndFrom = w->m_hWnd;
  hdr->idFrom = info->id;
  hdr->code = code;
  return ::SendMessageA(info->parent, WM_NOTIFY, info->id, reinterpret_cast<LPARAM>(hdr));
}

}  // namespace vandu::listview

namespace {

void DrawCheckBox(CDC* dc, const CRect& box, bool ticked) {
  dc->FillSolidRect(&box, GetSysColor(COLOR_WINDOW));
  dc->Draw3dRect(&box, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNSHADOW));
  if (!ticked) return;
  // A tick: down to the right from the left middle, then up to the top right.
  const COLORREF ink = GetSysColor(COLOR_WINDOWTEXT);
  // Three columns at x offsets 3 to 5 step down from y offset 5 to 7; the next loop continues at x
  // 6 to 10 and climbs from 7 to 3. Each column is 3 pixels high, which gives the stroke its
  // thickness.
  for (int i = 0; i < 3; ++i) dc->FillSolidRect(box.left + 3 + i, box.top + 5 + i, 1, 3, ink);
  for (int i = 0; i < 5; ++i) dc->FillSolidRect(box.left + 6 + i, box.top + 7 - i, 1, 3, ink);
}

// The icon view's scroll bar shows while rows of cells are out of sight and
// follows the first row shown; moving it scrolls the cells.
void SyncIconBar(CWnd* w, ListData& d) {
  QWidget* q = w->Widget();
  const int limit = IconTopLimit(w, d);
  // Deleting items or enlarging the window lowers the limit, so an old position may now lie past
  // it.
  d.top = std::clamp(d.top, 0, limit);
  if (limit == 0) {
    if (d.iconBar) d.iconBar->hide();
    return;
  }
  if (!d.iconBar) {
    auto* bar = new QScrollBar(Qt::Vertical, q);
    const HWND h = w->m_hWnd;
    // The lambda keeps the handle rather than a window pointer and looks the window up on each
    // move, so a vanished window is ignored. With the bar as context object the connection ends
    // with the bar, and the bar is a child of the list's widget.
    QObject::connect(bar, &QScrollBar::valueChanged, bar, [h](int v) {
      if (auto* lw = CWnd::FromHandlePermanent(h)) ScrollIconsTo(lw, Lists()[h], v);
    });
    d.iconBar = bar;
  }
  auto* bar = static_cast<QScrollBar*>(d.iconBar);
  const QRect where(q->width() - kIconBarWidth, 0, kIconBarWidth, q->height());
  if (bar->geometry() != where) bar->setGeometry(where);
  // Setting the range or value can emit valueChanged, which would call ScrollIconsTo and ask for
  // another repaint from inside this one.
  QSignalBlocker quiet(bar);
  bar->setRange(0, limit);
  bar->setPageStep(IconRowsShown(w, d));
  bar->setValue(d.top);
  if (!bar->isVisible()) bar->show();
}

// Goes through all the items, using GetItemRect for positions, so cells scrolled above the view
// get negative coordinates and fall outside the client area. An image index outside the list draws
// no icon.
void PaintIconView(CListCtrl* lc, CDC* dc, ListData& d) {
  dc->SetBkMode(TRANSPARENT);
  for (int i = 0; i < static_cast<int>(d.items.size()); ++i) {
    CRect icon, label;
    lc->GetItemRect(i, &icon, LVIR_ICON);
    lc->GetItemRect(i, &label, LVIR_LABEL);
    if (d.normal && d.images[i] >= 0 && d.images[i] < d.normal->GetImageCount())
      d.normal->Draw(dc, d.images[i], icon.TopLeft(), ILD_TRANSPARENT);
    // The label edit lies over this label, so only the icon is drawn.
    if (i == d.editing) continue;
    const bool sel = d.states[i] & LVIS_SELECTED;
    if (sel) dc->FillSolidRect(&label, GetSysColor(COLOR_HIGHLIGHT));
    // Selection outranks the colour given to SetTextColor, which in turn outranks the system
    // colour.
    COLORREF text = sel                          ? GetSysColor(COLOR_HIGHLIGHTTEXT)
                    : d.textColor != CLR_DEFAULT ? d.textColor
                                                 : GetSysColor(COLOR_WINDOWTEXT);
    dc->SetTextColor(text);
    dc->DrawText(d.items[i][0], &label, DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
  }
}

}  // namespace

namespace vandu {

QWidget* NewListView(QWidget* parent) {
  auto* w = NewPlainWidget(parent, false);
  // Qt otherwise shows tool tips only in the active window.
  w->setAttribute(Qt::WA_AlwaysShowToolTips, true);
  w->setFocusPolicy(Qt::StrongFocus);
  return w;
}

// True means the message is finished and `*result` holds its answer. False leaves it to the caller
// even where some work was done here, as with the button release and the focus changes.
bool ListViewDefProc(CWnd* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  QWidget* q = w->Widget();
  switch (msg) {
    case WM_PAINT: {
      CPaintDC dc(w);
      PaintList(w, &dc);
      *result = 0;
      return true;
    }
    case WM_ERASEBKGND:
      *result = TRUE;  // painted with the face
      return true;
    case WM_LBUTTONDOWN: {
      // A click selects and focuses the row under it.
      auto* lc = dynamic_cast<CListCtrl*>(w);
      POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
      if (q->focusPolicy() != Qt::NoFocus) q->setFocus(Qt::MouseFocusReason);
      ListMouse(lc, msg, wParam, p);
      *result = 0;
      return true;
    }
    case WM_MOUSEMOVE:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
      ListMouse(dynamic_cast<CListCtrl*>(w), msg, wParam, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
      *result = 0;
      return true;
    case WM_LBUTTONUP:
      ListMouse(dynamic_cast<CListCtrl*>(w), msg, wParam, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
      return false;
    case LVM_SETITEMSTATE:
    case LVM_GETITEMSTATE:
      if (auto* lc = dynamic_cast<CListCtrl*>(w)) {
        // For LVM_SETITEMSTATE a negative index means all rows, while index 3 runs the loop for
        // row 3 alone. The loop stops at the first row that fails. A null LVITEM answers FALSE; a
        // negative index on an empty list answers TRUE, as nothing failed.
        const int item = static_cast<int>(wParam);
        if (msg == LVM_GETITEMSTATE) {
          *result = lc->GetItemState(item, static_cast<UINT>(lParam));
          return true;
        }
        const auto* it = reinterpret_cast<const LVITEM*>(lParam);
        BOOL ok = it != nullptr;
        for (int r = item < 0 ? 0 : item; ok && r < (item < 0 ? lc->GetItemCount() : item + 1); ++r)
          ok = lc->SetItemState(r, it->state, it->stateMask);
        *result = ok;
        return true;
      }
      return false;
    case WM_KILLFOCUS:
      ListMouse(dynamic_cast<CListCtrl*>(w), WM_KILLFOCUS, 0, POINT{0, 0});
      // The parent has just been told of the lost focus and may have destroyed the list in reply.
      if (IsWindow(w->m_hWnd)) w->Invalidate();  // the focus rectangle goes
      return false;
    case WM_SETFOCUS: w->Invalidate(); return false;
    case WM_KEYDOWN: {
      auto* lc = dynamic_cast<CListCtrl*>(w);
      // Copied first because the key's notifications may destroy the window; `w` is written to
      // only if this handle is still a window.
      HWND h = w->m_hWnd;
      // A key the list takes goes no further (not to the parent).
      if (lc && ListKey(lc, static_cast<UINT>(wParam)) && IsWindow(h)) w->qtDefault_ = false;
      *result = 0;
      return true;
    }
    case WM_MOUSEWHEEL:
      // One notch is 120, so a turn away from the user gives -3 rows and one toward the user +3.
      // The cast to short keeps the sign. Small deltas round toward zero: 40 gives -1 row, 30
      // gives none.
      if (auto* lc = dynamic_cast<CListCtrl*>(w)) ListScroll(lc, -3 * static_cast<short>(HIWORD(wParam)) / 120);
      w->qtDefault_ = false;
      *result = 0;
      return true;
  }
  return false;
}

// Draws back to front: background, report header, then either the icon cells or the rows from the
// top index down. Row positions come from GetItemRect, the same source HitTest uses, so what is
// drawn and what is clicked agree.
void PaintList(CWnd* w, CDC* dc) {
  auto* lc = dynamic_cast<CListCtrl*>(w);
  auto& d = Lists()[w->m_hWnd];
  CRect client;
  w->GetClientRect(&client);
  dc->FillSolidRect(&client, GetSysColor(COLOR_WINDOW));
  // In icon view the control's own erase handler may draw a background.
  if (lc && IconView(w)) ::SendMessageA(w->m_hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc->m_hDC), 0);
  int x = 0;
  if (Report(w)) {
    for (auto& c : d.columns) {
      CRect h(x, 0, x + c.width, kHeaderHeight);
      dc->FillSolidRect(&h, GetSysColor(COLOR_BTNFACE));
      dc->Draw3dRect(&h, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
      h.DeflateRect(4, 0);
      dc->SetBkMode(TRANSPARENT);
      dc->SetTextColor(GetSysColor(COLOR_BTNTEXT));
      dc->DrawText(c.heading, &h, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
      x += c.width;
    }
  }
  auto* info = Info(w);
  if (IconView(w)) {
    SyncIconBar(w, d);
    PaintIconView(lc, dc, d);
    return;
  }
  // With owner drawing the parent paints each row completely; no background, box, image or text is
  // drawn here for it.
  bool owner = info && (info->style & LVS_OWNERDRAWFIXED);
  const bool focused = w->Widget() && w->Widget()->hasFocus();
  for (int i = lc->GetTopIndex(); i < static_cast<int>(d.items.size()); ++i) {
    CRect r;
    lc->GetItemRect(i, &r, LVIR_BOUNDS);
    // Rows run downward, so the first one below the client ends the loop. A row that is partly
    // visible at the bottom is still drawn.
    if (r.top >= client.bottom) break;
    if (owner && info->parent) {
      DRAWITEMSTRUCT dis{ODT_LISTVIEW, info->id, static_cast<UINT>(i), ODA_DRAWENTIRE, 0, w->m_hWnd, dc->m_hDC, r, 0};
      if (d.states[i] & LVIS_SELECTED) dis.itemState |= ODS_SELECTED;
      if (d.states[i] & LVIS_FOCUSED) dis.itemState |= ODS_FOCUS;
      ::SendMessageA(info->parent, WM_DRAWITEM, info->id, reinterpret_cast<LPARAM>(&dis));
      continue;
    }
    bool sel = d.states[i] & LVIS_SELECTED;
    dc->FillSolidRect(&r, sel ? GetSysColor(COLOR_HIGHLIGHT) : GetSysColor(COLOR_WINDOW));
    dc->SetTextColor(sel ? GetSysColor(COLOR_HIGHLIGHTTEXT) : GetSysColor(COLOR_WINDOWTEXT));
    // The state image number sits in bits 12 to 15. Zero means no box; in the box drawn here 1 is
    // clear and 2 is ticked, so 0x2000 shows a tick.
    const UINT stateImage = (d.states[i] & LVIS_STATEIMAGEMASK) >> 12;
    if (Checks(d) && stateImage) {
      CRect box;
      lc->GetCheckRect(i, &box);
      if (d.stateImages && static_cast<int>(stateImage) < d.stateImages->GetImageCount())
        d.stateImages->Draw(dc, static_cast<int>(stateImage), box.TopLeft(), ILD_TRANSPARENT);
      else
        DrawCheckBox(dc, box, stateImage == 2);
    }
    if (d.small && d.images[i] >= 0 && d.images[i] < d.small->GetImageCount())
      d.small->Draw(dc, d.images[i], CPoint(r.left + 2 + RowImageLeft(d), r.top + (r.Height() - kSmallImage) / 2),
                    ILD_TRANSPARENT);
    int cx = 0;
    // The test on 0 makes one pass even when no columns exist, using the client width, so plain
    // lists still show their label. Outside report view the loop ends after that first cell.
    for (size_t c = 0; c < d.columns.size() || c == 0; ++c) {
      int width = c < d.columns.size() ? d.columns[c].width : client.Width();
      // Two pixels stay free at either side. The first cell starts further right to leave room for
      // the check box and image.
      CRect cell(cx + 2 + (c == 0 ? RowLabelLeft(d) : 0), r.top, cx + width - 2, r.bottom);
      // The low two bits of the format hold the justification; the other bits are flags and must
      // be masked off before comparing.
      UINT align = c < d.columns.size() && (d.columns[c].format & 3) == LVCFMT_RIGHT ? DT_RIGHT : DT_LEFT;
      // Rows store only the cells that have been set, so a column beyond the row's texts is drawn
      // empty.
      dc->DrawText(c < d.items[i].size() ? d.items[i][c] : CString(), &cell,
                   DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | align);
      cx += width;
      if (!Report(w)) break;
    }
    // The keyboard's place: a dotted frame round the focus item.
    if (focused && (d.states[i] & LVIS_FOCUSED)) dc->DrawFocusRect(&r);
  }
}
}  // namespace vandu

// An index out of range appends the column, and a negative width becomes 100. The result is the
// place really used, which may differ from `col`.
int CListCtrl::InsertColumn(int col, LPCSTR heading, int format, int width) {
  auto& d = Lists()[m_hWnd];
  if (col < 0 || col > static_cast<int>(d.columns.size())) col = static_cast<int>(d.columns.size());
  d.columns.insert(d.columns.begin() + col, ListData::Column{heading ? heading : "", format, width < 0 ? 100 : width});
  // Keeps texts under their headings: inserting at 1 turns {a, b} into {a, "", b}. A row with no
  // cell at that place stays short, since missing cells read as empty.
  for (auto& it : d.items)
    if (static_cast<int>(it.size()) > col) it.insert(it.begin() + col, CString());
  Invalidate();
  return col;
}
int CListCtrl::GetColumnCount() const { return static_cast<int>(Lists()[m_hWnd].columns.size()); }
int CListCtrl::GetColumnWidth(int col) const {
  auto& c = Lists()[m_hWnd].columns;
  return col >= 0 && col < static_cast<int>(c.size()) ? c[col].width : 0;
}
int CListCtrl::GetColumnFormat(int col) const {
  auto& c = Lists()[m_hWnd].columns;
  return col >= 0 && col < static_cast<int>(c.size()) ? c[col].format : LVCFMT_LEFT;
}
// The four vectors run in parallel and must keep equal lengths, because the other methods check
// one size and index the rest. An index out of range appends. With check boxes on, the row starts
// with state image 1, the clear box.
int CListCtrl::InsertItem(int item, LPCSTR text) {
  auto& d = Lists()[m_hWnd];
  if (item < 0 || item > static_cast<int>(d.items.size())) item = static_cast<int>(d.items.size());
  d.items.insert(d.items.begin() + item, std::vector<CString>{CString(text ? text : "")});
  d.states.insert(d.states.begin() + item, Checks(d) ? INDEXTOSTATEIMAGEMASK(1) : 0);
  d.images.insert(d.images.begin() + item, 0);
  d.params.insert(d.params.begin() + item, 0);
  Invalidate();
  return item;
}
BOOL CListCtrl::SetItemText(int item, int sub, LPCSTR text) {
  auto& d = Lists()[m_hWnd];
  if (item < 0 || item >= static_cast<int>(d.items.size()) || sub < 0) return FALSE;
  auto& row = d.items[item];
  // Grows the row on demand: setting cell 3 of a one-cell row gives it four cells, with 1 and 2
  // empty.
  if (static_cast<int>(row.size()) <= sub) row.resize(static_cast<size_t>(sub) + 1);
  row[sub] = text ? text : "";
  Invalidate();
  return TRUE;
}
// A missing row or cell reads as an empty string, so callers cannot tell it from a cell set to
// empty.
CString CListCtrl::GetItemText(int item, int sub) const {
  auto& d = Lists()[m_hWnd];
  if (item < 0 || item >= static_cast<int>(d.items.size()) || sub < 0 || sub >= static_cast<int>(d.items[item].size()))
    return CString();
  return d.items[item][sub];
}
// Copies at most size - 1 characters and terminates the buffer: "hello" into 4 bytes gives "hel"
// and the result 3. A missing cell leaves an empty string in the buffer.
int CListCtrl::GetItemText(int item, int sub, LPSTR buffer, int size) const {
  if (!buffer || size <= 0) return 0;
  CString s = GetItemText(item, sub);
  lstrcpynA(buffer, s, size);
  return lstrlenA(buffer);
}
int CListCtrl::GetItemCount() const { return static_cast<int>(Lists()[m_hWnd].items.size()); }
// Icon view answers 0 because `d.top` counts rows of cells there, and callers use the result as an
// item index. Otherwise the stored value is clamped to existing items; an empty list gives 0.
int CListCtrl::GetTopIndex() const {
  if (IconView(this)) return 0;
  auto& d = Lists()[m_hWnd];
  return std::clamp(d.top, 0, std::max(0, static_cast<int>(d.items.size()) - 1));
}
// Scrolls the least distance that brings the item in.
BOOL CListCtrl::EnsureVisible(int item, BOOL partialOK) {
  auto& d = Lists()[m_hWnd];
  const int count = static_cast<int>(d.items.size());
  if (item < 0 || item >= count) return FALSE;
  if (IconView(this)) {
    // With 4 columns, item 9 is in row 2. If rows 0 and 1 are showing, the new top is 2 - 2 + 1 =
    // 1.
    const int cols = IconColumns(this, d), row = item / cols, shown = IconRowsShown(this, d);
    int top = d.top;
    if (row < top)
      top = row;
    else if (row >= top + shown)
      top = row - shown + 1;
    ScrollIconsTo(this, d, top);
    return TRUE;
  }
  const int per = GetCountPerPage(), old = GetTopIndex();
  int top = old;
  if (item < top)
    top = item;
  else if (item >= top + per && !(partialOK && item == top + per))
    top = item - per + 1;
  top = std::clamp(top, 0, std::max(0, count - per));
  // `d.top` is compared as well because GetTopIndex may have returned a clamped copy, and the
  // stored value must then be corrected.
  if (top != old || top != d.top) {
    d.top = top;
    Invalidate();
  }
  return TRUE;
}
int CListCtrl::GetSelectionMark() const { return Lists()[m_hWnd].mark; }
// The mark is the fixed end of a Shift selection, with -1 for none. The value is stored without a
// range check.
int CListCtrl::SetSelectionMark(int item) {
  auto& d = Lists()[m_hWnd];
  const int old = d.mark;
  d.mark = item;
  return old;
}
// Counts whole rows and returns at least 1, so paging keeps a positive step: 100 pixels without a
// header and rows of 17 give 5.
int CListCtrl::GetCountPerPage() const {
  CRect c;
  GetClientRect(&c);
  return std::max(1, (c.Height() - (Report(this) ? kHeaderHeight : 0)) / RowHeight(this));
}
// The one source of item geometry, in client coordinates. Items scrolled out of view still get a
// rectangle, with a negative top when they lie above. An invalid index returns FALSE and leaves
// `rect` untouched.
BOOL CListCtrl::GetItemRect(int item, LPRECT rect, UINT code) const {
  auto& d = Lists()[m_hWnd];
  if (!rect || item < 0 || item >= static_cast<int>(d.items.size())) return FALSE;
  if (IconView(this)) {
    CSize cell = IconCell(d);
    int cols = IconColumns(this, d);
    // With 4 columns and the first row shown being 1, item 9 lands in column 1 of the first
    // visible row: (9 / 4 - 1) = 1 cell down from the top.
    CRect r(CPoint((item % cols) * cell.cx, (item / cols - d.top) * cell.cy), cell);
    CSize image = d.normal ? d.normal->ImageSize() : CSize(32, 32);
    if (code == LVIR_ICON)
      r = CRect(r.left + (cell.cx - image.cx) / 2, r.top + 2, r.left + (cell.cx + image.cx) / 2, r.top + 2 + image.cy);
    else if (code == LVIR_LABEL)
      r = CRect(r.left, r.top + 4 + image.cy, r.right, r.bottom);
    *rect = r;
    return TRUE;
  }
  int h = RowHeight(this), top = (Report(this) ? kHeaderHeight : 0) + (item - GetTopIndex()) * h;
  int total = 0;
  for (auto& c : d.columns) total += c.width;
  CRect client;
  GetClientRect(&client);
  // Rows span the sum of the column widths only in report view; in other views, or with zero total
  // width, they span the client.
  if (!Report(this) || total == 0) total = client.Width();
  int label = Report(this) && !d.columns.empty() ? d.columns[0].width : total;
  *rect = code == LVIR_LABEL ? RECT{0, top, label, top + h} : RECT{0, top, total, top + h};
  return TRUE;
}
UINT CListCtrl::GetItemState(int item, UINT mask) const {
  auto& d = Lists()[m_hWnd];
  return item >= 0 && item < static_cast<int>(d.states.size()) ? d.states[item] & mask : 0;
}
// Only the bits in `mask` change: clearing LVIS_SELECTED with that mask leaves the focus and state
// image alone. The parent hears of real changes only, after the new state is stored. Its handler
// may destroy the list, so loops over this method must check the window.
BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
  auto& d = Lists()[m_hWnd];
  if (item < 0 || item >= static_cast<int>(d.states.size())) return FALSE;
  const UINT old = d.states[item];
  d.states[item] = (old & ~mask) | (state & mask);
  Invalidate();
  if (d.states[item] != old) {
    NMLISTVIEW nm{};
    nm.iItem = item;
    nm.uNewState = d.states[item];
    nm.uOldState = old;
    nm.uChanged = LVIF_STATE;
    nm.lParam = static_cast<size_t>(item) < d.params.size() ? d.params[item] : 0;
    SendListNotify(this, &nm.hdr, LVN_ITEMCHANGED);
  }
  return TRUE;
}
BOOL CListCtrl::EnableToolTips(BOOL enable) {
  tips_ = enable != FALSE;
  return TRUE;
}
// With -1, no tool, ToolTipTextAt stops before asking for a text.
INT_PTR CListCtrl::OnToolHitTest(CPoint, TOOLINFO*) const { return -1; }
BOOL CListCtrl::OnToolTipText(UINT, NMHDR*, LRESULT*) { return FALSE; }

// First asks which tool is at the point, then has OnToolTipText fill the structure. A pointer in
// `lpszText` wins over the `szText` buffer unless it is null or the callback marker. The text is
// copied before the local structure goes.
CString CListCtrl::ToolTipTextAt(CPoint p) {
  TOOLINFO ti{};
  ti.cbSize = sizeof ti;
  INT_PTR id = OnToolHitTest(p, &ti);
  if (id == -1) return CString();
  NMTTDISPINFOA info{};
  info.hdr = NMHDR{m_hWnd, static_cast<UINT_PTR>(id), TTN_NEEDTEXTA};
  LRESULT r = 0;
  if (!OnToolTipText(static_cast<UINT>(id), &info.hdr, &r)) return CString();
  return info.lpszText && info.lpszText != LPSTR_TEXTCALLBACKA ? CString(info.lpszText) : CString(info.szText);
}

// Holds a bare pointer that painting follows later, so the list must stay alive until it is
// replaced here. The previous pointer is handed back to the caller. Kinds other than normal and
// state use the small slot.
CImageList* CListCtrl::SetImageList(CImageList* list, int which) {
  auto& d = Lists()[m_hWnd];
  CImageList*& slot = which == LVSIL_NORMAL ? d.normal : which == LVSIL_STATE ? d.stateImages : d.small;
  CImageList* old = slot;
  slot = list;
  Invalidate();
  return old;
}
CImageList* CListCtrl::GetImageList(int which) const {
  auto& d = Lists()[m_hWnd];
  return which == LVSIL_NORMAL ? d.normal : which == LVSIL_STATE ? d.stateImages : d.small;
}
int CListCtrl::InsertItem(int item, LPCSTR text, int image) {
  int at = InsertItem(item, text);
  // Uses the returned index, since the requested one may have been out of range and turned into an
  // append.
  Lists()[m_hWnd].images[at] = image;
  return at;
}
// Applies only the fields named in the mask. Text goes first, and its failure ends the call before
// the others are touched. The image belongs to the item as a whole, so it is ignored for
// sub-items.
BOOL CListCtrl::SetItem(const LVITEM* it) {
  auto& d = Lists()[m_hWnd];
  if (!it || it->iItem < 0 || it->iItem >= static_cast<int>(d.items.size())) return FALSE;
  if ((it->mask & LVIF_TEXT) && !SetItemText(it->iItem, it->iSubItem, it->pszText)) return FALSE;
  if ((it->mask & LVIF_IMAGE) && it->iSubItem == 0 && d.images[it->iItem] != it->iImage) {
    d.images[it->iItem] = it->iImage;
    Invalidate();
  }
  // Stored before the state, so that the change notification sent by SetItemState already carries
  // the new value.
  if (it->mask & LVIF_PARAM) d.params[it->iItem] = it->lParam;
  if (it->mask & LVIF_STATE) SetItemState(it->iItem, it->state, it->stateMask);
  return TRUE;
}
// Fills only the fields asked for. State comes back limited to the caller's `stateMask`, and the
// text goes into the caller's buffer, cut to `cchTextMax`.
BOOL CListCtrl::GetItem(LVITEM* it) const {
  auto& d = Lists()[m_hWnd];
  if (!it || it->iItem < 0 || it->iItem >= static_cast<int>(d.items.size())) return FALSE;
  if ((it->mask & LVIF_TEXT) && it->pszText && it->cchTextMax > 0)
    GetItemText(it->iItem, it->iSubItem, it->pszText, it->cchTextMax);
  if (it->mask & LVIF_IMAGE) it->iImage = d.images[it->iItem];
  if (it->mask & LVIF_PARAM) it->lParam = d.params[it->iItem];
  if (it->mask & LVIF_STATE) it->state = d.states[it->iItem] & it->stateMask;
  return TRUE;
}
BOOL CListCtrl::SetItemData(int item, DWORD_PTR data) {
  LVITEM it{};
  it.mask = LVIF_PARAM;
  it.iItem = item;
  it.lParam = static_cast<LPARAM>(data);
  return SetItem(&it);
}
// Zero can mean either an invalid item or an item whose data is zero.
DWORD_PTR CListCtrl::GetItemData(int item) const {
  LVITEM it{};
  it.mask = LVIF_PARAM;
  it.iItem = item;
  return GetItem(&it) ? static_cast<DWORD_PTR>(it.lParam) : 0;
}
BOOL CListCtrl::DeleteItem(int item) {
  auto& d = Lists()[m_hWnd];
  if (item < 0 || item >= static_cast<int>(d.items.size())) return FALSE;
  // An edit on this row is cancelled while the row still exists, since its end notification names
  // the item by index.
  if (d.editing == item) EndLabelEdit(true);
  d.items.erase(d.items.begin() + item);
  d.states.erase(d.states.begin() + item);
  d.images.erase(d.images.begin() + item);
  d.params.erase(d.params.begin() + item);
  // Keeps the mark on the same row: after deleting row 3, mark 5 becomes 4. Deleting the marked
  // row itself leaves no mark.
  if (d.mark == item)
    d.mark = -1;
  else if (d.mark > item)
    --d.mark;
  // No room left empty below the last row by scrolling.
  if (IconView(this))
    d.top = std::min(d.top, IconTopLimit(this, d));
  else
    d.top = std::min(d.top, std::max(0, static_cast<int>(d.items.size()) - GetCountPerPage()));
  Invalidate();
  return TRUE;
}
BOOL CListCtrl::DeleteAllItems() {
  auto& d = Lists()[m_hWnd];
  if (d.editing >= 0) EndLabelEdit(true);
  NMLISTVIEW nm{};
  nm.iItem = -1;
  // Sent before the vectors are cleared, so the parent can still read the items and their data in
  // its handler.
  SendListNotify(this, &nm.hdr, LVN_DELETEALLITEMS);
  d.items.clear();
  d.states.clear();
  d.images.clear();
  d.params.clear();
  d.top = 0;
  d.mark = -1;
  Invalidate();
  return TRUE;
}
// The search begins after `start`, so -1 includes row 0. With both flags given, a row having
// either state matches. The answer is -1 when none is left.
int CListCtrl::GetNextItem(int start, int flags) const {
  auto& d = Lists()[m_hWnd];
  for (int i = start + 1; i < static_cast<int>(d.states.size()); ++i) {
    if (flags == LVNI_ALL) return i;
    if (((flags & LVNI_SELECTED) && (d.states[i] & LVIS_SELECTED)) ||
        ((flags & LVNI_FOCUSED) && (d.states[i] & LVIS_FOCUSED)))
      return i;
  }
  return -1;
}
int CListCtrl::GetSelectedCount() const {
  int n = 0;
  for (UINT s : Lists()[m_hWnd].states) n += (s & LVIS_SELECTED) ? 1 : 0;
  return n;
}
// Replaces the whole style and returns the old one. Comparing old and new by XOR means the boxes
// are reset only when the check box bit flips, so ticks survive other style changes.
DWORD CListCtrl::SetExtendedStyle(DWORD exStyle) {
  auto& d = Lists()[m_hWnd];
  DWORD old = d.exStyle;
  d.exStyle = exStyle;
  // Rows get their clear box when check boxes come, and lose it when they go.
  if ((old ^ exStyle) & LVS_EX_CHECKBOXES)
    for (UINT& st : d.states) st = (st & ~LVIS_STATEIMAGEMASK) | (Checks(d) ? INDEXTOSTATEIMAGEMASK(1) : 0);
  Invalidate();
  return old;
}
DWORD CListCtrl::GetExtendedStyle() const { return Lists()[m_hWnd].exStyle; }
// Takes the first item whose bounds hold the point. In report view the bounds cover all columns,
// so a click in any cell finds its row, while points in the header or right of the last column
// find none.
int CListCtrl::HitTest(CPoint p, UINT* flags) const {
  for (int i = GetTopIndex(); i < GetItemCount(); ++i) {
    CRect r;
    if (GetItemRect(i, &r, LVIR_BOUNDS) && r.PtInRect(p)) {
      if (flags) *flags = 0x0E;  // on the icon, the label or the state image
      return i;
    }
  }
  if (flags) *flags = 0x01;  // nowhere
  return -1;
}
// Used for unselected labels in icon view; CLR_DEFAULT there falls back to the system text colour.
COLORREF CListCtrl::SetTextColor(COLORREF color) {
  auto& d = Lists()[m_hWnd];
  COLORREF old = d.textColor;
  d.textColor = color;
  Invalidate();
  return old;
}

// Only state image 2 counts as ticked. A missing item has state 0 and so reads as not ticked.
BOOL CListCtrl::GetCheck(int item) const {
  return ((GetItemState(item, LVIS_STATEIMAGEMASK) >> 12) == 2) ? TRUE : FALSE;
}
// Refused while the list has no check boxes. Going through SetItemState gives the parent its
// change notification.
BOOL CListCtrl::SetCheck(int item, BOOL check) {
  if (!Checks(Lists()[m_hWnd])) return FALSE;
  return SetItemState(item, INDEXTOSTATEIMAGEMASK(check ? 2 : 1), LVIS_STATEIMAGEMASK);
}
// Shared by painting and mouse handling, so the clickable box follows the drawn one.
BOOL CListCtrl::GetCheckRect(int item, LPRECT rect) const {
  CRect row;
  if (!rect || !GetItemRect(item, &row, LVIR_BOUNDS)) return FALSE;
  const int top = row.top + (row.Height() - kCheckBox) / 2;
  *rect = RECT{row.left + 3, top, row.left + 3 + kCheckBox, top + kCheckBox};
  return TRUE;
}
BOOL CListCtrl::SetColumnWidth(int col, int width) {
  auto& d = Lists()[m_hWnd];
  if (col < 0 || col >= static_cast<int>(d.columns.size())) return FALSE;
  // Both automatic widths are negative constants, so they must be recognised before the final
  // clamp turns negative widths into 0.
  if (width == LVSCW_AUTOSIZE || width == LVSCW_AUTOSIZE_USEHEADER) {
    CDC dc;
    dc.CreateCompatibleDC(nullptr);
    if (CFont* f = GetFont()) dc.SelectObject(f);
    auto textWidth = [&](const CString& t) { return dc.GetTextExtent(t).cx; };
    int want = 0;
    // The header's text counts only in this mode. Plain LVSCW_AUTOSIZE measures the cells alone,
    // and gives 0 if no row has a cell here.
    if (width == LVSCW_AUTOSIZE_USEHEADER) want = textWidth(d.columns[col].heading) + 12;
    for (auto& row : d.items)
      if (col < static_cast<int>(row.size()))
        want = std::max(want, textWidth(row[col]) + 12 + (col == 0 ? RowLabelLeft(d) : 0));
    if (width == LVSCW_AUTOSIZE_USEHEADER && col + 1 == static_cast<int>(d.columns.size())) {
      CRect client;
      GetClientRect(&client);
      int before = 0;
      for (int c = 0; c < col; ++c) before += d.columns[c].width;
      // The last column stretches to the right edge: in a client 300 wide with 180 taken by
      // earlier columns, it becomes at least 120.
      want = std::max(want, client.Width() - before);
    }
    width = want;
  }
  d.columns[col].width = std::max(0, width);
  Invalidate();
  return TRUE;
}
