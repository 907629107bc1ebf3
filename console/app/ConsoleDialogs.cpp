// The key-bound dialog base and the console's box creation and password dialogs.
#include "ConsoleDialogs.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "RegionTables.h"
#include "ServiceCall.h"
#include "crypto/rand_pool.h"
#include "nimbra.h"

// ---- CKeyDialog ----

BEGIN_MESSAGE_MAP(CKeyDialog, CBitmapDialog)
  ON_MESSAGE(WM_NOTIFY_KEY_LEFT, OnKeyLeft)
  ON_WM_DESTROY()
END_MESSAGE_MAP()

CKeyDialog::CKeyDialog(UINT templateId, IRemoteService* service, CWnd* parent)
    : CBitmapDialog(templateId, parent), service_(service), registry_(service ? service->GetRegistry() : nullptr) {}

void CKeyDialog::Register() {
  if (registry_ && !registered_) registry_->RegisterWindow(m_hWnd);
  registered_ = registry_ != nullptr;
}

void CKeyDialog::Unregister() {
  if (registry_ && registered_) registry_->UnregisterWindow(m_hWnd);
  registered_ = false;
}

void CKeyDialog::Skin(UINT background, const uint8_t* region, DWORD regionBytes,
                      std::initializer_list<CSkinButton*> buttons) {
  SetBackground(background, BACKGROUND_TILE);
  SetWindowRegionFromTable(this, region, regionBytes);
  for (CSkinButton* b : buttons) b->ApplyLabelStyle();
}

void CKeyDialog::EndCancelled() {
  Unregister();
  EndDialog(IDCANCEL);
}

LRESULT CKeyDialog::OnKeyLeft(WPARAM, LPARAM) {
  EndCancelled();
  return 0;
}

void CKeyDialog::OnDestroy() {
  Unregister();
  CBitmapDialog::OnDestroy();
}

// ---- CCreateBoxDlg ----

BEGIN_MESSAGE_MAP(CCreateBoxDlg, CKeyDialog)
  ON_BN_CLICKED(IDC_CREATE_OK, OnCreate)
  ON_BN_CLICKED(IDC_CREATE_CANCEL, OnCancel)
  ON_CBN_SELCHANGE(IDC_CREATE_DRIVE, OnDriveChanged)
  ON_BN_CLICKED(IDC_CREATE_FIXED, OnFixedClicked)
  ON_CONTROL(BN_DOUBLECLICKED, IDC_CREATE_FIXED, OnFixedClicked)
END_MESSAGE_MAP()

CCreateBoxDlg::CCreateBoxDlg(IRemoteService* service, DiskEntryList* boxes, CWnd* parent)
    : CKeyDialog(IDD_CREATE_BOX, service, parent), boxes_(boxes) {}

CString CCreateBoxDlg::DriveText() {
  CString text;
  int sel = drives_.GetCurSel();
  if (sel >= 0) drives_.GetLBText(sel, text);
  return text;
}

void CCreateBoxDlg::ShowFreeSpace() {
  CString text;
  text.Format("%.3f", GetFreeSpaceMiB(DriveText() + "\\") / 1024.0);
  free_.SetText(text + LoadText(IDS_GB));
}

void CCreateBoxDlg::UpdateCapacityRange() {
  const CString drive = DriveText();
  const double free = GetFreeSpaceMiB(drive + "\\") / 1024.0;
  m_maximum = CapacityUpperBoundGB(GetFileSystemLimitMiB(drive.IsEmpty() ? 0 : drive[0]) / 1024.0, free);
  CString range;
  range.Format(LoadText(IDS_RANGE), m_minimum, m_maximum);
  range_.SetText(range);
}

void CCreateBoxDlg::SuggestCapacity() {
  m_capacity = ::SuggestCapacity(GetFreeSpaceMiB(DriveText() + "\\") / 1024.0, m_maximum);
}

void CCreateBoxDlg::ShowCapacity() {
  char text[32];
  std::snprintf(text, sizeof text, "%g", m_capacity);
  // The field is written before it becomes a number edit.
  SetDlgItemText(IDC_CREATE_CAPACITY, text);
}

BOOL CCreateBoxDlg::OnInitDialog() {
  CKeyDialog::OnInitDialog();
  icon_ = LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDI_CONSOLE));
  SendMessage(WM_SETICON, 1, reinterpret_cast<LPARAM>(icon_));
  SendMessage(WM_SETICON, 0, reinterpret_cast<LPARAM>(icon_));
  SetWindowText(LoadText(IDS_CREATE_TITLE));
  CenterWindow(m_pParentWnd);
  drives_.SubclassDlgItem(IDC_CREATE_DRIVE, this);
  letters_.SubclassDlgItem(IDC_CREATE_LETTER, this);
  free_.SubclassDlgItem(IDC_CREATE_FREE, this);
  range_.SubclassDlgItem(IDC_CREATE_RANGE, this);
  create_.SubclassDlgItem(IDC_CREATE_OK, this);
  cancel_.SubclassDlgItem(IDC_CREATE_CANCEL, this);
  m_capacity = 4.0;
  m_name = MakeDefaultBoxName(*boxes_);
  SetDlgItemText(IDC_CREATE_NAME, m_name);

  // Drives that can hold a box: listed by the service, with a file system.
  char system[MAX_PATH] = {};
  GetSystemDirectoryA(system, sizeof system);
  const char systemDrive = static_cast<char>(std::toupper(static_cast<unsigned char>(system[0])));
  BYTE real[26] = {};
  if (service_) service_->GetRealLogicalDrives(real, sizeof real);
  int systemAt = -1;
  for (int n = 0; n < 26; ++n) {
    if (real[n] != 1) continue;
    char root[] = "?:\\", fs[16] = {};
    root[0] = static_cast<char>('A' + n);
    DWORD serial = 0, maxName = 0, flags = 0;
    if (!GetVolumeInformationA(root, nullptr, 0, &serial, &maxName, &flags, fs, sizeof fs) || !fs[0]) continue;
    root[2] = 0;
    int at = drives_.AddString(root);
    if (root[0] == systemDrive) systemAt = at;
  }
  if (drives_.GetCount() <= 1) {
    drives_.SetCurSel(0);
  } else {
    drives_.SetCurSel(0);
    for (int i = 0; i < drives_.GetCount(); ++i) {
      CString text;
      drives_.GetLBText(i, text);
      if (GetDriveTypeA(text + "\\") != DRIVE_FIXED) continue;
      drives_.SetCurSel(i);
      if (i != systemAt) break;
    }
  }
  ShowFreeSpace();
  range_.SetText("");
  UpdateCapacityRange();
  SuggestCapacity();
  ShowCapacity();
  name_.SubclassDlgItem(IDC_CREATE_NAME, this);
  name_.SetLimitText(11);
  Skin(IDB_FACE_CREATE_BOX, regions::kCreateBox.data(), regions::kCreateBox.size(),
       {&free_, &range_, &create_, &cancel_});
  ShowWindow(SW_SHOW);
  FillLetterCombo(&letters_, 0);
  capacity_.SubclassDlgItem(IDC_CREATE_CAPACITY, this);
  Register();
  letters_.EnableWindow(IsDlgButtonChecked(IDC_CREATE_FIXED) == BST_CHECKED);
  return TRUE;
}

void CCreateBoxDlg::OnDriveChanged() {
  ShowFreeSpace();
  UpdateCapacityRange();
  SuggestCapacity();
  ShowCapacity();
}

void CCreateBoxDlg::OnFixedClicked() { letters_.EnableWindow(IsDlgButtonChecked(IDC_CREATE_FIXED) == BST_CHECKED); }

void CCreateBoxDlg::OnCreate() {
  CString text;
  GetDlgItemText(IDC_CREATE_CAPACITY, text);
  const double value = text.IsEmpty() ? 0 : std::atof(text);
  CString message;
  if (text.IsEmpty() || value < m_minimum) {
    message.Format(LoadText(IDS_TOO_SMALL), m_minimum);
    ::MessageBoxA(m_hWnd, message, LoadText(IDS_ERROR), MB_ICONEXCLAMATION);
    return;
  }
  if (value > m_maximum) {
    message.Format(LoadText(IDS_TOO_LARGE), m_maximum);
    ::MessageBoxA(m_hWnd, message, LoadText(IDS_ERROR), MB_ICONEXCLAMATION);
    return;
  }
  m_capacity = value;
  GetDlgItemText(IDC_CREATE_NAME, m_name);
  const CString drive = DriveText();
  const double free = GetFreeSpaceMiB(drive + "\\") / 1024.0;
  if (!(free > m_capacity)) {
    ShowStringMessage(this, IDS_NO_SPACE, IDS_ERROR, MB_ICONEXCLAMATION);
    return;
  }
  m_hostDrive = drive.IsEmpty() ? 0 : drive[0];
  Unregister();
  m_fixedFlag = IsDlgButtonChecked(IDC_CREATE_FIXED) == BST_CHECKED ? 1 : 0;
  if (m_fixedFlag) {
    CString letter;
    if (letters_.GetCurSel() >= 0) letters_.GetLBText(letters_.GetCurSel(), letter);
    m_fixedLetter = letter.IsEmpty() ? 0 : letter[0];
  }
  EndDialog(IDOK);
}

void CCreateBoxDlg::OnCancel() { EndCancelled(); }

// ---- CCreateProgressDlg ----

BEGIN_MESSAGE_MAP(CCreateProgressDlg, CKeyDialog)
  ON_MESSAGE(WM_FORMAT_TOTAL, OnFormatTotal)
  ON_MESSAGE(WM_FORMAT_PROGRESS, OnFormatProgress)
  ON_MESSAGE(WM_FORMAT_THREAD_END, OnFormatEnd)
  ON_MESSAGE(WM_NOTIFY_KEY_LEFT, OnKeyLeftIgnored)
END_MESSAGE_MAP()

CCreateProgressDlg::CCreateProgressDlg(IRemoteService* service, DiskEntryList* boxes, CWnd* parent)
    : CKeyDialog(IDD_CREATE_PROGRESS, service, parent), boxes_(boxes) {}

INT_PTR CCreateProgressDlg::Run(char hostDrive, LPCSTR name, DWORD sizeMiB) {
  m_hostDrive = hostDrive;
  m_name = name ? name : "";
  m_sizeMiB = sizeMiB;
  return DoModal();
}

BOOL CCreateProgressDlg::OnInitDialog() {
  CKeyDialog::OnInitDialog();
  Skin(IDB_FACE_CREATE_PROGRESS, regions::kCreateProgress.data(), regions::kCreateProgress.size(), {});
  CenterWindow(m_pParentWnd);
  bar_.SubclassDlgItem(IDC_PROGRESS_BAR, this);
  if (m_name.IsEmpty() && boxes_) m_name = MakeDefaultBoxName(*boxes_);
  // The service's progress reaches registered windows only.
  Register();
  // Shown before the slow poll and the two requests, which run off this
  // thread: the dialog paints and the service's progress is shown meanwhile.
  ShowWindow(SW_SHOW);
  const bool started = rand_pool_init() == 0;  // its hooks belong to this thread
  const BOOL mixed = started && service_ && CallOffUiThread(this, [this] {
                       uint8_t block[128] = {};
                       const BOOL ok = rand_get_bytes(block, sizeof block, 1) == 0 && service_->MixRandomBlock(block);
                       SecureWipe(block, sizeof block);
                       return ok;
                     });
  if (!mixed) {
    EndDialog(IDCANCEL);
    return TRUE;
  }
  const HWND self = m_hWnd;
  const BOOL asked = CallOffUiThread(this, [this, self] {
    return m_fixedFlag ? service_->CreateDisk2(m_sizeMiB, m_fixedLetter, 0, 0, m_name, m_hostDrive, self)
                       : service_->CreateDisk(m_sizeMiB, m_name, m_hostDrive, self);
  });
  // The service's end may have come while the request was answered.
  if (!asked && !ended_) EndDialog(IDCANCEL);
  return TRUE;
}

LRESULT CCreateProgressDlg::OnFormatTotal(WPARAM total, LPARAM) {
  m_start = GetTickCount();
  m_total = static_cast<uint32_t>(total);
  bar_.SetRange32(0, 10000);
  return 0;
}

LRESULT CCreateProgressDlg::OnFormatProgress(WPARAM current, LPARAM) {
  if (!m_total) return 0;
  const uint64_t c = static_cast<uint32_t>(current);
  FormatProgress(c, m_total, GetTickCount() - m_start, &m_texts);
  bar_.SetPos(static_cast<int>(static_cast<double>(c) * 10000.0 / static_cast<double>(m_total)));
  SetDlgItemText(IDC_PROGRESS_DONE, m_texts.done.c_str());
  SetDlgItemText(IDC_PROGRESS_SPEED, m_texts.speed.c_str());
  SetDlgItemText(IDC_PROGRESS_LEFT, m_texts.left.c_str());
  return 0;
}

LRESULT CCreateProgressDlg::OnFormatEnd(WPARAM result, LPARAM) {
  Unregister();
  EndDialog(static_cast<int32_t>(result) == 0 ? IDOK : IDCANCEL);
  return 0;
}

// ---- the keyboard host ----

BEGIN_MESSAGE_MAP(CKeyboardHostDlg, CScreenKeyboard)
  ON_WM_CLOSE()
END_MESSAGE_MAP()

CRect CKeyboardHostDlg::PlaceUnder(const CRect& d) {
  const int height = static_cast<int>(0.4 * d.Width() + d.bottom) - d.bottom;
  return CRect(d.left, d.bottom, d.left + d.Width(), d.bottom + height);
}

void CKeyboardOwner::CreateKeyboard(CDialog* owner) {
  keyboard_.Create(IDD_KEYBOARD_HOST, owner);
  keyboard_.SetTarget(::GetDlgItem(owner->m_hWnd, IDC_PASSWORD_TEXT));
  keyboard_.ShowWindow(SW_HIDE);
}

void CKeyboardOwner::PlaceKeyboard(CDialog* owner) {
  if (!keyboard_.m_hWnd || !keyboard_.IsWindowVisible()) return;
  CRect d;
  owner->GetWindowRect(&d);
  keyboard_.MoveWindow(CKeyboardHostDlg::PlaceUnder(d));
}

void CKeyboardOwner::ToggleKeyboard(CDialog* owner) {
  if (!keyboard_.m_hWnd) return;
  if (keyboard_.IsWindowVisible()) {
    keyboard_.ShowWindow(SW_HIDE);
    return;
  }
  // Placed first and shown without taking the focus from the password edit.
  CRect d;
  owner->GetWindowRect(&d);
  keyboard_.MoveWindow(CKeyboardHostDlg::PlaceUnder(d));
  keyboard_.ShowWindow(SW_SHOWNA);
}

// ---- CPasswordInputDlg ----

BEGIN_MESSAGE_MAP(CPasswordInputDlg, CKeyDialog)
  ON_BN_CLICKED(IDC_KEYBOARD_BUTTON, OnKeyboard)
  ON_WM_MOVE()
  ON_MESSAGE(WM_SYSCOMMAND, OnSysCommand)
END_MESSAGE_MAP()

CPasswordInputDlg::CPasswordInputDlg(IRemoteService* service, CWnd* parent)
    : CKeyDialog(IDD_PASSWORD_INPUT, service, parent), m_title(LoadText(IDS_PLAIN_INPUT)) {}

INT_PTR CPasswordInputDlg::DoModal(int look) {
  m_background = look == 1 ? IDB_FACE_PASSWORD_ENTRY_2 : IDB_FACE_PASSWORD_ENTRY;
  return CKeyDialog::DoModal();
}

BOOL CPasswordInputDlg::OnInitDialog() {
  CKeyDialog::OnInitDialog();
  SetWindowText(m_title);
  if (m_passwordStyle) {
    if (CWnd* edit = GetDlgItem(IDC_PASSWORD_TEXT)) {
      edit->ModifyStyle(0, ES_PASSWORD);
      static_cast<CEdit*>(edit)->SetPasswordChar('*');
    }
  }
  if (CWnd* account = GetDlgItem(IDC_PASSWORD_ACCOUNT)) {
    CString text;
    if (!m_account.IsEmpty()) text.Format(LoadText(IDS_KEY_ACCOUNT), static_cast<LPCSTR>(m_account));
    account->SetWindowText(text);
    account->ShowWindow(m_account.IsEmpty() ? SW_HIDE : SW_SHOW);
  }
  CenterWindow();
  if (CWnd* edit = GetDlgItem(IDC_PASSWORD_TEXT)) edit->SetFocus();
  ok_.SubclassDlgItem(IDOK, this);
  cancel_.SubclassDlgItem(IDCANCEL, this);
  keyboardButton_.SubclassDlgItem(IDC_KEYBOARD_BUTTON, this);
  Skin(m_background, regions::kPasswordEntry.data(), regions::kPasswordEntry.size(),
       {&ok_, &cancel_, &keyboardButton_});
  Register();
  SetWindowText(LoadText(IDS_ENTER_PASSWORD));
  CenterWindow(m_pParentWnd);
  CreateKeyboard(this);
  SetForegroundWindow(m_hWnd);
  ::SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  return FALSE;  // the focus is on the edit
}

void CPasswordInputDlg::OnOK() {
  GetDlgItemText(IDC_PASSWORD_TEXT, m_password);
  Unregister();
  EndDialog(IDOK);
}

void CPasswordInputDlg::OnCancel() { EndCancelled(); }

void CPasswordInputDlg::OnMove(int x, int y) {
  CKeyDialog::OnMove(x, y);
  PlaceKeyboard(this);
}

LRESULT CPasswordInputDlg::OnSysCommand(WPARAM id, LPARAM) {
  if ((id & 0xFFF0) == 0x10) return 0;
  if ((id & 0xFFF0) == SC_MINIMIZE) {
    ShowWindow(SW_HIDE);
    return 0;
  }
  return Default();
}

// ---- CLogonChoiceDlg ----

BEGIN_MESSAGE_MAP(CLogonChoiceDlg, CKeyDialog)
  ON_BN_CLICKED(IDC_CHOICE_DISK, OnChoice)
  ON_BN_CLICKED(IDC_CHOICE_BOXES, OnChoice)
  ON_BN_CLICKED(IDC_KEYBOARD_BUTTON, OnKeyboard)
  ON_WM_MOVE()
END_MESSAGE_MAP()

CLogonChoiceDlg::CLogonChoiceDlg(IRemoteService* service, CWnd* parent)
    : CKeyDialog(IDD_LOGON_CHOICE, service, parent), m_title(LoadText(IDS_ENTER_PASSWORD)) {}

BOOL CLogonChoiceDlg::OnInitDialog() {
  CKeyDialog::OnInitDialog();
  m_choice = 1;
  CheckRadioButton(IDC_CHOICE_DISK, IDC_CHOICE_BOXES, IDC_CHOICE_BOXES);
  SetWindowText(m_title);
  if (auto* edit = static_cast<CEdit*>(GetDlgItem(IDC_PASSWORD_TEXT))) {
    edit->ModifyStyle(0, ES_PASSWORD);
    edit->SetPasswordChar('*');
  }
  CenterWindow();
  if (CWnd* edit = GetDlgItem(IDC_PASSWORD_TEXT)) edit->SetFocus();
  Register();
  ok_.SubclassDlgItem(IDOK, this);
  keyboardButton_.SubclassDlgItem(IDC_KEYBOARD_BUTTON, this);
  Skin(m_passwordWanted ? IDB_FACE_LOGON_CHOICE : IDB_FACE_LOGON_CHOICE_2, regions::kLogonChoice.data(),
       regions::kLogonChoice.size(), {&ok_, &keyboardButton_});
  CreateKeyboard(this);
  ApplyVisibility();
  ::SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  return FALSE;
}

void CLogonChoiceDlg::ApplyVisibility() {
  const bool show = m_passwordWanted && m_choice == 1;
  for (int id : {IDC_PASSWORD_TEXT, IDC_KEYBOARD_BUTTON}) {
    if (CWnd* c = GetDlgItem(id)) {
      c->ShowWindow(show ? SW_SHOW : SW_HIDE);
      c->EnableWindow(show);
    }
  }
  if (m_passwordWanted) Invalidate();
}

void CLogonChoiceDlg::OnChoice() {
  m_choice = IsDlgButtonChecked(IDC_CHOICE_BOXES) == BST_CHECKED ? 1 : 0;
  ApplyVisibility();
}

void CLogonChoiceDlg::OnOK() {
  Unregister();
  GetDlgItemText(IDC_PASSWORD_TEXT, m_password);
  m_choice = IsDlgButtonChecked(IDC_CHOICE_BOXES) == BST_CHECKED ? 1 : 0;
  EndDialog(m_choice == 1 ? IDOK : IDCANCEL);
}

void CLogonChoiceDlg::OnCancel() { EndCancelled(); }

void CLogonChoiceDlg::OnMove(int x, int y) {
  CKeyDialog::OnMove(x, y);
  PlaceKeyboard(this);
}

// ---- CPasswordSetDlg ----

BEGIN_MESSAGE_MAP(CPasswordSetDlg, CKeyDialog)
  ON_EN_CHANGE(IDC_PASSWORD_NEW, OnChanged)
  ON_EN_CHANGE(IDC_PASSWORD_CONFIRM, OnChanged)
  ON_BN_CLICKED(IDC_PASSWORD_OWN, OnChanged)
  ON_BN_CLICKED(IDC_PASSWORD_NONE, OnChanged)
  ON_BN_CLICKED(IDC_PASSWORD_CONFIRM_BUTTON, OnConfirm)
END_MESSAGE_MAP()

CPasswordSetDlg::CPasswordSetDlg(IRemoteService* service, CWnd* parent)
    : CKeyDialog(IDD_PASSWORD_SET, service, parent) {}

bool CPasswordSetDlg::KeyHasDefaultPassword() {
  char normal[12];
  NormalizePassword(DefaultKeyPassword().c_str(), normal);
  return service_ && service_->Test_Key_Password(normal);
}

void CPasswordSetDlg::ReadFields() {
  GetDlgItemText(IDC_PASSWORD_OLD, m_old);
  GetDlgItemText(IDC_PASSWORD_NEW, m_new);
  GetDlgItemText(IDC_PASSWORD_CONFIRM, m_confirm);
  m_choice = IsDlgButtonChecked(IDC_PASSWORD_NONE) == BST_CHECKED ? 1 : 0;
  m_noOwnPassword = m_choice == 1;
}

BOOL CPasswordSetDlg::OnInitDialog() {
  CKeyDialog::OnInitDialog();
  SetWindowText(LoadText(IDS_PASSWORD_SET_TITLE));
  CheckRadioButton(IDC_PASSWORD_OWN, IDC_PASSWORD_NONE, IDC_PASSWORD_OWN);
  if (KeyHasDefaultPassword()) GetDlgItem(IDC_PASSWORD_OLD)->EnableWindow(FALSE);
  confirm_.SubclassDlgItem(IDC_PASSWORD_CONFIRM_BUTTON, this);
  cancel_.SubclassDlgItem(IDCANCEL, this);
  confirm_.EnableWindow(FALSE);
  Skin(IDB_FACE_PASSWORD_SET, regions::kPasswordSet.data(), regions::kPasswordSet.size(), {&confirm_, &cancel_});
  CenterWindow(m_pParentWnd);
  for (int id : {IDC_PASSWORD_OLD, IDC_PASSWORD_NEW, IDC_PASSWORD_CONFIRM})
    static_cast<CEdit*>(GetDlgItem(id))->SetLimitText(8);
  Register();
  return TRUE;
}

void CPasswordSetDlg::OnChanged() {
  ReadFields();
  GetDlgItem(IDC_PASSWORD_NEW)->EnableWindow(m_choice == 0);
  GetDlgItem(IDC_PASSWORD_CONFIRM)->EnableWindow(m_choice == 0);
  Invalidate();
  confirm_.EnableWindow((!m_confirm.IsEmpty() && !m_new.IsEmpty()) || m_noOwnPassword);
}

void CPasswordSetDlg::OnOK() {
  ReadFields();
  char old[12];
  NormalizePassword(m_old, old);
  if (!KeyHasDefaultPassword() && !(service_ && service_->Test_Key_Password(old))) {
    ShowStringMessage(this, IDS_OLD_PASSWORD_WRONG, IDS_CHANGE_PASSWORD, MB_ICONEXCLAMATION);
    return;
  }
  CString next;
  if (m_noOwnPassword) {
    next = DefaultKeyPassword().c_str();
  } else {
    if (m_new != m_confirm) {
      ShowStringMessage(this, IDS_PASSWORD_MISMATCH, IDS_CHANGE_PASSWORD, MB_ICONEXCLAMATION);
      return;
    }
    if (m_new.IsEmpty()) return;
    next = m_new;
  }
  char normal[12];
  NormalizePassword(next, normal);
  if (service_ && service_->Change_Password(normal))
    ShowStringMessage(this, IDS_CHANGE_DONE, IDS_CHANGE_PASSWORD, MB_ICONINFORMATION);
  else
    ShowStringMessage(this, IDS_CHANGE_FAILED, IDS_CHANGE_PASSWORD, MB_ICONEXCLAMATION);
  SecureWipe(normal, sizeof normal);
  SecureWipe(old, sizeof old);
  Unregister();
  EndDialog(IDOK);
}

void CPasswordSetDlg::OnCancel() { EndCancelled(); }
