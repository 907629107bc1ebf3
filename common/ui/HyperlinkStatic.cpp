// The link static: colours, underline, hand cursor, tooltip and opening the address on a click.
#include "HyperlinkStatic.h"

#include <cstring>

// Turns a subclassed static control into a clickable link. PreSubclassWindow prepares style,
// address, font, size, cursor and tooltip, and the messages mapped here drive the control from
// then on. Mouse moves switch hovering_ on and off together with the mouse capture, while a click
// passes url_ to `open` and a result above 32 sets visited_. Both flags feed CurrentColour, which
// CtlColor reads when the control paints, so a change of state only has to cause a repaint.
BEGIN_MESSAGE_MAP(HyperlinkStatic, CStatic)
  ON_CONTROL_REFLECT(STN_CLICKED, OnClicked)
  ON_WM_CTLCOLOR_REFLECT()
  ON_WM_SETCURSOR()
  ON_WM_MOUSEMOVE()
  ON_WM_CAPTURECHANGED()
END_MESSAGE_MAP()

HyperlinkStatic::HyperlinkStatic() : hoverColour(GetSysColor(COLOR_HIGHLIGHT)) {}

HyperlinkStatic::~HyperlinkStatic() {
  font_.DeleteObject();
  // cursor_ is a private copy made by SetDefaultCursor, so it has to be destroyed here; it is null
  // if the control was never subclassed.
  if (cursor_) DestroyCursor(cursor_);
}

void HyperlinkStatic::PreSubclassWindow() {
  // Without SS_NOTIFY a static control sends no STN_CLICKED and lets mouse messages fall through
  // to its parent, so neither clicks nor hovering would work.
  ModifyStyle(0, SS_NOTIFY);
  CString text;
  GetWindowText(text);
  // Text and address stand in for each other: an address set beforehand is kept, an empty one
  // takes the window text, and an empty text shows the address.
  if (url_.IsEmpty()) url_ = text;
  if (text.IsEmpty()) SetWindowText(url_);
  CFont* f = GetFont();
  LOGFONT lf{};
  if (f)
    f->GetLogFont(&lf);
  else
    CFont::FromHandle(static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)))->GetLogFont(&lf);
  lf.lfUnderline = static_cast<BYTE>(underline ? 1 : 0);
  // A CFont can take a new font only when it holds none, so an earlier one is dropped first.
  font_.DeleteObject();
  if (font_.CreateFontIndirect(&lf)) SetFont(&font_, TRUE);
  // Must follow the creation of font_, which it measures with, and precede the tooltip, whose
  // rectangle is the client area after resizing.
  PositionWindow();
  SetDefaultCursor();
  toolTip_.Create(this);
  CRect rc;
  GetClientRect(&rc);
  toolTip_.AddTool(this, url_, &rc, 1);
  CStatic::PreSubclassWindow();
}

BOOL HyperlinkStatic::PreTranslateMessage(MSG* msg) {
  // The tooltip control sees the mouse only through the messages relayed to it here.
  toolTip_.RelayEvent(msg);
  return CStatic::PreTranslateMessage(msg);
}

void HyperlinkStatic::OnClicked() {
  INT_PTR result = open ? open(url_, SW_SHOW) : GotoURL(url_, SW_SHOW);
  // ShellExecute reports success as a value above 32; smaller values are error codes, which
  // ErrorText turns into words.
  if (result > 32) {
    SetVisited(TRUE);
  } else {
    MessageBeep(MB_ICONEXCLAMATION);
    ReportError(result);
  }
}

HBRUSH HyperlinkStatic::CtlColor(CDC* dc, UINT) {
  dc->SetTextColor(CurrentColour());
  dc->SetBkMode(TRANSPARENT);
  // With a null brush and transparent text the parent's background shows through behind the link.
  return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
}

void HyperlinkStatic::OnMouseMove(UINT, CPoint p) {
  Default();
  if (!hovering_) {
    hovering_ = TRUE;
    Invalidate();
    UpdateWindow();
    // With the capture held, moves outside the control still arrive here, which is how leaving it
    // is noticed.
    SetCapture();
    return;
  }
  CRect rc;
  GetClientRect(&rc);
  if (!rc.PtInRect(p)) {
    // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED at once; OnCaptureChanged then
    // finds nothing to do and the link is redrawn once.
    hovering_ = FALSE;
    ReleaseCapture();
    RedrawWindow();
  }
}

// Hovering lasts exactly as long as the capture: taken away (another window
// captures the mouse), the link is drawn as not hovered again.
void HyperlinkStatic::OnCaptureChanged(CWnd*) {
  if (!hovering_) return;
  hovering_ = FALSE;
  RedrawWindow();
}

BOOL HyperlinkStatic::OnSetCursor(CWnd*, UINT, UINT) {
  if (!cursor_) return FALSE;
  ::SetCursor(cursor_);
  // TRUE ends the handling of the message; default processing would put another cursor in place.
  return TRUE;
}

void HyperlinkStatic::SetVisited(BOOL visited) {
  visited_ = visited;
  // May be called before the window exists; the flag is then simply used at the first paint.
  if (m_hWnd) Invalidate();
}

void HyperlinkStatic::PositionWindow() {
  if (!adjustToFit || !m_hWnd) return;
  CRect r;
  GetWindowRect(&r);
  CWnd* parent = GetParent();
  // GetWindowRect gives screen coordinates, but SetWindowPos expects a child's position in its
  // parent's client area.
  if (parent) parent->ScreenToClient(&r);
  CString text;
  GetWindowText(text);
  CDC dc;
  dc.CreateCompatibleDC(nullptr);
  // A new memory DC holds the system font, so the link's own font must be selected before
  // measuring.
  dc.SelectObject(&font_);
  CSize ext = dc.GetTextExtent(text);
  DWORD style = GetStyle();
  if ((style & SS_TYPEMASK) == SS_CENTER) {
    // Keeps the centre in place: a control from 100 to 200 with text 40 wide has its middle at 150
    // and becomes 130 to 170.
    int mid = (r.left + r.right) / 2;
    r.left = mid - ext.cx / 2;
    r.right = r.left + ext.cx;
  } else if ((style & SS_TYPEMASK) == SS_RIGHT) {
    r.left = r.right - ext.cx;
  } else {
    r.right = r.left + ext.cx;
  }
  if (style & SS_CENTERIMAGE) {
    int mid = (r.top + r.bottom) / 2;
    r.top = mid - ext.cy / 2;
    r.bottom = r.top + ext.cy;
  } else {
    r.bottom = r.top + ext.cy;
  }
  SetWindowPos(nullptr, r.left, r.top, r.Width(), r.Height(), SWP_NOZORDER);
}

// The help program's hand cursor is not part of this system; the system
// hand cursor serves.
void HyperlinkStatic::SetDefaultCursor() {
  if (cursor_) return;
  // LoadCursor returns a shared cursor that must not be destroyed; the copy belongs to this
  // object.
  cursor_ = CopyIcon(LoadCursorA(nullptr, IDC_HAND));
}

CString HyperlinkStatic::ErrorText(INT_PTR code) {
  CString s;
  switch (code) {
    case 0: s = "The operating system is out\nof memory or resources."; break;
    case 2: s = "The specified file was not found."; break;
    case 3: s = "The specified path was not found."; break;
    case 5: s = "The operating system denied\naccess to the specified file."; break;
    case 8: s = "There was not enough memory to complete the operation."; break;
    case 11: s = "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image)."; break;
    case 26: s = "A sharing violation occurred. "; break;
    case 27: s = "The filename association is\nincomplete or invalid."; break;
    case 28: s = "The DDE transaction could not\nbe completed because the request timed out."; break;
    case 29: s = "The DDE transaction failed."; break;
    case 30:
      s = "The DDE transaction could not\nbe completed because other DDE transactions\nwere being processed.";
      break;
    case 31: s = "There is no application associated\nwith the given filename extension."; break;
    case 32: s = "The specified dynamic-link library was not found."; break;
    default: s.Format("Unknown Error (%d) occurred.", static_cast<int>(code));
  }
  return CString("Unable to open hyperlink:\n\n") + s;
}

void HyperlinkStatic::ReportError(INT_PTR code) {
  CWinApp* app = AfxGetApp();
  MessageBox(ErrorText(code), app && app->m_pszAppName ? app->m_pszAppName : "", MB_ICONEXCLAMATION | MB_OK);
}

static bool ReadDefault(HKEY root, LPCSTR path, CString* out) {
  HKEY k;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  char buf[MAX_PATH + 1] = {};
  DWORD size = MAX_PATH;
  DWORD type = 0;
  LONG r = RegQueryValueExA(k, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
  RegCloseKey(k);
  if (r != ERROR_SUCCESS) return false;
  // Registry strings need not end in a null, so one is set after the bytes read; the buffer has
  // one byte more than the query may fill.
  buf[std::min<DWORD>(size, MAX_PATH)] = 0;
  *out = buf;
  return true;
}

bool HtmOpenCommand(LPCSTR url, CString* command) {
  CString cls;
  // Two steps: the default value of ".htm" names a class, and that class's key holds the open
  // command.
  if (!ReadDefault(HKEY_CLASSES_ROOT, ".htm", &cls)) return false;
  CString cmd;
  if (!ReadDefault(HKEY_CLASSES_ROOT, cls + "\\shell\\open\\command", &cmd)) return false;
  // The quoted form is sought first so that its opening quote is cut off too. `app.exe "%1"` with
  // the address a.htm becomes `app.exe  a.htm`, the blank before the quote being kept; whatever
  // followed the placeholder is dropped.
  int at = cmd.Find("\"%1\"");
  if (at < 0) at = cmd.Find("%1");
  if (at >= 0) cmd = cmd.Left(at);
  cmd += " ";
  cmd += url;
  *command = cmd;
  return true;
}

INT_PTR GotoURL(LPCSTR url, int show) {
  INT_PTR first = reinterpret_cast<INT_PTR>(ShellExecuteA(nullptr, "open", url, nullptr, nullptr, show));
  if (first > 32) return first;
  CString cmd;
  // With no handler registered, the shell's own error code goes back to the caller.
  if (!HtmOpenCommand(url, &cmd)) return first;
  return static_cast<INT_PTR>(WinExec(cmd, static_cast<UINT>(show)));
}
