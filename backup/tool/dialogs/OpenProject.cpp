// Opening a backup project: its password dialogs, the key provider and the points it holds.
#include "OpenProject.h"

#include <cstring>

#include "BackupDialogs.h"
#include "VanduBackup.h"

// ---- password dialogs ----

CBackupPasswordDlg::CBackupPasswordDlg(CWnd* parent) : CDialog(IDD_BACKUP_PASSWORD, parent) {}

BOOL CBackupPasswordDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  static_cast<CEdit*>(GetDlgItem(IDC_PASSWORD))->SetLimitText(10);
  SetItemText(this, IDC_PROJECT_PATH, location);
  GetDlgItem(IDC_PASSWORD)->SetFocus();
  return FALSE;
}

BOOL CBackupPasswordDlg::PreTranslateMessage(MSG* msg) {
  return SwallowEscape(msg) || CDialog::PreTranslateMessage(msg);
}

void CBackupPasswordDlg::OnOK() {
  password = ItemText(this, IDC_PASSWORD);
  EndDialog(IDOK);
}

BOOL AskProjectPassword(CWnd* owner, const std::u16string& path, std::u16string* password) {
  CBackupPasswordDlg dlg(owner);
  dlg.location = path;
  if (dlg.DoModal() != IDOK) return FALSE;
  *password = dlg.password;
  return TRUE;
}

CBackupPasswordNoteDlg::CBackupPasswordNoteDlg(CWnd* parent) : CDialog(IDD_BACKUP_PASSWORD_NOTE, parent) {}

BOOL CBackupPasswordNoteDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  static_cast<CEdit*>(GetDlgItem(IDC_PASSWORD))->SetLimitText(10);
  static_cast<CEdit*>(GetDlgItem(IDC_NOTE))->SetLimitText(96);
  SetItemText(this, IDC_NOTE, note);
  GetDlgItem(IDC_PASSWORD)->SetFocus();
  return FALSE;
}

void CBackupPasswordNoteDlg::OnOK() {
  password = ItemText(this, IDC_PASSWORD);
  note = ItemText(this, IDC_NOTE);
  EndDialog(IDOK);
}

// ---- the open ----

namespace {

// The dialog of `ask`; false when cancelled.
bool AskPassword(int ask, OpenedProject* out, std::u16string* password) {
  if (ask == ASK_PASSWORD_AND_NOTE) {
    CBackupPasswordNoteDlg dlg;
    dlg.note = out->note;
    if (dlg.DoModal() != IDOK) return false;
    *password = dlg.password;
    out->note = dlg.note;
    return true;
  }
  CBackupPasswordDlg dlg;
  dlg.location = out->project.path;
  if (dlg.DoModal() != IDOK) return false;
  *password = dlg.password;
  return true;
}

}  // namespace

BOOL OpenBackupProject(const std::u16string& path, int ask, const std::u16string& password, OpenedProject* out) {
  ProjectInfo& project = out->project;
  std::memset(project.description, 0, sizeof project.description);
  std::memset(project.guid, 0, sizeof project.guid);
  std::memset(project.source, 0, sizeof project.source);
  project.openFlag = 1;
  project.path = path;
  const size_t slash = path.find_last_of(u'\\');
  const std::u16string file = slash == std::u16string::npos ? path : path.substr(slash + 1);
  project.name = file.size() >= 4 ? file.substr(0, file.size() - 4) : file;

  IBC* engine = CreateIBC();
  if (!engine) return FALSE;
  char headerGuid[261] = {};
  BYTE type = 0;
  if (!engine->ReadProjectHeader(path.c_str(), &type, headerGuid, sizeof headerGuid)) {
    engine->Release();
    ToolMessage(IDS_OPEN_FAILED, MB_ICONEXCLAMATION);
    return FALSE;
  }
  KeyProviderRef key;
  if (!key.Acquire(type)) {
    engine->Release();
    return FALSE;
  }
  project.protectionType = type;
  std::u16string chosen = password;
  bool fromUser = !password.empty();
  if (chosen.empty() && (type == 3 || type == 4)) {
    if (!AskPassword(ask, out, &chosen)) {
      engine->Release();
      return FALSE;
    }
    fromUser = true;
  }
  BOOL result = FALSE;
  for (;;) {
    project.password = chosen;
    if (fromUser) out->lastPassword = chosen;
    DWORD error = 0;
    if (engine->OpenProject(path.c_str(), ToAnsi(chosen).c_str(), key.get(), &project.protectionType, project.guid, 100,
                            project.source, 100, project.description, 100, &error))
      break;
    if (error == mrv::ARCHIVE_ERR_BAD_PASSWORD) {
      ToolMessage(IDS_WRONG_PASSWORD, MB_ICONEXCLAMATION);
      if (AskPassword(ask, out, &chosen)) {
        fromUser = true;
        continue;
      }
    } else {
      ToolMessage(error == mrv::ARCHIVE_ERR_WRONG_KEY ? IDS_KEY_MISMATCH : IDS_OPEN_FAILED, MB_ICONEXCLAMATION);
    }
    engine->Release();
    return FALSE;
  }
  if (ReadPointEntries(engine, &out->points)) result = TRUE;
  engine->Release();
  return result;
}
