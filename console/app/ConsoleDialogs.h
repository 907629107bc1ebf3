// The console's creation and password dialogs, skinned over CBitmapDialog.
#pragma once
#include <string>

#include "BitmapDialog.h"
#include "ConsoleControls.h"
#include "ConsoleShared.h"
#include "RemoteService.h"
#include "ScreenKeyboard.h"

// A console dialog that is open while a key is in use: registered with the
// registry while it runs, ended as cancelled when the key leaves.
class CKeyDialog : public CBitmapDialog {
 public:
  CKeyDialog(UINT templateId, IRemoteService* service, CWnd* parent);
  IRemoteService* Service() const { return service_; }

 protected:
  void Register();
  void Unregister();
  // Background, outline and label style of every skin button of the dialog.
  void Skin(UINT background, const uint8_t* region, DWORD regionBytes, std::initializer_list<CSkinButton*> buttons);
  void EndCancelled();
  afx_msg LRESULT OnKeyLeft(WPARAM, LPARAM);
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()
  IRemoteService* service_;
  IRemoteServiceStub* registry_;
  bool registered_ = false;
};

class CCreateBoxDlg : public CKeyDialog {
 public:
  CCreateBoxDlg(IRemoteService* service, DiskEntryList* boxes, CWnd* parent);
  BOOL OnInitDialog() override;
  void OnOK() override {}
  void OnCancel() override;

  double m_minimum = 0.01, m_maximum = 0, m_capacity = 4.0;
  CString m_name;
  char m_hostDrive = 0;
  DWORD m_fixedFlag = 0;
  char m_fixedLetter = 0;

 protected:
  afx_msg void OnCreate();
  afx_msg void OnDriveChanged();
  afx_msg void OnFixedClicked();
  DECLARE_MESSAGE_MAP()

 private:
  CString DriveText();
  void ShowFreeSpace();
  void UpdateCapacityRange();
  void SuggestCapacity();
  void ShowCapacity();
  DiskEntryList* boxes_;
  CComboBox drives_, letters_;
  CNumberEdit capacity_;
  CFilterEdit name_;
  CSkinButton free_, range_, create_, cancel_;
  HICON icon_ = nullptr;
};

class CCreateProgressDlg : public CKeyDialog {
 public:
  CCreateProgressDlg(IRemoteService* service, DiskEntryList* boxes, CWnd* parent);
  INT_PTR Run(char hostDrive, LPCSTR name, DWORD sizeMiB);
  BOOL OnInitDialog() override;
  void OnOK() override {}
  void OnCancel() override {}

  DWORD m_fixedFlag = 0;
  char m_fixedLetter = 0;
  char m_hostDrive = 0;
  CString m_name;
  DWORD m_sizeMiB = 0;
  uint64_t m_total = 0;
  DWORD m_start = 0;
  ProgressTexts m_texts;

 protected:
  afx_msg LRESULT OnFormatTotal(WPARAM, LPARAM);
  afx_msg LRESULT OnFormatProgress(WPARAM, LPARAM);
  afx_msg LRESULT OnFormatEnd(WPARAM, LPARAM);
  afx_msg LRESULT OnKeyLeftIgnored(WPARAM, LPARAM) { return 0; }
  DECLARE_MESSAGE_MAP()

 private:
  DiskEntryList* boxes_;
  CProgressCtrl bar_;
};

// The on-screen keyboard in its own empty window, docked under an entry
// dialog; it types into the dialog's password edit.
class CKeyboardHostDlg : public CScreenKeyboard {
 public:
  CKeyboardHostDlg() : CScreenKeyboard(260) {}
  // Left = dialog left, top = dialog bottom, width = dialog width, height =
  // (int)(0.4 x width + bottom) - bottom.
  static CRect PlaceUnder(const CRect& dialog);

 protected:
  afx_msg void OnClose() { ShowWindow(SW_HIDE); }
  // Enter and Escape belong to the entry dialog, not to the keyboard.
  void OnOK() override {}
  void OnCancel() override {}
  DECLARE_MESSAGE_MAP()
};

// The entry dialogs' keyboard: shown and hidden by button 1044, kept under
// the dialog as it moves.
class CKeyboardOwner {
 protected:
  void CreateKeyboard(CDialog* owner);
  void ToggleKeyboard(CDialog* owner);
  void PlaceKeyboard(CDialog* owner);

 public:
  CKeyboardHostDlg& Keyboard() { return keyboard_; }

 private:
  CKeyboardHostDlg keyboard_;
};

class CPasswordInputDlg : public CKeyDialog, public CKeyboardOwner {
 public:
  CPasswordInputDlg(IRemoteService* service, CWnd* parent);
  INT_PTR DoModal(int look);
  using CKeyDialog::DoModal;
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

  CString m_title;
  CString m_password;
  CString m_account;  // the soft-key account asked for, or empty
  BOOL m_passwordStyle = FALSE;
  UINT m_background = 210;

 protected:
  afx_msg void OnKeyboard() { ToggleKeyboard(this); }
  afx_msg void OnMove(int x, int y);
  afx_msg LRESULT OnSysCommand(WPARAM id, LPARAM lParam);
  DECLARE_MESSAGE_MAP()

 private:
  CSkinButton ok_, cancel_, keyboardButton_;
};

class CLogonChoiceDlg : public CKeyDialog, public CKeyboardOwner {
 public:
  CLogonChoiceDlg(IRemoteService* service, CWnd* parent);
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

  CString m_title;
  CString m_password;
  int m_choice = 1;
  BOOL m_passwordWanted = TRUE;

 protected:
  afx_msg void OnChoice();
  afx_msg void OnKeyboard() { ToggleKeyboard(this); }
  afx_msg void OnMove(int x, int y);
  DECLARE_MESSAGE_MAP()

 private:
  void ApplyVisibility();
  CSkinButton ok_, keyboardButton_;
};

class CPasswordSetDlg : public CKeyDialog {
 public:
  CPasswordSetDlg(IRemoteService* service, CWnd* parent);
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

  CString m_old, m_new, m_confirm;
  int m_choice = 0;
  BOOL m_noOwnPassword = FALSE;

 protected:
  afx_msg void OnChanged();
  afx_msg void OnConfirm() { OnOK(); }
  DECLARE_MESSAGE_MAP()

 private:
  void ReadFields();
  bool KeyHasDefaultPassword();
  CSkinButton confirm_, cancel_;
};
