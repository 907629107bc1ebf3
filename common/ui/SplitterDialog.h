// A dialog base that lays two controls side by side with a vertical
// splitter the user drags, keeps the layout on resizing and refuses sizes
// that would squeeze the controls below their minimum.
#pragma once
#include <memory>

#include "afxwin.h"

struct SplitterPane {
  CWnd* control = nullptr;
  int minWidth = 0;
  int minHeight = 0;
  int margin = 0;  // from the dialog's left edge (left pane) or right edge (right pane)
  int top = 0;
  BOOL atTop = FALSE;
};

class CSplitterDialog : public CDialog {
 public:
  explicit CSplitterDialog(UINT templateId, CWnd* parent = nullptr) : CDialog(templateId, parent) {}
  ~CSplitterDialog() override;
  // Takes over both panes.
  void SetupSplitter(SplitterPane* left, SplitterPane* right, int percent, int bottomReserve);
  const CRect& SplitterRect() const { return splitterRect_; }
  CRect LeftRect() const { return leftRect_; }
  CRect RightRect() const { return rightRect_; }
  bool IsDragging() const { return dragging_; }

 protected:
  afx_msg void OnSize(UINT type, int cx, int cy);
  afx_msg void OnMouseMove(UINT flags, CPoint p);
  afx_msg void OnLButtonDown(UINT flags, CPoint p);
  afx_msg void OnLButtonUp(UINT flags, CPoint p);
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()

 private:
  static LRESULT CALLBACK SizeLimitProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void Place(SplitterPane* pane, CRect& record, int x, int y, int w, int h);
  void MoveSplitter(int x);
  int bottomReserve_ = 0;
  std::unique_ptr<SplitterPane> left_, right_;
  CRect leftRect_, rightRect_;  // x, y, width, height kept as left, top, right = x + w, bottom = y + h
  CRect splitterRect_;
  bool dragging_ = false;
};
