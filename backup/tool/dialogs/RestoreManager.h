// The restore manager: the tool's main window without "-B" or "-R". It holds
// one open project and offers, on its toolbar, opening another, restoring
// from it, changing its password and managing its points.
#pragma once
#include <afxframe.h>

#include "BackupDialogs.h"
#include "OpenProject.h"
#include "ToolbarImages.h"

class CRestoreManagerDlg : public CDialog {
 public:
  explicit CRestoreManagerDlg(CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  // Opens the project; on failure the open project stays as it was.
  BOOL OpenRestoreProject(const std::u16string& path);

  // Set to the command line's file name; its long form once open (empty when
  // the file is not there).
  std::u16string startupPath;
  ProjectInfo project;
  std::u16string shownPath;
  HICON icon = nullptr;  // the program's icon, big and small
  // Asks the password of a project of type 3 or 4 (FALSE: cancelled).
  BOOL (*askPassword)(CWnd* owner, const std::u16string& path, std::u16string* password) = AskProjectPassword;
  CToolBar& Toolbar() { return toolbar_; }
  CToolTipCtrl& Tooltips() { return tips_; }

 protected:
  void OnOpen();
  void OnRestore();
  void OnChangePassword();
  void OnManagePoints();
  void OnExit() { EndDialog(IDCANCEL); }
  LRESULT OnSysCommand(WPARAM id, LPARAM);
  CToolBar toolbar_;
  ToolbarImageLists images_;
  CToolTipCtrl tips_;
  DECLARE_MESSAGE_MAP()
};
