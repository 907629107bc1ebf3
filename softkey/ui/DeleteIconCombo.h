// The logon dialog's account box: a drop-down combo box whose list shows a
// delete icon at the right end of the selected entry; clicking the icon
// posts 1125 (WM_USER + 101) with the entry's index to the box's parent.
#pragma once
#include "afxwin.h"

class QListView;
class CDeleteIconComboBox;

#define WM_DELETE_ICON_CLICKED (WM_USER + 101)

class CDeleteIconListBox : public CWnd {
 public:
  void PreSubclassWindow() override { iconRect_.SetRectEmpty(); }
  void DrawItem(LPDRAWITEMSTRUCT dis) override;
  BOOL SetIcons(UINT normal, UINT hover, UINT pressed);
  // The icon cell of an item rectangle; false when the item is too narrow.
  static bool IconCell(const CRect& item, int iconW, int iconH, CRect* cell);
  void Bind(CDeleteIconComboBox* owner, QListView* view);

  bool IsPressed() const { return pressed_; }
  bool IsHover() const { return hover_; }
  void ShowIcons(bool on) { iconsShown_ = on; }
  int SelectedItem() const;
  int ItemFromPoint(CPoint p) const;
  CRect ItemRect(int index) const;
  // Which icon the selected entry draws now: 0 normal, 1 hover, 2 pressed.
  int IconState() const { return pressed_ ? 2 : hover_ ? 1 : 0; }

 protected:
  afx_msg void OnLButtonDown(UINT flags, CPoint p);
  afx_msg void OnLButtonUp(UINT flags, CPoint p);
  afx_msg void OnLButtonDblClk(UINT flags, CPoint p);
  afx_msg void OnMouseMove(UINT flags, CPoint p);
  DECLARE_MESSAGE_MAP()

 private:
  bool InSelectedIcon(CPoint p) const;
  CDeleteIconComboBox* owner_ = nullptr;
  QListView* view_ = nullptr;
  bool iconsShown_ = true;
  int iconW_ = 16, iconH_ = 16;
  bool pressed_ = false;
  bool hover_ = false;
  HICON icons_[3] = {nullptr, nullptr, nullptr};
  CRect iconRect_;
};

class CDeleteIconComboBox : public CComboBox {
 public:
  ~CDeleteIconComboBox() override;
  void PreSubclassWindow() override;
  void DrawItem(LPDRAWITEMSTRUCT) override {}  // the edit part is a plain edit field
  void MeasureItem(LPMEASUREITEMSTRUCT mis) override;
  int CompareItem(void*) override { return 0; }
  BOOL SetIcons(UINT normal, UINT hover, UINT pressed) { return list_.SetIcons(normal, hover, pressed); }
  CDeleteIconListBox& List() { return list_; }
  bool IsDroppedDown() const;

 protected:
  afx_msg void OnLButtonDown(UINT flags, CPoint p);
  afx_msg void OnLButtonUp(UINT flags, CPoint p);
  afx_msg void OnLButtonDblClk(UINT flags, CPoint p);
  DECLARE_MESSAGE_MAP()

 private:
  void OpenWhenEmpty();
  CDeleteIconListBox list_;
};
