// The list view's keyboard and mouse input: selection, scrolling, dragging, label editing.
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "listview_internal.h"

using namespace vandu::listview;

namespace {

// The edit over a label: Enter and leaving keep the text, Escape drops it.
class LabelEdit : public CEdit {
 public:
  // The list is not owned; it must outlive the edit.
  explicit LabelEdit(CListCtrl* list) : list_(list) {}
  BOOL PreTranslateMessage(MSG* m) override {
    if (m->message == WM_KEYDOWN && m->hwnd == m_hWnd && (m->wParam == VK_RETURN || m->wParam == VK_ESCAPE)) {
      // Ending the edit can delete this object, so no member may be touched afterwards.
      list_->EndLabelEdit(m->wParam == VK_ESCAPE);
      return TRUE;
    }
    return FALSE;
  }
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_KILLFOCUS && !ending_) {
      // The base class handles the message first, because EndLabelEdit can delete this object. The
      // result is kept in a local for the same reason.
      LRESULT r = CEdit::WindowProc(msg, wParam, lParam);
      list_->EndLabelEdit(false);
      return r;
    }
    return CEdit::WindowProc(msg, wParam, lParam);
  }
  // Set before the edit's window is destroyed, so that a focus loss caused by the destruction does
  // not end the edit a second time.
  bool ending_ = false;

 private:
  CListCtrl* list_;
};
// Owns the edits, at most one per list, keyed by the list's handle and not the edit's.
std::map<HWND, std::unique_ptr<LabelEdit>>& LabelEdits() {
  static auto* m = new std::map<HWND, std::unique_ptr<LabelEdit>>;
  return *m;
}

}  // namespace

namespace vandu::listview {

namespace {

// Selects the rows from `from` to `to`; the others lose their selection
// unless `keep`.
void SelectRange(CListCtrl* lc, int from, int to, bool keep) {
  // The ends may come in either order: 7 to 3 selects the same rows as 3 to 7. Each state change
  // may run the parent's handler, hence the window test on every turn.
  const HWND h = lc->m_hWnd;
  const int lo = std::min(from, to), hi = std::max(from, to);
  for (int r = 0; r < lc->GetItemCount() && IsWindow(h); ++r) {
    if (r >= lo && r <= hi)
      lc->SetItemState(r, LVIS_SELECTED, LVIS_SELECTED);
    else if (!keep)
      lc->SetItemState(r, 0, LVIS_SELECTED);
  }
}

// The focus leaves its item for `to`.
void MoveFocusItem(CListCtrl* lc, int to) {
  const HWND h = lc->m_hWnd;
  // The old focus is cleared before the new one is set, so two rows do not hold it at once.
  for (int r = 0; r < lc->GetItemCount() && IsWindow(h); ++r)
    if (r != to) lc->SetItemState(r, 0, LVIS_FOCUSED);
  if (IsWindow(h)) lc->SetItemState(to, LVIS_FOCUSED, LVIS_FOCUSED);
}

}  // namespace

void ListScroll(CListCtrl* lc, int rows) {
  auto& d = Lists()[lc->m_hWnd];
  if (rows == 0) return;
  if (IconView(lc)) {
    // A notch of the wheel moves one row of cells.
    ScrollIconsTo(lc, d, d.top + (rows > 0 ? 1 : -1));
    return;
  }
  const int count = lc->GetItemCount(), per = lc->GetCountPerPage();
  // Positive `rows` moves down. With 30 rows, 10 a page and the top at 18, scrolling by 3 stops at
  // 20, where the last page is full.
  const int top = std::clamp(lc->GetTopIndex() + rows, 0, std::max(0, count - per));
  if (top == d.top) return;
  d.top = top;
  lc->Invalidate();
}

// True means the list has used the key, false lets it travel on. The parent hears of the key first
// and may destroy the list, which is why the state is fetched only after the window test.
bool ListKey(CListCtrl* lc, UINT vk) {
  const HWND h = lc->m_hWnd;
  NMLVKEYDOWN down{};
  down.wVKey = static_cast<WORD>(vk);
  SendListNotify(lc, &down.hdr, LVN_KEYDOWN);
  if (!IsWindow(h)) return true;
  auto& d = Lists()[h];
  const int count = lc->GetItemCount();
  const bool multi = !(lc->GetStyle() & LVS_SINGLESEL);
  const bool shift = multi && (GetKeyState(VK_SHIFT) & 0x8000), ctrl = GetKeyState(VK_CONTROL) & 0x8000;
  const int focus = lc->GetNextItem(-1, LVNI_FOCUSED);
  // Space ticks the focused row's box if there are boxes. Ctrl+Space toggles the selection in a
  // multiple-selection list; otherwise the row is selected. The last two also move the mark.
  if (vk == VK_SPACE) {
    if (focus < 0) return true;
    if (Checks(d) && !ctrl) {
      lc->SetCheck(focus, !lc->GetCheck(focus));
    } else if (ctrl && multi) {
      lc->SetItemState(focus, (lc->GetItemState(focus, LVIS_SELECTED) ^ LVIS_SELECTED), LVIS_SELECTED);
      d.mark = focus;
    } else {
      lc->SetItemState(focus, LVIS_SELECTED, LVIS_SELECTED);
      d.mark = focus;
    }
    return true;
  }
  // Rows step by one; in the icon view Up and Down step by a row of cells.
  const bool icons = IconView(lc);
  const int across = icons ? IconColumns(lc, d) : 1;
  int page = lc->GetCountPerPage();
  if (icons) {
    CRect client;
    lc->GetClientRect(&client);
    // In icon view a page is counted in items: 4 cells across and 3 rows down make 12.
    page = across * std::max<int>(1, client.Height() / IconCell(d).cy);
  }
  const int top = lc->GetTopIndex(), last = std::min(count - 1, top + page - 1);
  int to;
  switch (vk) {
    case VK_UP: to = focus < 0 ? 0 : focus - across; break;
    case VK_DOWN: to = focus < 0 ? 0 : focus + across; break;
    case VK_LEFT:
    case VK_RIGHT:
      if (!icons) return false;
      to = focus < 0 ? 0 : focus + (vk == VK_LEFT ? -1 : 1);
      break;
    case VK_HOME: to = 0; break;
    case VK_END: to = count - 1; break;
    // A page key goes to the page's edge, and from there a page on.
    case VK_PRIOR: to = icons ? focus - page : focus > top ? top : focus - (page - 1); break;
    // With 10 rows showing from 0 and the focus on 4, Page Down goes to 9, then to 18. Scrolling
    // 18 into view puts 9 at the top, so one row stays as an overlap.
    case VK_NEXT: to = icons ? focus + page : focus < last ? last : focus + (page - 1); break;
    default: return false;
  }
  if (count == 0) return true;
  // Up and Down keep their column: with 10 items 4 across, Down from item 7 would give 11, so the
  // focus stays instead of being clamped to item 9.
  if (icons && (vk == VK_UP || vk == VK_DOWN) && (to < 0 || to >= count)) to = focus;
  to = std::clamp(to, 0, count - 1);
  // Ctrl moves the focus and leaves the selection. Shift selects from the mark and does not move
  // it, so further Shift keys resize the same range. A plain key selects one row and makes it the
  // mark.
  if (ctrl && multi && !shift) {
    MoveFocusItem(lc, to);
  } else if (shift) {
    // Without a valid mark the range starts at the focus, or at the target itself if nothing has
    // the focus. Ctrl with Shift keeps the rows outside the range selected.
    SelectRange(lc, d.mark >= 0 && d.mark < count ? d.mark : focus >= 0 ? focus : to, to, ctrl);
    MoveFocusItem(lc, to);
  } else {
    for (int r = 0; r < count && IsWindow(h); ++r)
      if (r != to) lc->SetItemState(r, 0, LVIS_SELECTED | LVIS_FOCUSED);
    if (IsWindow(h)) lc->SetItemState(to, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    Lists()[h].mark = to;
  }
  if (IsWindow(h)) lc->EnsureVisible(to, FALSE);
  return true;
}

// A press stores `pressed`, `pressAt` and `keepOthers`; later moves and the release read them and
// reset them. A null list is ignored, so callers may pass the result of a failed cast.
void ListMouse(CListCtrl* lc, UINT msg, WPARAM keys, POINT p) {
  if (!lc) return;
  if (msg == WM_KILLFOCUS) {
    NMHDR hdr{};
    SendListNotify(lc, &hdr, NM_KILLFOCUS);
    return;
  }
  auto& d = Lists()[lc->m_hWnd];
  if (msg == WM_MOUSEMOVE) {
    // Dragging a pressed row past the drag distance tells the parent once.
    if (d.pressed < 0 || !(keys & MK_LBUTTON)) return;
    // A move of 4 pixels on both axes is still a click; 5 on either axis starts a drag.
    if (std::abs(p.x - d.pressAt.x) <= 4 && std::abs(p.y - d.pressAt.y) <= 4) return;
    NMLISTVIEW nm{};
    nm.iItem = d.pressed;
    nm.ptAction = d.pressAt;
    // Reset before the parent is told, so moves arriving during its handler start no second drag.
    // Clearing `keepOthers` too lets the dragged rows stay selected on release.
    d.pressed = -1;
    d.keepOthers = false;
    SendListNotify(lc, &nm.hdr, LVN_BEGINDRAG);
    return;
  }
  if (msg == WM_LBUTTONUP) {
    // A plain click on a row of a selection leaves that row alone selected.
    if (d.keepOthers && d.pressed >= 0 && d.pressed < lc->GetItemCount())
      for (int r = 0; r < lc->GetItemCount(); ++r)
        if (r != d.pressed) lc->SetItemState(r, 0, LVIS_SELECTED | LVIS_FOCUSED);
    d.pressed = -1;
    d.keepOthers = false;
    return;
  }
  const int hit = lc->HitTest(CPoint(p));
  // Read before the selection changes below; it later decides whether the click may open the label
  // edit.
  const bool wasSelected = hit >= 0 && (d.states[hit] & LVIS_SELECTED);
  CRect box;
  if (msg != WM_RBUTTONDOWN && hit >= 0 && Checks(d) && lc->GetCheckRect(hit, &box)) {
    // Two extra pixels on each side also count as the box. The return below comes before `pressed`
    // is set, so a press on the box cannot begin a drag.
    box.InflateRect(2, 2);
    if (box.PtInRect(p)) {
      // A click (or a double click) on the box toggles it and leaves the selection.
      lc->SetCheck(hit, !lc->GetCheck(hit));
      if (!IsWindow(lc->m_hWnd)) return;
      NMITEMACTIVATE nm{};
      nm.iItem = hit;
      nm.ptAction = p;
      nm.uKeyFlags = static_cast<UINT>(keys);
      SendListNotify(lc, &nm.hdr, msg == WM_LBUTTONDBLCLK ? NM_DBLCLK : NM_CLICK);
      return;
    }
  }
  if (msg == WM_LBUTTONDOWN) {
    d.pressed = hit;
    d.pressAt = p;
    // A plain press on a selected row leaves the selection alone until release, so that several
    // rows can be dragged together.
    d.keepOthers = wasSelected && !(keys & (MK_CONTROL | MK_SHIFT));
  }
  const bool multi = !(lc->GetStyle() & LVS_SINGLESEL);
  if (msg == WM_LBUTTONDOWN && hit >= 0 && multi && (keys & MK_SHIFT) && d.mark >= 0) {
    // Shift: the rows from the mark to this one.
    SelectRange(lc, d.mark, hit, (keys & MK_CONTROL) != 0);
    MoveFocusItem(lc, hit);
  } else if (msg != WM_LBUTTONDBLCLK && !(msg == WM_LBUTTONDOWN && d.keepOthers)) {
    for (int r = 0; r < lc->GetItemCount(); ++r) {
      const bool on = r == hit;
      // Ctrl spares the other rows, except in a single-selection list. A click on empty space
      // without Ctrl has no hit and clears them all.
      if (on || (lc->GetStyle() & LVS_SINGLESEL) || !(keys & MK_CONTROL))
        lc->SetItemState(r, on ? (LVIS_SELECTED | LVIS_FOCUSED) : 0, LVIS_SELECTED | LVIS_FOCUSED);
    }
    if (hit >= 0 && IsWindow(lc->m_hWnd)) d.mark = hit;
  }
  if (!IsWindow(lc->m_hWnd)) return;
  NMITEMACTIVATE nm{};
  nm.iItem = hit;
  nm.ptAction = p;
  nm.uKeyFlags = static_cast<UINT>(keys);
  // Sent after the selection is updated, so the parent's handler sees the new state.
  SendListNotify(lc, &nm.hdr, msg == WM_LBUTTONDOWN ? NM_CLICK : msg == WM_LBUTTONDBLCLK ? NM_DBLCLK : NM_RCLICK);
  // A click on the label of the item that was already selected edits it.
  if (msg == WM_LBUTTONDOWN && wasSelected && (lc->GetStyle() & LVS_EDITLABELS) && IsWindow(lc->m_hWnd)) {
    CRect label;
    if (lc->GetItemRect(hit, &label, LVIR_LABEL) && label.PtInRect(p)) lc->EditLabel(hit);
  }
}

}  // namespace vandu::listview

// Null when no label is being edited. The edit is already found here while the parent handles
// LVN_BEGINLABELEDIT.
CEdit* CListCtrl::GetEditControl() const {
  auto it = LabelEdits().find(m_hWnd);
  return it == LabelEdits().end() ? nullptr : it->second.get();
}
CEdit* CListCtrl::EditLabel(int item) {
  auto& d = Lists()[m_hWnd];
  if (item < 0 || item >= static_cast<int>(d.items.size())) return nullptr;
  // An edit still open elsewhere in the list ends first, and its text is offered to the parent.
  if (d.editing >= 0) EndLabelEdit(false);
  NMLVDISPINFO info{};
  info.item.mask = LVIF_TEXT;
  info.item.iItem = item;
  CString text = d.items[item][0];
  info.item.pszText = const_cast<LPSTR>(static_cast<LPCSTR>(text));
  // The edit exists while the parent is told, so that it may limit or
  // change it (GetEditControl); a refused edit goes again unseen.
  CRect label;
  GetItemRect(item, &label, LVIR_LABEL);
  auto edit = std::make_unique<LabelEdit>(this);
  // Created without WS_VISIBLE; it appears only once the parent has agreed.
  if (!edit->Create(WS_CHILD | WS_BORDER | ES_AUTOHSCROLL | ES_CENTER, label, this, 0xFFFE)) return nullptr;
  if (CFont* f = GetFont()) edit->SetFont(f);
  edit->SetWindowText(text);
  CEdit* raw = edit.get();
  LabelEdits()[m_hWnd] = std::move(edit);
  const HWND self = m_hWnd;
  const bool refused = SendListNotify(this, &info.hdr, LVN_BEGINLABELEDIT) != 0;
  if (!IsWindow(self)) return nullptr;
  auto it = LabelEdits().find(self);
  // The handler may have removed or replaced the edit, so the map must still hold this very one
  // before `raw` is used.
  if (it == LabelEdits().end() || it->second.get() != raw) return nullptr;
  if (refused) {
    std::unique_ptr<LabelEdit> gone = std::move(it->second);
    LabelEdits().erase(it);
    gone->ending_ = true;
    gone->DestroyWindow();
    return nullptr;
  }
  raw->ShowWindow(SW_SHOW);
  raw->SetSel(0, -1);
  raw->SetFocus();
  // Set only after the parent's consent. Until then it is negative and EndLabelEdit returns
  // without doing anything.
  d.editing = item;
  Invalidate();
  return raw;
}
void CListCtrl::EndLabelEdit(bool cancel) {
  auto& d = Lists()[m_hWnd];
  auto it = LabelEdits().find(m_hWnd);
  if (it == LabelEdits().end() || d.editing < 0) return;
  // The edit leaves the map and `editing` is reset before anything is sent or destroyed, so a
  // nested call finds nothing to end. The local pointer keeps the object alive until this method
  // returns.
  std::unique_ptr<LabelEdit> edit = std::move(it->second);
  LabelEdits().erase(it);
  edit->ending_ = true;
  const int item = d.editing;
  d.editing = -1;
  CString text;
  // The text must be read before the window is destroyed.
  edit->GetWindowText(text);
  NMLVDISPINFO info{};
  info.item.mask = LVIF_TEXT;
  info.item.iItem = item;
  // A null text tells the parent that the edit was cancelled.
  info.item.pszText = cancel ? nullptr : const_cast<LPSTR>(static_cast<LPCSTR>(text));
  info.item.cchTextMax = text.GetLength() + 1;
  edit->DestroyWindow();
  // The label changes only if the parent answers nonzero; a list without a parent gets 0 and keeps
  // the old text.
  if (SendListNotify(this, &info.hdr, LVN_ENDLABELEDIT) && !cancel && IsWindow(m_hWnd)) SetItemText(item, 0, text);
  Invalidate();
}
