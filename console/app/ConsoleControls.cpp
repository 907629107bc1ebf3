// The console's skin button, box list, number and name edits, and the message box that ends with the key.
#include "ConsoleControls.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "ConsoleShared.h"
#include "PasteKeys.h"
#include "nimbra.h"

// ---- CSkinButton ----

BEGIN_MESSAGE_MAP(CSkinButton, CButton)
  ON_WM_MOUSEMOVE()
  ON_WM_MOUSELEAVE()
  ON_WM_KILLFOCUS()
  ON_WM_SETCURSOR()
  ON_WM_LBUTTONDBLCLK()
  ON_WM_ENABLE()
  ON_CONTROL_REFLECT_EX(BN_CLICKED, OnClicked)
  ON_MESSAGE(BM_GETCHECK, OnGetCheck)
  ON_MESSAGE(BM_SETCHECK, OnSetCheck)
  ON_MESSAGE(WM_GETDLGCODE, OnGetDlgCode)
  ON_MESSAGE(BM_SETSTYLE, OnSetStyle)
  ON_MESSAGE(WM_CANCELMODE, OnHoverOff)
END_MESSAGE_MAP()

CSkinButton::CSkinButton() {
  // DrawItem uses these in pairs of background and text: 0 and 1 while hovered or pressed, 2 and 3
  // at rest; 4 is the background with the focus.
  colors_[0] = GetSysColor(COLOR_BTNFACE);
  colors_[1] = GetSysColor(COLOR_BTNTEXT);
  colors_[2] = GetSysColor(COLOR_BTNFACE);
  colors_[3] = GetSysColor(COLOR_BTNTEXT);
  colors_[4] = GetSysColor(COLOR_BTNFACE);
  colors_[5] = GetSysColor(COLOR_BTNTEXT);
}

CSkinButton::~CSkinButton() = default;

void CSkinButton::PreSubclassWindow() {
  // The type must be read before it becomes BS_OWNERDRAW, because both share the same style bits.
  // From here on checkMode_ and defaultButton_ carry what the template said.
  const UINT type = GetStyle() & BS_TYPEMASK;
  checkMode_ = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX;
  defaultButton_ = type == BS_DEFPUSHBUTTON;
  // Painted through DrawItem whatever the template said.
  if (type != BS_OWNERDRAW) ModifyStyle(BS_TYPEMASK, BS_OWNERDRAW);
}

// An index outside 0 to 5 changes nothing and returns 3; success returns 0.
DWORD CSkinButton::SetColor(int index, COLORREF color, BOOL repaint) {
  if (index < 0 || index > 5) return 3;
  colors_[index] = color;
  if (repaint && m_hWnd) Invalidate();
  return 0;
}

// 0 puts the image left of the text, 1 above it and 2 right of it. Other values change nothing and
// return 4.
DWORD CSkinButton::SetAlign(int align, BOOL repaint) {
  if (align < 0 || align > 2) return 4;
  align_ = align;
  if (repaint && m_hWnd) Invalidate();
  return 0;
}

void CSkinButton::SetTransparent(BOOL repaint) {
  transparent_ = TRUE;
  // Captured again at the next drawing.
  backgroundCached_ = false;
  // The DC goes first: DrawParentBackground leaves the bitmap selected in it, and a selected
  // bitmap cannot be deleted.
  if (backgroundDc_.m_hDC) backgroundDc_.DeleteDC();
  if (backgroundBitmap_.m_hObject) backgroundBitmap_.DeleteObject();
  if (repaint && m_hWnd) Invalidate();
}

// Without a hover icon the normal one serves for both states. DrawImage scales the icon to cx by
// cy.
void CSkinButton::SetIcon(HICON normal, HICON hover, int cx, int cy) {
  images_[0] = Image{normal, nullptr, 0, cx, cy};
  images_[1] = Image{hover ? hover : normal, nullptr, 0, cx, cy};
  if (m_hWnd) Invalidate();
}

void CSkinButton::SetBitmaps(HBITMAP normal, COLORREF transparent, HBITMAP hover, COLORREF hoverTransparent) {
  auto make = [](HBITMAP b, COLORREF key) {
    // The size is taken from the bitmap itself and stays 0 by 0 when it cannot be queried. Each
    // image carries its own key colour, so the hover bitmap may use a different one.
    Image i{nullptr, b, key, 0, 0};
    BITMAP bm{};
    if (b && CBitmap::FromHandle(b)->GetBitmap(&bm)) {
      i.cx = bm.bmWidth;
      i.cy = bm.bmHeight;
    }
    return i;
  };
  images_[0] = make(normal, transparent);
  images_[1] = hover ? make(hover, hoverTransparent) : images_[0];
  if (m_hWnd) Invalidate();
}

// Needs the window: before it exists the text is dropped, not kept for later.
void CSkinButton::SetText(LPCSTR text) {
  if (!m_hWnd) return;
  Invalidate();
  // The parent's area behind the button is invalidated too, so that the parent repaints there as
  // well.
  if (CWnd* parent = GetParent()) {
    CRect r;
    GetWindowRect(&r);
    parent->ScreenToClient(&r);
    parent->InvalidateRect(&r);
  }
  SetWindowText(text);
}

void CSkinButton::SetCursor(HMODULE module, UINT cursorId) {
  cursor_ = LoadCursorA(module, MAKEINTRESOURCEA(cursorId));
}
void CSkinButton::SetStockCursor(LPCSTR id) { cursor_ = LoadCursorA(nullptr, id); }

void CSkinButton::SetTooltip(LPCSTR text, BOOL activate) {
  tooltip_ = text ? text : "";
  // The button is added as a tool on the first call alone; later calls replace the text of that
  // one tool.
  if (!tipsMade_) {
    tips_.Create(this);
    tips_.AddTool(this, tooltip_);
    tipsMade_ = true;
  } else {
    tips_.UpdateTipText(tooltip_, this);
  }
  tips_.Activate(activate);
}

// Keeps at most 260 characters. A null or empty text removes the link, since OnClicked opens it
// only when it is not empty.
void CSkinButton::SetLink(LPCSTR text) { link_ = CString(text ? text : "").Left(260); }

void CSkinButton::SetMenu(UINT menuId, CWnd* owner) {
  // The menu object holds one handle, so the old menu is destroyed before another is loaded. With
  // a null owner, OnClicked sends the commands to the parent.
  if (menu_.m_hMenu) menu_.DestroyMenu();
  menu_.LoadMenu(menuId);
  menuOwner_ = owner;
}

void CSkinButton::SetCheck(int state, BOOL repaint) {
  checked_ = state ? 1 : 0;
  if (repaint && m_hWnd) Invalidate();
}

void CSkinButton::ApplyLabelStyle() {
  // The setters are told not to repaint, so the whole change costs the single Invalidate at the
  // end.
  SetTransparent(FALSE);
  grayBitmap_ = FALSE;
  SetAlign(2, FALSE);
  SetColor(1, RGB(255, 0, 0), FALSE);
  SetColor(3, RGB(255, 255, 255), FALSE);
  if (m_hWnd) Invalidate();
}

void CSkinButton::DrawParentBackground(CDC* dc, const CRect& r) {
  CWnd* parent = GetParent();
  if (!parent) return;
  // The captured piece is reused until SetTransparent drops it, so a changed parent background
  // shows up after another call to SetTransparent.
  if (!backgroundCached_) {
    // The parent erases its whole client area into a memory image; the
    // part under the button is kept.
    CRect client, mine;
    parent->GetClientRect(&client);
    GetWindowRect(&mine);
    parent->ScreenToClient(&mine);
    CDC whole;
    CBitmap wholeBitmap;
    if (!whole.CreateCompatibleDC(dc) || !wholeBitmap.CreateCompatibleBitmap(dc, client.Width(), client.Height()))
      return;
    CBitmap* oldWhole = whole.SelectObject(&wholeBitmap);
    // WM_ERASEBKGND carries the DC to paint on, which lets the parent draw its background into
    // memory instead of on the screen.
    parent->SendMessage(WM_ERASEBKGND, reinterpret_cast<WPARAM>(whole.m_hDC), 0);
    if (!backgroundDc_.CreateCompatibleDC(dc) ||
        !backgroundBitmap_.CreateCompatibleBitmap(dc, mine.Width(), mine.Height())) {
      // The old bitmap is selected back because wholeBitmap is destroyed before whole, and it must
      // not be selected in a DC then.
      whole.SelectObject(oldWhole);
      return;
    }
    backgroundDc_.SelectObject(&backgroundBitmap_);
    backgroundDc_.BitBlt(0, 0, mine.Width(), mine.Height(), &whole, mine.left, mine.top, SRCCOPY);
    whole.SelectObject(oldWhole);
    backgroundCached_ = true;
  }
  // The cached bitmap has the button's own coordinates, so a rectangle shrunk by the border picks
  // the matching part of the background.
  dc->BitBlt(r.left, r.top, r.Width(), r.Height(), &backgroundDc_, r.left, r.top, SRCCOPY);
}

void CSkinButton::DrawImage(CDC* dc, const Image& image, const CRect& r, bool grey) {
  if (!image.icon && !image.bitmap) return;
  const int w = r.Width(), h = r.Height();
  // Drawn on a key colour, greyed there when disabled, then copied without it.
  const COLORREF key = image.bitmap ? image.transparent : RGB(255, 0, 255);
  CDC memory;
  CBitmap canvas;
  if (!memory.CreateCompatibleDC(dc) || !canvas.CreateCompatibleBitmap(dc, w, h)) return;
  CBitmap* old = memory.SelectObject(&canvas);
  // What the icon leaves uncovered keeps the key colour, and TransparentBlt then skips it.
  memory.FillSolidRect(0, 0, w, h, key);
  if (image.icon) {
    memory.DrawIconEx(0, 0, image.icon, w, h);
  } else {
    CDC source;
    source.CreateCompatibleDC(dc);
    CBitmap* oldSource = source.SelectObject(CBitmap::FromHandle(image.bitmap));
    // Bitmaps are copied at their own size, unlike icons, which DrawIconEx stretches to w by h.
    memory.BitBlt(0, 0, w, h, &source, 0, 0, SRCCOPY);
    source.SelectObject(oldSource);
  }
  if (grey) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const COLORREF c = memory.GetPixel(x, y);
        // Key pixels are left alone; greyed, they would no longer match the key and would show as
        // a solid block.
        if (c == key) continue;
        // A weighted brightness, squeezed into the light half from 128 to 255: pure red gives 76
        // and so the grey 166.
        const int lum = (GetRValue(c) * 30 + GetGValue(c) * 59 + GetBValue(c) * 11) / 100;
        const int g = 128 + lum / 2;
        // A grey that happens to equal the key would turn transparent, so its red part is lowered
        // by one. As g is at least 128, this cannot go below zero.
        memory.SetPixel(x, y, RGB(g, g, g) == key ? RGB(g - 1, g, g) : RGB(g, g, g));
      }
  }
  dc->TransparentBlt(r.left, r.top, w, h, &memory, 0, 0, w, h, key);
  memory.SelectObject(old);
}

void CSkinButton::DrawItem(LPDRAWITEMSTRUCT dis) {
  CDC* dc = CDC::FromHandle(dis->hDC);
  if (!dc) return;
  CRect r(dis->rcItem);
  // A checked button in check mode is drawn as pressed, but its image and text do not shift; the
  // shifts below exclude check mode.
  const bool pressed = (dis->itemState & ODS_SELECTED) || (checkMode_ && checked_);
  const bool focused = dis->itemState & ODS_FOCUS;
  const bool disabled = dis->itemState & ODS_DISABLED;
  // The black frame takes the outermost pixel, and r shrinks so that the fill, the edges and the
  // text stay inside it.
  if (!flat_ && (focused || defaultButton_)) {
    CBrush black(RGB(0, 0, 0));
    dc->FrameRect(&r, &black);
    r.DeflateRect(1, 1);
  }
  if (transparent_)
    DrawParentBackground(dc, r);
  else
    dc->FillSolidRect(&r, (hover_ || pressed) ? colors_[0] : focused ? colors_[4] : colors_[2]);
  if (!flat_) {
    // The raised look is two nested edges, light at the top left and dark at the bottom right; the
    // pressed look is one flat frame.
    if (!pressed) {
      dc->Draw3dRect(&r, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_3DDKSHADOW));
      CRect inner = r;
      inner.DeflateRect(1, 1);
      dc->Draw3dRect(&inner, GetSysColor(COLOR_3DLIGHT), GetSysColor(COLOR_BTNSHADOW));
    } else {
      CBrush shadow(GetSysColor(COLOR_BTNSHADOW));
      dc->FrameRect(&r, &shadow);
    }
  }
  CString text;
  GetWindowText(text);
  // The image, by the alignment: left of, above or right of the text.
  CRect textRect = r;
  // The hover slot is used just when it holds an image; otherwise the normal image stays while
  // hovering.
  const Image& image = images_[hover_ && (images_[1].icon || images_[1].bitmap) ? 1 : 0];
  if (image.icon || image.bitmap) {
    CRect at(0, 0, image.cx, image.cy);
    if (text.IsEmpty()) {
      // Without text the image is centred whatever the alignment: an image 32 wide in a width of
      // 100 starts 34 from the left.
      at.OffsetRect(r.left + (r.Width() - image.cx) / 2, r.top + (r.Height() - image.cy) / 2);
    } else if (align_ == 1) {
      at.OffsetRect(r.left + (r.Width() - image.cx) / 2, r.top + 3);
      textRect.top = at.bottom;
    } else if (align_ == 2) {
      at.OffsetRect(r.right - 3 - image.cx, r.top + (r.Height() - image.cy) / 2);
      textRect.right = at.left;
    } else {
      at.OffsetRect(r.left + 3, r.top + (r.Height() - image.cy) / 2);
      textRect.left = at.right;
    }
    if (pressed && !checkMode_) at.OffsetRect(1, 1);
    // A disabled icon is always greyed, a bitmap only when grayBitmap_ is set.
    DrawImage(dc, image, at, disabled && (image.icon || grayBitmap_));
  }
  if (!text.IsEmpty()) {
    // Word-wrapped, centred lines, centred in what the image leaves.
    const UINT format = DT_CENTER | DT_WORDBREAK | DT_NOPREFIX;
    CRect measured = textRect;
    // With DT_CALCRECT nothing is drawn; the rectangle is resized to the height the wrapped text
    // needs.
    dc->DrawText(text, &measured, format | DT_CALCRECT);
    CRect t = textRect;
    // Text 16 high in an area 40 high starts 12 down. The lower bound of 0 keeps text taller than
    // the area from starting above it.
    t.top += std::max(0, (textRect.Height() - measured.Height()) / 2);
    t.bottom = t.top + measured.Height();
    if (pressed && !checkMode_) t.OffsetRect(1, 1);
    dc->SetBkMode(TRANSPARENT);
    if (disabled) {
      // Disabled text is drawn twice for an engraved look: first one pixel down and right in the
      // resting background colour, then in grey at its proper place.
      t.OffsetRect(1, 1);
      dc->SetTextColor(colors_[2]);
      dc->DrawText(text, &t, format);
      t.OffsetRect(-1, -1);
      dc->SetTextColor(GetSysColor(COLOR_GRAYTEXT));
    } else {
      dc->SetTextColor((hover_ || pressed) ? colors_[1] : colors_[3]);
    }
    dc->DrawText(text, &t, format);
  }
  if (focused && !flat_) {
    CRect f = r;
    f.DeflateRect(3, 3);
    dc->DrawFocusRect(&f);
  }
}

void CSkinButton::OnMouseMove(UINT flags, CPoint p) {
  CRect r;
  GetClientRect(&r);
  // Windows sends WM_MOUSELEAVE only on request, and one request covers one leave. Testing hover_
  // asks once per entry and avoids a repaint on every move.
  if (r.PtInRect(p) && !hover_) {
    hover_ = TRUE;
    Invalidate();
    TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, m_hWnd, 0};
    TrackMouseEvent(&t);
  }
  CButton::OnMouseMove(flags, p);
}

// Shared by the ways a hover can end: leaving, losing the focus, being disabled and WM_CANCELMODE.
// The early return avoids a needless repaint.
void CSkinButton::HoverOff() {
  if (!hover_) return;
  hover_ = FALSE;
  Invalidate();
}

void CSkinButton::OnMouseLeave() {
  HoverOff();
  Default();
}

void CSkinButton::OnKillFocus(CWnd* next) {
  HoverOff();
  CButton::OnKillFocus(next);
}

void CSkinButton::OnEnable(BOOL enabled) {
  if (!enabled) HoverOff();
  Invalidate();
  Default();
}

LRESULT CSkinButton::OnHoverOff(WPARAM, LPARAM) {
  HoverOff();
  return Default();
}

LRESULT CSkinButton::OnSetCheck(WPARAM state, LPARAM) {
  // There are two states: BST_INDETERMINATE counts as unchecked.
  SetCheck(state == BST_CHECKED ? 1 : 0);
  return 0;
}

// The dialog finds its default button by this answer. The owner-draw style can no longer tell, so
// defaultButton_ does.
LRESULT CSkinButton::OnGetDlgCode(WPARAM, LPARAM) { return defaultButton_ ? DLGC_DEFPUSHBUTTON : DLGC_UNDEFPUSHBUTTON; }

LRESULT CSkinButton::OnSetStyle(WPARAM style, LPARAM redraw) {
  // A default or plain push style is noted; the button stays owner-drawn.
  defaultButton_ = (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON;
  // The dialog sends this message when the default button changes. The new type must not reach the
  // style bits, where it would replace BS_OWNERDRAW and end the calls to DrawItem.
  ModifyStyle(BS_TYPEMASK, BS_OWNERDRAW);
  if (redraw) Invalidate();
  return 0;
}

BOOL CSkinButton::OnSetCursor(CWnd* wnd, UINT hitTest, UINT message) {
  if (cursor_) {
    ::SetCursor(cursor_);
    return TRUE;
  }
  return CButton::OnSetCursor(wnd, hitTest, message);
}

// MFC reflects the BN_CLICKED sent here back to the button, so OnClicked runs just as it does for
// a first click.
void CSkinButton::OnLButtonDblClk(UINT, CPoint) {
  // A double click counts as a single click.
  if (CWnd* parent = GetParent())
    parent->SendMessage(WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), BN_CLICKED), reinterpret_cast<LPARAM>(m_hWnd));
}

// The button's own work on a click; the parent hears the click too.
BOOL CSkinButton::OnClicked() {
  SetFocus();
  if (checkMode_) {
    // An owner-drawn button does not toggle itself, so the state is flipped here, before the
    // parent handles the click and can read it.
    checked_ = !checked_;
    Invalidate();
  }
  if (menu_.m_hMenu && menu_.GetSubMenu(0)) {
    CRect r;
    GetWindowRect(&r);
    CWnd* owner = menuOwner_ ? menuOwner_ : GetParent();
    // TPM_RETURNCMD hands the choice back instead of sending it; 0 means that the menu was
    // dismissed. The command is posted, so it runs after this handler has returned.
    UINT cmd = menu_.GetSubMenu(0)->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY,
                                                   r.left, r.bottom, owner);
    if (cmd && owner) owner->PostMessage(WM_COMMAND, MAKEWPARAM(cmd, 0), 0);
  }
  if (!link_.IsEmpty()) ShellExecuteA(nullptr, "open", link_, nullptr, nullptr, SW_SHOWMAXIMIZED);
  // FALSE is what passes the reflected click on to the parent; TRUE would end it here.
  return FALSE;
}

// ---- CBoxListCtrl ----

BEGIN_MESSAGE_MAP(CBoxListCtrl, CListCtrl)
  ON_WM_ERASEBKGND()
  ON_WM_MOUSEMOVE()
  ON_WM_SETCURSOR()
END_MESSAGE_MAP()

CBoxListCtrl::CBoxListCtrl() {
  hand_ = LoadCursorA(nullptr, IDC_HAND);
  background_.LoadBitmap(IDB_BOX_LIST_FACE);
}
CBoxListCtrl::~CBoxListCtrl() = default;

BOOL CBoxListCtrl::OnEraseBkgnd(CDC* dc) {
  // TRUE tells Windows that the erasing is done, even with no bitmap, so the default fill is not
  // painted.
  if (!dc || !background_.m_hObject) return TRUE;
  CDC memory;
  memory.CreateCompatibleDC(dc);
  CBitmap* old = memory.SelectObject(&background_);
  BITMAP bm{};
  background_.GetBitmap(&bm);
  dc->BitBlt(0, 0, bm.bmWidth, bm.bmHeight, &memory, 0, 0, SRCCOPY);
  memory.SelectObject(old);
  dc->SetBkMode(TRANSPARENT);
  return TRUE;
}

void CBoxListCtrl::OnMouseMove(UINT flags, CPoint p) {
  // WM_SETCURSOR arrives before the move it belongs to, so OnSetCursor works with the previous
  // position's overItem_. Setting the hand here as well covers the first move onto an item.
  overItem_ = HitTest(p) >= 0;
  if (overItem_) ::SetCursor(hand_);
  CListCtrl::OnMouseMove(flags, p);
}

BOOL CBoxListCtrl::OnSetCursor(CWnd* wnd, UINT hitTest, UINT message) {
  if (overItem_) {
    ::SetCursor(hand_);
    return TRUE;
  }
  return CListCtrl::OnSetCursor(wnd, hitTest, message);
}

// ---- CNumberEdit ----

BEGIN_MESSAGE_MAP(CNumberEdit, CEdit)
  ON_WM_CHAR()
  ON_WM_KILLFOCUS()
END_MESSAGE_MAP()

BOOL CNumberEdit::Accepts(const CString& text, int caret, UINT ch) {
  // The text is taken without its selection, and caret is where the character would go in; OnChar
  // prepares both.
  const int point = text.Find('.');
  if (ch == '\b') return TRUE;
  // At most three digits follow the point: "1.25" takes one more after it, while "1.250" takes
  // digits just before it.
  if (ch >= '0' && ch <= '9') return point < 0 || caret <= point || text.GetLength() - point - 1 < 3;
  // A minus goes in at the very front, and once.
  if (ch == '-') return caret == 0 && (text.IsEmpty() || text[0] != '-');
  // One point at most, and it needs something other than a lone minus before it, so neither ".5"
  // nor "-.5" can be started.
  if (ch == '.') return point < 0 && caret != 0 && !(caret == 1 && text[0] == '-');
  return FALSE;
}

// Mends what Accepts has to let through while typing is under way: "" and "-" become "0", and
// "12." becomes "12.0".
CString CNumberEdit::Completed(const CString& text) {
  if (text.IsEmpty() || text == "-") return "0";
  if (text[text.GetLength() - 1] == '.') return text + "0";
  return text;
}

void CNumberEdit::OnChar(UINT ch, UINT rep, UINT flags) {
  // Control keys (select all, copy, cut, undo) type nothing and go on; a
  // paste could bring in anything and is refused like a typed character.
  if (ch < 0x20 && ch != '\b' && ch != 0x16) {
    CEdit::OnChar(ch, rep, flags);
    return;
  }
  CString text;
  GetWindowText(text);
  int start = 0, end = 0;
  GetSel(start, end);
  // A selection is replaced: judge the text without it.
  CString rest = text.Left(start) + text.Mid(end);
  // With "2.5" of "12.5" selected, a typed point is judged against "1" at position 1 and accepted,
  // although the full text already has one.
  if (Accepts(rest, start, ch)) CEdit::OnChar(ch, rep, flags);
}

void CNumberEdit::OnKillFocus(CWnd* next) {
  CString text;
  GetWindowText(text);
  CString done = Completed(text);
  // Text that is already complete is not set again, which spares the parent a needless change
  // notification.
  if (done != text) SetWindowText(done);
  CEdit::OnKillFocus(next);
}

// ---- CFilterEdit ----

BEGIN_MESSAGE_MAP(CFilterEdit, CEdit)
  ON_WM_CHAR()
END_MESSAGE_MAP()

// Characters come as bytes of the code page: the trail byte of a
// double-byte character belongs to it and is never taken for punctuation.
void CFilterEdit::OnChar(UINT ch, UINT rep, UINT flags) {
  // The order matters: trail needs the lead_ left by the previous character, and the next line
  // overwrites it. A byte can be valid both as lead and as trail, so one that completes a
  // character must not start another.
  const bool trail = lead_ && ch <= 0xFF && IsTrailByte(static_cast<unsigned char>(ch));
  lead_ = !trail && ch <= 0xFF && IsLeadByte(static_cast<unsigned char>(ch));
  char one[2] = {static_cast<char>(ch), 0};
  // The name check applies to single bytes from 0x20 to 0x7F. Control keys and both halves of a
  // double-byte character go straight to the edit.
  if (!trail && !lead_ && ch < 0x80 && ch >= 0x20 && !IsAllowedNameText(one)) return;
  CEdit::OnChar(ch, rep, flags);
}

BOOL CFilterEdit::Paste() {
  char text[253] = {};
  if (!GetClipboardText(text, sizeof text, m_hWnd)) return FALSE;
  // One illegal character refuses the whole paste with a message; nothing is filtered out of it.
  if (!IsAllowedNameText(text)) {
    ShowStringMessage(GetParent(), IDS_PASTE_ILLEGAL, IDS_PASTE_FAILED, MB_ICONINFORMATION);
    return FALSE;
  }
  // The limit of the edit still holds.
  CString now;
  GetWindowText(now);
  int start = 0, end = 0;
  GetSel(start, end);
  CString next = now.Left(start) + text + now.Mid(end);
  const int limit = static_cast<int>(SendMessage(EM_GETLIMITTEXT, 0, 0));
  // SetWindowText is not bound by the limit, which Windows applies to user input, so the joined
  // text is cut here.
  if (limit > 0 && next.GetLength() > limit) next = next.Left(WholeCharacters(next, limit));
  SetWindowText(next);
  // Replacing the whole text resets the caret, so it is put at the end of the text, even after a
  // paste into the middle.
  SetSel(next.GetLength(), next.GetLength());
  return TRUE;
}

// Catches the paste key before it is dispatched to the edit, whose own handling would bypass the
// check in Paste.
BOOL CFilterEdit::PreTranslateMessage(MSG* msg) {
  if (IsPasteKey(msg, m_hWnd)) {
    Paste();
    return TRUE;
  }
  return CEdit::PreTranslateMessage(msg);
}

LRESULT CFilterEdit::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // The edit's context menu pastes through this message, so it takes the same checked path as the
  // key.
  if (msg == WM_PASTE) {
    Paste();
    return 0;
  }
  return CEdit::WindowProc(msg, wParam, lParam);
}

// ---- the key-aware message box ----

namespace {

// One open box: the procedure it had and the registry that knows it. Boxes
// open inside boxes (a notification handled while one waits shows its own),
// so each box keeps its own record.
struct BoxWindow {
  WNDPROC previous = nullptr;
  IRemoteServiceStub* registry = nullptr;
};
// Filled by BoxCbt when a box activates, read by BoxSubclass for each message, and cleared by
// ShowKeyAwareMessageBox once the box has closed.
std::map<HWND, BoxWindow> g_boxes;

// The call whose box has not activated yet.
struct BoxCall {
  IRemoteServiceStub* registry = nullptr;
  HHOOK hook = nullptr;
  HWND window = nullptr;
};
// Points to a record on the stack of the innermost ShowKeyAwareMessageBox, which puts the outer
// call's pointer back before it returns.
BoxCall* g_call = nullptr;

LRESULT CALLBACK BoxSubclass(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  const auto it = g_boxes.find(hwnd);
  // Works on a copy, so nothing below depends on the map while the calls run.
  const BoxWindow box = it != g_boxes.end() ? it->second : BoxWindow{};
  if (msg == WM_DESTROY && box.registry) box.registry->UnregisterWindow(hwnd);
  // EndDialog just marks the box for closing, so the message still goes on to the previous
  // procedure.
  if (msg == WM_NOTIFY_KEY_LEFT) EndDialog(hwnd, IDCANCEL);
  return box.previous ? CallWindowProcA(box.previous, hwnd, msg, wParam, lParam)
                      : DefWindowProcA(hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK BoxCbt(int code, WPARAM wParam, LPARAM lParam) {
  BoxCall* call = g_call;
  // The first window activated on the thread after the hook is set is taken for the box. Once
  // call->hook is cleared, later activations pass by.
  if (code == HCBT_ACTIVATE && call && call->hook) {
    HWND box = reinterpret_cast<HWND>(wParam);
    if (call->registry) call->registry->RegisterWindow(box);
    call->window = box;
    BoxWindow& record = g_boxes[box];
    record.registry = call->registry;
    record.previous =
        reinterpret_cast<WNDPROC>(SetWindowLongPtrA(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&BoxSubclass)));
    // The handle is cleared in the record before unhooking, so ShowKeyAwareMessageBox does not
    // remove the same hook again.
    const HHOOK hook = call->hook;
    call->hook = nullptr;
    UnhookWindowsHookEx(hook);
    // Zero allows the activation; another value would prevent it.
    return 0;
  }
  return CallNextHookEx(call ? call->hook : nullptr, code, wParam, lParam);
}

}  // namespace

int ShowKeyAwareMessageBox(IRemoteServiceStub* registry, HWND parent, LPCSTR text, LPCSTR caption, UINT style) {
  BoxCall call;
  call.registry = registry;
  BoxCall* outer = g_call;
  g_call = &call;
  // The hook is limited to this thread, so windows of other threads do not reach BoxCbt.
  call.hook = SetWindowsHookExA(WH_CBT, &BoxCbt, nullptr, GetCurrentThreadId());
  int result = ::MessageBoxA(parent, text, caption, style);
  // Still set when no window was activated, for example because the box could not be created.
  if (call.hook) UnhookWindowsHookEx(call.hook);
  if (call.window) g_boxes.erase(call.window);
  g_call = outer;
  return result;
}

BOOL GetTrayIconAreaRect(RECT* rect) {
  // The machine's desktop has no taskbar window of its own.
  HWND taskbar = FindWindowA("Shell_TrayWnd", nullptr);
  // FALSE means that there is no taskbar, and rect is left untouched.
  if (!taskbar) return FALSE;
  HWND notify = FindWindowExA(taskbar, nullptr, "TrayNotifyWnd", nullptr);
  if (notify) GetWindowRect(notify, rect);
  if (HWND clock = notify ? FindWindowExA(notify, nullptr, "TrayClockWClass", nullptr) : nullptr) {
    RECT c;
    GetWindowRect(clock, &c);
    // The clock is cut off at the right: an area from 1700 to 1920 with the clock starting at 1850
    // becomes 1700 to 1850.
    rect->right = c.left;
  }
  return TRUE;
}
