// LogonDialog: the account list, the password proved, the logon handed over, the account remembered.
#include "LogonDialog.h"

#include <cstring>

#include "HyperlinkStatic.h"
#include "Keylatch.h"
#include "KeylatchApp.h"
#include "keycore/KeyCipher.h"

namespace {

// Magenta is the see-through colour handed to the three picture buttons; kFaceKey is the one for
// the logo and footer that OnPaint lays over the face.
constexpr COLORREF kMagenta = RGB(255, 0, 255);
constexpr COLORREF kFaceKey = RGB(34, 57, 122);

CString Text(UINT id) {
  CString s;
  s.LoadString(id);
  return s;
}

// Draws a bitmap resource at its own size, `key` see-through.
void DrawKeyed(CDC* dc, UINT id, int x, int y, COLORREF key) {
  CBitmap bmp;
  if (!bmp.LoadBitmap(id)) return;
  BITMAP info{};
  bmp.GetBitmap(&info);
  CDC mem;
  mem.CreateCompatibleDC(dc);
  CBitmap* old = mem.SelectObject(&bmp);
  dc->TransparentBlt(x, y, info.bmWidth, info.bmHeight, &mem, 0, 0, info.bmWidth, info.bmHeight, key);
  // Selected back so that the context no longer holds `bmp` when both are destroyed at the end of
  // the scope.
  mem.SelectObject(old);
}

}  // namespace

void OpenServiceCenter() {
  // ShellExecute's convention: a value of 32 or less is an error, and the user hears a beep
  // instead of seeing a page.
  if (GotoURL(keylatch::ServiceCenterUrl().c_str(), SW_SHOW) <= 32) MessageBeep(MB_ICONEXCLAMATION);
}

// ---- the logon dialog ----

BEGIN_MESSAGE_MAP(LogonDialog, CDialog)
  ON_BN_CLICKED(IDC_LOGON, OnLogonButton)
  ON_BN_CLICKED(IDC_EXIT, OnExit)
  ON_BN_CLICKED(IDC_ONLINE_HELP, OnOnlineHelp)
  ON_MESSAGE(WM_DELETE_ICON_CLICKED, OnAccountDeleted)
  ON_MESSAGE(WM_SYSCOMMAND, OnSysCommand)
  ON_WM_PAINT()
  ON_WM_NCHITTEST()
  ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

LogonDialog::LogonDialog(const std::string& accountFile, CWnd* parent)
    : CDialog(IDD_LOGON, parent),
      folder(keylatch::ProgramFolder()),
      checkCompanions(CheckCompanions),
      showNotice([](UINT id) { ShowNotice(id); }),
      accountFile_(accountFile) {}

LogonDialog::~LogonDialog() {
  if (icon_) DestroyIcon(icon_);
}

BOOL LogonDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  // The About item at the end of the system menu (Alt+Space shows it on
  // this caption-less window); the program icon, large and small.
  if (HMENU menu = ::GetSystemMenu(m_hWnd, FALSE)) {
    ::AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuA(menu, MF_STRING, 0x10, Text(IDS_ABOUTBOX));
  }
  icon_ = LoadIcon(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDR_MAINFRAME));
  SendMessage(WM_SETICON, 1, reinterpret_cast<LPARAM>(icon_));
  SendMessage(WM_SETICON, 0, reinterpret_cast<LPARAM>(icon_));
  SetWindowText(Text(IDS_LOGON_TITLE));
  startupCaption_ = Text(IDS_STARTUP_CAPTION);

  helpButton_.SubclassDlgItem(IDC_ONLINE_HELP, this);
  helpButton_.LoadFromResource(IDB_ONLINE_HELP, kMagenta);
  exitButton_.SubclassDlgItem(IDC_EXIT, this);
  exitButton_.LoadFromResource(IDB_EXIT, kMagenta);
  logonButton_.SubclassDlgItem(IDC_LOGON, this);
  logonButton_.LoadFromResource(IDB_LOGON, kMagenta);
  passwordEdit_.SubclassDlgItem(IDC_PASSWORD, this);
  // Must agree with ReadPassword, which fetches 8 characters and the terminator.
  passwordEdit_.SetLimitText(8);

  // Runs before PrepareStartupAccount, which takes displayed_ from the account file; that is why
  // the box's text is set once more further down.
  FillAccountCombo();
  // The template's height of a combo box includes its list: the box itself
  // is as high as the password field.
  CRect box, field;
  accountBox_.GetWindowRect(&box);
  passwordEdit_.GetWindowRect(&field);
  accountBox_.SetWindowPos(nullptr, 0, 0, box.Width(), field.Height(), SWP_NOMOVE | SWP_NOZORDER);

  CRect r;
  GetWindowRect(&r);
  CRgn shape;
  shape.CreateRoundRectRgn(0, 0, r.Width(), r.Height(), 6, 6);
  // Detached because the system owns a region once SetWindowRgn has taken it; `shape` would
  // otherwise delete it. The region counts from the window's own corner, hence 0,0 and not the
  // screen position in `r`.
  SetWindowRgn(static_cast<HRGN>(shape.Detach()), TRUE);
  CenterWindow();

  CString message;
  // Three outcomes. TRUE: no account file, or an account with a key blob, and the list stays
  // usable. FALSE without accountFixed_: the file could not be read, and the dialog closes after
  // the message. FALSE with accountFixed_: the account is settled, so its box and label are hidden
  // and only the password is left to enter.
  if (PrepareStartupAccount(&message)) {
    SoftKeyLogon(nullptr);  // the default password
    if (!displayed_.empty()) accountBox_.SetWindowText(displayed_.c_str());
  } else if (!accountFixed_) {
    MessageBox(message, startupCaption_, MB_OK | MB_ICONEXCLAMATION);
    EndDialog(IDCANCEL);
  } else {
    accountBox_.ShowWindow(SW_HIDE);
    if (CWnd* label = GetDlgItem(IDC_ACCOUNT_LABEL)) label->ShowWindow(SW_HIDE);
    SoftKeyLogon(nullptr);  // the default password
  }
  return TRUE;
}

void LogonDialog::FillAccountCombo() {
  accountBox_.SubclassDlgItem(IDC_ACCOUNT, this);
  accountBox_.SetIcons(IDI_DELETE_NORMAL, IDI_DELETE_HOVER, IDI_DELETE_PRESSED);
  accountBox_.ResetContent();
  // The same 50 to which OnLogonButton cuts the name.
  accountBox_.SendMessage(CB_LIMITTEXT, 50);
  keylatch::LoadUserList(folder, &users_);
  // displayed_ is left out here and added once at the end, so it is not listed twice. Empty
  // entries are skipped as well: SoftKeyLogon remembers displayed_ as it stands, even if no name
  // was typed or read.
  for (const std::string& a : users_.accounts)
    if (!a.empty() && !keylatch::EqualNoCase(a, displayed_)) accountBox_.AddString(a.c_str());
  // The box starts with the account used last, else with the first entry; a displayed_ already set
  // overrides both.
  if (!users_.last.empty())
    accountBox_.SetWindowText(users_.last.c_str());
  else if (accountBox_.GetCount() > 0)
    accountBox_.SetCurSel(0);
  if (!displayed_.empty()) {
    accountBox_.AddString(displayed_.c_str());
    accountBox_.SetWindowText(displayed_.c_str());
  }
}

BOOL LogonDialog::PrepareStartupAccount(CString* message) {
  keylatch::RegisterSoftKeyFileType(folder);
  std::string account;
  bool noFile = false;
  if (!keylatch::ReadAccountFile(accountFile_, &account, &noFile)) {
    *message = Text(IDS_ACCOUNT_FILE_UNREADABLE);
    return FALSE;
  }
  // current_ and displayed_ stay untouched; the user picks the account in the box.
  if (noFile) return TRUE;
  // Set before the blob is looked for: with accountFixed_, OnLogonButton skips FindAccount and
  // relies on this value.
  current_ = account;
  if (keylatch::AccountHasKeyBlob(account)) {
    displayed_ = account;
    return TRUE;
  }
  accountFixed_ = true;
  return FALSE;
}

void LogonDialog::ReadPassword() {
  // Straight from the field into locked memory; the field takes 8 characters.
  char* buf = password_.data();
  // `buf` was fetched before this call and is written after it, so Clear must leave the buffer
  // where it is.
  password_.Clear();
  passwordEdit_.GetWindowText(buf, 9);
}

// Called when SoftKeyLogon has refused. A bad or unknown account name returns earlier and leaves
// the typed password in the field.
void LogonDialog::EmptyPassword() {
  password_.Clear();
  passwordEdit_.SetWindowText("");
}

void LogonDialog::Message(UINT textId, UINT captionId, UINT icon) {
  MessageBox(Text(textId), Text(captionId), MB_OK | icon);
}

void LogonDialog::OnLogonButton() {
  ReadPassword();
  // A fixed account has no box to read, so the companion and name checks are passed over and
  // current_ from the account file is used.
  if (accountFixed_) {
    if (!SoftKeyLogon(password_.c_str())) EmptyPassword();
    return;
  }
  CString text;
  accountBox_.GetWindowText(text);
  displayed_ = std::string(text.GetString()).substr(0, 50);
  if (!checkCompanions()) {
    // No message here: CheckCompanions, the default, has already shown the notice or raised the
    // console.
    EndDialog(IDCANCEL);
    return;
  }
  if (!keylatch::IsValidAccountName(displayed_)) {
    Message(IDS_BAD_ACCOUNT_NAME, IDS_LOGON_CAPTION, MB_ICONEXCLAMATION);
    return;
  }
  if (!FindAccount(displayed_)) return;
  if (!SoftKeyLogon(password_.c_str())) EmptyPassword();
}

// Turns the typed name into the store's spelling: "alice" typed and "Alice" stored gives current_
// "Alice", while displayed_ stays "alice". A match without a key blob is passed over, and on
// failure current_ keeps its old value.
BOOL LogonDialog::FindAccount(const std::string& typed) {
  std::vector<std::string> names;
  if (!keylatch::EnumSoftKeyAccounts(&names)) {
    Message(IDS_NO_STORE, IDS_LOGON_CAPTION, MB_ICONEXCLAMATION);
    return FALSE;
  }
  for (const std::string& name : names) {
    if (keylatch::EqualNoCase(name, typed) && keylatch::AccountHasKeyBlob(name)) {
      current_ = name;
      return TRUE;
    }
  }
  showNotice(IDS_ACCOUNT_NOT_FOUND);
  return FALSE;
}

// Proves the password for current_, then hands the logon over; displayed_ only serves the
// remembered list. A null or empty `typed` means the default password. TRUE comes only after the
// dialog has been ended.
BOOL LogonDialog::SoftKeyLogon(const char* typed) {
  keylatch::LockedText password;
  if (typed && *typed)
    password.Set(typed);
  else
    keylatch::DefaultKeyPassword(&password);
  if (!keylatch::VerifyKeyPassword(current_, password.c_str())) {
    // The attempt at startup with the default password counts too. If it fails, failures_ is 1 and
    // nothing is said; the first and second wrong entries (2 and 3) bring the warning, the third
    // (4) the last message and the end of the dialog.
    ++failures_;
    if (failures_ == 2 || failures_ == 3) {
      Message(IDS_WRONG_PASSWORD, IDS_WARNING, MB_ICONEXCLAMATION);
    } else if (failures_ >= 4) {
      Message(IDS_THIRD_WRONG_PASSWORD, IDS_WARNING, MB_ICONSTOP);
      EndDialog(IDCANCEL);
    }
    return FALSE;
  }
  keylatch::LockedText handover;
  keylatch::PadLogonPassword(password.c_str(), &handover);
  LogonHandoffRecord record;
  std::memset(&record, 0, sizeof record);
  // The record is built from the password: locked before it is filled, and wiped before it is
  // unlocked.
  keycore::Lock(&record, sizeof record);
  bool ok = keylatch::BuildLogonHandoffRecord(current_, handover.c_str(), &record);
  // Written completely before any event is set; STATE before SIGNAL.
  ok = ok && handover_.OpenSoftSignalEvents() && handover_.WriteRecord(record);
  // Read at once, since the wiping and unlocking below may change the last error.
  const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  SecureWipe(&record, sizeof record);
  keycore::Unlock(&record, sizeof record);
  if (!ok) {
    // The hand-over's names are another user's: nothing was written.
    handover_.CloseSoftSignalEvents();
    if (error == ERROR_ACCESS_DENIED) Message(IDS_HANDOVER_TAKEN, IDS_WARNING, MB_ICONSTOP);
    // The password was right, so failures_ does not grow.
    return FALSE;
  }
  handover_.SignalSoftKeyLogon();
  // Hidden first, because the two waits below block this thread and the window could not repaint.
  // The events are closed only after them, as a named Windows object disappears with its last
  // handle.
  ShowWindow(SW_HIDE);
  handover_.AwaitPickUp(pickUpMs);
  Sleep(settleMs);
  handover_.CloseSoftSignalEvents();
  bool known = false;
  // Compared without case: "alice" does not join a listed "Alice", but does become users_.last.
  for (const std::string& a : users_.accounts) known = known || keylatch::EqualNoCase(a, displayed_);
  if (!known) users_.accounts.push_back(displayed_);
  users_.last = displayed_;
  keylatch::SaveUserList(folder, users_);
  EndDialog(IDOK);
  return TRUE;
}

LRESULT LogonDialog::OnAccountDeleted(WPARAM, LPARAM index) {
  const int i = static_cast<int>(index);
  if (i < 0 || i >= accountBox_.GetCount()) return 0;
  CString text;
  // The name is read before the entry goes; it is what finds the account in users_, whose order
  // need not be that of the box.
  accountBox_.GetLBText(i, text);
  const std::string gone = text.GetString();
  accountBox_.DeleteString(static_cast<UINT>(i));
  accountBox_.ShowDropDown(FALSE);
  auto& list = users_.accounts;
  // erase returns the following element, so neighbouring duplicates are removed too.
  for (auto it = list.begin(); it != list.end();) it = keylatch::EqualNoCase(*it, gone) ? list.erase(it) : it + 1;
  if (keylatch::EqualNoCase(users_.last, gone)) users_.last.clear();
  accountBox_.SetWindowText(users_.last.c_str());
  keylatch::SaveUserList(folder, users_);
  return 0;
}

void LogonDialog::OnOnlineHelp() { OpenServiceCenter(); }

LRESULT LogonDialog::OnSysCommand(WPARAM id, LPARAM) {
  // Windows uses the low four bits of a system command itself. The item added in OnInitDialog has
  // 0x10, which the mask leaves whole.
  if ((id & 0xFFF0) == IDM_ABOUTBOX) {
    AboutDialog about;
    about.DoModal();
    return 0;
  }
  return Default();
}

BOOL LogonDialog::PreTranslateMessage(MSG* msg) {
  if (msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE) return TRUE;  // Escape does not close it
  if (msg->message == WM_KEYDOWN && msg->wParam == VK_F1) {
    if (auto* app = dynamic_cast<CSoftKeyLogonApp*>(AfxGetApp())) app->WinHelp(0, 0);
    return TRUE;
  }
  // Enter starts the logon from whichever control has the focus, the exit button included. It is
  // posted, so this key message is finished before the logon opens its message boxes.
  if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN &&
      (msg->hwnd == m_hWnd || IsChild(CWnd::FromHandle(msg->hwnd)))) {
    PostMessage(WM_COMMAND, MAKEWPARAM(IDC_LOGON, BN_CLICKED), 0);
    return TRUE;
  }
  return CDialog::PreTranslateMessage(msg);
}

void LogonDialog::OnPaint() {
  CPaintDC dc(this);
  CRect client;
  GetClientRect(&client);
  if (IsIconic()) {
    dc.DrawIcon((client.Width() - 32) / 2, (client.Height() - 32) / 2, icon_);
    return;
  }
  CBitmap face;
  if (face.LoadBitmap(IDB_FACE)) {
    BITMAP info{};
    face.GetBitmap(&info);
    CDC mem;
    mem.CreateCompatibleDC(&dc);
    CBitmap* old = mem.SelectObject(&face);
    // The face comes first and is stretched to the client area; logo and footer go over it at
    // fixed places and in their own size.
    dc.StretchBlt(0, 0, client.Width(), client.Height(), &mem, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
    mem.SelectObject(old);
  }
  DrawKeyed(&dc, IDB_LOGO, 20, 10, kFaceKey);
  DrawKeyed(&dc, IDB_FOOTER, 0, 145, kFaceKey);
}

LRESULT LogonDialog::OnNcHitTest(CPoint) {
  const LRESULT hit = static_cast<LRESULT>(Default());
  // Controls answer their own hit tests, so only the bare face drags. In exchange the dialog gets
  // non-client mouse messages there instead of ordinary clicks.
  return hit == HTCLIENT ? HTCAPTION : hit;  // dragged by its body
}

HBRUSH LogonDialog::OnCtlColor(CDC* dc, CWnd* wnd, UINT kind) {
  const int id = wnd ? wnd->GetDlgCtrlID() : 0;
  if (id == IDC_PASSWORD_LABEL || id == IDC_ACCOUNT_LABEL) {
    dc->SetTextColor(RGB(255, 255, 255));
    dc->SetBkMode(TRANSPARENT);
    // The hollow brush leaves the painted face visible behind the white label text. Being a stock
    // object, it is not to be deleted.
    return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
  }
  return CDialog::OnCtlColor(dc, wnd, kind);
}

// ---- the notice ----

BEGIN_MESSAGE_MAP(NoticeDialog, CDialog)
  ON_BN_CLICKED(IDC_NOTICE_HELP, OnOnlineHelp)
END_MESSAGE_MAP()

NoticeDialog::NoticeDialog(UINT firstLineId, CWnd* parent) : CDialog(IDD_NOTICE, parent), firstLine_(firstLineId) {}

BOOL NoticeDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  SetWindowText(Text(IDS_APP_TITLE));
  // Only this line varies with the caller; the other two are the same in every notice.
  SetDlgItemText(IDC_NOTICE_LINE1, Text(firstLine_));
  SetDlgItemText(IDC_NOTICE_LINE2, Text(IDS_RUN_AS_ADMIN));
  SetDlgItemText(IDC_NOTICE_LINE3, Text(IDS_CUSTOMER_SERVICE));
  return TRUE;
}

void NoticeDialog::OnOnlineHelp() { OpenServiceCenter(); }
