// The console's system-look dialogs: the settings sheet with its general
// and advanced pages, and the safe box's properties.
#pragma once
#include <functional>
#include <vector>

#include "BitmapDialog.h"
#include "ConsoleControls.h"
#include "RemoteService.h"
#include "afxdlgs.h"

// Keeps a dialog's window in the registry while it is open.
class CKeyRegistration {
 public:
  explicit CKeyRegistration(IRemoteService* service) : registry_(service ? service->GetRegistry() : nullptr) {}
  ~CKeyRegistration() { Unregister(); }
  void Register(HWND window);
  void Unregister();

 private:
  IRemoteServiceStub* registry_;
  HWND window_ = nullptr;
};

// The pages lay themselves out from their templates' fonts (the small
// dialog start-up).
class CSettingsPage : public CPropertyPage {
 public:
  using CPropertyPage::CPropertyPage;
  BOOL OnInitDialog() override;
  // Applies what the page shows; the sheet calls it on confirm.
  virtual void Apply() = 0;
  BOOL OnApply() override {
    Apply();
    return TRUE;
  }

 protected:
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()
  CDialogFontFixer fixer_;
};

class CSettingsGeneralPage : public CSettingsPage {
 public:
  explicit CSettingsGeneralPage(IRemoteService* service);
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* dx) override;
  void Apply() override;

  CString m_info;
  int m_closeChoice = 2;  // 0 minimise, 1 exit, 2 ask each time
  // Hides the main window (the identity backup asks for it when the key left).
  std::function<void()> m_hide;

 protected:
  afx_msg void OnBackupIdentity();
  afx_msg void OnSetPassword();
  DECLARE_MESSAGE_MAP()

 private:
  IRemoteService* service_;
};

class CSettingsAdvancedPage : public CSettingsPage {
 public:
  explicit CSettingsAdvancedPage(IRemoteService* service);
  BOOL OnInitDialog() override;
  void Apply() override;

  BYTE m_settings[64] = {};  // the first 32 bytes receive the capability block
  bool m_read = false;
  int m_network = -1;  // 0 switch the network off while the key is in, 1 keep it
  int m_algorithm = -1;

 private:
  IRemoteService* service_;
};

class CSettingsDlg : public CSmallDialog {
 public:
  CSettingsDlg(IRemoteService* service, CWnd* parent);
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

  struct PageEntry {
    CSettingsPage* page;
    DWORD advanced;
    CString title;
  };
  const std::vector<PageEntry>& Pages() const { return table_; }
  CSettingsGeneralPage& General() { return general_; }
  CSettingsAdvancedPage& Advanced() { return advanced_; }

 protected:
  afx_msg void OnTabChanged(NMHDR*, LRESULT* result);
  afx_msg LRESULT OnKeyLeft(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  IRemoteService* service_;
  CKeyRegistration registration_;
  CSettingsGeneralPage general_;
  CSettingsAdvancedPage advanced_;
  std::vector<PageEntry> table_;
  CTabCtrl tab_;
};

class CBoxPropertiesDlg : public CDialog {
 public:
  CBoxPropertiesDlg(IRemoteService* service, CWnd* parent);
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

  DISK_ENTRY m_box{};  // set before DoModal
  CString m_name, m_capacity, m_location, m_state;
  int m_fixed = 0;
  CString m_letterText;  // its first character is the letter

  // "%.3f GB" of the size in whole MiB, rounded up.
  static CString CapacityText(uint64_t bytes);

 protected:
  afx_msg void OnFixedClicked();
  afx_msg BOOL OnEraseBkgnd(CDC* dc);
  afx_msg LRESULT OnKeyLeft(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  CKeyRegistration registration_;
  CFilterEdit name_;
  CComboBox letters_;
  CBitmap picture_;
};
