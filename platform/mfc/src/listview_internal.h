// Internals of the list view class shared by its sources: the rows, columns
// and state kept per window, and the geometry of the views.
#pragma once
#include <map>
#include <vector>

#include "controls_internal.h"

class QWidget;

namespace vandu::listview {

struct ListData {
  struct Column {
    CString heading;
    int format;
    int width;
  };
  std::vector<Column> columns;
  std::vector<std::vector<CString>> items;
  std::vector<UINT> states;
  // Icon view: the item images and the image lists.
  std::vector<int> images;
  std::vector<LPARAM> params;
  CImageList* normal = nullptr;
  CImageList* small = nullptr;
  CImageList* stateImages = nullptr;
  DWORD exStyle = 0;
  COLORREF textColor = CLR_DEFAULT;
  int editing = -1;  // the item whose label is being edited
  int top = 0;       // the first row shown (report and list views; rows of cells in icon view)
  int mark = -1;     // the selection mark: where Shift selections run from
  int pressed = -1;  // the row a left press began on, until a drag or the release
  POINT pressAt{0, 0};
  bool keepOthers = false;     // the press was on a selected row: others go at the release
  QWidget* iconBar = nullptr;  // icon view: the vertical scroll bar, once the cells overflow
};
std::map<HWND, ListData>& Lists();

constexpr int kHeaderHeight = 20;
int RowHeight(const CWnd* w);
inline bool Report(const CWnd* w) { return (w->GetStyle() & LVS_TYPEMASK) == LVS_REPORT; }
// Rows of the report and list views: [check box] [small image] label.
constexpr int kCheckBox = 13;
constexpr int kSmallImage = 16;
inline bool Checks(const ListData& d) { return (d.exStyle & LVS_EX_CHECKBOXES) != 0; }
inline int RowImageLeft(const ListData& d) { return Checks(d) ? kCheckBox + 6 : 0; }
inline int RowLabelLeft(const ListData& d) { return RowImageLeft(d) + (d.small ? kSmallImage + 4 : 0); }
inline bool IconView(const CWnd* w) { return (w->GetStyle() & LVS_TYPEMASK) == LVS_ICON; }
// Icon view cells: the image over its label, laid out in rows.
constexpr int kIconLabelHeight = 20;
CSize IconCell(const ListData& d);
int IconColumns(const CWnd* w, const ListData& d);
// Icon view scrolling, in rows of cells: how many rows show, the last first
// row there is, and a scroll to a first row (kept within those).
constexpr int kIconBarWidth = 16;
int IconRowsShown(const CWnd* w, const ListData& d);
int IconTopLimit(const CWnd* w, const ListData& d);
void ScrollIconsTo(CWnd* w, ListData& d, int top);
// Tells the parent; answers what it answered.
LRESULT SendListNotify(const CWnd* w, NMHDR* hdr, UINT code);

// Mouse and keyboard input (listview_input.cpp).
void ListMouse(CListCtrl* lc, UINT msg, WPARAM keys, POINT p);
// True when the list took the key.
bool ListKey(CListCtrl* lc, UINT vk);
void ListScroll(CListCtrl* lc, int rows);

}  // namespace vandu::listview
