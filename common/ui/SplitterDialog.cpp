// The splitter dialog base: the two panes' layout, dragging the bar, and minimum sizes on resizing.
#include "SplitterDialog.h"

#include <map>

namespace {
// Shared by every splitter dialog of the process.
std::map<HWND, CSplitterDialog*>& Map() {
  // Allocated once and never freed, so a dialog destroyed during process exit can still remove its
  // entry.
  static std::map<HWND, CSplitterDialog*>* m = new std::map<HWND, CSplitterDialog*>;
  return *m;
}
// The window procedure found when the first dialog was set up; SizeLimitProc passes on to it what
// it does not handle.
WNDPROC g_previous = nullptr;
}  // namespace

BEGIN_MESSAGE_MAP(CSplitterDialog, CDialog)
  ON_WM_SIZE()
  ON_WM_MOUSEMOVE()
  ON_WM_LBUTTONDOWN()
  ON_WM_LBUTTONUP()
  ON_WM_DESTROY()
END_MESSAGE_MAP()

CSplitterDialog::~CSplitterDialog() {
  // Searches by object instead of by handle, because the window may already be gone when the
  // destructor runs.
  for (auto it = Map().begin(); it != Map().end();) it = it->second == this ? Map().erase(it) : std::next(it);
}

void CSplitterDialog::Place(SplitterPane* pane, CRect& record, int x, int y, int w, int h) {
  // Only the control is shortened by the reserve; the record keeps the full height, so later
  // layouts can start from it without subtracting twice. With h 300 and a reserve of 40 the
  // control is 260 high and the record 300.
  if (pane->control && pane->control->m_hWnd) pane->control->MoveWindow(x, y, w, h - bottomReserve_, TRUE);
  record = CRect(x, y, x + w, y + h);
}

void CSplitterDialog::SetupSplitter(SplitterPane* left, SplitterPane* right, int percent, int bottomReserve) {
  left_.reset(left);
  right_.reset(right);
  bottomReserve_ = bottomReserve;
  CRect c;
  GetClientRect(&c);
  int W = c.Width(), H = c.Height();
  // The bar is 4 pixels wide around x. For a width of 400, 50 percent and margins of 10, x is 200:
  // the left pane spans 10 to 198, the bar 198 to 202 and the right pane 202 to 390.
  int x = percent * W / 100;
  Place(left_.get(), leftRect_, left_->margin, left_->atTop ? 0 : left_->top, x - left_->margin - 2, H - left_->top);
  Place(right_.get(), rightRect_, x + 2, right_->atTop ? 0 : right_->top, W - right_->margin - x - 2, H - right_->top);
  splitterRect_ = CRect(x - 2, 0, x + 2, H);
  WNDPROC current = reinterpret_cast<WNDPROC>(::GetWindowLongPtrA(m_hWnd, GWL_WNDPROC));
  // Skips a window that is already hooked, so g_previous can never become SizeLimitProc itself,
  // which would call itself without end.
  if (current != &SizeLimitProc) {
    if (!g_previous) g_previous = current;
    ::SetWindowLongPtrA(m_hWnd, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&SizeLimitProc));
  }
  Map()[m_hWnd] = this;
}

LRESULT CALLBACK CSplitterDialog::SizeLimitProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_SIZING) {
    auto it = Map().find(hwnd);
    if (it != Map().end() && it->second->left_ && it->second->right_) {
      CSplitterDialog* d = it->second;
      // lParam points to the proposed window rectangle in screen coordinates; changing it changes
      // the size the drag produces.
      RECT* r = reinterpret_cast<RECT*>(lParam);
      const SplitterPane& L = *d->left_;
      const SplitterPane& R = *d->right_;
      // With the bar's right edge at 202, a right margin of 10 and a minimum width of 100, a
      // window narrower than 320 is widened to 320.
      if (r->right - r->left - d->splitterRect_.right - R.margin - 8 < R.minWidth)
        r->right = r->left + R.minWidth + d->splitterRect_.right + R.margin + 8;
      int minH = std::max(R.top + R.minHeight, L.top + L.minHeight);
      if (r->bottom - r->top - 8 < minH) r->bottom = r->top + minH + 8;
      return 0;
    }
  }
  return CallWindowProcA(g_previous, hwnd, msg, wParam, lParam);
}

void CSplitterDialog::OnSize(UINT type, int cx, int cy) {
  CDialog::OnSize(type, cx, cy);
  // WM_SIZE also arrives while the dialog is being created, before SetupSplitter has supplied the
  // panes.
  if (!left_ || !right_) return;
  Place(left_.get(), leftRect_, leftRect_.left, leftRect_.top, leftRect_.Width(), cy - left_->top);
  // The bar keeps its x position, so the right pane alone takes up a change in width.
  Place(right_.get(), rightRect_, rightRect_.left, rightRect_.top, cx - right_->margin - splitterRect_.right,
        cy - right_->top);
  splitterRect_.bottom = cy;
}

void CSplitterDialog::MoveSplitter(int x) {
  CRect c;
  GetClientRect(&c);
  int W = c.Width();
  // The right pane's limit is applied last and wins if the dialog is too narrow for both. With a
  // width of 400, margins of 10 and minimums of 100, x stays within 110 to 290.
  x = std::max(x, left_->margin + left_->minWidth);
  x = std::min(x, W - right_->margin - right_->minWidth);
  splitterRect_ = CRect(x - 2, splitterRect_.top, x + 2, splitterRect_.bottom);
  Place(left_.get(), leftRect_, leftRect_.left, leftRect_.top, x - left_->margin - 2, leftRect_.Height());
  Place(right_.get(), rightRect_, x + 2, rightRect_.top, W - right_->margin - x - 2, rightRect_.Height());
}

void CSplitterDialog::OnMouseMove(UINT, CPoint p) {
  if (left_ && splitterRect_.PtInRect(p)) ::SetCursor(LoadCursorA(nullptr, IDC_SIZEWE));
  if (dragging_) MoveSplitter(p.x);
  Default();
}

void CSplitterDialog::OnLButtonDown(UINT, CPoint p) {
  if (left_ && splitterRect_.PtInRect(p)) {
    // The capture keeps moves and the button release coming when the pointer leaves the dialog
    // during a drag.
    SetCapture();
    ::SetCursor(LoadCursorA(nullptr, IDC_SIZEWE));
    dragging_ = true;
  }
  Default();
}

void CSplitterDialog::OnLButtonUp(UINT, CPoint p) {
  if (!dragging_) return;
  MoveSplitter(p.x);
  dragging_ = false;
  ReleaseCapture();
  Default();
}

void CSplitterDialog::OnDestroy() {
  left_.reset();
  right_.reset();
  // Windows can reuse a handle, so the entry must go before another window can get the same one.
  Map().erase(m_hWnd);
  CDialog::OnDestroy();
}
