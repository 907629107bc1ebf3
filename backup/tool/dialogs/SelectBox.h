// The choice of an open safe box as the source of a backup.
#pragma once
#include <afxwin.h>
#include <afxdlg.h>
#include <afxctl.h>

#include <string>

#include "ToolCore.h"

class CSelectBoxDlg : public CDialog {
 public:
  explicit CSelectBoxDlg(CWnd* parent = nullptr);
  BOOL OnInitDialog() override;

  std::u16string selectedDrive;  // "E:" after a click on an item
  std::u16string prompt;
  // Whether drive number 0 (A) to 25 (Z) is an open safe box.
  BOOL (*isSafeBox)(int drive) = IsSafeBoxDrive;

 protected:
  void OnItemClick(NMHDR* nm, LRESULT* result);
  CImageList images_;
  CListCtrl list_;
  DECLARE_MESSAGE_MAP()
};
