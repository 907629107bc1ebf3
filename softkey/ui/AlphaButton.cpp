// CAlphaButton: a three-frame bitmap button that fades between its normal, hover and pressed faces.
#include "AlphaButton.h"

#include <cstring>

// Draws a push button from one bitmap of three side-by-side frames and fades from one to the next.
// LoadFromResource comes first: it fills memDC_, one region per frame and the picture in shown_,
// and nothing is drawn before memDC_ exists. The mouse handlers pick a state through StartFade,
// whose timer has FadeStep blend that frame into shown_ tick by tick. DrawItem copies shown_ to
// the screen while the button is hovered or fading, and the first frame otherwise. A disabled
// button is clipped to the first frame's shape until OnEnable gives the rectangle back.
BEGIN_MESSAGE_MAP(CAlphaButton, CButton)
  ON_WM_MOUSEMOVE()
  ON_WM_TIMER()
  ON_WM_LBUTTONDOWN()
  ON_WM_LBUTTONUP()
  ON_WM_ENABLE()
  ON_WM_SETCURSOR()
  ON_WM_MOUSEHOVER()
  ON_WM_MOUSELEAVE()
  ON_WM_CTLCOLOR_REFLECT()
END_MESSAGE_MAP()

CAlphaButton::CAlphaButton() { hollow_.CreateStockObject(HOLLOW_BRUSH); }
CAlphaButton::~CAlphaButton() {
  memDC_.DeleteDC();
  // The brush is a stock object, so it is let go rather than deleted with the member.
  hollow_.Detach();
}

void CAlphaButton::PreSubclassWindow() { ModifyStyle(BS_TYPEMASK, BS_OWNERDRAW); }

bool CAlphaButton::BitmapToRegion(CBitmap& bmp, int x0, int w, int h, COLORREF key, BYTE tol, CRgn& out) {
  // The frame as 32-bit top-down pixels.
  BITMAP bm;
  if (!bmp.GetBitmap(&bm) || w <= 0 || h <= 0) return false;
  BITMAPINFO bmi{};
  // The negative height asks for top-down rows, so row y starts at y * bmWidth in px.
  bmi.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), bm.bmWidth, -bm.bmHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  std::vector<uint32_t> px(static_cast<size_t>(bm.bmWidth) * bm.bmHeight);
  HDC screen = ::GetDC(nullptr);
  GetDIBits(screen, bmp, 0, static_cast<UINT>(bm.bmHeight), px.data(), &bmi, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, screen);
  // The range reaches upwards only: magenta (255, 0, 255) with tolerance 16 matches red 255, green
  // 0 to 16 and blue 255.
  auto hi = [tol](int v) { return std::min(255, v + tol); };
  const int lr = GetRValue(key), lg = GetGValue(key), lb = GetBValue(key);
  const int hr = hi(lr), hg = hi(lg), hb = hi(lb);
  out.DeleteObject();
  out.CreateRectRgn(0, 0, 0, 0);
  std::vector<RECT> rects;
  rects.reserve(100);
  auto flush = [&] {
    if (rects.empty()) return;
    std::vector<BYTE> buf(sizeof(RGNDATAHEADER) + rects.size() * sizeof(RECT));
    auto* d = reinterpret_cast<RGNDATA*>(buf.data());
    d->rdh = RGNDATAHEADER{sizeof(RGNDATAHEADER), RDH_RECTANGLES, static_cast<DWORD>(rects.size()), 0, {0, 0, w, h}};
    std::memcpy(d->Buffer, rects.data(), rects.size() * sizeof(RECT));
    CRgn part;
    part.CreateFromData(nullptr, static_cast<int>(buf.size()), d);
    out.CombineRgn(&out, &part, RGN_OR);
    rects.clear();
  };
  for (int y = 0; y < h && y < bm.bmHeight; ++y) {
    int x = 0;
    while (x < w) {
      auto transparent = [&](int xx) {
        uint32_t p = px[static_cast<size_t>(y) * bm.bmWidth + x0 + xx];
        int b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
        return r >= lr && r <= hr && g >= lg && g <= hg && b >= lb && b <= hb;
      };
      while (x < w && transparent(x)) ++x;
      int start = x;
      while (x < w && !transparent(x)) ++x;
      if (x > start) {
        if (rects.size() == rects.capacity()) rects.reserve(rects.size() + 100);
        // One run of opaque pixels, one row high; the right and bottom edges are exclusive, as
        // RECT wants.
        rects.push_back(RECT{start, y, x, y + 1});
        // Long lists are merged in batches of 2000 rectangles; the flush after the loops adds the
        // rest.
        if (rects.size() == 2000) flush();
      }
    }
  }
  flush();
  return true;
}

BOOL CAlphaButton::LoadFromResource(UINT id, COLORREF transparent) {
  bitmap_.DeleteObject();
  if (!bitmap_.LoadBitmap(id)) return FALSE;
  transparent_ = transparent;
  CSize s = bitmap_.GetSize();
  // A bitmap 90 pixels wide gives frames at x = 0, 30 and 60, the offsets that state_ * frameW_
  // selects later.
  frameW_ = s.cx / 3;
  frameH_ = s.cy;
  regions_.clear();
  for (int f = 0; f < 3; ++f) {
    auto r = std::make_unique<CRgn>();
    BitmapToRegion(bitmap_, f * frameW_, frameW_, frameH_, transparent, 0x10, *r);
    regions_.push_back(std::move(r));
  }
  memDC_.DeleteDC();
  memDC_.CreateCompatibleDC(nullptr);
  memDC_.SelectObject(&bitmap_);
  if (m_hWnd) {
    CRgn rect;
    rect.CreateRectRgn(0, 0, frameW_, frameH_);
    // The window owns the region from here on, hence the Detach.
    SetWindowRgn(static_cast<HRGN>(rect.Detach()), TRUE);
    SetWindowPos(nullptr, 0, 0, frameW_, frameH_, SWP_NOMOVE | SWP_NOZORDER);
  }
  // Needs the new bitmap in memDC_ already, since it copies the first frame from there.
  ResetShown();
  return TRUE;
}

void CAlphaButton::ResetShown() {
  shown_.DeleteObject();
  shown_.CreateCompatibleBitmap(nullptr, std::max(frameW_, 1), std::max(frameH_, 1));
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  dc.SelectObject(&shown_);
  dc.FillSolidRect(0, 0, frameW_, frameH_, transparent_);
  dc.BitBlt(0, 0, frameW_, frameH_, &memDC_, 0, 0, SRCCOPY);
  dc.DeleteDC();
}

void CAlphaButton::StartFade(int state) {
  state_ = state;
  // Only the alpha restarts; shown_ keeps its pixels, so a fade cut short continues from the mixed
  // picture instead of jumping.
  alpha_ = 0;
  fading_ = true;
  SetTimer(kFadeTimer, 10, nullptr);
}

void CAlphaButton::OnMouseHover(UINT, CPoint) {
  hovering_ = true;
  StartFade(1);
}

void CAlphaButton::OnMouseLeave() {
  hovering_ = false;
  // Tracking ends once the leave is reported, so the next mouse move has to ask for it again.
  trackingArmed_ = true;
  StartFade(0);
}

void CAlphaButton::OnLButtonDown(UINT, CPoint) {
  StartFade(2);
  Default();
}

void CAlphaButton::OnLButtonUp(UINT, CPoint) {
  StartFade(1);
  Default();
}

void CAlphaButton::OnMouseMove(UINT, CPoint) {
  if (trackingArmed_) {
    TRACKMOUSEEVENT tme{sizeof tme, TME_HOVER | TME_LEAVE, m_hWnd, 1};
    _TrackMouseEvent(&tme);
    trackingArmed_ = false;
  }
  Default();
}

void CAlphaButton::OnTimer(UINT_PTR id) {
  if (id != kFadeTimer) {
    Default();
    return;
  }
  if (alpha_ < 255) {
    // From 0 in steps of 3, alpha reaches 255 on the 85th tick; that last blend replaces the old
    // picture fully and the timer stops.
    alpha_ = std::min(alpha_ + 3, 255);
    FadeStep();
  }
  if (alpha_ >= 255) {
    KillTimer(kFadeTimer);
    fading_ = false;
  }
}

// One fade step: the state's frame blended at the current alpha over what
// the button shows, outside the frame's opaque pixels the see-through colour.
void CAlphaButton::FadeStep() {
  if (!memDC_.m_hDC || frameW_ <= 0) return;
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  dc.SelectObject(&shown_);
  blend_.SourceConstantAlpha = static_cast<BYTE>(alpha_);
  dc.AlphaBlend(0, 0, frameW_, frameH_, &memDC_, state_ * frameW_, 0, frameW_, frameH_, blend_);
  CRgn outside;
  outside.CreateRectRgn(0, 0, frameW_, frameH_);
  // Blending also mixes the see-through colour with the old frame, and DrawItem's TransparentBlt
  // would show such tints. Painting everything outside the new frame's shape in the pure colour
  // removes them.
  outside.CombineRgn(&outside, regions_[state_].get(), RGN_DIFF);
  CBrush key(transparent_);
  dc.FillRgn(&outside, &key);
  dc.DeleteDC();
  Invalidate(FALSE);
}

void CAlphaButton::DrawItem(LPDRAWITEMSTRUCT dis) {
  CDC* dc = CDC::FromHandle(dis->hDC);
  if (!dc || !memDC_.m_hDC) return;
  if (!enabled_) {
    CRgn r;
    r.CreateRectRgn(0, 0, 0, 0);
    // A copy is handed over because SetWindowRgn takes the region, while regions_[0] is needed
    // again. The clipping keeps the grey veil below inside the button's shape.
    r.CombineRgn(regions_[0].get(), nullptr, RGN_COPY);
    SetWindowRgn(static_cast<HRGN>(r.Detach()), TRUE);
    dc->TransparentBlt(0, 0, frameW_, frameH_, &memDC_, 0, 0, frameW_, frameH_, transparent_);
    CDC veil;
    veil.CreateCompatibleDC(dc);
    CBitmap grey;
    grey.CreateCompatibleBitmap(dc, frameW_, frameH_);
    veil.SelectObject(&grey);
    veil.FillSolidRect(0, 0, frameW_, frameH_, RGB(100, 100, 100));
    // Grey at 100 of 255, about 39 percent, over the first frame.
    dc->AlphaBlend(0, 0, frameW_, frameH_, &veil, 0, 0, frameW_, frameH_, BLENDFUNCTION{AC_SRC_OVER, 0, 100, 0});
    veil.DeleteDC();
    return;
  }
  if (hovering_ || fading_) {
    // The fade's picture (on Windows the fade draws straight to the screen).
    CDC shown;
    shown.CreateCompatibleDC(dc);
    shown.SelectObject(&shown_);
    dc->TransparentBlt(0, 0, frameW_, frameH_, &shown, 0, 0, frameW_, frameH_, transparent_);
    shown.DeleteDC();
    return;
  }
  dc->TransparentBlt(0, 0, frameW_, frameH_, &memDC_, 0, 0, frameW_, frameH_, transparent_);
}

void CAlphaButton::OnEnable(BOOL enable) {
  Default();
  enabled_ = enable != FALSE;
  if (enabled_) {
    CRgn rect;
    rect.CreateRectRgn(0, 0, frameW_, frameH_);
    SetWindowRgn(static_cast<HRGN>(rect.Detach()), TRUE);
  }
  Invalidate();
}

BOOL CAlphaButton::OnSetCursor(CWnd*, UINT, UINT) {
  ::SetCursor(LoadCursorA(nullptr, IDC_HAND));
  return TRUE;
}

HBRUSH CAlphaButton::CtlColor(CDC*, UINT) { return static_cast<HBRUSH>(hollow_.m_hObject); }
