// The console's small skinned dialogs: the identity-backup protection
// choice, the first-use wizard, the close prompt and the About box; and the
// console's help.
#pragma once
#include "ConsoleDialogs.h"
#include "SkinElements.h"

class CIdentityBackupDlg : public CKeyDialog {
 public:
  CIdentityBackupDlg(IRemoteService* service, CWnd* parent);
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override { EndCancelled(); }  // 取消, Escape and the window's close

  CString m_password, m_confirm;
  int m_choice = 1;        // 0 the built-in pass phrase, 1 a password of one's own
  char m_output[64] = {};  // the pass phrase to send with the backup request

 protected:
  afx_msg void OnNoOwnPassword();
  afx_msg void OnOwnPassword();
  DECLARE_MESSAGE_MAP()

 private:
  CSkinButton confirm_, cancel_;
};

// Runs the main window's add-safe-box (IDOK) and set-password (4) commands
// on its parent.
class CFirstUseDlg : public CKeyDialog {
 public:
  CFirstUseDlg(IRemoteService* service, CWnd* parent);
  BOOL OnInitDialog() override;
  void OnOK() override {}      // neither Enter
  void OnCancel() override {}  // nor Escape moves on
  int Step() const { return step_; }

 protected:
  afx_msg void OnContinue();
  DECLARE_MESSAGE_MAP()

 private:
  void ShowStep();
  int step_ = 2;
  CSkinButton continue_;
};

class CClosePromptDlg : public CPngSkinDialog {
 public:
  CClosePromptDlg(IRemoteServiceStub* registry, CWnd* parent);
  BOOL OnInitDialog() override;
  void OnOK() override {}
  void OnCancel() override;

  int m_result = 0;  // 1 exit the program, 0 minimise to the tray
  CSkinRadio& Minimise() { return minimise_; }
  CSkinRadio& Exit() { return exit_; }
  CSkinCheckBox& NoMorePrompts() { return noMore_; }
  CSkinImageButton& Confirm() { return confirm_; }

 protected:
  afx_msg LRESULT OnKeyLeft(WPARAM, LPARAM);
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()

 private:
  void OnConfirm();
  void Unregister();
  IRemoteServiceStub* registry_;
  bool registered_ = false;
  CSkinText title_, upper_, question_, lower_;
  CSkinRadio minimise_, exit_;
  CSkinRadioGroup group_;
  CSkinCheckBox noMore_;
  CSkinImageButton confirm_;
};

class CAboutDlg : public CKeyDialog {
 public:
  CAboutDlg(IRemoteService* service, CWnd* parent);
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

 private:
  CSkinButton confirm_;
};

// Opens the help file "help.CHM" of the console's folder.
void ShowConsoleHelp(HWND owner);
