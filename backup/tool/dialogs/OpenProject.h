// Opening a backup project: the protection type from the project file, the
// key provider and the password when the type needs them, the points and
// which of them can no longer be restored.
#pragma once
#include <afxwin.h>
#include <afxdlg.h>

#include <string>
#include <vector>

#include "ProjectPoints.h"
#include "ToolCore.h"

// Asks the password of a project (template 136).
class CBackupPasswordDlg : public CDialog {
 public:
  explicit CBackupPasswordDlg(CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  BOOL PreTranslateMessage(MSG* msg) override;
  void OnOK() override;
  std::u16string location, password;
};

// Asks the password of the project at `path` in its dialog; FALSE when
// cancelled.
BOOL AskProjectPassword(CWnd* owner, const std::u16string& path, std::u16string* password);

// Asks the password and a note for the backup run (template 177).
class CBackupPasswordNoteDlg : public CDialog {
 public:
  explicit CBackupPasswordNoteDlg(CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  void OnOK() override;
  std::u16string password, note;
};

enum PasswordAsk { ASK_PASSWORD = 0, ASK_PASSWORD_AND_NOTE = 1 };

// What an open fills in: the project, its points, the password typed last
// and, when the password-and-note dialog asked, the note typed there.
struct OpenedProject {
  ProjectInfo project;
  std::vector<PointEntry> points;
  std::u16string lastPassword;
  std::u16string note;  // in: shown in the password-and-note dialog; out: as typed
};

// Opens the project file with `password`, or asks one (by `ask`) when the
// type needs it and none is given; a wrong password is asked again until
// the user cancels. Shows the messages of each failure.
BOOL OpenBackupProject(const std::u16string& path, int ask, const std::u16string& password, OpenedProject* out);
