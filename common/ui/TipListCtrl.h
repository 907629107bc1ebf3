// A report-view list that draws its rows itself and shows the full text of
// the cell under the mouse as a tooltip.
#pragma once
#include "afxwin.h"

class CTipListCtrl : public CListCtrl {
 public:
  // Tool identifier of a cell: row x 1024 + column + 1 (column below 1024).
  static UINT_PTR CellId(int row, int col) {
    return static_cast<UINT_PTR>(row) * 1024 + static_cast<UINT_PTR>(col) + 1;
  }
  void PreSubclassWindow() override;
  INT_PTR OnToolHitTest(CPoint point, TOOLINFO* ti) const override;
  BOOL OnToolTipText(UINT id, NMHDR* nm, LRESULT* result) override;
  void DrawItem(LPDRAWITEMSTRUCT dis) override;
};
