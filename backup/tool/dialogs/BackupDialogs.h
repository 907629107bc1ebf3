// Dialogs of the backup tool: the new backup project and the change of a
// project's protection, with the small helpers they share.
#pragma once
#include <afxwin.h>
#include <afxdlg.h>
#include <afxctl.h>

#include <string>

#include "FilterEdit.h"
#include "ToolCore.h"

// Cuts the edit's text before its first character outside U+0030..U+012F and
// puts the caret at the cut.
void CutToAllowedCharacters(CWnd* edit);
// TRUE (handled) for a key-down of Esc.
BOOL SwallowEscape(const MSG* msg);
// The dialog control's text in UTF-16.
std::u16string ItemText(const CWnd* dialog, int id);
void SetItemText(CWnd* dialog, int id, const std::u16string& text);
// The folder browser titled with a string of the table; false when cancelled.
bool BrowseFolder(CWnd* owner, UINT titleId, std::u16string* folder);
// The file-open dialog for an existing ".ibp" project file.
bool BrowseProjectFile(CWnd* owner, std::u16string* file);

class CCreateBackupDlg : public CDialog {
 public:
  explicit CCreateBackupDlg(CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  BOOL PreTranslateMessage(MSG* msg) override;
  // Sets the destination as the folder browser does, with its checks.
  void ChooseDestination(const std::u16string& folder);

  std::u16string guid, defaultName, note, destination, password, confirmation, drive;
  DWORD hidePrevious = 1;
  DWORD previousChosen = 0;
  DWORD protectionType = 2;
  DWORD passwordOn = 0;

 protected:
  void OnRadioKey();
  void OnRadioPassword();
  void OnRadioNone();
  void OnBrowse();
  void OnBrowseBox();
  void OnNameChange();
  void OnPasswordChange();
  void OnConfirmChange();
  void OnCreate();
  void OnPrevious();
  void OnCancelButton();
  // The close box; Esc never gets here.
  void OnCancel() override { OnCancelButton(); }
  void EnablePasswordFields(BOOL on);
  bool filling_ = false;
  CFilterEdit name_;
  DECLARE_MESSAGE_MAP()
};

class CChangeBackupPasswordDlg : public CDialog {
 public:
  explicit CChangeBackupPasswordDlg(CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  BOOL PreTranslateMessage(MSG* msg) override;
  void OnOK() override;

  std::u16string currentPassword, oldPassword, newPassword, confirmation;
  ProjectInfo project;
  DWORD newType = 3;

 protected:
  void OnRadioPassword();
  void OnRadioEmpty();
  void OnRadioKey();
  void OnOldChange();
  void OnNewChange();
  void UpdateOk();
  DECLARE_MESSAGE_MAP()
};

// Confirms the project a console backup goes to, or asks for a new one.
class CSelectActionDlg : public CDialog {
 public:
  explicit CSelectActionDlg(CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  void OnOK() override;

  DWORD createNew = 0;
  std::u16string drive, path, note;

 protected:
  void OnCreateNew();
  void OnBrowse();
  DECLARE_MESSAGE_MAP()
};
