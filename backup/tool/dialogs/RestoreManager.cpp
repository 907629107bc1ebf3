// The restore manager window: open a project, restore from it, change its password, manage its points.
#include "RestoreManager.h"

#include <afxfiledlg.h>

#include "About.h"
#include "PointDialogs.h"
#include "VanduBackup.h"

namespace {
// Buttons that need an open project. OnInitDialog disables them and a successful
// OpenRestoreProject enables them, so their handlers use `project` without checking that one is
// open.
const UINT kProjectCommands[] = {ID_CHANGE_PASSWORD, ID_RESTORE_BOX, ID_MANAGE_POINTS};
// The system menu's About entry: commands 16 to 31.
constexpr UINT kAboutCommand = 16;
constexpr WPARAM kBigIcon = 1, kSmallIcon = 0;
}  // namespace

BEGIN_MESSAGE_MAP(CRestoreManagerDlg, CDialog)
  ON_COMMAND(ID_OPEN_BACKUP, OnOpen)
  ON_COMMAND(ID_RESTORE_BOX, OnRestore)
  ON_COMMAND(ID_CHANGE_PASSWORD, OnChangePassword)
  ON_COMMAND(ID_MANAGE_POINTS, OnManagePoints)
  ON_MESSAGE(WM_SYSCOMMAND, OnSysCommand)
END_MESSAGE_MAP()

CRestoreManagerDlg::CRestoreManagerDlg(CWnd* parent) : CDialog(IDD_RESTORE_MANAGER, parent) {}

BOOL CRestoreManagerDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // With FALSE, GetSystemMenu hands out this window's own copy of the menu, which may be changed.
  if (HMENU menu = ::GetSystemMenu(m_hWnd, FALSE)) {
    ::AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuA(menu, MF_STRING, kAboutCommand, ToAnsi(ToolString(IDS_ABOUT_MENU)).c_str());
  }
  icon = LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDR_MAINFRAME));
  SendMessage(WM_SETICON, kBigIcon, reinterpret_cast<LPARAM>(icon));
  SendMessage(WM_SETICON, kSmallIcon, reinterpret_cast<LPARAM>(icon));
  if (!toolbar_.CreateAndLoad(this, IDR_RESTORE_TOOLBAR)) return FALSE;
  if (MakeToolbarImageLists(IDB_RESTORE_TOOLBAR, 50, RGB(255, 0, 255), images_))
    toolbar_.SetImageLists(&images_.normal, &images_.hot, &images_.disabled);
  CRect client;
  GetClientRect(&client);
  toolbar_.MoveWindow(0, 0, client.Width(), toolbar_.Height());
  // The button shows its string after the line feed, the tooltip the part before it.
  tips_.Create(this);
  for (UINT id : toolbar_.Buttons()) {
    CButton* button = toolbar_.Button(id);
    if (!button) continue;
    // The string has the form "tip\ncaption": "Open a project\nOpen" gives the tooltip "Open a
    // project" and the caption "Open". Without a line feed the whole string serves as both.
    const std::u16string text = ToolString(id);
    const size_t lf = text.find(u'\n');
    const std::u16string tip = lf == std::u16string::npos ? text : text.substr(0, lf);
    button->SetWindowText(ToAnsi(lf == std::u16string::npos ? text : text.substr(lf + 1)).c_str());
    tips_.AddTool(button, ToAnsi(tip.substr(0, 79)).c_str());
  }
  for (UINT id : kProjectCommands) toolbar_.Button(id)->EnableWindow(FALSE);
  CIbpAssociation association;
  association.Register();
  // The project is known by its long path, whatever form the command line used.
  std::u16string longForm;
  startupPath = LongFormOfPath(startupPath, &longForm) ? longForm : std::u16string();
  // The toolbar must exist by now, since opening enables its buttons. An empty path is kept out
  // because it would equal the empty path of a window without a project and bring up the "already
  // open" message.
  if (!startupPath.empty()) OpenRestoreProject(startupPath);
  return TRUE;
}

// Everything is gathered in `candidate` and copied to `project` only after the engine has opened
// the file, so each early return leaves the current project usable. The header is read first
// because its type decides which key is acquired and whether a password is asked.
BOOL CRestoreManagerDlg::OpenRestoreProject(const std::u16string& path) {
  if (path == project.path) {
    ToolMessage(IDS_ALREADY_OPEN, MB_ICONEXCLAMATION, IDS_PROMPT);
    return FALSE;
  }
  ProjectInfo candidate;
  candidate.path = path;
  const size_t slash = path.find_last_of(u'\\');
  const std::u16string file = slash == std::u16string::npos ? path : path.substr(slash + 1);
  // Cuts the last four characters, whatever they are: "D:\bk\photos.ibp" gives "photos". A shorter
  // file name is kept whole.
  candidate.name = file.size() >= 4 ? file.substr(0, file.size() - 4) : file;
  candidate.openFlag = 1;
  IBC* engine = CreateIBC();
  if (!engine) return FALSE;
  char header[261] = {};
  BYTE type = 0;
  if (!engine->ReadProjectHeader(path.c_str(), &type, header, sizeof header)) {
    engine->Release();
    ToolMessage(IDS_OPEN_FAILED, MB_ICONEXCLAMATION, IDS_PROMPT);
    return FALSE;
  }
  BOOL ok = FALSE;
  {
    // The key is declared inside this block so that it outlives the engine, which is released
    // before the block ends or returns.
    KeyProviderRef key;
    if (!key.Acquire(type)) {
      engine->Release();
      return FALSE;
    }
    std::u16string password;
    // Types 1 and 2 are tried once with an empty password.
    bool asking = type != 1 && type != 2;
    for (;;) {
      if (asking && (!askPassword || !askPassword(this, path, &password))) break;
      // OpenProject gets this field's address, so each attempt starts again from the header's
      // type.
      candidate.protectionType = type;
      DWORD error = 0;
      if (engine->OpenProject(path.c_str(), ToAnsi(password).c_str(), key.get(), &candidate.protectionType,
                              candidate.guid, 100, candidate.source, 100, candidate.description, 100, &error)) {
        if (IBrokenPointList* broken = engine->GetBrokenPoints()) {
          // The flag stays 1 unless the engine lists at least one broken point; the project opens
          // either way.
          if (broken->GetCount()) candidate.openFlag = 0;
          engine->ReleaseBrokenPoints(broken);
        }
        candidate.password = password;
        ok = TRUE;
        break;
      }
      // Only an asked password is worth another try. Without the check on `asking`, types 1 and 2
      // would repeat the same empty password endlessly.
      if (error == mrv::ARCHIVE_ERR_BAD_PASSWORD && asking) {
        ToolMessage(IDS_WRONG_PASSWORD, MB_ICONEXCLAMATION, IDS_PROMPT);
        continue;
      }
      ToolMessage(error == mrv::ARCHIVE_ERR_WRONG_KEY ? IDS_KEY_MISMATCH : IDS_OPEN_FAILED, MB_ICONEXCLAMATION,
                  IDS_PROMPT);
      break;
    }
    engine->Release();
  }
  if (!ok) return FALSE;
  project = candidate;
  shownPath = project.path;
  SetItemText(this, IDC_PROJECT_PATH, shownPath);
  for (UINT id : kProjectCommands) toolbar_.Button(id)->EnableWindow(TRUE);
  GetDlgItem(IDC_CURRENT_LABEL)->ShowWindow(SW_SHOW);
  GetDlgItem(IDC_PROJECT_PATH)->ShowWindow(SW_SHOW);
  GetDlgItem(IDC_NO_PROJECT_LABEL)->ShowWindow(SW_HIDE);
  return TRUE;
}

LRESULT CRestoreManagerDlg::OnSysCommand(WPARAM id, LPARAM) {
  // Windows uses the low four bits of a system command itself, so they are masked off: 0x13 still
  // means About, while SC_CLOSE (0xF060) goes on to the default handling.
  if ((id & 0xFFF0) != kAboutCommand) return Default();
  CBackupAboutDlg about(this);
  about.DoModal();
  return 0;
}

void CRestoreManagerDlg::OnOpen() {
  const std::string filter = ToAnsi(ToolString(IDS_IBP_FILTER));
  CFileDialog dialog(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST | OFN_HIDEREADONLY, filter.c_str(), this);
  if (dialog.DoModal() == IDOK) OpenRestoreProject(FromAnsi(dialog.GetPathName().Std()));
}

void CRestoreManagerDlg::OnRestore() {
  CRestorePrepDlg prep(this);
  prep.project = project;
  prep.DoModal();
}

void CRestoreManagerDlg::OnChangePassword() {
  CChangeBackupPasswordDlg change(this);
  change.project = project;
  change.currentPassword = project.password;
  if (change.DoModal() != IDOK) return;
  // Later dialogs receive copies of `project`, so the new password and type must be stored here or
  // they would work with the old ones.
  project.password = change.newPassword;
  project.protectionType = change.project.protectionType;
}

void CRestoreManagerDlg::OnManagePoints() {
  CPointManagerDlg manager(this);
  manager.project = project;
  manager.DoModal();
}
