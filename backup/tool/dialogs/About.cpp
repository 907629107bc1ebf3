// The backup tool's About box and the opening of its help file.
#include "About.h"

#include <win32/module.h>
#include <win32/process.h>

#include "VanduBackup.h"

// Shows the About box, whose link control is subclassed once the dialog window exists, and opens
// the help file through the shell.
CBackupAboutDlg::CBackupAboutDlg(CWnd* parent) : CDialog(IDD_ABOUT, parent) {}

BOOL CBackupAboutDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  link.SubclassDlgItem(IDC_ABOUT_LINK, this);
  return TRUE;
}

BOOL OpenToolHelp(DWORD_PTR, UINT command) {
  char16_t module[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
  // GetModuleFileNameW returns the buffer size when it had to truncate, so a count of MAX_PATH is
  // taken as no path.
  std::u16string path(module, n < MAX_PATH ? n : 0);
  path = path.substr(0, path.find_last_of(u'\\') + 1) + u"help.CHM";
  ShellExecuteW(nullptr, u"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return command != HELP_CONTEXT;
}
