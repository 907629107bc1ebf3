// The folder browser and the project-file dialog behind the "浏览" buttons.
#include <afxfiledlg.h>
#include <shlobj.h>

#include "BackupDialogs.h"
#include "VanduBackup.h"

bool BrowseFolder(CWnd* owner, UINT titleId, std::u16string* folder) {
  const std::string title = ToAnsi(ToolString(titleId));
  BROWSEINFOA bi{};
  bi.hwndOwner = owner ? owner->m_hWnd : nullptr;
  bi.lpszTitle = title.c_str();
  bi.ulFlags = BIF_RETURNONLYFSDIRS;
  LPITEMIDLIST pidl = SHBrowseForFolderA(&bi);
  if (!pidl) return false;
  char path[MAX_PATH] = {};
  const BOOL ok = SHGetPathFromIDListA(pidl, path);
  CoTaskMemFree(pidl);
  if (!ok) return false;
  *folder = FromAnsi(path);
  return true;
}

bool BrowseProjectFile(CWnd* owner, std::u16string* file) {
  const std::string filter = ToAnsi(ToolString(IDS_IBP_FILTER));
  CFileDialog dlg(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST | OFN_HIDEREADONLY, filter.c_str(), owner);
  if (dlg.DoModal() != IDOK) return false;
  *file = FromAnsi(dlg.GetPathName().Std());
  return true;
}
