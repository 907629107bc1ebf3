// The skin elements (image buttons, check boxes, radio buttons, pictures, texts) and their host window.
#include "SkinElements.h"

#include <QPainter>

// ---- CSkinElement ----

CSkinElement::CSkinElement() : bkColor_(GetSysColor(COLOR_BTNFACE)) {}
CSkinElement::~CSkinElement() = default;

void CSkinElement::SetFocused(bool focused) {
  if (focusable_) focused_ = focused;
}

void CSkinElement::Invalidate(bool erase) {
  // Does nothing until the element has a host whose window exists, so the setters can run before
  // the dialog is created; the first paint then shows the stored state.
  if (host_ && host_->m_hWnd) host_->InvalidateRect(&rect_, erase);
}

void CSkinElement::SetHot(bool hot) {
  if (hot_ == hot) return;
  hot_ = hot;
  Invalidate();
}

void CSkinElement::SetRect(const CRect& r) {
  if (r == rect_) return;
  // Two repaints are needed: this one clears the place being left, the one after the assignment
  // draws the element in its new place.
  Invalidate();
  rect_ = r;
  Invalidate();
}

void CSkinElement::Offset(int dx, int dy) {
  rect_.OffsetRect(dx, dy);
  Invalidate();
}

void CSkinElement::RequestFocus() {
  if (host_) host_->FocusElement(this);
}

void CSkinElement::SetTransparent(bool t) {
  if (transparent_ == t) return;
  transparent_ = t;
  Invalidate();
}

void CSkinElement::SetBkColor(COLORREF c) {
  if (bkColor_ == c) return;
  bkColor_ = c;
  Invalidate();
}

void CSkinElement::SetTextColor(COLORREF c) {
  if (textColor_ == c) return;
  textColor_ = c;
  Invalidate();
}

void CSkinElement::SetText(const CString& text) {
  text_ = text;
  Invalidate();
}

void CSkinElement::SetVisible(bool v) {
  if (visible_ == v) return;
  visible_ = v;
  Invalidate();
}

// Builds the font in two steps because CreatePointFont takes no weight: the point font is read
// back as a LOGFONT, given the weight and created again. The old font is dropped after both steps
// have worked, so a failure leaves the element's font as it was. The size is in tenths of a point:
// 90 means 9 points.
BOOL CSkinElement::SetFont(int tenths, int weight, LPCSTR face) {
  CFont point;
  if (!point.CreatePointFont(tenths, face)) return FALSE;
  LOGFONT lf;
  point.GetLogFont(&lf);
  lf.lfWeight = weight;
  CFont made;
  if (!made.CreateFontIndirect(&lf)) return FALSE;
  font_.DeleteObject();
  font_.Attach(made.Detach());
  return TRUE;
}

// A translucent fill: the highlight colour at 30 of 255.
void CSkinElement::DrawHighlight(CDC* dc) {
  if (!dc || !dc->Painter()) return;
  QColor c(GetRValue(highlight_), GetGValue(highlight_), GetBValue(highlight_), 30);
  dc->Painter()->fillRect(QRect(rect_.left, rect_.top, rect_.Width(), rect_.Height()), c);
}

// ---- CSkinImageButton ----

CSkinImageButton::~CSkinImageButton() = default;

void CSkinImageButton::SetBitmaps(HBITMAP normal, HBITMAP hot, HBITMAP pressed, COLORREF transparent) {
  states_[0] = normal;
  states_[1] = hot;
  states_[2] = pressed;
  transparent_ = transparent;
}

void CSkinImageButton::SetHot(bool hot) {
  // Any change of the hot state ends a press. It must come before the base call, which stores the
  // new hot_ and would hide the change.
  if (hot != hot_) pressed_ = false;
  CSkinElement::SetHot(hot);
}

void CSkinImageButton::OnMouseDown(UINT, int, int) {
  if (hot_ && !pressed_) {
    pressed_ = true;
    Invalidate();
  }
}

// Leaving while pressed clears the pressed look; the release then calls nothing.
void CSkinImageButton::OnMouseLeave() {
  if (!pressed_) return;
  pressed_ = false;
  Invalidate();
}

// A click needs the press and the release on the same button: pressed_ must still be set and the
// release point must lie inside. Pressing, dragging off and coming back gives no click, since
// OnMouseLeave has cleared pressed_. The callback runs last, when the button's own state is
// settled.
void CSkinImageButton::OnMouseUp(UINT, int x, int y) {
  if (!hot_) {
    pressed_ = false;
    return;
  }
  if (pressed_) {
    Invalidate();
    pressed_ = false;
    if (HitTest(x, y) && click_) click_(this);
  }
}

// Tries three sources in turn: the image list, the state bitmaps, then a system push button.
// Images and bitmaps share one order: 0 normal, 1 hot, 2 pressed.
void CSkinImageButton::Draw(CDC* dc) {
  if (images_ && images_->GetImageCount() > 0) {
    int i = !hot_ ? 0 : pressed_ ? 2 : 1;
    // A list with too few images falls back to the normal one: with two images, the pressed index
    // 2 becomes 0.
    if (i >= images_->GetImageCount()) i = 0;
    images_->DrawScaled(dc, i, rect_);
    return;
  }
  HBITMAP b = pressed_ && hot_ ? states_[2] : hot_ ? states_[1] : states_[0];
  if (!b) b = states_[0];
  if (b) {
    CDC mem;
    mem.CreateCompatibleDC(dc);
    mem.SelectObject(static_cast<HGDIOBJ>(b));
    CSize s = CBitmap::FromHandle(b)->GetSize();
    // The colour value -1 means no transparent colour, so the bitmap is copied whole.
    if (transparent_ == static_cast<COLORREF>(-1))
      dc->StretchBlt(rect_.left, rect_.top, rect_.Width(), rect_.Height(), &mem, 0, 0, s.cx, s.cy, SRCCOPY);
    else
      dc->TransparentBlt(rect_.left, rect_.top, rect_.Width(), rect_.Height(), &mem, 0, 0, s.cx, s.cy, transparent_);
    return;
  }
  CRect r = rect_;
  dc->DrawFrameControl(&r, DFC_BUTTON,
                       DFCS_BUTTONPUSH | (hot_ && pressed_ ? DFCS_PUSHED : 0) | (!hot_ ? DFCS_INACTIVE : 0));
}

// ---- CSkinCheckBox ----

void CSkinCheckBox::Draw(CDC* dc) {
  // The box needs 10 pixels each way plus its left margin, so anything under 12 is not drawn at
  // all.
  if (rect_.Width() < 12 || rect_.Height() < 12) return;
  if (!transparent_) dc->FillSolidRect(&rect_, bkColor_);
  int cy = (rect_.top + rect_.bottom) / 2;
  // A 10 pixel square centred on the height: for a rectangle from (0, 0) to (100, 20), cy is 10
  // and the box runs from (1, 5) to (11, 15). The text starts at 14, three pixels to its right.
  CRect box(rect_.left + 1, cy - 5, rect_.left + 11, cy + 5);
  dc->FillSolidRect(&box, box_);
  if (checked_) {
    COLORREF c = readOnly_ ? RGB(206, 203, 189) : tick_;
    // The tick as seven columns, each with its first and last row. It falls for three columns to
    // rows 4-6 and climbs for four to rows 0-2. Both offsets start one pixel inside the box, so
    // with the box at (1, 5) column 2 fills x 4, y 10 to 12.
    static const int rows[7][2] = {{2, 4}, {3, 5}, {4, 6}, {3, 5}, {2, 4}, {1, 3}, {0, 2}};
    for (int col = 0; col < 7; ++col)
      for (int row = rows[col][0]; row <= rows[col][1]; ++row) dc->SetPixel(box.left + 1 + col, box.top + 1 + row, c);
  }
  CRect text(rect_.left + 14, rect_.top, rect_.right, rect_.bottom);
  CFont* old = font_.m_hObject ? dc->SelectObject(&font_) : nullptr;
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(textColor_);
  dc->DrawText(text_, &text, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
  if (old) dc->SelectObject(old);
  if (hot_) DrawHighlight(dc);
}

void CSkinCheckBox::Toggle(int x, int y) {
  if (readOnly_ || !HitTest(x, y)) return;
  // The state is flipped before the callback, which therefore reads the new value.
  checked_ = !checked_;
  Invalidate();
  if (click_) click_(this);
}

// ---- radios ----

CSkinRadio::~CSkinRadio() {
  // Leaving the group here keeps it from holding a dead pointer, and lets Remove pass the check
  // mark to another radio.
  if (group_) group_->Remove(this);
}

void CSkinRadio::Draw(CDC* dc) {
  if (rect_.Width() < 12 || rect_.Height() < 12) return;
  if (!transparent_) dc->FillSolidRect(&rect_, bkColor_);
  // Centre 6 and radius 5 give the circle the same span as the check box's square, left + 1 to
  // left + 11, so both kinds line up in a column.
  int cx = rect_.left + 6, cy = (rect_.top + rect_.bottom) / 2;
  QPainter* p = dc->Painter();
  if (p) {
    // The painter belongs to the device context, so its pen and brush are put back before the text
    // is drawn.
    p->save();
    p->setPen(Qt::NoPen);
    p->setBrush(QColor(GetRValue(circle_), GetGValue(circle_), GetBValue(circle_)));
    p->drawEllipse(QPointF(cx, cy), 5, 5);
    if (checked_) {
      p->setBrush(QColor(GetRValue(dot_), GetGValue(dot_), GetBValue(dot_)));
      p->drawEllipse(QPointF(cx, cy), 2, 2);
    }
    p->restore();
  }
  // A radio 14 pixels wide or less is just the circle, with no text.
  if (rect_.left + 14 < rect_.right) {
    CRect text(rect_.left + 14, rect_.top, rect_.right, rect_.bottom);
    CFont* old = font_.m_hObject ? dc->SelectObject(&font_) : nullptr;
    dc->SetBkMode(TRANSPARENT);
    dc->SetTextColor(textColor_);
    dc->DrawText(text_, &text, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
    if (old) dc->SelectObject(old);
  }
  if (hot_) DrawHighlight(dc);
}

void CSkinRadio::OnMouseDown(UINT, int x, int y) {
  if (group_ && HitTest(x, y)) group_->Select(this, true);
}

CSkinRadioGroup::~CSkinRadioGroup() {
  // Clears the back pointers so that radios outliving the group do not call Remove on it from
  // their destructors. Either side may be destroyed first.
  for (CSkinRadio* r : radios_) r->group_ = nullptr;
}

void CSkinRadioGroup::Renumber() {
  // Keeps index_ equal to the position in radios_; Add and Remove must both call it after changing
  // the list.
  for (size_t i = 0; i < radios_.size(); ++i) radios_[i]->index_ = static_cast<int>(i);
}

// Appends the radio and returns its index, or -1 for null. A radio sits in one group at a time, so
// it leaves its present one first; adding it again to the same group moves it to the end.
int CSkinRadioGroup::Add(CSkinRadio* radio) {
  if (!radio) return -1;
  if (radio->group_) radio->group_->Remove(radio);
  radio->group_ = this;
  radios_.push_back(radio);
  // The first radio added starts checked and later ones unchecked, whatever they were before:
  // adding A, B and C leaves A checked.
  radio->checked_ = radios_.size() == 1;
  Renumber();
  radio->Invalidate();
  return radio->index_;
}

void CSkinRadioGroup::Remove(CSkinRadio* radio) {
  auto it = std::find(radios_.begin(), radios_.end(), radio);
  if (it == radios_.end()) return;
  bool wasChecked = radio->checked_;
  radios_.erase(it);
  radio->group_ = nullptr;
  Renumber();
  // A group with members must keep one checked, so the first remaining radio takes over. The
  // select_ callback is not called for this.
  if (wasChecked && !radios_.empty()) {
    radios_.front()->checked_ = true;
    radios_.front()->Invalidate();
  }
}

// Ignores null, a radio of another group and one already checked, so pressing the checked radio
// again sends no notification. The callback runs after both the old and the new radio have
// changed, and GetChecked already returns the new one.
void CSkinRadioGroup::Select(CSkinRadio* radio, bool notify) {
  if (!radio || radio->group_ != this || radio->checked_) return;
  for (CSkinRadio* r : radios_)
    if (r != radio && r->checked_) {
      r->checked_ = false;
      r->Invalidate();
    }
  radio->checked_ = true;
  radio->Invalidate();
  if (notify && select_) select_(this, radio);
}

CSkinRadio* CSkinRadioGroup::GetChecked() const {
  for (CSkinRadio* r : radios_)
    if (r->checked_) return r;
  // Add, Remove and Select keep one radio checked while the group has members, so null stands for
  // an empty group.
  return nullptr;
}

// ---- CSkinImage ----

CSkinImage::CSkinImage() { enabled_ = false; }
CSkinImage::~CSkinImage() {
  if (icon_) DestroyIcon(icon_);
}

// The frames lie side by side in one bitmap. If loading fails, the current strip and its frame
// stay as they are.
BOOL CSkinImage::LoadBitmapStrip(HINSTANCE instance, UINT id, int frames) {
  HBITMAP b = ::LoadBitmapA(instance, MAKEINTRESOURCEA(id));
  if (!b) return FALSE;
  strip_.DeleteObject();
  strip_.Attach(b);
  // At least one frame, because NextFrame takes the remainder by frames_ and Draw divides by it.
  frames_ = std::max(frames, 1);
  frame_ = 0;
  return TRUE;
}

BOOL CSkinImage::LoadIcon(HINSTANCE instance, UINT id) {
  HICON i = ::LoadIconA(instance, MAKEINTRESOURCEA(id));
  if (!i) return FALSE;
  if (icon_) DestroyIcon(icon_);
  icon_ = i;
  return TRUE;
}

BOOL CSkinImage::LoadPngImage(HINSTANCE instance, UINT id, LPCSTR type) {
  auto img = LoadImageResource(instance, id, type);
  // The result is stored even when it is null: a failed load drops the earlier picture, and Draw
  // goes on to the icon or the strip.
  png_ = std::move(img);
  return png_ != nullptr;
}

void CSkinImage::NextFrame() {
  frame_ = (frame_ + 1) % frames_;
  if (strip_.m_hObject) Invalidate();
}

// The decoded picture comes first, then the icon, then the strip; the first one present is
// stretched to the rectangle.
void CSkinImage::Draw(CDC* dc) {
  if (png_ && dc->Painter()) {
    dc->Painter()->drawImage(QRect(rect_.left, rect_.top, rect_.Width(), rect_.Height()), png_->image);
    return;
  }
  if (icon_) {
    dc->DrawIconEx(rect_.left, rect_.top, icon_, rect_.Width(), rect_.Height());
    return;
  }
  if (!strip_.m_hObject) return;
  CSize s = strip_.GetSize();
  // A strip 128 pixels wide with 4 frames gives 32 per frame, and frame 2 is copied from x = 64.
  int fw = s.cx / frames_;
  CDC mem;
  mem.CreateCompatibleDC(dc);
  mem.SelectObject(&strip_);
  if (transparent_ == static_cast<COLORREF>(-1))
    dc->StretchBlt(rect_.left, rect_.top, rect_.Width(), rect_.Height(), &mem, frame_ * fw, 0, fw, s.cy, SRCCOPY);
  else
    dc->TransparentBlt(rect_.left, rect_.top, rect_.Width(), rect_.Height(), &mem, frame_ * fw, 0, fw, s.cy,
                       transparent_);
  mem.DeleteDC();
}

// ---- CSkinText ----

CSkinText::CSkinText() {
  bkColor_ = 0xF3F3F3;
  textColor_ = 0;
  transparent_ = false;
  enabled_ = false;
}

// Splits the text at each newline and keeps empty pieces: "a\n\nb" gives three lines, a final
// newline adds an empty one, and empty text gives one empty line. Layout must follow, because
// lineRects_ has to match lines_ index by index.
void CSkinText::SetText(const CString& text) {
  if (text == text_) return;
  text_ = text;
  lines_.clear();
  int start = 0;
  for (;;) {
    int nl = text.Find('\n', start);
    if (nl < 0) {
      lines_.push_back(text.Mid(start));
      break;
    }
    lines_.push_back(text.Mid(start, nl - start));
    start = nl + 1;
  }
  Layout();
  Invalidate();
}

BOOL CSkinText::SetFont(int tenths, int weight, LPCSTR face) {
  BOOL r = CSkinElement::SetFont(tenths, weight, face);
  Layout();
  Invalidate();
  return r;
}

void CSkinText::SetMargins(int h, int v) {
  if (h == hMargin_ && v == vMargin_) return;
  hMargin_ = h;
  vMargin_ = v;
  Layout();
  Invalidate();
}

void CSkinText::SetLineSpacing(int s) {
  if (s == spacing_) return;
  spacing_ = s;
  Layout();
  Invalidate();
}

void CSkinText::Layout() {
  pending_ = false;
  lineRects_.clear();
  CRect area = rect_;
  area.InflateRect(hMargin_, vMargin_);
  area.OffsetRect(2 * hMargin_, 2 * vMargin_);
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  if (font_.m_hObject) dc.SelectObject(const_cast<CFont*>(&font_));
  int x = rect_.left + 2 * hMargin_, y = rect_.top + 2 * vMargin_;
  for (const CString& line : lines_) {
    CRect r(x, y, x, y);
    // An empty line is measured as a space to get the font's height; its width is then set to
    // zero, so it takes up room but Draw skips it.
    dc.DrawText(line.IsEmpty() ? CString(" ") : line, &r, DT_SINGLELINE | DT_CALCRECT | DT_NOPREFIX);
    if (line.IsEmpty()) r.right = r.left;
    CRect clipped;
    clipped.IntersectRect(r, area);
    // A line that is fully clipped still gets an empty rectangle, which keeps the indexes in step.
    // The next y comes from the unclipped r.
    lineRects_.push_back(clipped.IsRectEmpty() ? CRect(r.left, r.top, r.left, r.top) : clipped);
    y = r.bottom + spacing_;
  }
}

void CSkinText::Draw(CDC* dc) {
  if (pending_) Layout();
  if (!transparent_) dc->FillSolidRect(&rect_, bkColor_);
  CFont* old = font_.m_hObject ? dc->SelectObject(&font_) : nullptr;
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(textColor_);
  for (size_t i = 0; i < lines_.size() && i < lineRects_.size(); ++i) {
    CRect r = lineRects_[i];
    if (r.IsRectEmpty()) continue;
    dc->DrawText(lines_[i], &r, DT_SINGLELINE | DT_NOPREFIX);
  }
  if (old) dc->SelectObject(old);
}

// ---- CSkinWnd ----

BEGIN_MESSAGE_MAP(CSkinWnd, CDialog)
  ON_WM_MOUSEMOVE()
  ON_WM_LBUTTONDOWN()
  ON_WM_LBUTTONUP()
  ON_WM_LBUTTONDBLCLK()
  ON_WM_SIZE()
  ON_WM_NCHITTEST()
  ON_WM_PAINT()
  ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

CSkinWnd::CSkinWnd(UINT templateId, CWnd* parent) : CDialog(templateId, parent) {}
CSkinWnd::~CSkinWnd() = default;

// Stores the pointer without taking ownership, so the element must live as long as the window uses
// it. The order of adding is the stacking order: later elements are drawn on top and are found
// first by ElementAt.
void CSkinWnd::AddElement(CSkinElement* e) {
  if (!e) return;
  e->SetHost(this);
  elements_.push_back(e);
}

BOOL CSkinWnd::LoadSkinBitmap(UINT id) {
  skin_.DeleteObject();
  return skin_.LoadBitmap(id);
}

BOOL CSkinWnd::SetCloseImages(UINT bitmapId, COLORREF mask) {
  CBitmap b;
  if (!b.LoadBitmap(bitmapId)) return FALSE;
  auto list = std::make_unique<CImageList>();
  // The bitmap is cut into squares of the current closeSize_, so the size should be set
  // beforehand: at 16, the three states need 48 by 16 pixels. A later change of size scales the
  // images when they are drawn.
  if (!list->Create(closeSize_, closeSize_, ILC_COLOR24 | ILC_MASK, 3, 1) || list->Add(&b, mask) < 0) return FALSE;
  close_.SetImageList(std::move(list));
  return TRUE;
}

void CSkinWnd::SetCloseButtonSize(int size) {
  if (size == closeSize_) return;
  closeSize_ = size;
  Relayout();
}

void CSkinWnd::ApplyShape() {
  if (!m_hWnd) return;
  CRect w;
  GetWindowRect(&w);
  if (round_) {
    CRgn rgn;
    rgn.CreateRoundRectRgn(0, 0, w.Width(), w.Height(), diameter_, diameter_);
    // After SetWindowRgn the system owns the region, hence Detach: the CRgn must not delete it.
    SetWindowRgn(static_cast<HRGN>(rgn.Detach()), TRUE);
  } else {
    SetWindowRgn(nullptr, TRUE);
  }
}

void CSkinWnd::SetRoundCorners(bool on, int diameter) {
  bool changed = on != round_;
  round_ = on;
  // A diameter of zero or less keeps the present one. Before the window exists the values are just
  // stored, and OnInitDialog applies them.
  if (on && diameter > 0 && diameter != diameter_) {
    diameter_ = diameter;
    changed = true;
  }
  if (changed && m_hWnd) {
    ApplyShape();
    Invalidate();
  }
}

BOOL CSkinWnd::OnInitDialog() {
  CDialog::OnInitDialog();
  ModifyStyle(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MAXIMIZEBOX | DS_MODALFRAME, 0, SWP_FRAMECHANGED);
  ModifyStyleEx(WS_EX_DLGMODALFRAME, 0, SWP_FRAMECHANGED);
  HWND h = m_hWnd;
  // Closing is posted, not done at once, so the button's mouse handler returns before the window
  // goes away. The lambda holds the window handle, not the object.
  close_.SetClick([h](CSkinImageButton*) { ::PostMessageA(h, WM_CLOSE, 0, 0); });
  // Placed at the front, so elements added before or after this lie above the close button.
  elements_.insert(elements_.begin(), &close_);
  close_.SetHost(this);
  if (round_) ApplyShape();
  Relayout();
  return TRUE;
}

void CSkinWnd::Relayout() {
  if (!m_hWnd) return;
  CRect c;
  GetClientRect(&c);
  // Two pixels in from the top right corner: with a client width of 300 and size 16, the button
  // spans x 282 to 298 and y 2 to 18.
  close_.SetRect(c.right - 2 - closeSize_, c.top + 2, c.right - 2, c.top + 2 + closeSize_);
}

void CSkinWnd::OnSize(UINT type, int cx, int cy) {
  CDialog::OnSize(type, cx, cy);
  Relayout();
}

BOOL CSkinWnd::PreTranslateMessage(MSG* msg) {
  // Swallows Escape, which the dialog manager would otherwise turn into Cancel, and the left arrow
  // key too.
  if (msg->message == WM_KEYDOWN && (msg->wParam == VK_ESCAPE || msg->wParam == VK_LEFT)) return TRUE;
  return CDialog::PreTranslateMessage(msg);
}

void CSkinWnd::FocusElement(CSkinElement* e) {
  SetFocus();
  // One pass sets the new element and clears the rest; null clears them all. Elements that are not
  // focusable ignore the call.
  for (CSkinElement* x : elements_) x->SetFocused(x == e);
}

CSkinElement* CSkinWnd::HotElement() const {
  for (CSkinElement* e : elements_)
    if (e->IsHot()) return e;
  return nullptr;
}

CSkinElement* CSkinWnd::ElementAt(int x, int y) const {
  // Searches from the back, the reverse of the drawing order, so the topmost enabled element wins
  // where several overlap.
  for (auto it = elements_.rbegin(); it != elements_.rend(); ++it)
    if ((*it)->HitTest(x, y) && (*it)->IsEnabled()) return *it;
  return nullptr;
}

void CSkinWnd::OnMouseMove(UINT flags, CPoint p) {
  CSkinElement* hot = HotElement();
  if (!(hot && hot->HitTest(p.x, p.y))) {
    // While the button is held, the hot element stays hot and is just told that the mouse left; no
    // other element lights up during the drag. With the button up, the hot state moves to the
    // element under the mouse.
    if (flags & MK_LBUTTON) {
      if (hot) hot->OnMouseLeave();
    } else {
      if (hot) hot->SetHot(false);
      if (CSkinElement* e = ElementAt(p.x, p.y)) e->SetHot(true);
    }
  }
  Default();
}

void CSkinWnd::OnLButtonDown(UINT flags, CPoint p) {
  CSkinElement* hot = HotElement();
  if (hot && hot->HitTest(p.x, p.y)) {
    hot->OnMouseDown(flags, p.x, p.y);
    return;
  }
  if (hot) hot->SetHot(false);
  if (CSkinElement* e = ElementAt(p.x, p.y)) {
    // The element must be hot first, since an image button ignores a press while it is not. This
    // covers a press that arrives with no mouse move before it.
    e->SetHot(true);
    e->OnMouseDown(flags, p.x, p.y);
    return;
  }
  Default();
}

void CSkinWnd::OnLButtonUp(UINT flags, CPoint p) {
  if (CSkinElement* hot = HotElement()) {
    // The release goes to the hot element even when the mouse is outside it, so that it can end
    // its press; it does the hit test itself.
    hot->OnMouseUp(flags, p.x, p.y);
    return;
  }
  Default();
}

void CSkinWnd::OnLButtonDblClk(UINT flags, CPoint p) {
  if (CSkinElement* hot = HotElement()) {
    hot->OnDoubleClick(flags, p.x, p.y);
    return;
  }
  Default();
}

LRESULT CSkinWnd::OnNcHitTest(CPoint screen) {
  // Reporting the bare face as caption lets the system drag the window by it. This waits until no
  // element is hot: over a caption the window gets no ordinary mouse moves, so OnMouseMove could
  // not clear the hot state after the mouse slid off an element.
  if (dragByFace_ && !HotElement()) {
    CPoint p = screen;
    ScreenToClient(&p);
    CRect c;
    GetClientRect(&c);
    if (!ElementAt(p.x, p.y) && c.PtInRect(p)) return HTCAPTION;
  }
  return Default();
}

BOOL CSkinWnd::OnEraseBkgnd(CDC* dc) {
  DrawBackground(dc);
  return TRUE;
}

void CSkinWnd::DrawBackground(CDC* dc) {
  if (!skin_.m_hObject) return;
  CRect c;
  GetClientRect(&c);
  CDC mem;
  mem.CreateCompatibleDC(dc);
  mem.SelectObject(&skin_);
  CSize s = skin_.GetSize();
  dc->StretchBlt(0, 0, c.Width(), c.Height(), &mem, 0, 0, s.cx, s.cy, SRCCOPY);
  mem.DeleteDC();
}

void CSkinWnd::OnPaint() {
  // Must be created on every path, the minimized one included: it validates the update region,
  // without which WM_PAINT would keep coming.
  CPaintDC dc(this);
  if (IsIconic() && icon_) {
    CRect c;
    GetClientRect(&c);
    dc.DrawIcon((c.Width() - 32) / 2, (c.Height() - 32) / 2, icon_);
    return;
  }
  PaintFace(&dc);
}

void CSkinWnd::PaintFace(CDC* dc) { DrawElements(dc); }

void CSkinWnd::DrawElements(CDC* dc) {
  for (CSkinElement* e : elements_)
    if (e->IsVisible()) e->Draw(dc);
}

// ---- CPngSkinDialog ----

BOOL CPngSkinDialog::OnInitDialog() {
  CSkinWnd::OnInitDialog();
  AddElement(&title_);
  // Repeated because the title has just joined the elements and its first rectangle must be
  // repainted with a host in place.
  Relayout();
  return TRUE;
}

void CPngSkinDialog::Relayout() {
  CSkinWnd::Relayout();
  if (!m_hWnd) return;
  CRect c;
  GetClientRect(&c);
  // A fixed area of 132 by 32 pixels, 5 in from the top left; Draw stretches the title picture to
  // it.
  title_.SetRect(c.left + 5, c.top + 5, c.left + 137, c.top + 37);
}

BOOL CPngSkinDialog::LoadTitleImage(HINSTANCE instance, int kind, LPCSTR type, UINT id, int transparency) {
  // The number serves as a switch: any value but -1 makes black the transparent colour.
  if (transparency != -1) title_.SetTransparentColour(RGB(0, 0, 0));
  switch (kind) {
    case 1: return title_.LoadBitmapStrip(instance, id, 1);
    case 2: return title_.LoadPngImage(instance, id, type);
    case 3: return title_.LoadIcon(instance, id);
  }
  return FALSE;
}
