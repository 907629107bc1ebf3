// The new backup project dialog and the change of a project's protection.
#include "BackupDialogs.h"

#include <objbase.h>

#include "SelectBox.h"
#include "VanduBackup.h"

namespace {

// Lets the user set up a new backup project, change how an existing one is protected, or pick the
// project a backup goes to. The caller fills a dialog's public members before it opens and reads
// them back after it ends. Button handlers keep those members and the controls in step, and
// edit-change handlers trim text as it arrives. The final button checks everything again and then,
// for creation and protection changes, acquires a key before it calls the engine. A refused value
// gives a prompt and leaves the dialog open.
bool IsFolderOrFile(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

int Prompt(UINT id, UINT icon = MB_ICONEXCLAMATION) { return ToolMessage(id, icon, IDS_PROMPT); }

}  // namespace

std::u16string ItemText(const CWnd* dialog, int id) {
  CString text;
  dialog->GetDlgItemText(id, text);
  return FromAnsi(text.Std());
}

void SetItemText(CWnd* dialog, int id, const std::u16string& text) { dialog->SetDlgItemText(id, ToAnsi(text).c_str()); }

// Meant to be called from an EN_CHANGE handler. Setting the shorter text raises EN_CHANGE again,
// but that second pass finds nothing to cut and returns, which ends the recursion. With "ab cd"
// the space at index 2 is the first disallowed character, so "ab" stays and the caret goes to 2.
// Everything after the cut is lost, even characters that are allowed.
void CutToAllowedCharacters(CWnd* edit) {
  if (!edit) return;
  CString text;
  edit->GetWindowText(text);
  std::u16string wide = FromAnsi(text.Std());
  const size_t cut = FirstDisallowedPasswordChar(wide);
  if (cut == std::u16string::npos) return;
  wide.resize(cut);
  edit->SetWindowText(ToAnsi(wide).c_str());
  static_cast<CEdit*>(edit)->SetSel(static_cast<int>(cut), static_cast<int>(cut));
}

// Returning TRUE from PreTranslateMessage ends the handling of the key, so the dialog manager
// never turns Esc into IDCANCEL.
BOOL SwallowEscape(const MSG* msg) { return msg && msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE; }

// ---- new backup project ----

BEGIN_MESSAGE_MAP(CCreateBackupDlg, CDialog)
  ON_BN_CLICKED(IDC_RADIO_KEY, OnRadioKey)
  ON_BN_CLICKED(IDC_RADIO_USE_PASSWORD, OnRadioPassword)
  ON_BN_CLICKED(IDC_RADIO_EMPTY, OnRadioNone)
  ON_BN_CLICKED(IDC_BROWSE_DESTINATION, OnBrowse)
  ON_BN_CLICKED(IDC_BROWSE_BOX, OnBrowseBox)
  ON_EN_CHANGE(IDC_BACKUP_NAME, OnNameChange)
  ON_EN_CHANGE(IDC_PASSWORD, OnPasswordChange)
  ON_EN_CHANGE(IDC_CONFIRM, OnConfirmChange)
  ON_BN_CLICKED(IDC_CREATE, OnCreate)
  ON_BN_CLICKED(IDC_PREVIOUS, OnPrevious)
  ON_BN_CLICKED(IDC_CANCEL_CREATE, OnCancelButton)
END_MESSAGE_MAP()

CCreateBackupDlg::CCreateBackupDlg(CWnd* parent) : CDialog(IDD_CREATE_BACKUP, parent) {}

BOOL CCreateBackupDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  name_.SubclassDlgItem(IDC_BACKUP_NAME, this);
  name_.SetLimitText(64);
  static_cast<CEdit*>(GetDlgItem(IDC_PASSWORD))->SetLimitText(8);
  static_cast<CEdit*>(GetDlgItem(IDC_CONFIRM))->SetLimitText(8);
  static_cast<CEdit*>(GetDlgItem(IDC_NOTE))->SetLimitText(96);
  // Setting the text raises EN_CHANGE before the call returns, so the flag must be up around it or
  // OnNameChange could strip the proposed name.
  filling_ = true;  // the proposed name is kept as it is
  SetItemText(this, IDC_BACKUP_NAME, defaultName);
  filling_ = false;
  SetItemText(this, IDC_DRIVE, drive);
  SetItemText(this, IDC_DESTINATION, destination);
  if (hidePrevious) GetDlgItem(IDC_PREVIOUS)->ShowWindow(SW_HIDE);
  CheckRadioButton(IDC_RADIO_KEY, IDC_RADIO_KEY, IDC_RADIO_KEY);
  protectionType = 2;
  EnablePasswordFields(FALSE);
  GUID g{};
  // The identifier stays empty if either COM call fails. StringFromCLSID allocates the text, which
  // is therefore copied and then freed with CoTaskMemFree.
  guid.clear();
  LPOLESTR text = nullptr;
  if (CoCreateGuid(&g) == S_OK && StringFromCLSID(g, &text) == S_OK) {
    guid = text;
    CoTaskMemFree(text);
  }
  return TRUE;
}

BOOL CCreateBackupDlg::PreTranslateMessage(MSG* msg) { return SwallowEscape(msg) || CDialog::PreTranslateMessage(msg); }

// Keeps passwordOn equal to the enabled state of the password fields; OnCreate goes by that flag,
// not by protectionType, when it decides whether to check the passwords.
void CCreateBackupDlg::EnablePasswordFields(BOOL on) {
  passwordOn = on;
  for (int id : {IDC_PASSWORD_LABEL, IDC_PASSWORD, IDC_CONFIRM_LABEL, IDC_CONFIRM}) GetDlgItem(id)->EnableWindow(on);
}

// The protection numbers are 1 for none, 2 for a key and 3 for a password, and OnCreate hands them
// to the engine as a single byte.
void CCreateBackupDlg::OnRadioKey() {
  protectionType = 2;
  EnablePasswordFields(FALSE);
}
void CCreateBackupDlg::OnRadioNone() {
  protectionType = 1;
  EnablePasswordFields(FALSE);
}
void CCreateBackupDlg::OnRadioPassword() {
  protectionType = 3;
  EnablePasswordFields(TRUE);
}
// The name becomes a folder and a file name: the filtering edit keeps the
// forbidden set out of typing and pasting; text that arrives another way
// loses those characters here.
void CCreateBackupDlg::OnNameChange() {
  const std::u16string text = ItemText(this, IDC_BACKUP_NAME);
  std::u16string kept;
  for (char16_t c : text)
    if (!IsForbiddenNameChar(c)) kept += c;
  // The text set below brings this handler back with nothing left to remove, and the comparison
  // stops it there.
  if (filling_ || kept == text) return;
  SetItemText(this, IDC_BACKUP_NAME, kept);
  const int end = static_cast<int>(kept.size());
  static_cast<CEdit*>(GetDlgItem(IDC_BACKUP_NAME))->SetSel(end, end);
}

void CCreateBackupDlg::OnPasswordChange() { CutToAllowedCharacters(GetDlgItem(IDC_PASSWORD)); }
void CCreateBackupDlg::OnConfirmChange() { CutToAllowedCharacters(GetDlgItem(IDC_CONFIRM)); }

void CCreateBackupDlg::OnBrowse() {
  std::u16string folder;
  if (BrowseFolder(this, IDS_BROWSE_DESTINATION, &folder)) ChooseDestination(folder);
}

void CCreateBackupDlg::OnBrowseBox() {
  CSelectBoxDlg select(this);
  if (select.DoModal() != IDOK) return;
  drive = select.selectedDrive;
  // The new drive is tested against the destination already chosen. A clash empties both the
  // member and the field, so OnCreate will ask for a box again.
  if (IsOnDrive(destination, drive)) {
    Prompt(IDS_CUT_TO_SOURCE);
    drive.clear();
  }
  SetItemText(this, IDC_DRIVE, drive);
}

// The counterpart of OnBrowseBox: here the destination gives way when both lie on one drive. A
// path of 150 characters is accepted and one of 151 is refused; a refused path leaves the member
// empty, which OnCreate catches.
void CCreateBackupDlg::ChooseDestination(const std::u16string& folder) {
  destination = folder;
  if (IsOnDrive(destination, drive)) {
    Prompt(IDS_CUT_TO_SOURCE);
    destination.clear();
  } else if (destination.size() > 150) {
    Prompt(IDS_PATH_TOO_LONG);
    destination.clear();
  }
  SetItemText(this, IDC_DESTINATION, destination);
}

// Runs the cheap checks first, then the disk check, then the key and the engine. The project is
// created before the record on the source drive is written, because the record holds the path of
// the project file. The dialog ends with IDOK only after both have succeeded.
void CCreateBackupDlg::OnCreate() {
  const std::u16string name = ItemText(this, IDC_BACKUP_NAME);
  note = ItemText(this, IDC_NOTE);
  password = ItemText(this, IDC_PASSWORD);
  confirmation = ItemText(this, IDC_CONFIRM);
  if (name.empty()) return (void)Prompt(IDS_NO_NAME);
  // A proposed name is taken as given, but never as a path.
  if (name.find_first_of(u"\\/") != std::u16string::npos || name == u"." || name == u"..")
    return (void)Prompt(IDS_NO_NAME);
  if (destination.empty()) return (void)Prompt(IDS_NO_DESTINATION);
  if (drive.empty()) return (void)Prompt(IDS_CHOOSE_BOX_CREATE);
  if (passwordOn) {
    if (password.empty()) return (void)Prompt(IDS_NO_PASSWORD);
    if (confirmation.empty()) return (void)Prompt(IDS_NO_CONFIRMATION);
    if (password != confirmation) return (void)Prompt(IDS_PASSWORDS_DIFFER);
  } else {
    // Text typed before the user switched to another kind of protection is still in the disabled
    // field and must not reach the engine.
    password.clear();
  }
  std::u16string base = destination;
  // A drive root ends in a backslash: "D:\" becomes "D:", so the name "Work" gives "D:\Work" and
  // not a doubled separator.
  if (!base.empty() && base.back() == u'\\') base.pop_back();
  const std::u16string folder = base + u"\\" + name;
  // A plain file of that name blocks the project just as a folder does.
  if (IsFolderOrFile(folder)) return (void)Prompt(IDS_FOLDER_EXISTS);
  KeyProviderRef key;
  if (!key.Acquire(protectionType)) return;
  IBC* engine = CreateIBC();
  if (!engine) return;
  DWORD error = 0;
  const BOOL created =
      engine->CreateProject(folder.c_str(), ToAnsi(note).c_str(), ToAnsi(guid).c_str(), drive.c_str(),
                            ToAnsi(password).c_str(), key.get(), static_cast<BYTE>(protectionType), &error);
  // The engine is released before the result is looked at, so both outcomes pass through here.
  engine->Release();
  if (!created) return (void)Prompt(IDS_CREATE_FAILED);
  CLastBackupRecord record;
  // The project file carries the folder's own name, as in "D:\Work\Work.ibp".
  if (record.WriteLastBackupRecord(drive, guid, folder + u"\\" + name + u".ibp")) {
    key.Reset();
    EndDialog(IDOK);
    return;
  }
  if (GetLastError() == ERROR_DISK_FULL)
    Prompt(IDS_BOX_FULL, MB_ICONHAND);
  else
    Prompt(IDS_CREATE_FAILED, MB_ICONINFORMATION);
}

// Both this and OnCancelButton end with IDCANCEL; previousChosen is what lets the caller tell
// going back from giving up.
void CCreateBackupDlg::OnPrevious() {
  previousChosen = 1;
  EndDialog(IDCANCEL);
}

void CCreateBackupDlg::OnCancelButton() {
  previousChosen = 0;
  EndDialog(IDCANCEL);
}

// ---- change of protection ----

BEGIN_MESSAGE_MAP(CChangeBackupPasswordDlg, CDialog)
  ON_BN_CLICKED(IDC_RADIO_PASSWORD, OnRadioPassword)
  ON_BN_CLICKED(IDC_RADIO_EMPTY, OnRadioEmpty)
  ON_BN_CLICKED(IDC_RADIO_KEY, OnRadioKey)
  ON_EN_CHANGE(IDC_OLD_PASSWORD, OnOldChange)
  ON_EN_CHANGE(IDC_NEW_PASSWORD, OnNewChange)
  ON_EN_CHANGE(IDC_CONFIRM_NEW, OnNewChange)
END_MESSAGE_MAP()

CChangeBackupPasswordDlg::CChangeBackupPasswordDlg(CWnd* parent) : CDialog(IDD_CHANGE_PASSWORD, parent) {}

BOOL CChangeBackupPasswordDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // A new password as long as the new-project dialog takes; the old one as
  // long as the password dialogs that opened the project take. A longer new
  // password could never be typed into them again.
  static_cast<CEdit*>(GetDlgItem(IDC_NEW_PASSWORD))->SetLimitText(8);
  static_cast<CEdit*>(GetDlgItem(IDC_CONFIRM_NEW))->SetLimitText(8);
  static_cast<CEdit*>(GetDlgItem(IDC_OLD_PASSWORD))->SetLimitText(10);
  CheckRadioButton(IDC_RADIO_PASSWORD, IDC_RADIO_PASSWORD, IDC_RADIO_PASSWORD);
  newType = 3;
  // With the password choice preselected and both fields empty there is nothing to apply yet;
  // UpdateOk enables the button later.
  GetDlgItem(IDOK)->EnableWindow(FALSE);
  // A project without a password leaves this field empty and disabled, and OnOK then compares two
  // empty strings, which match.
  if (currentPassword.empty()) GetDlgItem(IDC_OLD_PASSWORD)->EnableWindow(FALSE);
  // Tries for the key at the start, so that a user who can't supply it is turned away before
  // filling in the form. This holder lasts only for the block; OnOK acquires the key again.
  if (KeyProviderRef::Needed(project.protectionType)) {
    KeyProviderRef key;
    if (!key.Acquire(project.protectionType)) {
      EndDialog(IDCANCEL);
      return TRUE;
    }
  }
  return TRUE;
}

BOOL CChangeBackupPasswordDlg::PreTranslateMessage(MSG* msg) {
  return SwallowEscape(msg) || CDialog::PreTranslateMessage(msg);
}

// Looks only at whether both fields have text. Whether they agree is left to OnOK, so that the
// user isn't stopped while still typing the second one.
void CChangeBackupPasswordDlg::UpdateOk() {
  newPassword = ItemText(this, IDC_NEW_PASSWORD);
  confirmation = ItemText(this, IDC_CONFIRM_NEW);
  GetDlgItem(IDOK)->EnableWindow(!newPassword.empty() && !confirmation.empty());
}

void CChangeBackupPasswordDlg::OnRadioPassword() {
  newType = 3;
  GetDlgItem(IDC_NEW_PASSWORD)->EnableWindow(TRUE);
  GetDlgItem(IDC_CONFIRM_NEW)->EnableWindow(TRUE);
  UpdateOk();
}

// The order matters. Clearing the fields raises EN_CHANGE while newType may still be 3, and
// OnNewChange then disables OK through UpdateOk. Enabling OK as the last step undoes that, since
// this choice needs no text.
void CChangeBackupPasswordDlg::OnRadioEmpty() {
  SetDlgItemText(IDC_NEW_PASSWORD, "");
  SetDlgItemText(IDC_CONFIRM_NEW, "");
  newType = 1;
  GetDlgItem(IDC_NEW_PASSWORD)->EnableWindow(FALSE);
  GetDlgItem(IDC_CONFIRM_NEW)->EnableWindow(FALSE);
  GetDlgItem(IDOK)->EnableWindow(TRUE);
}

void CChangeBackupPasswordDlg::OnRadioKey() {
  OnRadioEmpty();
  // Must follow the call, which sets newType to 1.
  newType = 2;
}

void CChangeBackupPasswordDlg::OnOldChange() { CutToAllowedCharacters(GetDlgItem(IDC_OLD_PASSWORD)); }

void CChangeBackupPasswordDlg::OnNewChange() {
  CutToAllowedCharacters(GetDlgItem(IDC_NEW_PASSWORD));
  CutToAllowedCharacters(GetDlgItem(IDC_CONFIRM_NEW));
  // For types 1 and 2 the fields are empty, and UpdateOk would wrongly disable OK.
  if (newType == 3) UpdateOk();
}

// Opens the project under its present protection, then changes it through the same engine object.
// Each early return after the engine exists releases it first, and the dialog closes with IDOK
// only when the engine reports the change as done.
void CChangeBackupPasswordDlg::OnOK() {
  oldPassword = ItemText(this, IDC_OLD_PASSWORD);
  newPassword = newType == 3 ? ItemText(this, IDC_NEW_PASSWORD) : std::u16string();
  confirmation = newType == 3 ? ItemText(this, IDC_CONFIRM_NEW) : std::u16string();
  // The old password is compared with the one the caller supplied, so a typing error is found
  // without opening the project.
  if (oldPassword != currentPassword) return (void)Prompt(IDS_OLD_PASSWORD_WRONG);
  if (newType == 3 && confirmation != newPassword) return (void)Prompt(IDS_CONFIRM_MISMATCH);
  KeyProviderRef key;
  if (!key.Acquire(project.protectionType)) {
    EndDialog(IDCANCEL);
    return;
  }
  IBC* engine = CreateIBC();
  if (!engine) return;
  BYTE type = 0;
  char guid[100] = {}, description[260] = {};
  char16_t source[260] = {};
  DWORD error = 0;
  const std::string current = ToAnsi(currentPassword);
  if (!engine->OpenProject(project.path.c_str(), current.c_str(), key.get(), &type, guid, 100, source, 100, description,
                           100, &error)) {
    engine->Release();
    key.Reset();
    Prompt(error == mrv::ARCHIVE_ERR_WRONG_KEY ? IDS_KEY_MISMATCH : IDS_OPEN_FAILED);
    return;
  }
  // The first key served to open the project under its old type; the holder is now acquired again
  // for the new one. Going from 2 to 3, for example, opens with type 2 and calls ChangePassword
  // with type 3.
  if (!key.Acquire(newType)) {
    engine->Release();
    return;
  }
  const BOOL changed = engine->ChangePassword(current.c_str(), ToAnsi(newPassword).c_str(), key.get(),
                                              static_cast<BYTE>(newType), &error);
  engine->Release();
  key.Reset();
  if (!changed) return (void)Prompt(IDS_CHANGE_FAILED);
  // Keeps the dialog's copy of the project in line with the file, for a caller that reads it
  // afterwards.
  project.protectionType = static_cast<BYTE>(newType);
  Prompt(IDS_CHANGE_DONE, MB_ICONINFORMATION);
  EndDialog(IDOK);
}

// ---- select action ----

BEGIN_MESSAGE_MAP(CSelectActionDlg, CDialog)
  ON_BN_CLICKED(IDC_CREATE_NEW, OnCreateNew)
  ON_BN_CLICKED(IDC_BROWSE, OnBrowse)
END_MESSAGE_MAP()

CSelectActionDlg::CSelectActionDlg(CWnd* parent) : CDialog(IDD_SELECT_ACTION, parent) {}

BOOL CSelectActionDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  static_cast<CEdit*>(GetDlgItem(IDC_NOTE))->SetLimitText(96);
  // The text is replaced only when there is no project to propose; otherwise the wording of the
  // dialog template stands.
  if (path.empty()) SetItemText(this, IDC_ACTION_TEXT, ToolString(IDS_NO_LAST_BACKUP));
  SetItemText(this, IDC_PROJECT_PATH, path);
  SetItemText(this, IDC_NOTE, note);
  return TRUE;
}

void CSelectActionDlg::OnBrowse() {
  std::u16string file;
  if (!BrowseProjectFile(this, &file)) return;
  // A project on the drive being backed up is refused before path is touched, so the earlier
  // choice survives.
  if (IsOnDrive(file, drive)) return (void)Prompt(IDS_CUT_TO_SOURCE);
  path = file;
  note = ItemText(this, IDC_NOTE);
  SetItemText(this, IDC_ACTION_TEXT, ToolString(IDS_BACKUP_TO));
  SetItemText(this, IDC_PROJECT_PATH, path);
  SetItemText(this, IDC_NOTE, note);
}

// Ends with IDOK like OnOK does, so the caller must look at createNew first; path and note are not
// read back from the controls here.
void CSelectActionDlg::OnCreateNew() {
  createNew = 1;
  EndDialog(IDOK);
}

void CSelectActionDlg::OnOK() {
  path = ItemText(this, IDC_PROJECT_PATH);
  note = ItemText(this, IDC_NOTE);
  if (path.empty()) return (void)Prompt(IDS_CHOOSE_BACKUP);
  createNew = 0;
  EndDialog(IDOK);
}
