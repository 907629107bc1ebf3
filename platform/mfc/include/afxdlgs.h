// Property sheets: pages of dialogs under a tab row with OK, Cancel and
// Apply, or a wizard of pages with Back, Next and Finish. The sheet talks to
// its pages with PSN_* notifications, which CPropertyPage turns into its
// virtual operations.
#pragma once
#include <vector>

#include "afxwin.h"

// Notifications of the sheet to its pages (WM_NOTIFY with a PSHNOTIFY).
#define PSN_FIRST (0U - 200U)
#define PSN_SETACTIVE (PSN_FIRST - 0)
#define PSN_KILLACTIVE (PSN_FIRST - 1)
#define PSN_APPLY (PSN_FIRST - 2)
#define PSN_RESET (PSN_FIRST - 3)
#define PSN_WIZBACK (PSN_FIRST - 6)
#define PSN_WIZNEXT (PSN_FIRST - 7)
#define PSN_WIZFINISH (PSN_FIRST - 8)
#define PSN_QUERYCANCEL (PSN_FIRST - 9)
#define PSNRET_NOERROR 0
#define PSNRET_INVALID 1
#define PSNRET_INVALID_NOCHANGEPAGE 2
typedef struct tagPSHNOTIFY {
  NMHDR hdr;
  LPARAM lParam;  // TRUE for PSN_APPLY when the sheet ends (OK), FALSE for Apply
} PSHNOTIFY, *LPPSHNOTIFY;

// Messages of the pages to their sheet.
#define PSM_SETCURSEL (WM_USER + 101)
#define PSM_CHANGED (WM_USER + 104)
#define PSM_UNCHANGED (WM_USER + 109)
#define PSM_SETWIZBUTTONS (WM_USER + 112)
#define PSWIZB_BACK 0x00000001
#define PSWIZB_NEXT 0x00000002
#define PSWIZB_FINISH 0x00000004
#define PSWIZB_DISABLEDFINISH 0x00000008

// Control ids of the sheet's own controls.
#define ID_APPLY_NOW 0x3021
#define ID_WIZBACK 0x3023
#define ID_WIZNEXT 0x3024
#define ID_WIZFINISH 0x3025
#define AFX_IDC_TAB_CONTROL 0x3020

class CPropertySheet;

class CPropertyPage : public CDialog {
 public:
  // The page's template must make a child window; its caption is the tab's
  // text unless `captionId` names a string.
  explicit CPropertyPage(UINT templateId, UINT captionId = 0);
  // TRUE accepts the activation.
  virtual BOOL OnSetActive();
  // TRUE lets the page go (default: data exchange into the members).
  virtual BOOL OnKillActive();
  // TRUE when the page's changes were applied (default: OnOK).
  virtual BOOL OnApply();
  // The sheet was cancelled (default: OnCancel).
  virtual void OnReset();
  // TRUE lets the sheet be cancelled.
  virtual BOOL OnQueryCancel();
  // 0: the previous or next page, -1: stay, otherwise the template id of
  // the page to go to.
  virtual LRESULT OnWizardBack();
  virtual LRESULT OnWizardNext();
  // TRUE lets the wizard finish.
  virtual BOOL OnWizardFinish();
  void OnOK() override {}
  void OnCancel() override {}
  BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  BOOL PreTranslateMessage(MSG* msg) override;
  // Tells the sheet the page has changes to apply (enables Apply).
  void SetModified(BOOL changed = TRUE);
  CString GetCaption() const;
  CPropertySheet* GetSheet() const { return sheet_; }

 private:
  friend class CPropertySheet;
  UINT captionId_;
  CPropertySheet* sheet_ = nullptr;
};

class CPropertySheet : public CDialog {
 public:
  explicit CPropertySheet(LPCSTR caption, CWnd* parent = nullptr, UINT selectPage = 0);
  explicit CPropertySheet(UINT captionId, CWnd* parent = nullptr, UINT selectPage = 0);
  void AddPage(CPropertyPage* page);
  void RemovePage(CPropertyPage* page);
  int GetPageCount() const { return static_cast<int>(pages_.size()); }
  CPropertyPage* GetPage(int n) const { return pages_[static_cast<size_t>(n)]; }
  int GetActiveIndex() const { return active_; }
  CPropertyPage* GetActivePage() const { return active_ >= 0 ? pages_[static_cast<size_t>(active_)] : nullptr; }
  BOOL SetActivePage(int n);
  BOOL SetActivePage(CPropertyPage* page);
  // Before DoModal: the pages make a wizard (no tabs; Back, Next, Finish).
  void SetWizardMode() { wizard_ = true; }
  bool IsWizard() const { return wizard_; }
  void SetWizardButtons(DWORD flags);
  CTabCtrl* GetTabControl() { return tab_.m_hWnd ? &tab_ : nullptr; }
  // Applies every page that was opened; FALSE (and that page shown) when one
  // refuses.
  BOOL Apply(BOOL closing);
  // Answers IDOK, IDCANCEL, or ID_WIZFINISH for a finished wizard.
  INT_PTR DoModal() override;
  BOOL OnInitDialog() override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  BOOL PreTranslateMessage(MSG* msg) override;
  LRESULT DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
  void OnOK() override;
  void OnCancel() override;

 private:
  void BuildTemplate();
  LRESULT SendToPage(int n, UINT code, LPARAM lParam = 0);
  bool Activate(int n, int direction);
  bool KillActive();
  void Step(int direction);
  int IndexOfTemplate(UINT templateId) const;
  void UpdateApply();
  CString caption_;
  std::vector<CPropertyPage*> pages_;
  std::vector<bool> modified_;
  int active_ = -1;
  UINT start_ = 0;
  bool wizard_ = false;
  DWORD wizardButtons_ = PSWIZB_BACK | PSWIZB_NEXT;
  CTabCtrl tab_;
};
