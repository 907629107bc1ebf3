// CScreenKeyboard: the shuffled on-screen keyboard and the masked password edit it types into.
#include "ScreenKeyboard.h"

#include <cstdlib>
#include <cstring>

#include "vandu/accessible.h"
#include "win32/bcrypt.h"

// Draws a keyboard whose key order differs per run and turns mouse clicks into changes of a target
// edit's text. The cell table is built once, shuffled inside fixed index ranges, then measured and
// laid out; painting, hit testing and the accessible items all read the rectangles stored in it. A
// press records a key index, and the release performs it, through the Shift and Caps latches, into
// SendChar. SendChar rewrites the target's window text, and the masked edit sees that as a change,
// works out from the caret what was inserted or erased, updates its real text and shows asterisks
// again.
uint32_t StrongRandomBelow(uint32_t bound) {
  // Also keeps a bound of 0 away from the modulo below.
  if (bound <= 1) return 0;
  // Values at or above the largest multiple of bound are drawn again.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  // For bound 10, UINT32_MAX % 10 is 5, so limit is 4294967290 and each remainder 0 to 9 has
  // equally many values below it. Without the redraw the remainders 0 to 4 would come up slightly
  // more often.
  for (;;) {
    uint32_t v;
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&v), sizeof v, BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
        STATUS_SUCCESS)
      std::abort();  // no strong randomness: never fall back to a guessable order
    if (v < limit) return v % bound;
  }
}

BEGIN_MESSAGE_MAP(CScreenKeyboard, CDialog)
  ON_WM_PAINT()
  ON_WM_ERASEBKGND()
  ON_WM_LBUTTONDOWN()
  ON_WM_LBUTTONDBLCLK()
  ON_WM_LBUTTONUP()
  ON_WM_RBUTTONDOWN()
  ON_WM_RBUTTONUP()
  ON_WM_RBUTTONDBLCLK()
  ON_WM_MOUSEWHEEL()
  ON_WM_SIZE()
  ON_WM_TIMER()
END_MESSAGE_MAP()

namespace {

// Indices into keys_, so they must be kept in step with BuildTable. The markers sit at 0, 13, 25
// and 40, and the fixed keys Shift, Caps Lock, Backspace and Space at 12, 24, 39 and 54; the
// ranges leave all of these out.
struct Range {
  int first, length;
};
// Shuffled index ranges of the four rows.
constexpr Range kRanges[] = {{1, 11}, {14, 10}, {26, 13}, {41, 13}};

KeyCell Cell(BYTE c, BYTE s, int w) { return KeyCell{c, s, w, 0, 0, 0, 0}; }
KeyCell Marker(int row) { return KeyCell{0, 0, row, 0, 0, 0, 0}; }
bool IsMarker(const KeyCell& k) { return k.character == 0 && k.shifted == 0; }
bool IsSpecial(const KeyCell& k) { return k.character == 0 && k.shifted != 0; }
// Judged by the shifted character, so digits and punctuation do not count as letters and Caps Lock
// leaves them alone.
bool IsLetter(const KeyCell& k) { return k.character != 0 && k.shifted >= 'A' && k.shifted <= 'Z'; }

}  // namespace

// Every row adds up to a width of 140: eleven keys of 10 and Shift at 30, ten keys and Caps Lock
// at 40, then thirteen letters and one more key of 10 in each of the last two rows. Adding or
// removing a key also shifts the indices that kRanges relies on.
void CScreenKeyboard::BuildTable() {
  keys_.clear();
  keys_.push_back(Marker(0));
  const BYTE row1[][2] = {{96, 126}, {49, 33}, {50, 64}, {51, 35}, {52, 36}, {53, 37},
                          {54, 94},  {55, 38}, {56, 42}, {57, 40}, {48, 41}};
  for (auto& k : row1) keys_.push_back(Cell(k[0], k[1], 10));
  keys_.push_back(Cell(0, kShift, 30));
  keys_.push_back(Marker(1));
  const BYTE row2[][2] = {{45, 95}, {61, 43}, {91, 123}, {93, 125}, {92, 124},
                          {59, 58}, {39, 34}, {44, 60},  {46, 62},  {47, 63}};
  for (auto& k : row2) keys_.push_back(Cell(k[0], k[1], 10));
  keys_.push_back(Cell(0, kCapsLock, 40));
  keys_.push_back(Marker(2));
  for (BYTE c = 'a'; c <= 'm'; ++c) keys_.push_back(Cell(c, static_cast<BYTE>(c - 32), 10));
  keys_.push_back(Cell(0, kBackspace, 10));
  keys_.push_back(Marker(3));
  for (BYTE c = 'n'; c <= 'z'; ++c) keys_.push_back(Cell(c, static_cast<BYTE>(c - 32), 10));
  keys_.push_back(Cell(32, 32, 10));
}

// A uniform shuffle of each row's own keys (Fisher-Yates over the strong
// random source), so that every run shows another layout.
void CScreenKeyboard::Shuffle() {
  for (const Range& r : kRanges)
    for (int i = r.length - 1; i > 0; --i) {
      // j may equal i, which leaves the key in place; leaving that choice out would make some
      // orders impossible.
      int j = static_cast<int>(StrongRandomBelow(static_cast<uint32_t>(i + 1)));
      std::swap(keys_[r.first + i], keys_[r.first + j]);
    }
}

// Finds the widest row and fits it to the client area. With the widest row at 140, span is 14
// units; a client 300 wide and 120 high gives unit_ 21, leftMargin_ 3 and rowHeight_ 30. LayOut
// uses these three values, so this has to run first whenever the size changes.
void CScreenKeyboard::ComputeMetrics() {
  int rows = 0, largest = 0, sum = 0;
  for (const KeyCell& k : keys_) {
    if (IsMarker(k)) {
      // A marker opens a row, so the sum collected so far belongs to the row before it; the last
      // row has no marker after it and is taken in behind the loop.
      ++rows;
      largest = std::max(largest, sum);
      sum = 0;
    } else {
      sum += std::abs(k.width);
    }
  }
  largest = std::max(largest, sum);
  CRect rc;
  GetClientRect(&rc);
  rowHeight_ = rows ? rc.Height() / rows : 0;
  double span = largest * 0.1;
  unit_ = span > 0 ? static_cast<int>(rc.Width() / span) : 0;
  leftMargin_ = static_cast<int>((rc.Width() - span * unit_) * 0.5);
}

void CScreenKeyboard::LayOut() {
  CRect rc;
  GetClientRect(&rc);
  // Starts one row above the window because the first marker moves down by a row before any key is
  // placed.
  int x = leftMargin_, y = -rowHeight_;
  for (KeyCell& k : keys_) {
    if (IsMarker(k)) {
      y += rowHeight_;
      x = leftMargin_;
      continue;
    }
    k.left = x;
    k.top = y;
    k.height = rowHeight_;
    // With unit_ 21 a key of width 10 takes 21 pixels and Shift, at 30, takes 63. Each key starts
    // where the one before it ended, so a row has no gaps.
    k.right = k.width < 0 ? rc.right : x + std::abs(k.width) * unit_ / 10;
    x = k.right;
  }
  Publish();
}

// The keys as assistive tools read them: what a click types now, or the
// special key's name.
void CScreenKeyboard::Publish() {
  // Without a window there is nothing to attach the items to.
  if (!m_hWnd) return;
  std::vector<vandu::AccessibleItem> items;
  for (const KeyCell& k : keys_) {
    if (IsMarker(k)) continue;
    std::string text;
    if (IsSpecial(k))
      text = SpecialLabel(k.shifted).Std();
    else if (IsLetter(k))
      text = static_cast<char>((shiftLatch_ != capsLatch_) ? k.shifted : k.character);
    else
      text = static_cast<char>(shiftLatch_ ? k.shifted : k.character);
    items.push_back({text, RECT{k.left, k.top, k.right, k.top + k.height}});
  }
  vandu::SetAccessibleItems(m_hWnd, std::move(items));
}

BOOL CScreenKeyboard::OnInitDialog() {
  CDialog::OnInitDialog();
  BuildTable();
  // The shuffle works on fixed positions and needs the full table; measuring and layout follow, so
  // that the rectangles belong to the final order.
  Shuffle();
  ComputeMetrics();
  LayOut();
  SetTimer(kTimerId, 250, nullptr);
  return TRUE;
}

BOOL CScreenKeyboard::PreTranslateMessage(MSG* msg) {
  HWND fg = GetForegroundWindow();
  // Key state is kept per input queue. Joining the foreground window's thread lets GetKeyState in
  // PhysicalState follow the keys typed there; the previous thread is detached first, so one
  // attachment is held at a time.
  if (fg && fg != m_hWnd && fg != foreground_) {
    DWORD me = GetWindowThreadProcessId(m_hWnd, nullptr);
    if (foreground_) AttachThreadInput(me, GetWindowThreadProcessId(foreground_, nullptr), FALSE);
    foreground_ = fg;
    AttachThreadInput(me, GetWindowThreadProcessId(fg, nullptr), TRUE);
  }
  return CDialog::PreTranslateMessage(msg);
}

// Bit 1 is the Caps Lock toggle, 2 is Shift held down, 4 is Ctrl held down. The low bit of
// GetKeyState is the toggle and the high bit the pressed state, hence the two masks.
BYTE CScreenKeyboard::PhysicalState() const {
  BYTE s = 0;
  if (GetKeyState(VK_CAPITAL) & 1) s |= 1;
  if (GetKeyState(VK_SHIFT) & 0x8000) s |= 2;
  if (GetKeyState(VK_CONTROL) & 0x8000) s |= 4;
  return s;
}

CString CScreenKeyboard::SpecialLabel(BYTE code) {
  switch (code) {
    case kTab: return "Tab->";
    case kCapsLock: return "Caps Lock";
    case kShift: return "Shift";
    case kCtrl: return "Ctrl";
    case kBackspace: return "<-";
    case kEnter: return "Enter";
    case kAlt: return "Alt";
    case kWin: return "Wnd";
    // The arrows have no text; OnPaint draws them with DrawArrow instead.
    case kLeft:
    case kRight:
    case kUp:
    case kDown: return "";
    case kEsc: return "Esc";
    case kPageUp: return "PgUp";
    case kPageDown: return "PgDn";
    case kHome: return "Home";
    case kEnd: return "End";
    case kInsert: return "Ins";
    case kDelete: return "Del";
    case kWww: return "WWW";
  }
  // Codes 112 to 127 become F1 to F16, as 112 - 111 is 1.
  if (code >= 112 && code <= 127) {
    CString s;
    s.Format("F%d", code - 111);
    return s;
  }
  return "#ERR#";
}

BOOL CScreenKeyboard::OnEraseBkgnd(CDC* dc) {
  CRect rc;
  GetClientRect(&rc);
  dc->FillSolidRect(&rc, GetSysColor(COLOR_BTNFACE));
  return TRUE;
}

// Draws a shaft through the centre and two strokes back from the tip. For kRight with s 4 and
// centre (20,10) the shaft runs from (16,10) to (24,10), and the strokes end at (22,8) and
// (22,12).
static void DrawArrow(CDC& dc, const CRect& r, BYTE code) {
  CPoint c = r.CenterPoint();
  int s = std::max(3, std::min(r.Width(), r.Height()) / 4);
  CPen pen(PS_SOLID, 1, GetSysColor(COLOR_BTNTEXT));
  CPen* old = dc.SelectObject(&pen);
  (void)old;
  int dx = code == CScreenKeyboard::kLeft ? -1 : code == CScreenKeyboard::kRight ? 1 : 0;
  int dy = code == CScreenKeyboard::kUp ? -1 : code == CScreenKeyboard::kDown ? 1 : 0;
  dc.MoveTo(c.x - dx * s, c.y - dy * s);
  dc.LineTo(c.x + dx * s, c.y + dy * s);
  dc.MoveTo(c.x + dx * s, c.y + dy * s);
  dc.LineTo(c.x + dx * s / 2 - dy * s / 2, c.y + dy * s / 2 - dx * s / 2);
  dc.MoveTo(c.x + dx * s, c.y + dy * s);
  dc.LineTo(c.x + dx * s / 2 + dy * s / 2, c.y + dy * s / 2 + dx * s / 2);
}

void CScreenKeyboard::OnPaint() {
  CPaintDC dc(this);
  CRect client;
  GetClientRect(&client);
  dc.IntersectClipRect(&client);
  dc.SelectStockObject(DEFAULT_GUI_FONT);
  dc.SetBkMode(TRANSPARENT);
  // Remembers the state being painted, so that OnTimer repaints only after it has changed.
  physical_ = PhysicalState();
  LayOut();
  const COLORREF red = RGB(255, 0, 0);
  for (size_t i = 0; i < keys_.size(); ++i) {
    const KeyCell& k = keys_[i];
    if (IsMarker(k)) continue;
    CRect r(k.left, k.top, k.right, k.top + k.height);
    r.DeflateRect(1, 1);
    // A pressed_ of 0 matches no key here, because index 0 is a marker and has been skipped.
    bool latched = static_cast<int>(i) == pressed_ || (IsSpecial(k) && k.shifted == kShift && shiftLatch_) ||
                   (IsSpecial(k) && k.shifted == kCapsLock && capsLatch_);
    bool physical =
        IsSpecial(k) && ((k.shifted == kCapsLock && (physical_ & 1)) || (k.shifted == kShift && (physical_ & 2)) ||
                         (k.shifted == kCtrl && (physical_ & 4)));
    CRect face = r;
    if (latched) {
      dc.FillSolidRect(&r, red);
      // The smaller face leaves a red ring two pixels wide around a pressed or latched key.
      face.DeflateRect(2, 2);
      dc.FillSolidRect(&face, GetSysColor(COLOR_3DLIGHT));
      dc.Draw3dRect(&face, GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
    } else if (physical) {
      dc.FillSolidRect(&face, GetSysColor(COLOR_3DLIGHT));
      dc.Draw3dRect(&face, GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
    } else {
      dc.FillSolidRect(&face, GetSysColor(COLOR_BTNFACE));
      dc.Draw3dRect(&face, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_3DDKSHADOW));
      CRect inner = face;
      inner.DeflateRect(1, 1);
      dc.Draw3dRect(&inner, GetSysColor(COLOR_3DLIGHT), GetSysColor(COLOR_BTNSHADOW));
    }
    CRect text = face;
    text.DeflateRect(3, 1);
    dc.SetTextColor(GetSysColor(COLOR_BTNTEXT));
    if (IsSpecial(k)) {
      // Relies on the four arrow codes being consecutive, kLeft to kDown.
      if (k.shifted >= kLeft && k.shifted <= kDown)
        DrawArrow(dc, text, k.shifted);
      else
        dc.DrawText(SpecialLabel(k.shifted), &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    } else if (IsLetter(k)) {
      // Shift and Caps Lock cancel each other: with both latched a letter is lower case again.
      // Publish and Perform use the same test, and the three must agree or a key would type
      // something other than it shows.
      char c = (shiftLatch_ != capsLatch_) ? static_cast<char>(k.shifted) : static_cast<char>(k.character);
      dc.DrawText(CString(c), &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    } else {
      const COLORREF grey = RGB(128, 128, 128), ink = GetSysColor(COLOR_BTNTEXT);
      // Both characters stay visible and the one a click would type now is in the text colour;
      // only Shift decides here.
      dc.SetTextColor(shiftLatch_ ? ink : grey);
      dc.DrawText(CString(static_cast<char>(k.shifted)), &text, DT_LEFT | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
      dc.SetTextColor(shiftLatch_ ? grey : ink);
      dc.DrawText(CString(static_cast<char>(k.character)), &text, DT_RIGHT | DT_BOTTOM | DT_SINGLELINE | DT_NOPREFIX);
    }
  }
}

// Right and bottom edges are exclusive, so a point on a shared edge belongs to one key only. Index
// 0 is the first row's marker, which leaves 0 free to mean no key.
int CScreenKeyboard::KeyAt(CPoint p) const {
  for (size_t i = 0; i < keys_.size(); ++i) {
    const KeyCell& k = keys_[i];
    if (IsMarker(k)) continue;
    if (p.x >= k.left && p.x < k.right && p.y >= k.top && p.y < k.top + k.height) return static_cast<int>(i);
  }
  return 0;
}

void CScreenKeyboard::InvalidateKey(int index) {
  if (index <= 0 || index >= static_cast<int>(keys_.size())) return;
  const KeyCell& k = keys_[index];
  CRect r(k.left, k.top, k.right, k.top + k.height);
  // The margin covers the whole border; nothing is erased because OnPaint fills the key's face
  // itself.
  r.InflateRect(2, 2);
  InvalidateRect(&r, FALSE);
}

void CScreenKeyboard::Press(CPoint p) {
  // Brings the rectangles up to date before the hit test.
  LayOut();
  pressed_ = KeyAt(p);
  InvalidateKey(pressed_);
}

void CScreenKeyboard::OnLButtonDown(UINT, CPoint p) { Press(p); }
// Windows can report the second click of a quick pair as a double click instead of a button-down;
// without this handler a fast repeated key would lose it.
void CScreenKeyboard::OnLButtonDblClk(UINT, CPoint p) { Press(p); }

// Performs the key that was pressed, wherever the pointer is released. The invalidation only marks
// the area, so the paint that follows already finds pressed_ at 0 and drops the red ring.
void CScreenKeyboard::OnLButtonUp(UINT, CPoint) {
  if (!pressed_) return;
  int k = pressed_;
  Perform(k);
  InvalidateKey(k);
  pressed_ = 0;
}

void CScreenKeyboard::OnSize(UINT, int, int) {
  // A size message can arrive before OnInitDialog has built the table.
  if (keys_.empty()) return;
  ComputeMetrics();
  LayOut();
  Invalidate();
}

void CScreenKeyboard::OnTimer(UINT_PTR id) {
  if (id != kTimerId) return;
  // Physical keys go to the window with the focus, so their changes are polled here.
  if (PhysicalState() != physical_) Invalidate();
}

// The index must be that of a real key, which OnLButtonUp ensures by ignoring 0.
void CScreenKeyboard::Perform(int index) {
  const KeyCell& k = keys_[index];
  if (!IsSpecial(k)) {
    BYTE ch;
    if (IsLetter(k))
      ch = (shiftLatch_ != capsLatch_) ? k.shifted : k.character;
    else
      ch = shiftLatch_ ? k.shifted : k.character;
    SendChar(ch);
    if (shiftLatch_) {
      shiftLatch_ = false;  // Shift holds for exactly one character
      Publish();
      Invalidate();
    }
    return;
  }
  switch (k.shifted) {
    case kCapsLock:
      capsLatch_ = !capsLatch_;
      Publish();
      Invalidate();
      break;
    case kShift:
      shiftLatch_ = !shiftLatch_;
      Publish();
      Invalidate();
      break;
    case kBackspace: SendChar(8); break;
    case kTab: SendChar(9); break;
    case kEnter: SendChar(13); break;
    case kEsc: SendChar(27); break;
    case kWww:
      for (const char* p = "HTTP://WWW."; *p; ++p) SendChar(static_cast<BYTE>(*p));
      break;
    case kCtrl:
      if (!(GetKeyState(VK_CONTROL) & 0x8000)) keybd_event(VK_CONTROL, 0, 0, 0);
      break;
    default: {
      // Keys without a character go to the focus window as key events.
      static const BYTE vks[] = {0,         0,        0,       0,       0,        0,         0,
                                 0,         VK_MENU,  VK_LWIN, VK_LEFT, VK_RIGHT, VK_UP,     VK_DOWN,
                                 VK_ESCAPE, VK_PRIOR, VK_NEXT, VK_HOME, VK_END,   VK_INSERT, VK_DELETE};
      // The table is indexed by the special key codes and must keep their order: 8 is kAlt, 10 is
      // kLeft, 20 is kDelete. Codes 112 to 127 are already the virtual keys F1 to F16, and a 0
      // sends nothing.
      BYTE vk = k.shifted < sizeof vks ? vks[k.shifted] : (k.shifted >= 112 && k.shifted <= 127 ? k.shifted : 0);
      if (vk) {
        keybd_event(vk, 0, 0, 0);
        keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
      }
    }
  }
}

// With a target, a character is added at the end of its text and 8 removes the last one, wherever
// the caret stands. Without a target, key events go to the focus window.
void CScreenKeyboard::SendChar(BYTE ch) {
  if (!target_) {
    BYTE vk = ch >= 'a' && ch <= 'z' ? static_cast<BYTE>(ch - 32) : ch == 8 ? VK_BACK : ch;
    keybd_event(vk, 0, 0, 0);
    keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
    return;
  }
  // Key-down does nothing; the key-up rewrites the target's text.
  CWnd* t = CWnd::FromHandle(target_);
  // The target may have been destroyed since SetTarget.
  if (!t || !IsWindow(target_)) return;
  t->GetWindowText(scratch_);
  if (ch == 8) {
    if (!scratch_.IsEmpty()) scratch_ = scratch_.Left(scratch_.GetLength() - 1);
  } else {
    scratch_ += static_cast<char>(ch);
  }
  t->SetWindowText(scratch_);
  scratch_.Empty();
}

// ---- masked edit ----

BEGIN_MESSAGE_MAP(CMaskedPasswordEdit, CEdit)
  ON_CONTROL_REFLECT(EN_CHANGE, OnChange)
  ON_WM_KEYDOWN()
  ON_MESSAGE(WM_KEYUP, OnKeyUpMsg)
END_MESSAGE_MAP()

void CMaskedPasswordEdit::ClearText() {
  real_.Empty();
  keySel_ = false;
  // SetWindowText raises EN_CHANGE at once; the flag makes OnChange ignore it.
  updating_ = true;
  SetWindowText("");
  updating_ = false;
}

// A key may type over a selection, erase or paste; the selection it starts
// from is kept until the key comes up, so that the change is placed exactly
// even when the typed character is the mask character itself.
void CMaskedPasswordEdit::OnKeyDown(UINT, UINT, UINT) {
  // Taken before Default, which may already change the text, as Delete does.
  GetSel(selStart_, selEnd_);
  keySel_ = true;
  Default();
}

LRESULT CMaskedPasswordEdit::OnKeyUpMsg(WPARAM, LPARAM) {
  // A later change without a key, such as one from the on-screen keyboard, must not be placed by
  // this old selection.
  keySel_ = false;
  return Default();
}

// Typing x over the selection [1,3) of abcd shows *x* with the caret at 2: tail is 1, head is 1,
// inserted is x, and the real text becomes axd.
void CMaskedPasswordEdit::OnChange() {
  if (updating_) return;
  CString shown;
  GetWindowText(shown);
  int n = shown.GetLength(), m = real_.GetLength();
  int caret, selEnd;
  GetSel(caret, selEnd);
  caret = std::clamp(selEnd, 0, n);
  // The change replaced old[head, head + removed) by shown[head, caret); what
  // follows the caret is the old text's tail.
  int tail = std::min(n - caret, m);
  int head = -1;
  if (keySel_) {
    // The replaced part starts at the key's selection, or at the caret
    // when the key erased in front of it.
    int start = std::min(std::clamp(selStart_, 0, m), caret);
    if (start <= m - tail) head = start;
    keySel_ = false;
  }
  if (head < 0) {
    // A text set from outside (the on-screen keyboard): the old text is all
    // asterisks, so the head is the run of asterisks in front of the caret.
    int limit = std::min(caret, m - tail);
    head = 0;
    while (head < limit && shown[head] == '*') ++head;
  }
  CString inserted = shown.Mid(head, caret - head);
  real_ = real_.Left(head) + inserted + real_.Right(tail);
  // Masking raises EN_CHANGE again; unguarded, the asterisks would be read as a new change.
  updating_ = true;
  SetWindowText(CString('*', real_.GetLength()));
  int at = head + inserted.GetLength();  // the caret stays behind the change
  SetSel(at, at);
  SendMessage(EM_SCROLLCARET);
  updating_ = false;
}
