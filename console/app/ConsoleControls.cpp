#include "ConsoleControls.h"

#include <cstring>
#include <map>

#include "ConsoleShared.h"
#include "nimbra.h"

// ---- CSkinButton ----

BEGIN_MESSAGE_MAP(CSkinButton, CButton)
ON_WM_MOUSEMOVE()
ON_WM_MOUSELEAVE()
ON_WM_KILLFOCUS()
ON_WM_SETCURSOR()
ON_WM_LBUTTONDBLCLK()
END_MESSAGE_MAP()

CSkinButton::CSkinButton() {
  colors_[0] = GetSysColor(COLOR_BTNFACE);
  colors_[1] = GetSysColor(COLOR_BTNTEXT);
  colors_[2] = GetSysColor(COLOR_BTNFACE);
  colors_[3] = GetSysColor(COLOR_BTNTEXT);
  colors_[4] = GetSysColor(COLOR_BTNFACE);
  colors_[5] = GetSysColor(COLOR_BTNTEXT);
}

CSkinButton::~CSkinButton() = default;

void CSkinButton::PreSubclassWindow() {
  const UINT type = GetStyle() & BS_TYPEMASK;
  checkMode_ = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX;
  defaultButton_ = type == BS_DEFPUSHBUTTON;
  // Painted through DrawItem whatever the template said.
  if (type != BS_OWNERDRAW) ModifyStyle(BS_TYPEMASK, BS_OWNERDRAW);
}

DWORD CSkinButton::SetColor(int index, COLORREF color, BOOL repaint) {
  if (index < 0 || index > 5) return 3;
  colors_[index] = color;
  if (repaint && m_hWnd) Invalidate();
  return 0;
}

DWORD CSkinButton::SetAlign(int align, BOOL repaint) {
  if (align < 0 || align > 2) return 4;
  align_ = align;
  if (repaint && m_hWnd) Invalidate();
  return 0;
}

void CSkinButton::SetTransparent(BOOL repaint) {
  transparent_ = TRUE;
  if (repaint && m_hWnd) Invalidate();
}

void CSkinButton::SetText(LPCSTR text) {
  if (!m_hWnd) return;
  Invalidate();
  if (CWnd* parent = GetParent()) {
    CRect r;
    GetWindowRect(&r);
    parent->ScreenToClient(&r);
    parent->InvalidateRect(&r);
  }
  SetWindowText(text);
}

void CSkinButton::SetCursor(HMODULE module, UINT cursorId) { cursor_ = LoadCursorA(module, MAKEINTRESOURCEA(cursorId)); }
void CSkinButton::SetStockCursor(LPCSTR id) { cursor_ = LoadCursorA(nullptr, id); }

void CSkinButton::SetTooltip(LPCSTR text, BOOL activate) {
  tooltip_ = text ? text : "";
  if (!tipsMade_) {
    tips_.Create(this);
    tips_.AddTool(this, tooltip_);
    tipsMade_ = true;
  } else {
    tips_.UpdateTipText(tooltip_, this);
  }
  tips_.Activate(activate);
}

void CSkinButton::SetLink(LPCSTR text) { link_ = CString(text ? text : "").Left(260); }

void CSkinButton::SetMenu(UINT menuId, CWnd* owner) {
  if (menu_.m_hMenu) menu_.DestroyMenu();
  menu_.LoadMenu(menuId);
  menuOwner_ = owner;
}

void CSkinButton::SetCheck(int state, BOOL repaint) {
  checked_ = state ? 1 : 0;
  if (repaint && m_hWnd) Invalidate();
}

void CSkinButton::ApplyLabelStyle() {
  SetTransparent(FALSE);
  grayBitmap_ = FALSE;
  SetAlign(2, FALSE);
  SetColor(1, RGB(255, 0, 0), FALSE);
  SetColor(3, RGB(255, 255, 255), FALSE);
  if (m_hWnd) Invalidate();
}

void CSkinButton::DrawItem(LPDRAWITEMSTRUCT dis) {
  CDC* dc = CDC::FromHandle(dis->hDC);
  if (!dc) return;
  CRect r(dis->rcItem);
  const bool pressed = (dis->itemState & ODS_SELECTED) || (checkMode_ && checked_) || false;
  const bool focused = dis->itemState & ODS_FOCUS;
  const bool disabled = dis->itemState & ODS_DISABLED;
  if (!flat_ && (focused || defaultButton_)) {
    CBrush black(RGB(0, 0, 0));
    dc->FrameRect(&r, &black);
    r.DeflateRect(1, 1);
  }
  if (!transparent_) dc->FillSolidRect(&r, (hover_ || pressed) ? colors_[0] : focused ? colors_[4] : colors_[2]);
  if (!flat_) {
    if (!pressed) dc->Draw3dRect(&r, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_3DDKSHADOW));
    else {
      CBrush shadow(GetSysColor(COLOR_BTNSHADOW));
      dc->FrameRect(&r, &shadow);
    }
  }
  CString text;
  GetWindowText(text);
  if (!text.IsEmpty()) {
    CRect t = r;
    if (pressed && !checkMode_) t.OffsetRect(1, 1);
    dc->SetBkMode(TRANSPARENT);
    if (disabled) {
      t.OffsetRect(1, 1);
      dc->SetTextColor(colors_[2]);
      dc->DrawText(text, &t, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
      t.OffsetRect(-1, -1);
      dc->SetTextColor(GetSysColor(COLOR_GRAYTEXT));
    } else {
      dc->SetTextColor((hover_ || pressed) ? colors_[1] : colors_[3]);
    }
    dc->DrawText(text, &t, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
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
  if (r.PtInRect(p) && !hover_) {
    hover_ = TRUE;
    Invalidate();
    TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, m_hWnd, 0};
    TrackMouseEvent(&t);
  }
  CButton::OnMouseMove(flags, p);
}

void CSkinButton::OnMouseLeave() {
  hover_ = FALSE;
  Invalidate();
  Default();
}

void CSkinButton::OnKillFocus(CWnd* next) {
  hover_ = FALSE;
  Invalidate();
  CButton::OnKillFocus(next);
}

BOOL CSkinButton::OnSetCursor(CWnd* wnd, UINT hitTest, UINT message) {
  if (cursor_) {
    ::SetCursor(cursor_);
    return TRUE;
  }
  return CButton::OnSetCursor(wnd, hitTest, message);
}

void CSkinButton::OnLButtonDblClk(UINT, CPoint) {
  // A double click counts as a single click.
  if (CWnd* parent = GetParent()) parent->SendMessage(WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), BN_CLICKED), reinterpret_cast<LPARAM>(m_hWnd));
}

void CSkinButton::OnClicked() {
  if (checkMode_) {
    checked_ = !checked_;
    Invalidate();
  }
  if (menu_.m_hMenu && menu_.GetSubMenu(0)) {
    CRect r;
    GetWindowRect(&r);
    UINT cmd = menu_.GetSubMenu(0)->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY,
                                                   r.left, r.bottom, menuOwner_ ? menuOwner_ : GetParent());
    if (cmd) (menuOwner_ ? menuOwner_ : GetParent())->PostMessage(WM_COMMAND, cmd, 0);
  }
  if (!link_.IsEmpty()) ShellExecuteA(nullptr, "open", link_, nullptr, nullptr, SW_SHOWMAXIMIZED);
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
  const int point = text.Find('.');
  if (ch == '\b') return TRUE;
  if (ch >= '0' && ch <= '9') return point < 0 || caret <= point || text.GetLength() - point - 1 < 3;
  if (ch == '-') return caret == 0 && (text.IsEmpty() || text[0] != '-');
  if (ch == '.') return point < 0 && caret != 0 && !(caret == 1 && text[0] == '-');
  return FALSE;
}

CString CNumberEdit::Completed(const CString& text) {
  if (text.IsEmpty() || text == "-") return "0";
  if (text[text.GetLength() - 1] == '.') return text + "0";
  return text;
}

void CNumberEdit::OnChar(UINT ch, UINT rep, UINT flags) {
  CString text;
  GetWindowText(text);
  int start = 0, end = 0;
  GetSel(start, end);
  // A selection is replaced: judge the text without it.
  CString rest = text.Left(start) + text.Mid(end);
  if (Accepts(rest, start, ch)) CEdit::OnChar(ch, rep, flags);
}

void CNumberEdit::OnKillFocus(CWnd* next) {
  CString text;
  GetWindowText(text);
  CString done = Completed(text);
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
  const bool trail = lead_ && ch <= 0xFF && IsTrailByte(static_cast<unsigned char>(ch));
  lead_ = !trail && ch <= 0xFF && IsLeadByte(static_cast<unsigned char>(ch));
  char one[2] = {static_cast<char>(ch), 0};
  if (!trail && !lead_ && ch < 0x80 && ch >= 0x20 && !IsAllowedNameText(one)) return;
  CEdit::OnChar(ch, rep, flags);
}

BOOL CFilterEdit::Paste() {
  char text[253] = {};
  if (!GetClipboardText(text, sizeof text, m_hWnd)) return FALSE;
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
  if (limit > 0 && next.GetLength() > limit) next = next.Left(WholeCharacters(next, limit));
  SetWindowText(next);
  SetSel(next.GetLength(), next.GetLength());
  return TRUE;
}

BOOL CFilterEdit::PreTranslateMessage(MSG* msg) {
  if (msg->message == WM_KEYDOWN && msg->hwnd == m_hWnd &&
      ((msg->wParam == 'V' && (GetKeyState(VK_CONTROL) & 0x8000)) ||
       (msg->wParam == VK_INSERT && (GetKeyState(VK_SHIFT) & 0x8000)))) {
    Paste();
    return TRUE;
  }
  return CEdit::PreTranslateMessage(msg);
}

LRESULT CFilterEdit::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_PASTE) {
    Paste();
    return 0;
  }
  return CEdit::WindowProc(msg, wParam, lParam);
}

// ---- the key-aware message box ----

namespace {

struct BoxHook {
  IRemoteServiceStub* registry = nullptr;
  HHOOK hook = nullptr;
  WNDPROC previous = nullptr;
  HWND window = nullptr;
};
BoxHook g_box;

LRESULT CALLBACK BoxSubclass(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  WNDPROC previous = g_box.previous;
  if (msg == WM_DESTROY && g_box.registry) g_box.registry->UnregisterWindow(hwnd);
  if (msg == WM_NOTIFY_KEY_LEFT) EndDialog(hwnd, IDCANCEL);
  return previous ? CallWindowProcA(previous, hwnd, msg, wParam, lParam) : DefWindowProcA(hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK BoxCbt(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_ACTIVATE) {
    HWND box = reinterpret_cast<HWND>(wParam);
    if (g_box.registry) g_box.registry->RegisterWindow(box);
    g_box.window = box;
    g_box.previous = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(box, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&BoxSubclass)));
    UnhookWindowsHookEx(g_box.hook);
    g_box.hook = nullptr;
    return 0;
  }
  return CallNextHookEx(g_box.hook, code, wParam, lParam);
}

}  // namespace

int ShowKeyAwareMessageBox(IRemoteServiceStub* registry, HWND parent, LPCSTR text, LPCSTR caption, UINT style) {
  g_box = BoxHook{};
  g_box.registry = registry;
  g_box.hook = SetWindowsHookExA(WH_CBT, &BoxCbt, nullptr, GetCurrentThreadId());
  int result = ::MessageBoxA(parent, text, caption, style);
  if (g_box.hook) UnhookWindowsHookEx(g_box.hook);
  g_box = BoxHook{};
  return result;
}

BOOL GetTrayIconAreaRect(RECT* rect) {
  // The machine's desktop has no taskbar window of its own.
  HWND taskbar = FindWindowA("Shell_TrayWnd", nullptr);
  if (!taskbar) return FALSE;
  HWND notify = FindWindowExA(taskbar, nullptr, "TrayNotifyWnd", nullptr);
  if (notify) GetWindowRect(notify, rect);
  if (HWND clock = notify ? FindWindowExA(notify, nullptr, "TrayClockWClass", nullptr) : nullptr) {
    RECT c;
    GetWindowRect(clock, &c);
    rect->right = c.left;
  }
  return TRUE;
}
