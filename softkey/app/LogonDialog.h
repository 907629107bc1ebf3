// The logon dialog of the soft-key logon tool: the account picked or typed,
// its password proved against the account's sealed record, the logon handed
// over to the soft-key plug-in, the account remembered in the user list.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "AlphaButton.h"
#include "DeleteIconCombo.h"
#include "SoftKeyAccounts.h"
#include "afxwin.h"

class LogonDialog : public CDialog {
 public:
  // accountFile: the path the command line named, or empty.
  explicit LogonDialog(const std::string& accountFile, CWnd* parent = nullptr);
  ~LogonDialog() override;

  BOOL OnInitDialog() override;
  void OnOK() override { OnLogonButton(); }  // Enter is the logon button
  void OnCancel() override { EndDialog(IDCANCEL); }
  BOOL PreTranslateMessage(MSG* msg) override;

  // Where the user list lives (the program's folder, with its backslash).
  std::string folder;
  // The checks and notices of the start-up, replaceable in tests.
  std::function<BOOL()> checkCompanions;
  std::function<void(UINT firstLineId)> showNotice;
  // The longest wait for the plug-in to take the hand-over, in milliseconds.
  DWORD pickUpMs = 5000;
  // The pause between the hand-over and the end, in milliseconds.
  DWORD settleMs = 1000;

  // State, for the program's tests.
  int FailureCount() const { return failures_; }
  bool AccountFixed() const { return accountFixed_; }
  const std::string& CurrentAccount() const { return current_; }
  const std::string& DisplayedAccount() const { return displayed_; }
  const keylatch::UserList& Users() const { return users_; }

 protected:
  afx_msg void OnLogonButton();
  afx_msg void OnExit() { EndDialog(IDCANCEL); }
  afx_msg void OnOnlineHelp();
  afx_msg LRESULT OnAccountDeleted(WPARAM, LPARAM index);
  afx_msg void OnPaint();
  afx_msg LRESULT OnNcHitTest(CPoint p);
  afx_msg HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT kind);
  afx_msg LRESULT OnSysCommand(WPARAM id, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  BOOL PrepareStartupAccount(CString* message);
  BOOL FindAccount(const std::string& typed);
  BOOL SoftKeyLogon(const char* password);
  void FillAccountCombo();
  void ReadPassword();
  void EmptyPassword();
  void Message(UINT textId, UINT captionId, UINT icon);

  std::string accountFile_;
  // In the dialog's order: the remembered accounts and the last one
  // (users_), the channel's hand-over, the failure count, the
  // account-fixed flag, the current and displayed accounts.
  keylatch::UserList users_;
  keylatch::SoftKeyHandover handover_;
  int failures_ = 0;
  bool accountFixed_ = false;
  std::string current_;
  std::string displayed_;
  CDeleteIconComboBox accountBox_;
  CAlphaButton helpButton_, exitButton_, logonButton_;
  CEdit passwordEdit_;
  keylatch::LockedText password_;
  HICON icon_ = nullptr;
  CString startupCaption_;
};

// The notice of a service or console that does not run (or of an account
// that was not found): three lines, an online-help button and OK.
class NoticeDialog : public CDialog {
 public:
  explicit NoticeDialog(UINT firstLineId, CWnd* parent = nullptr);
  BOOL OnInitDialog() override;

 protected:
  afx_msg void OnOnlineHelp();
  DECLARE_MESSAGE_MAP()

 private:
  UINT firstLine_;
};

class AboutDialog : public CDialog {
 public:
  AboutDialog() : CDialog(100) {}
};

// Opens the maker's service-centre page; a beep when it cannot.
void OpenServiceCenter();
