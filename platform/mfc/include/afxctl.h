// Standard controls. Each is a Qt widget under a window handle; the control
// messages (BM_*, EM_*, CB_*) are understood by the library's window
// procedure so that both the classes and SendMessage work.
#pragma once

class CStatic : public CWnd {
 public:
  BOOL Create(LPCSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id = 0xFFFF);
  HBITMAP SetBitmap(HBITMAP bmp);
  // Colours of the static text come from WM_CTLCOLORSTATIC (reflected first).
  DECLARE_MESSAGE_MAP()
};

class CButton : public CWnd {
 public:
  BOOL Create(LPCSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id);
  int GetCheck() const;
  void SetCheck(int check);
  UINT GetButtonStyle() const;
  void SetButtonStyle(UINT style, BOOL redraw = TRUE);
  DECLARE_MESSAGE_MAP()
};

class CEdit : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
  void SetLimitText(UINT max);
  void LimitText(int max = 0) { SetLimitText(static_cast<UINT>(max)); }
  void SetSel(int start, int end, BOOL noScroll = FALSE);
  void GetSel(int& start, int& end) const;
  void ReplaceSel(LPCSTR text, BOOL canUndo = FALSE);
  void SetPasswordChar(char c);
  void SetReadOnly(BOOL ro = TRUE);
  DECLARE_MESSAGE_MAP()
};

class CComboBox : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
  int AddString(LPCSTR s);
  int InsertString(int index, LPCSTR s);
  int DeleteString(UINT index);
  int GetCount() const;
  int GetCurSel() const;
  int SetCurSel(int index);
  void GetLBText(int index, CString& s) const;
  int GetLBTextLen(int index) const;
  void ResetContent();
  void ShowDropDown(BOOL show = TRUE);
  DECLARE_MESSAGE_MAP()
};

class CProgressCtrl : public CWnd {
 public:
  void SetRange32(int lo, int hi);
  int SetPos(int pos);
  int GetPos() const;
};

// Toolbar control: holds the three image lists of its buttons.
#define TB_DELETEBUTTON (WM_USER + 22)
#define TB_BUTTONCOUNT (WM_USER + 24)
#define TB_SETIMAGELIST (WM_USER + 48)
#define TB_SETHOTIMAGELIST (WM_USER + 52)
#define TB_SETDISABLEDIMAGELIST (WM_USER + 54)
class CToolBarCtrl : public CWnd {
 public:
  CImageList* SetImageList(CImageList* list);
  CImageList* SetHotImageList(CImageList* list);
  CImageList* SetDisabledImageList(CImageList* list);
  CImageList* GetImageList() const { return normal_; }
  CImageList* GetHotImageList() const { return hot_; }
  CImageList* GetDisabledImageList() const { return disabled_; }

 private:
  CImageList* normal_ = nullptr;
  CImageList* hot_ = nullptr;
  CImageList* disabled_ = nullptr;
};

// Tooltips: each tool shows its text over a window.
#define TTM_RELAYEVENT (WM_USER + 7)
class CToolTipCtrl : public CWnd {
 public:
  BOOL Create(CWnd* parent, DWORD style = 0);
  BOOL AddTool(CWnd* wnd, LPCSTR text, LPCRECT rect = nullptr, UINT_PTR id = 0);
  void UpdateTipText(LPCSTR text, CWnd* wnd, UINT_PTR id = 0);
  void RelayEvent(MSG* msg);
  void Activate(BOOL on);
  // The text of a tool (empty when there is none).
  CString GetToolText(CWnd* wnd, UINT_PTR id = 0) const;
  int GetToolCount() const { return static_cast<int>(tools_.size()); }
  // Messages relayed so far (what the tooltip saw of the mouse).
  int RelayedCount() const { return relayed_; }

 private:
  struct Tool {
    HWND wnd;
    UINT_PTR id;
    CString text;
    RECT rect;
  };
  std::vector<Tool> tools_;
  CWnd* owner_ = nullptr;
  bool active_ = true;
  int relayed_ = 0;
};

// List view in report view: its styles, item records and messages.
#define LVS_ICON 0x0000
#define LVS_REPORT 0x0001
#define LVS_SMALLICON 0x0002
#define LVS_LIST 0x0003
#define LVS_TYPEMASK 0x0003
#define LVS_SINGLESEL 0x0004
#define LVS_SHOWSELALWAYS 0x0008
#define LVS_OWNERDRAWFIXED 0x0400
#define LVCFMT_LEFT 0
#define LVCFMT_RIGHT 1
#define LVCFMT_CENTER 2
#define LVIR_BOUNDS 0
#define LVIR_ICON 1
#define LVIR_LABEL 2
#define LVIS_FOCUSED 0x0001
#define LVIS_SELECTED 0x0002
#define ODT_LISTVIEW 102
#define TTF_IDISHWND 0x0001
#define LPSTR_TEXTCALLBACKA ((LPSTR)(LONG_PTR)-1)
#define LPSTR_TEXTCALLBACK LPSTR_TEXTCALLBACKA
#define TTN_NEEDTEXTA (0U - 520U - 0)
#define TTN_NEEDTEXTW (0U - 520U - 10)
#define TTN_GETDISPINFOA TTN_NEEDTEXTA
#define TTN_GETDISPINFOW TTN_NEEDTEXTW

typedef struct tagTOOLINFOA {
  UINT cbSize;
  UINT uFlags;
  HWND hwnd;
  UINT_PTR uId;
  RECT rect;
  HINSTANCE hinst;
  LPSTR lpszText;
  LPARAM lParam;
} TOOLINFO, *LPTOOLINFO;

typedef struct tagNMTTDISPINFOA {
  NMHDR hdr;
  LPSTR lpszText;
  char szText[80];
  HINSTANCE hinst;
  UINT uFlags;
  LPARAM lParam;
} NMTTDISPINFOA;
typedef struct tagNMTTDISPINFOW {
  NMHDR hdr;
  LPWSTR lpszText;
  WCHAR szText[80];
  HINSTANCE hinst;
  UINT uFlags;
  LPARAM lParam;
} NMTTDISPINFOW;

// Icon view, image lists, notifications and label editing of list views.
#ifndef CLR_DEFAULT
#define CLR_DEFAULT 0xFF000000u
#endif
#define LVSIL_NORMAL 0
#define LVSIL_SMALL 1
#define LVS_EDITLABELS 0x0200
#define LVS_EX_GRIDLINES 0x00000001
#define LVS_EX_FULLROWSELECT 0x00000020
#define LVIF_TEXT 0x0001
#define LVIF_IMAGE 0x0002
#define LVIF_PARAM 0x0004
#define LVIF_STATE 0x0008
#define LVNI_ALL 0x0000
#define LVNI_FOCUSED 0x0001
#define LVNI_SELECTED 0x0002
#define NM_FIRST (0U - 0U)
#define NM_CLICK (NM_FIRST - 2)
#define NM_DBLCLK (NM_FIRST - 3)
#define NM_RETURN (NM_FIRST - 4)
#define NM_RCLICK (NM_FIRST - 5)
#define NM_SETFOCUS (NM_FIRST - 7)
#define NM_KILLFOCUS (NM_FIRST - 8)
#define LVN_FIRST (0U - 100U)
#define LVN_ITEMCHANGED (LVN_FIRST - 1)
#define LVN_DELETEALLITEMS (LVN_FIRST - 4)
#define LVN_BEGINDRAG (LVN_FIRST - 9)
#define LVN_BEGINLABELEDITA (LVN_FIRST - 5)
#define LVN_ENDLABELEDITA (LVN_FIRST - 6)
#define LVN_BEGINLABELEDIT LVN_BEGINLABELEDITA
#define LVN_ENDLABELEDIT LVN_ENDLABELEDITA
#define LVN_KEYDOWN (LVN_FIRST - 55)

typedef struct tagLVITEMA {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
} LVITEM, *LPLVITEM;
typedef struct tagNMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
} NMLISTVIEW, *LPNMLISTVIEW;
typedef struct tagNMITEMACTIVATE {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
  UINT uKeyFlags;
} NMITEMACTIVATE, *LPNMITEMACTIVATE;
typedef struct tagLVKEYDOWN {
  NMHDR hdr;
  WORD wVKey;
  UINT flags;
} NMLVKEYDOWN, *LPNMLVKEYDOWN;
typedef struct tagLVDISPINFO {
  NMHDR hdr;
  LVITEM item;
} NMLVDISPINFO, LV_DISPINFO;

// Check boxes, state images and column sizing of list views.
#define LVS_EX_CHECKBOXES 0x00000004
#define LVS_EX_ONECLICKACTIVATE 0x00000040
#define LVSIL_STATE 2
#define LVIS_STATEIMAGEMASK 0xF000
#define INDEXTOSTATEIMAGEMASK(i) ((UINT)(i) << 12)
#define LVSCW_AUTOSIZE (-1)
#define LVSCW_AUTOSIZE_USEHEADER (-2)
#define LVM_FIRST 0x1000
#define LVM_SETITEMSTATE (LVM_FIRST + 43)
#define LVM_GETITEMSTATE (LVM_FIRST + 44)
#define ListView_SetItemState(hwnd, i, data, mask)                                          \
  do {                                                                                      \
    LVITEM lvi_ = {};                                                                       \
    lvi_.stateMask = (mask);                                                                \
    lvi_.state = (data);                                                                    \
    ::SendMessageA((hwnd), LVM_SETITEMSTATE, (WPARAM)(i), reinterpret_cast<LPARAM>(&lvi_)); \
  } while (0)
#define ListView_GetItemState(hwnd, i, mask) \
  ((UINT)::SendMessageA((hwnd), LVM_GETITEMSTATE, (WPARAM)(i), (LPARAM)(mask)))
// 1 ticked, 0 not (-1 without check boxes).
#define ListView_GetCheckState(hwnd, i) ((int)((ListView_GetItemState(hwnd, i, LVIS_STATEIMAGEMASK) >> 12)) - 1)
#define ListView_SetCheckState(hwnd, i, check) \
  ListView_SetItemState(hwnd, i, INDEXTOSTATEIMAGEMASK((check) ? 2 : 1), LVIS_STATEIMAGEMASK)

// Keys: every key down is told to the parent first (LVN_KEYDOWN). Up, Down,
// Home, End, PageUp and PageDown (Left and Right too in the icon view) move
// the focus item and the selection, scrolling it into view; with Shift the
// selection runs from the selection mark to the focus item, with Ctrl only
// the focus moves (both only where LVS_SINGLESEL is not set). Space ticks or
// clears the focus item's box in a list with check boxes, else selects it
// (Ctrl+Space turns its selection over). Each changed item is told with
// LVN_ITEMCHANGED, its old and new state.
class CListCtrl : public CWnd {
 public:
  // With LVS_EX_CHECKBOXES every row carries state image 1 (clear) or 2
  // (ticked); a click on the box toggles it and the parent hears
  // LVN_ITEMCHANGED with the old and new state images. A state image list
  // (LVSIL_STATE) draws the boxes when set; else the library draws them.
  BOOL GetCheck(int item) const;
  BOOL SetCheck(int item, BOOL check = TRUE);
  // Also LVSCW_AUTOSIZE (widest cell) and LVSCW_AUTOSIZE_USEHEADER (the
  // heading; the last column fills the rest of the width).
  BOOL SetColumnWidth(int col, int width);
  // The rectangle of a row's check box (client coordinates).
  BOOL GetCheckRect(int item, LPRECT rect) const;
  // Image lists (not owned): LVSIL_NORMAL for the icon view, LVSIL_SMALL
  // for the rows of the other views. Answers the list set before.
  CImageList* SetImageList(CImageList* list, int which);
  CImageList* GetImageList(int which) const;
  int InsertItem(int item, LPCSTR text, int image);
  BOOL SetItem(const LVITEM* item);
  BOOL GetItem(LVITEM* item) const;
  BOOL SetItemData(int item, DWORD_PTR data);
  DWORD_PTR GetItemData(int item) const;
  BOOL DeleteItem(int item);
  BOOL DeleteAllItems();
  int GetNextItem(int start, int flags) const;
  int GetSelectedCount() const;
  DWORD SetExtendedStyle(DWORD exStyle);
  DWORD GetExtendedStyle() const;
  // The item under a point (client coordinates), or -1.
  int HitTest(CPoint p, UINT* flags = nullptr) const;
  // Starts editing the item's label in an edit over it: the parent hears
  // LVN_BEGINLABELEDIT (non-zero refuses) and, when the edit ends (Enter or
  // the focus leaving: the text; Escape: no text), LVN_ENDLABELEDIT, whose
  // non-zero answer takes the new text. Answers the edit control.
  CEdit* EditLabel(int item);
  CEdit* GetEditControl() const;
  // The label colour of the icon view (CLR_DEFAULT: the window text colour).
  COLORREF SetTextColor(COLORREF color);
  // Ends a running label edit; `cancel` drops the typed text.
  void EndLabelEdit(bool cancel);

  int InsertColumn(int col, LPCSTR heading, int format = LVCFMT_LEFT, int width = -1);
  int GetColumnCount() const;
  int GetColumnWidth(int col) const;
  int GetColumnFormat(int col) const;
  int InsertItem(int item, LPCSTR text);
  BOOL SetItemText(int item, int sub, LPCSTR text);
  CString GetItemText(int item, int sub) const;
  int GetItemText(int item, int sub, LPSTR buffer, int size) const;
  int GetItemCount() const;
  // The first row shown in the report and list views (the rows scroll).
  int GetTopIndex() const;
  int GetCountPerPage() const;
  // Scrolls the report and list views until the item is shown whole.
  BOOL EnsureVisible(int item, BOOL partialOK);
  // The item a Shift selection runs from: the last clicked or keyed to.
  int GetSelectionMark() const;
  int SetSelectionMark(int item);
  BOOL GetItemRect(int item, LPRECT rect, UINT code) const;
  UINT GetItemState(int item, UINT mask) const;
  BOOL SetItemState(int item, UINT state, UINT mask);
  BOOL EnableToolTips(BOOL enable = TRUE);
  // The tool under a point: its id, or -1. The library shows the tooltip
  // with the text the control supplies for that id (OnToolTipText).
  virtual INT_PTR OnToolHitTest(CPoint point, TOOLINFO* ti) const;
  virtual BOOL OnToolTipText(UINT id, NMHDR* nm, LRESULT* result);
  // The text the tooltip would show at a point (empty: none).
  CString ToolTipTextAt(CPoint p);
  BOOL TooltipsEnabled() const { return tips_; }

 private:
  bool tips_ = false;
};

// Menus: loaded from menu resources or built by calls; pop-up menus are
// shown with Qt (tests choose an item through vandu::MenuHook).
#include "win32/menu.h"

class CMenu : public CObject {
 public:
  ~CMenu() override;
  HMENU m_hMenu = nullptr;
  operator HMENU() const { return m_hMenu; }
  static CMenu* FromHandle(HMENU h);
  BOOL LoadMenu(UINT id);
  BOOL CreatePopupMenu();
  BOOL DestroyMenu();
  HMENU Detach();
  BOOL AppendMenu(UINT flags, UINT_PTR idOrPopup = 0, LPCSTR text = nullptr);
  CMenu* GetSubMenu(int pos) const;
  int GetMenuItemCount() const;
  UINT GetMenuItemID(int pos) const;
  int GetMenuString(UINT item, CString& text, UINT flags) const;
  UINT GetMenuState(UINT item, UINT flags) const;
  UINT EnableMenuItem(UINT item, UINT enable);
  UINT CheckMenuItem(UINT item, UINT check);
  // Shows the menu; with TPM_RETURNCMD answers the chosen id, otherwise
  // sends WM_COMMAND with it to `owner`. 0 when nothing was chosen.
  BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, LPCRECT rect = nullptr);
};

namespace vandu {
// When set, pop-up menus ask this function which item id to choose
// (0: none) instead of showing a menu.
std::function<UINT(HMENU)>& MenuHook();
}  // namespace vandu

// Tab control: a row of tabs over a body; the parent hears TCN_SELCHANGING
// (non-zero keeps the old tab) and TCN_SELCHANGE when a click changes the tab.
#define TCM_FIRST 0x1300
#define TCM_GETITEMCOUNT (TCM_FIRST + 4)
#define TCM_GETITEMA (TCM_FIRST + 5)
#define TCM_SETITEMA (TCM_FIRST + 6)
#define TCM_INSERTITEMA (TCM_FIRST + 7)
#define TCM_DELETEITEM (TCM_FIRST + 8)
#define TCM_DELETEALLITEMS (TCM_FIRST + 9)
#define TCM_GETITEMRECT (TCM_FIRST + 10)
#define TCM_GETCURSEL (TCM_FIRST + 11)
#define TCM_SETCURSEL (TCM_FIRST + 12)
#define TCM_HITTEST (TCM_FIRST + 13)
#define TCM_ADJUSTRECT (TCM_FIRST + 40)
#define TCM_GETCURFOCUS (TCM_FIRST + 47)
#define TCM_SETCURFOCUS (TCM_FIRST + 48)
#define TCIF_TEXT 0x0001
#define TCIF_IMAGE 0x0002
#define TCIF_PARAM 0x0008
#define TCN_FIRST (0U - 550U)
#define TCN_SELCHANGE (TCN_FIRST - 1)
#define TCN_SELCHANGING (TCN_FIRST - 2)
typedef struct tagTCITEMA {
  UINT mask;
  DWORD dwState;
  DWORD dwStateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
} TCITEM, TCITEMA, *LPTCITEM;
typedef struct tagTCHITTESTINFO {
  POINT pt;
  UINT flags;
} TCHITTESTINFO;

class CTabCtrl : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
  LONG InsertItem(int item, LPCSTR text);
  LONG InsertItem(int item, TCITEM* tc);
  BOOL GetItem(int item, TCITEM* tc) const;
  BOOL SetItem(int item, TCITEM* tc);
  BOOL DeleteItem(int item);
  BOOL DeleteAllItems();
  int GetItemCount() const;
  int GetCurSel() const;
  // Selects a tab without notifying the parent; answers the old one.
  int SetCurSel(int item);
  int GetCurFocus() const { return GetCurSel(); }
  BOOL GetItemRect(int item, LPRECT rect) const;
  int HitTest(TCHITTESTINFO* info) const;
  // larger = FALSE: the body's rectangle from the control's; TRUE: the reverse.
  void AdjustRect(BOOL larger, LPRECT rect);
};
