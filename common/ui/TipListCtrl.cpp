// The tooltip list: owner-drawn report rows and the full text of the hovered cell as a tooltip.
#include "TipListCtrl.h"

#include <cstring>

// Shows a cell's text as a tooltip and paints the rows itself. Once PreSubclassWindow has enabled
// tooltips, the framework asks OnToolHitTest what lies under the mouse, and the answer is a cell
// number built by CellId. The tooltip then requests its text through OnToolTipText, which splits
// that number back into row and column. DrawItem is separate from this path and paints one whole
// row per call.
void CTipListCtrl::PreSubclassWindow() {
  CListCtrl::PreSubclassWindow();
  EnableToolTips(TRUE);
}

INT_PTR CTipListCtrl::OnToolHitTest(CPoint p, TOOLINFO* ti) const {
  bool report = (GetStyle() & LVS_TYPEMASK) == LVS_REPORT;
  int top = GetTopIndex();
  // One row beyond the full page is included, as it may be partly visible. An empty list gives -1,
  // so the loop does not run.
  int last = std::min(top + GetCountPerPage(), GetItemCount() - 1);
  CRect client;
  GetClientRect(&client);
  int columns = report ? GetColumnCount() : 1;
  for (int row = top; row <= last; ++row) {
    CRect whole, label;
    GetItemRect(row, &whole, LVIR_BOUNDS);
    GetItemRect(row, &label, LVIR_LABEL);
    if (!whole.PtInRect(p) && !label.PtInRect(p)) continue;
    int x = whole.left;
    // Column 1024 would get the same number as column 0 of the next row, so the search stops
    // before it.
    for (int col = 0; col < columns && col < 1024; ++col) {
      // Outside report view the single column is made wider than any window and then cut at the
      // client edge.
      int width = report ? GetColumnWidth(col) : 100000;
      CRect cell(x, whole.top, x + width, whole.bottom);
      if (cell.right > client.right) cell.right = client.right;
      if (cell.PtInRect(p)) {
        if (ti) {
          ti->hwnd = m_hWnd;
          ti->uId = CellId(row, col);
          // Makes the tooltip ask for its text when needed, which leads to OnToolTipText.
          ti->lpszText = LPSTR_TEXTCALLBACK;
          ti->rect = cell;
        }
        return static_cast<INT_PTR>(CellId(row, col));
      }
      x += width;
    }
  }
  return -1;
}

BOOL CTipListCtrl::OnToolTipText(UINT, NMHDR* nm, LRESULT* result) {
  UINT_PTR id = nm->idFrom;
  if (id == 0) return FALSE;
  // Reverses CellId: row 2, column 3 has the number 2052, and 2051 divided by 1024 gives 2 with 3
  // left over. The added 1 keeps 0 free to mean no cell.
  int row = static_cast<int>((id - 1) / 1024), col = static_cast<int>((id - 1) % 1024);
  CString text = GetItemText(row, col);
  if (nm->code == TTN_NEEDTEXTA) {
    auto* a = reinterpret_cast<NMTTDISPINFOA*>(nm);
    // szText holds 80 characters including the final null, so longer text is cut to 79; the wide
    // branch keeps the same limit.
    lstrcpynA(a->szText, text, 80);
    a->lpszText = a->szText;
  } else {
    auto* w = reinterpret_cast<NMTTDISPINFOW*>(nm);
    std::u16string wide = vandu::GbkToWide(text.Std());
    size_t n = std::min<size_t>(wide.size(), 79);
    std::memcpy(w->szText, wide.data(), n * sizeof(char16_t));
    w->szText[n] = 0;
    w->lpszText = w->szText;
  }
  *result = 0;
  return TRUE;
}

void CTipListCtrl::DrawItem(LPDRAWITEMSTRUCT dis) {
  CDC* dc = CDC::FromHandle(dis->hDC);
  if (!dc) return;
  int row = static_cast<int>(dis->itemID);
  UINT state = GetItemState(row, LVIS_SELECTED | LVIS_FOCUSED);
  CRect whole(dis->rcItem), label;
  GetItemRect(row, &label, LVIR_LABEL);
  bool selected = state & LVIS_SELECTED;
  COLORREF oldText = dc->GetTextColor(), oldBk = dc->GetBkColor();
  if (selected) {
    dc->FillSolidRect(&whole, GetSysColor(COLOR_HIGHLIGHT));
    dc->SetTextColor(GetSysColor(COLOR_HIGHLIGHTTEXT));
  } else {
    dc->FillSolidRect(&whole, RGB(255, 255, 255));
    dc->SetTextColor(GetSysColor(COLOR_WINDOWTEXT));
  }
  dc->SetBkMode(TRANSPARENT);
  // DT_VCENTER works only together with DT_SINGLELINE, and DT_NOPREFIX keeps an ampersand in the
  // data from becoming an underline.
  const UINT common = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_NOCLIP;
  CString first = GetItemText(row, 0);
  dc->DrawText(first, &label, common | DT_LEFT);
  // Column 0 uses the label rectangle, so the remaining columns are laid out from its right edge.
  int x = label.right;
  for (int col = 1; col < GetColumnCount(); ++col) {
    int width = GetColumnWidth(col);
    CRect cell(x, whole.top, x + width, whole.bottom);
    int fmt = GetColumnFormat(col);
    UINT align = fmt == LVCFMT_RIGHT ? DT_RIGHT : fmt == LVCFMT_CENTER ? DT_CENTER : DT_LEFT;
    dc->DrawText(GetItemText(row, col), &cell, common | align);
    x += width;
  }
  // Drawn after the fill and the text, so neither covers it.
  if (state & LVIS_FOCUSED) dc->DrawFocusRect(&whole);
  if (selected) {
    dc->SetTextColor(oldText);
    dc->SetBkColor(oldBk);
  }
}
