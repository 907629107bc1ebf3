// The autorun manager: one tab per open safe box, each a page with the box's
// autorun list, and the dialog that edits one entry.
#pragma once
#include <memory>
#include <vector>

#include "AutoRunList.h"
#include "ConsoleShared.h"
#include "RemoteService.h"
#include "afxwin.h"

// A tab control that owns one page dialog per tab (at most 30).
class CTabPageHost : public CTabCtrl {
 public:
  ~CTabPageHost() override;
  // Takes the page; its tab shows `title`.
  BOOL AddPage(CDialog* page, UINT templateId, LPCSTR title);
  // Creates every page as a hidden child, lays them out under the tabs and
  // shows the first.
  void CreatePages();
  int PageCount() const { return static_cast<int>(pages_.size()); }
  CDialog* Page(int i) const { return pages_[static_cast<size_t>(i)].page.get(); }
  int Shown() const { return shown_; }
  void ShowPage(int i);

 protected:
  afx_msg void OnLButtonDown(UINT flags, CPoint p);
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()

 private:
  struct Entry {
    std::unique_ptr<CDialog> page;
    UINT templateId;
    CString title;
  };
  CRect PageRect();
  std::vector<Entry> pages_;
  int shown_ = 0;
};

class CAutoRunEditDlg : public CDialog {
 public:
  CAutoRunEditDlg(IRemoteServiceStub* registry, CWnd* parent);
  BOOL OnInitDialog() override;
  void OnOK() override { OnConfirm(); }
  void OnCancel() override;

  CString m_root;  // "%c:\" of the box's drive
  CString m_path, m_user, m_password, m_confirm;
  BOOL m_asUser = FALSE;

 protected:
  afx_msg void OnAsUser();
  afx_msg void OnBrowse();
  afx_msg void OnConfirm();
  afx_msg void OnExit() { OnCancel(); }
  afx_msg LRESULT OnKeyLeft(WPARAM, LPARAM);
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()

 private:
  void Finish(int result);
  void EnableUserFields();
  IRemoteServiceStub* registry_;
  bool registered_ = false;
};

class CAutoRunListPage : public CDialog {
 public:
  CAutoRunListPage(IRemoteServiceStub* registry, char letter);
  ~CAutoRunListPage() override;
  BOOL OnInitDialog() override;
  void OnOK() override {}
  void OnCancel() override {}
  CAutoRunList& List() { return list_; }
  CListCtrl& View() { return view_; }
  BOOL Modified() const { return modified_; }
  void UpdateCommands();

 protected:
  afx_msg void OnModify();
  afx_msg void OnInsert() { AddEntry(true); }
  afx_msg void OnAppend() { AddEntry(false); }
  afx_msg void OnDelete();
  afx_msg void OnDoubleClick(NMHDR*, LRESULT* result);
  afx_msg void OnItemChanged(NMHDR*, LRESULT* result);
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()

 private:
  int SelectedRow() const;
  void ShowRow(int row, bool insert);
  void Renumber(int from);
  void AddEntry(bool insert);
  bool Edit(AUTORUN_ENTRY* entry);
  IRemoteServiceStub* registry_;
  CAutoRunList list_;
  CListCtrl view_;
  BOOL modified_ = FALSE;
  bool saved_ = false;
};

class CAutoRunManagerDlg : public CDialog {
 public:
  CAutoRunManagerDlg(IRemoteService* service, DiskEntryList* boxes, CWnd* parent);
  BOOL OnInitDialog() override;
  void OnOK() override {}
  void OnCancel() override;
  CTabPageHost& Tabs() { return tabs_; }

 protected:
  afx_msg void OnExit() { OnCancel(); }
  afx_msg LRESULT OnKeyLeft(WPARAM, LPARAM);
  afx_msg LRESULT OnSysCommand(WPARAM id, LPARAM lParam);
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()

 private:
  IRemoteService* service_;
  IRemoteServiceStub* registry_;
  DiskEntryList* boxes_;
  CTabPageHost tabs_;
  HICON icon_ = nullptr;
  bool registered_ = false;
};
