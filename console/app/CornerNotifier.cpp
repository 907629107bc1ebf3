// The corner popups: the sliding hover window, the taskbar-side skin with its tail, the console notifier.
#include "CornerNotifier.h"

#include <vector>

#include "nimbra_boxtools.h"
#include "win32/desktop.h"

namespace {

// Runs popups that slide out from the taskbar's edge, stay a while and slide back, in three
// layers: movement and timers, a body with a tail per side, and the console's own animated
// notifier. Show picks the side and starts the first timer; HoverTimer then drives the states from
// appearing through shown to disappearing, and Hide ends the cycle. state_, side_ and blink_ are
// shared by the layers and decide position, window region and painting, so a change to one usually
// needs ApplyRegion or a repaint. For the console's notifier, hiding leads on to closing: OnHidden
// posts WM_CLOSE and OnClose destroys the window.
constexpr UINT kAppear = 1, kShown = 2, kDisappear = 3, kBlink = 4, kIconFrame = 5;
constexpr UINT kClickMessage = 1147;

// The one notifier that can be shown: set once its window exists and cleared in OnHidden, before
// that window is destroyed.
CCornerNotifier* g_notifier = nullptr;

// The rows of a bitmap's pixels that are not `cut`, as rectangles.
std::vector<CRect> Runs(CBitmap& bitmap, int left, int width, int height, COLORREF cut) {
  // Rectangles count from `left`, so a frame cut from a strip starts at x = 0. A row of cut, cut,
  // ink, ink, cut gives one rectangle from 2 to 4. Reading goes pixel by pixel and is slow, so
  // callers keep the result.
  std::vector<CRect> runs;
  CDC mem;
  if (!mem.CreateCompatibleDC(nullptr)) return runs;
  mem.SelectObject(&bitmap);
  for (int y = 0; y < height; ++y) {
    int x = 0;
    while (x < width) {
      while (x < width && mem.GetPixel(left + x, y) == cut) ++x;
      const int from = x;
      while (x < width && mem.GetPixel(left + x, y) != cut) ++x;
      if (x > from) runs.emplace_back(from, y, x, y + 1);
    }
  }
  mem.DeleteDC();
  return runs;
}

void MakeRegion(const std::vector<CRect>& runs, CPoint at, CRgn* out) {
  // The old region has to go before the CRgn can take a new handle. The empty rectangle then gives
  // CombineRgn a valid region to add to; with no runs the result stays empty.
  out->DeleteObject();
  out->CreateRectRgn(0, 0, 0, 0);
  for (const CRect& r : runs) {
    CRgn piece;
    piece.CreateRectRgn(r.left + at.x, r.top + at.y, r.right + at.x, r.bottom + at.y);
    out->CombineRgn(out, &piece, RGN_OR);
  }
}

// Filled by the first window that loads its bitmaps and kept for later ones, so the windows have
// to use the same bitmap for the same side.
std::vector<CRect> g_sideRuns[4];
std::vector<CRect> g_tailRuns[4][3];

}  // namespace

// ---- CHoverWnd ----

BEGIN_MESSAGE_MAP(CHoverWnd, CSkinWnd)
  ON_WM_TIMER()
  ON_WM_MOUSEMOVE()
  ON_MESSAGE(WM_MOUSEHOVER, OnMouseHoverMsg)
  ON_MESSAGE(WM_MOUSELEAVE, OnMouseLeaveMsg)
  ON_WM_LBUTTONUP()
  ON_WM_SETCURSOR()
END_MESSAGE_MAP()

CHoverWnd::CHoverWnd(UINT templateId, CWnd* owner) : CSkinWnd(templateId, nullptr), owner_(owner) { text_ = ""; }

BOOL CHoverWnd::OnInitDialog() {
  CSkinWnd::OnInitDialog();
  cursor_ = LoadCursorA(nullptr, IDC_HAND);
  font_.CreatePointFont(90, "宋体");
  hoverFont_.CreatePointFont(90, "宋体");
  return TRUE;
}

// Compares the work area with the screen: on 1920 x 1080, a right edge of 1880 with left 0 means a
// taskbar on the right, a left edge of 40 one on the left, and a top of 40 one at the top. When
// nothing is cut off, as with a hidden taskbar, the answer is the bottom.
int CHoverWnd::SideOf(const RECT& work, int screenWidth, int screenHeight) {
  if (work.right - work.left < screenWidth) return work.left == 0 ? SIDE_RIGHT : SIDE_LEFT;
  if (work.bottom - work.top < screenHeight && work.top > 0) return SIDE_TOP;
  return SIDE_BOTTOM;
}

int CHoverWnd::GetBitmapWidth() const { return skin_.m_hObject ? const_cast<CBitmap&>(skin_).GetSize().cx : 0; }

int CHoverWnd::GetBitmapHeight() const { return skin_.m_hObject ? const_cast<CBitmap&>(skin_).GetSize().cy : 0; }

CPoint CHoverWnd::ShownPosition() const {
  const int w = GetBitmapWidth(), h = GetBitmapHeight();
  switch (side_) {
    case SIDE_RIGHT: return CPoint(work_.right - GetTotalWidth(), work_.bottom - margins_.cy - h);
    case SIDE_TOP: return CPoint(work_.right - margins_.cx - w, work_.top + margins_.cy + GetTailSpaceY());
    case SIDE_LEFT: return CPoint(work_.left + margins_.cx + GetTailSpaceX(), work_.bottom - margins_.cy - h);
    default: return CPoint(work_.right - margins_.cx - w, work_.bottom - GetTotalHeight());
  }
}

// Can be called in each state: it starts the slide from hidden, lets a running slide go on with
// the new text, and otherwise restarts the display time. The work area is read anew because the
// taskbar may have moved.
void CHoverWnd::Show(LPCSTR text, DWORD appearMs, DWORD showMs, DWORD disappearMs) {
  text_ = text ? text : "";
  appear_ = appearMs;
  show_ = showMs;
  disappear_ = disappearMs;
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work_, 0);
  side_ = SideOf(work_, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
  switch (state_) {
    case HOVER_HIDDEN: {
      // Has to run before the positions and step counts below, because a derived class lays out
      // its tail for the chosen side here.
      PrepareShow();
      const int w = GetBitmapWidth(), h = GetBitmapHeight();
      int steps = h;
      switch (side_) {
        case SIDE_RIGHT:
          start_ = CPoint(work_.right, work_.bottom - margins_.cy - h);
          steps = GetTotalWidth();
          break;
        case SIDE_TOP:
          start_ = CPoint(work_.right - margins_.cx - w, work_.top - h);
          steps = GetTotalHeight();
          break;
        case SIDE_LEFT:
          start_ = CPoint(work_.left - w, work_.bottom - margins_.cy - h);
          steps = GetTotalWidth();
          break;
        default: start_ = CPoint(work_.right - margins_.cx - w, work_.bottom); break;
      }
      const int ticks = steps / (step_ > 0 ? step_ : 1);
      // Spreads the time over the steps: 150 pixels in steps of 5 are 30 ticks, so 300 ms give a
      // 10 ms period. The period is at least 1, also when the way is shorter than one step.
      appearPeriod_ = ticks > 0 ? std::max<UINT>(1, appear_ / static_cast<UINT>(ticks)) : 1;
      disappearPeriod_ = ticks > 0 ? std::max<UINT>(1, disappear_ / static_cast<UINT>(ticks)) : 1;
      MoveToPosition(start_);
      ApplyRegion();
      ShowWindow(SW_SHOWNOACTIVATE);
      SetTimer(kAppear, appearPeriod_);
      break;
    }
    case HOVER_APPEARING: Invalidate(); break;
    case HOVER_SHOWN:
      Invalidate();
      // Setting a running timer again restarts it, so the full time counts from this call.
      SetTimer(kShown, show_);
      break;
    case HOVER_DISAPPEARING:
      KillTimer(kDisappear);
      SetTimer(kShown, show_);
      // Jumps back to the full position without a slide, and before SetState, whose override
      // rebuilds the window region for the shown state.
      MoveToPosition(ShownPosition());
      SetState(HOVER_SHOWN);
      break;
  }
}

void CHoverWnd::Hide() {
  // Indexed by state_, so the order has to match the HOVER_ values from hidden to disappearing.
  static const UINT timers[4] = {0, kAppear, kShown, kDisappear};
  if (state_ > HOVER_HIDDEN && state_ <= HOVER_DISAPPEARING) KillTimer(timers[state_]);
  // Killed in addition because Show starts this timer while state_ is still hidden; only the first
  // tick changes it, and a Hide before that would miss the timer.
  KillTimer(kAppear);
  SetWindowPos(nullptr, 0, 0, 0, 0, SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(SW_HIDE);
  SetState(HOVER_HIDDEN);
  OnHidden();
}

// `p` is where the body goes, not the window: the origin is subtracted so that room for a tail
// above or left of the body does not shift it.
void CHoverWnd::MoveToPosition(CPoint p) {
  position_ = p;
  const CPoint origin = GetOrigin();
  const CSize size = WindowSize();
  SetWindowPos(nullptr, p.x - origin.x, p.y - origin.y, size.cx, size.cy,
               SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOOWNERZORDER);
  Invalidate();
}

void CHoverWnd::ApplyRegion() {
  // Windows owns the region after SetWindowRgn, so GetWindowRegion has to hand out a fresh handle
  // on each call. Null leaves the present shape.
  if (HRGN r = GetWindowRegion()) SetWindowRgn(r, TRUE);
}

// Moves each axis by at most step_ and stops exactly at the target: 7 pixels with a step of 5 take
// 5, then 2. TRUE means both axes have arrived.
bool CHoverWnd::Step(CPoint target) {
  CPoint p = position_;
  auto toward = [this](LONG& v, LONG to) {
    if (v < to)
      v = std::min<LONG>(to, v + step_);
    else if (v > to)
      v = std::max<LONG>(to, v - step_);
  };
  toward(p.x, target.x);
  toward(p.y, target.y);
  MoveToPosition(p);
  return p == target;
}

// Moves the state machine on by one tick and tells whether the id was one of its own, so a derived
// class can handle the others.
bool CHoverWnd::HoverTimer(UINT_PTR id) {
  switch (id) {
    case kAppear:
      if (state_ != HOVER_APPEARING) SetState(HOVER_APPEARING);
      if (Step(ShownPosition())) {
        KillTimer(kAppear);
        SetState(HOVER_SHOWN);
        ApplyRegion();
        SetTimer(kShown, show_);
      }
      return true;
    case kShown:
      // Window timers repeat, so this one is stopped to act only once per showing.
      KillTimer(kShown);
      SetTimer(kDisappear, disappearPeriod_);
      return true;
    case kDisappear:
      if (state_ != HOVER_DISAPPEARING) SetState(HOVER_DISAPPEARING);
      if (Step(start_)) Hide();
      return true;
  }
  return false;
}

void CHoverWnd::OnTimer(UINT_PTR id) { HoverTimer(id); }

// A tracking request ends once its hover or leave message has been sent, so each move asks again.
// The 1 ms hover time makes the highlight nearly immediate.
void CHoverWnd::OnMouseMove(UINT flags, CPoint p) {
  TRACKMOUSEEVENT t{};
  t.cbSize = sizeof t;
  t.dwFlags = TME_HOVER | TME_LEAVE;
  t.hwndTrack = m_hWnd;
  t.dwHoverTime = 1;
  TrackMouseEvent(&t);
  CSkinWnd::OnMouseMove(flags, p);
}

LRESULT CHoverWnd::OnMouseHoverMsg(WPARAM, LPARAM) {
  hover_ = true;
  Invalidate();
  UpdateWindow();
  return 0;
}

LRESULT CHoverWnd::OnMouseLeaveMsg(WPARAM, LPARAM) {
  hover_ = false;
  Invalidate();
  return 0;
}

void CHoverWnd::OnLButtonUp(UINT flags, CPoint p) {
  // Posted, not sent, so the owner reacts after this handler has returned.
  if (owner_ && owner_->m_hWnd) ::PostMessageA(owner_->m_hWnd, kClickMessage, 0, 0);
  CSkinWnd::OnLButtonUp(flags, p);
}

BOOL CHoverWnd::OnSetCursor(CWnd*, UINT hit, UINT) {
  if (hit == HTCLIENT && cursor_) {
    ::SetCursor(cursor_);
    return TRUE;
  }
  return static_cast<BOOL>(Default());
}

void CHoverWnd::DrawBackground(CDC* dc) {
  CBitmap* b = GetCurrentBitmap();
  if (!b) return;
  CDC mem;
  mem.CreateCompatibleDC(dc);
  mem.SelectObject(b);
  const CSize s = b->GetSize();
  const CPoint o = GetOrigin();
  dc->BitBlt(o.x, o.y, s.cx, s.cy, &mem, 0, 0, SRCCOPY);
  mem.DeleteDC();
}

void CHoverWnd::PaintFace(CDC* dc) {
  DrawElements(dc);
  if (text_.IsEmpty()) return;
  CFont* old = dc->SelectObject(hover_ ? &hoverFont_ : &font_);
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(hover_ ? hoverColor_ : normalColor_);
  // textRect_ is relative to the body and is moved by the origin to window coordinates.
  CRect r = textRect_;
  r.OffsetRect(GetOrigin().x, GetOrigin().y);
  dc->DrawText(text_, &r, DT_CENTER | DT_VCENTER | DT_WORDBREAK | DT_END_ELLIPSIS);
  if (old) dc->SelectObject(old);
}

// ---- CVanduTaskbarNotifier ----

BEGIN_MESSAGE_MAP(CVanduTaskbarNotifier, CHoverWnd)
  ON_WM_TIMER()
END_MESSAGE_MAP()

BOOL CVanduTaskbarNotifier::LoadSideBitmaps(const UINT ids[4], COLORREF outline) {
  for (int i = 0; i < 4; ++i) {
    sides_[i].DeleteObject();
    if (!sides_[i].LoadBitmap(ids[i])) return FALSE;
    sizes_[i] = sides_[i].GetSize();
    if (g_sideRuns[i].empty()) g_sideRuns[i] = Runs(sides_[i], 0, sizes_[i].cx, sizes_[i].cy, outline);
  }
  return TRUE;
}

CBitmap* CVanduTaskbarNotifier::GetCurrentBitmap() {
  return sides_[side_].m_hObject ? &sides_[side_] : CHoverWnd::GetCurrentBitmap();
}

// Has to make the same choice as GetCurrentBitmap, or the positions would not fit the picture that
// is drawn.
int CVanduTaskbarNotifier::GetBitmapWidth() const {
  return sides_[side_].m_hObject ? sizes_[side_].cx : CHoverWnd::GetBitmapWidth();
}

int CVanduTaskbarNotifier::GetBitmapHeight() const {
  return sides_[side_].m_hObject ? sizes_[side_].cy : CHoverWnd::GetBitmapHeight();
}

void CVanduTaskbarNotifier::PrepareShow() { PlaceTail(); }

// Reserves 40 pixels on the taskbar's side and centres the 16-wide tail on the body's edge. At the
// top the body starts at y = 40 and the tail at 40 - 20 = 20, so its base meets the body and 20
// pixels stay free above the point.
void CVanduTaskbarNotifier::PlaceTail() {
  const int w = GetBitmapWidth(), h = GetBitmapHeight();
  constexpr int kSpace = 40, kWide = 16, kLong = 20;
  switch (side_) {
    case SIDE_RIGHT:
      tail_ = CSize(kSpace, 0);
      bodyOffset_ = CPoint(0, 0);
      tailAt_ = CPoint(w, h / 2 - kWide / 2);
      break;
    case SIDE_TOP:
      tail_ = CSize(0, kSpace);
      bodyOffset_ = CPoint(0, kSpace);
      tailAt_ = CPoint(w / 2 - kWide / 2, kSpace - kLong);
      break;
    case SIDE_LEFT:
      tail_ = CSize(kSpace, 0);
      bodyOffset_ = CPoint(kSpace, 0);
      tailAt_ = CPoint(kSpace - kLong, h / 2 - kWide / 2);
      break;
    default:
      tail_ = CSize(0, kSpace);
      bodyOffset_ = CPoint(0, 0);
      tailAt_ = CPoint(w / 2 - kWide / 2, h);
      break;
  }
  BuildTailRegion();
}

void CVanduTaskbarNotifier::BuildTailRegion() {
  // A triangle 16 wide and 20 long whose point faces the taskbar.
  constexpr int kWide = 16, kLong = 20;
  std::vector<CRect> runs;
  for (int k = 0; k < kLong; ++k) {
    // Half the width at distance k from the body: 8 at k = 0, 4 at k = 10. At k = 19 the division
    // gives 0 and the minimum of 1 keeps the tip 2 pixels wide.
    const int half = std::max(1, (kWide / 2) * (kLong - k) / kLong);
    switch (side_) {
      case SIDE_RIGHT: runs.emplace_back(k, kWide / 2 - half, k + 1, kWide / 2 + half); break;
      case SIDE_LEFT: runs.emplace_back(kLong - 1 - k, kWide / 2 - half, kLong - k, kWide / 2 + half); break;
      case SIDE_TOP: runs.emplace_back(kWide / 2 - half, kLong - 1 - k, kWide / 2 + half, kLong - k); break;
      default: runs.emplace_back(kWide / 2 - half, k, kWide / 2 + half, k + 1); break;
    }
  }
  MakeRegion(runs, tailAt_, &tailRegion_);
}

HRGN CVanduTaskbarNotifier::GetWindowRegion() {
  if (g_sideRuns[side_].empty()) return nullptr;
  CRgn whole;
  MakeRegion(g_sideRuns[side_], bodyOffset_, &whole);
  // The tail belongs to the window's shape only while it is shown, so it does not appear during a
  // slide. Detach below passes the handle on; otherwise `whole` would delete it on return.
  if (state_ == HOVER_SHOWN && tailRegion_.m_hObject) whole.CombineRgn(&whole, &tailRegion_, RGN_OR);
  return static_cast<HRGN>(whole.Detach());
}

void CVanduTaskbarNotifier::SetState(int state) {
  // Kept before the base call so that blinking starts and stops only on entering or leaving the
  // shown state. ApplyRegion comes after that call because the region depends on the state.
  const int old = state_;
  CHoverWnd::SetState(state);
  if (state == HOVER_SHOWN && old != HOVER_SHOWN) {
    blink_ = 0;
    SetTimer(kBlink, blinkPeriod_);
    ApplyRegion();
  } else if (old == HOVER_SHOWN && state != HOVER_SHOWN) {
    KillTimer(kBlink);
    ApplyRegion();
  }
}

bool CVanduTaskbarNotifier::NotifierTimer(UINT_PTR id) {
  if (id == kBlink) {
    OnBlink();
    return true;
  }
  return HoverTimer(id);
}

void CVanduTaskbarNotifier::OnTimer(UINT_PTR id) { NotifierTimer(id); }

void CVanduTaskbarNotifier::DrawBackground(CDC* dc) {
  CRect c;
  GetClientRect(&c);
  dc->FillSolidRect(&c, RGB(0, 0, 0));
  CHoverWnd::DrawBackground(dc);
}

void CVanduTaskbarNotifier::PaintFace(CDC* dc) {
  CHoverWnd::PaintFace(dc);
  if (state_ != HOVER_SHOWN) return;
  CRect box;
  // Paints exactly the points of the tail's region, so colour and window shape agree.
  if (tailRegion_.m_hObject && tailRegion_.GetRgnBox(&box))
    for (int y = box.top; y < box.bottom; ++y)
      for (int x = box.left; x < box.right; ++x)
        if (tailRegion_.PtInRegion(x, y)) dc->SetPixel(x, y, RGB(23, 230, 0));
}

// ---- CCornerNotifier ----

BEGIN_MESSAGE_MAP(CCornerNotifier, CVanduTaskbarNotifier)
  ON_WM_TIMER()
  ON_WM_LBUTTONDBLCLK()
  ON_WM_CLOSE()
END_MESSAGE_MAP()

CCornerNotifier::CCornerNotifier() : CVanduTaskbarNotifier(IDD_CORNER_NOTIFIER, nullptr) {}

BOOL CCornerNotifier::OnInitDialog() {
  CVanduTaskbarNotifier::OnInitDialog();
  const UINT sides[4] = {IDB_NOTIFIER_BODY, IDB_NOTIFIER_BODY, IDB_NOTIFIER_BODY, IDB_NOTIFIER_LEFT};
  LoadSideBitmaps(sides, RGB(0, 0, 0));
  SetTimer(kIconFrame, 100);
  icon_.LoadBitmapStrip(AfxGetResourceHandle(), IDB_NOTIFIER_ICON, 15);
  icon_.SetRect(0, 0, 38, 38);
  icon_.SetTransparentColour(RGB(255, 0, 0));
  AddElement(&icon_);
  CloseButton().SetVisible(false);
  CloseButton().SetEnabled(false);
  ::SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  const UINT tails[4] = {IDB_NOTIFIER_TAIL_BOTTOM, IDB_NOTIFIER_TAIL_RIGHT, IDB_NOTIFIER_TAIL_TOP,
                         IDB_NOTIFIER_TAIL_LEFT};
  for (int i = 0; i < 4; ++i) {
    // A tail that does not load leaves its runs empty and its bitmap without a handle, which
    // PaintFace tests before drawing.
    if (!tails_[i].LoadBitmap(tails[i])) continue;
    const CSize s = tails_[i].GetSize();
    // The strip holds three blink frames side by side, so frame f starts at f times this width.
    tailFrame_[i] = CSize(s.cx / 3, s.cy);
    for (int f = 0; f < 3; ++f)
      if (g_tailRuns[i][f].empty())
        g_tailRuns[i][f] = Runs(tails_[i], f * tailFrame_[i].cx, tailFrame_[i].cx, tailFrame_[i].cy, RGB(0, 0, 0));
  }
  return TRUE;
}

void CCornerNotifier::PlaceTail() {
  CVanduTaskbarNotifier::PlaceTail();
  // Offsets from the body's corner in the order below, right, above, left. Above, -32 plus the
  // body offset of 40 gives y = 8, which is inside the window.
  static const CPoint kTail[4] = {{180, 48}, {224, 12}, {180, -32}, {-32, 12}};
  const CPoint iconAt = side_ == SIDE_LEFT ? CPoint(6, 6) : CPoint(180, 6);
  icon_.SetRect(iconAt.x + bodyOffset_.x, iconAt.y + bodyOffset_.y, iconAt.x + bodyOffset_.x + 38,
                iconAt.y + bodyOffset_.y + 38);
  tailAt_ = CPoint(kTail[side_].x + bodyOffset_.x, kTail[side_].y + bodyOffset_.y);
  // Built again because tailAt_ has changed since the base call laid out its own tail.
  BuildTailRegion();
}

void CCornerNotifier::BuildTailRegion() { MakeRegion(g_tailRuns[side_][blink_ % 3], tailAt_, &tailRegion_); }

void CCornerNotifier::OnBlink() {
  ++blink_;
  BuildTailRegion();
  CRect box;
  if (tailRegion_.m_hObject && tailRegion_.GetRgnBox(&box)) InvalidateRect(&box);
  // Each frame has its own outline, so the window's shape has to follow; pixels outside the old
  // shape would not show.
  ApplyRegion();
}

void CCornerNotifier::PaintFace(CDC* dc) {
  // Calls past the direct base on purpose of shape: that one would fill the tail's region with a
  // flat colour, while here the tail is copied from its bitmap.
  CHoverWnd::PaintFace(dc);
  if (state_ != HOVER_SHOWN || !tails_[side_].m_hObject) return;
  CDC mem;
  mem.CreateCompatibleDC(dc);
  mem.SelectObject(&tails_[side_]);
  const CSize f = tailFrame_[side_];
  // Black is left out here just as Runs leaves it out of the region, so picture and outline match.
  dc->TransparentBlt(tailAt_.x, tailAt_.y, f.cx, f.cy, &mem, (blink_ % 3) * f.cx, 0, f.cx, f.cy, RGB(0, 0, 0));
  mem.DeleteDC();
}

void CCornerNotifier::OnTimer(UINT_PTR id) {
  if (id == kIconFrame) {
    icon_.NextFrame();
    SetTimer(kIconFrame, 100);
    return;
  }
  NotifierTimer(id);
}

void CCornerNotifier::OnLButtonDblClk(UINT, CPoint) { Hide(); }

void CCornerNotifier::OnHidden() {
  KillTimer(kBlink);
  // Cleared at once so that CreateCornerNotifier can make a new window while WM_CLOSE is still
  // queued. Closing is posted because Hide may be running inside this window's own timer or mouse
  // handler.
  if (g_notifier == this) g_notifier = nullptr;
  ::PostMessageA(m_hWnd, WM_CLOSE, 0, 0);
}

void CCornerNotifier::OnClose() {
  KillTimer(kIconFrame);
  DestroyWindow();
}

// Returns null both when a notifier is already up and when the window cannot be created, so
// callers have to test the result. Only a window that was really created is entered in g_notifier.
CCornerNotifier* CreateCornerNotifier() {
  if (g_notifier) return nullptr;
  auto* n = new CCornerNotifier;
  if (!n->Create(IDD_CORNER_NOTIFIER, nullptr)) {
    delete n;
    return nullptr;
  }
  g_notifier = n;
  return n;
}

void HideCornerNotifier() {
  if (g_notifier) g_notifier->Hide();
}

CCornerNotifier* CurrentCornerNotifier() { return g_notifier; }
