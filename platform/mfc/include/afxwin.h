// The class library: application, windows with message maps, dialogs from
// templates, standard controls and the GDI-shaped drawing layer (afxgdi.h).
// Windows are Qt widgets underneath; every window has a 32-bit handle.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <windows.h>

#include "afxstr.h"

class QWidget;
class QImage;
class CWnd;
class CDC;
class CFont;
class CBitmap;
class CRgn;
class CMenu;

#define afx_msg
#define AFXAPI
#ifndef ASSERT
#define ASSERT(x) ((void)0)
#endif
#ifndef VERIFY
#define VERIFY(x) ((void)(x))
#endif
#ifndef TRACE
#define TRACE(...) ((void)0)
#endif

// Notification codes carried by WM_COMMAND.
#define BN_CLICKED 0
#define BN_DOUBLECLICKED 5
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
#define EN_UPDATE 0x0400
#define EN_MAXTEXT 0x0501
#define CBN_SELCHANGE 1
#define CBN_DBLCLK 2
#define CBN_EDITCHANGE 5
#define CBN_DROPDOWN 7
#define CBN_CLOSEUP 8
#define STN_CLICKED 0
#define LBN_SELCHANGE 1
#define LBN_DBLCLK 2

// Control styles used by the library.
#define SS_LEFT 0x0000L
#define SS_CENTER 0x0001L
#define SS_RIGHT 0x0002L
#define SS_ICON 0x0003L
#define SS_BITMAP 0x000EL
#define SS_OWNERDRAW 0x000DL
#define SS_TYPEMASK 0x001FL
#define SS_NOPREFIX 0x0080L
#define SS_NOTIFY 0x0100L
#define SS_CENTERIMAGE 0x0200L
#define BS_PUSHBUTTON 0x0L
#define BS_DEFPUSHBUTTON 0x1L
#define BS_CHECKBOX 0x2L
#define BS_AUTOCHECKBOX 0x3L
#define BS_RADIOBUTTON 0x4L
#define BS_3STATE 0x5L
#define BS_AUTO3STATE 0x6L
#define BS_GROUPBOX 0x7L
#define BS_AUTORADIOBUTTON 0x9L
#define BS_OWNERDRAW 0xBL
#define BS_TYPEMASK 0xFL
#define ES_CENTER 0x1L
#define ES_RIGHT 0x2L
#define ES_MULTILINE 0x4L
#define ES_UPPERCASE 0x8L
#define ES_LOWERCASE 0x10L
#define ES_PASSWORD 0x20L
#define ES_AUTOHSCROLL 0x80L
#define ES_READONLY 0x800L
#define ES_NUMBER 0x2000L
#define CBS_SIMPLE 0x1L
#define CBS_DROPDOWN 0x2L
#define CBS_DROPDOWNLIST 0x3L
#define CBS_OWNERDRAWFIXED 0x10L
#define CBS_OWNERDRAWVARIABLE 0x20L
#define CBS_SORT 0x100L
#define CBS_HASSTRINGS 0x200L
#define BST_UNCHECKED 0
#define BST_CHECKED 1
#define BST_INDETERMINATE 2

// Control messages understood by the standard controls.
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_SETSTYLE 0x00F4
#define BM_SETIMAGE 0x00F7
#define BM_CLICK 0x00F5
#define EM_GETSEL 0x00B0
#define EM_SETSEL 0x00B1
#define EM_SCROLLCARET 0x00B7
#define EM_LIMITTEXT 0x00C5
#define EM_GETLIMITTEXT 0x00D5
#define EM_SETPASSWORDCHAR 0x00CC
#define EM_SETREADONLY 0x00CF
#define CB_LIMITTEXT 0x0141
#define CB_ADDSTRING 0x0143
#define CB_DELETESTRING 0x0144
#define CB_GETCOUNT 0x0146
#define CB_GETCURSEL 0x0147
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_INSERTSTRING 0x014A
#define CB_RESETCONTENT 0x014B
#define CB_SETCURSEL 0x014E
#define CB_SHOWDROPDOWN 0x014F
#define CB_ERR (-1)
#define STM_SETIMAGE 0x0172
#define STM_SETICON 0x0170
#define STM_GETICON 0x0171

// Owner-draw records.
#define ODT_BUTTON 4
#define ODT_STATIC 5
#define ODS_SELECTED 0x0001
#define ODS_DISABLED 0x0004
#define ODS_FOCUS 0x0010
#define ODA_DRAWENTIRE 0x0001
typedef struct tagDRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  HDC hDC;
  RECT rcItem;
  ULONG_PTR itemData;
} DRAWITEMSTRUCT, *LPDRAWITEMSTRUCT;
typedef struct tagMEASUREITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemWidth;
  UINT itemHeight;
  ULONG_PTR itemData;
} MEASUREITEMSTRUCT, *LPMEASUREITEMSTRUCT;

typedef struct tagNMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
} NMHDR, *LPNMHDR;

// GetWindow relations.
#define GW_HWNDNEXT 2
#define GW_CHILD 5

// TrackMouseEvent.
#define TME_HOVER 0x00000001
#define TME_LEAVE 0x00000002
#define TME_CANCEL 0x80000000
#define HOVER_DEFAULT 0xFFFFFFFF
typedef struct tagTRACKMOUSEEVENT {
  DWORD cbSize;
  DWORD dwFlags;
  HWND hwndTrack;
  DWORD dwHoverTime;
} TRACKMOUSEEVENT, *LPTRACKMOUSEEVENT;
BOOL TrackMouseEvent(LPTRACKMOUSEEVENT tme);
BOOL _TrackMouseEvent(LPTRACKMOUSEEVENT tme);

// Cursors.
#define IDC_ARROW MAKEINTRESOURCEA(32512)
#define IDC_IBEAM MAKEINTRESOURCEA(32513)
#define IDC_WAIT MAKEINTRESOURCEA(32514)
#define IDC_SIZEWE MAKEINTRESOURCEA(32644)
#define IDC_HAND MAKEINTRESOURCEA(32649)
#define IDC_APPSTARTING MAKEINTRESOURCEA(32650)
HCURSOR LoadCursorA(HINSTANCE instance, LPCSTR name);
#define LoadCursor LoadCursorA
HCURSOR SetCursor(HCURSOR cursor);
HICON CopyIcon(HICON icon);
BOOL DestroyIcon(HICON icon);
BOOL DestroyCursor(HCURSOR cursor);

// Window regions and rectangles of windows.
int SetWindowRgn(HWND hwnd, HRGN rgn, BOOL redraw);
BOOL AdjustWindowRectEx(LPRECT rect, DWORD style, BOOL menu, DWORD exStyle);
BOOL ShowWindow(HWND hwnd, int cmd);
BOOL IsWindowVisible(HWND hwnd);
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
BOOL MoveWindow(HWND hwnd, int x, int y, int w, int h, BOOL repaint);
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags);
BOOL GetClientRect(HWND hwnd, LPRECT rect);
BOOL GetWindowRect(HWND hwnd, LPRECT rect);
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL UpdateWindow(HWND hwnd);
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND hwnd);
HWND GetWindow(HWND hwnd, UINT relation);
BOOL ScreenToClient(HWND hwnd, LPPOINT p);
BOOL ClientToScreen(HWND hwnd, LPPOINT p);
HWND WindowFromPoint(POINT p);
// Moves a window under another parent; answers the old one.
HWND SetParent(HWND hwnd, HWND newParent);
// A move of a window by its caption begins and ends.
#ifndef WM_ENTERSIZEMOVE
#define WM_ENTERSIZEMOVE 0x0231
#define WM_EXITSIZEMOVE 0x0232
#endif
int GetClassNameA(HWND hwnd, LPSTR name, int size);
#define GetClassName GetClassNameA

// Module of the program.
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE instance);

// ---- commands, message maps ----

class CObject {
 public:
  virtual ~CObject() = default;
};

// A class the framework makes by name (document templates make their
// document, frame and view this way).
struct CRuntimeClass {
  LPCSTR m_lpszClassName;
  CObject* (*m_pfnCreateObject)();
  CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
};
#define DECLARE_DYNCREATE(class_name)           \
 public:                                        \
  static const CRuntimeClass class##class_name; \
  static CObject* CreateObject();
#define IMPLEMENT_DYNCREATE(class_name, base_class_name)         \
  CObject* class_name::CreateObject() { return new class_name; } \
  const CRuntimeClass class_name::class##class_name = {#class_name, &class_name::CreateObject};
#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

class CCmdTarget;
struct AFX_MSGMAP_ENTRY {
  UINT nMessage;
  UINT nCode;
  UINT nID;
  UINT nLastID;
  // Runs the handler; answers false when the handler declines.
  bool (*pfn)(CCmdTarget* target, WPARAM wParam, LPARAM lParam, LRESULT* result);
};
struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY* lpEntries;
};

// Reflected messages reach the control that caused them.
#define WM_REFLECT_BASE 0xBC00
// One message-map number for all WM_CTLCOLOR* messages.
#define WM_CTLCOLOR 0x0019

class CCmdTarget : public CObject {
 public:
  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const { return GetThisMessageMap(); }
  // Finds the handler of a message in this class's map and its bases'.
  const AFX_MSGMAP_ENTRY* FindEntry(UINT message, UINT code, UINT id) const;
};

#define DECLARE_MESSAGE_MAP()                   \
 public:                                        \
  static const AFX_MSGMAP* GetThisMessageMap(); \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                      \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                 \
    using ThisClass [[maybe_unused]] = theClass;                                    \
    using TheBaseClass = baseClass;                                                 \
    static const AFX_MSGMAP_ENTRY _messageEntries[] = {
#define END_MESSAGE_MAP()                                                                   \
  { 0, 0, 0, 0, nullptr }                                                                   \
  }                                                                                         \
  ;                                                                                         \
  static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, _messageEntries}; \
  return &messageMap;                                                                       \
  }

#define AFX_MM_ENTRY(msg, code, id, last, body)                                                 \
  {msg, code, id, last, [](CCmdTarget* _t, WPARAM wParam, LPARAM lParam, LRESULT* _r) -> bool { \
     ThisClass* self = static_cast<ThisClass*>(_t);                                             \
     (void)self;                                                                                \
     (void)wParam;                                                                              \
     (void)lParam;                                                                              \
     (void)_r;                                                                                  \
     body;                                                                                      \
     return true;                                                                               \
   }},

#define ON_MESSAGE(msg, fn) AFX_MM_ENTRY(msg, 0, 0, 0, *_r = self->fn(wParam, lParam))
#define ON_COMMAND(id, fn) AFX_MM_ENTRY(WM_COMMAND, 0, id, id, self->fn())
#define ON_COMMAND_RANGE(id, last, fn) AFX_MM_ENTRY(WM_COMMAND, 0, id, last, self->fn(LOWORD(wParam)))
#define ON_CONTROL(code, id, fn) AFX_MM_ENTRY(WM_COMMAND, code, id, id, self->fn())
#define ON_BN_CLICKED(id, fn) ON_CONTROL(BN_CLICKED, id, fn)
#define ON_EN_CHANGE(id, fn) ON_CONTROL(EN_CHANGE, id, fn)
#define ON_CBN_SELCHANGE(id, fn) ON_CONTROL(CBN_SELCHANGE, id, fn)
#define ON_STN_CLICKED(id, fn) ON_CONTROL(STN_CLICKED, id, fn)
#define ON_NOTIFY(code, id, fn) \
  AFX_MM_ENTRY(WM_NOTIFY, (UINT)(code), id, id, self->fn(reinterpret_cast<NMHDR*>(lParam), _r))
#define ON_CONTROL_REFLECT(code, fn) AFX_MM_ENTRY(WM_REFLECT_BASE + WM_COMMAND, code, 0, 0, self->fn())
// The control hears its own notification first; FALSE from fn lets the
// parent hear it too.
#define ON_CONTROL_REFLECT_EX(code, fn)      \
  {WM_REFLECT_BASE + WM_COMMAND, code, 0, 0, \
   [](CCmdTarget* _t, WPARAM, LPARAM, LRESULT*) -> bool { return static_cast<ThisClass*>(_t)->fn() != FALSE; }},
#define ON_EN_CHANGE_REFLECT ON_CONTROL_REFLECT
#define ON_NOTIFY_REFLECT(code, fn) \
  AFX_MM_ENTRY(WM_REFLECT_BASE + WM_NOTIFY, (UINT)(code), 0, 0, self->fn(reinterpret_cast<NMHDR*>(lParam), _r))
#define ON_WM_CTLCOLOR_REFLECT()                                             \
  AFX_MM_ENTRY(WM_REFLECT_BASE + WM_CTLCOLOR, 0, 0, 0, {                     \
    HBRUSH b = self->CtlColor(reinterpret_cast<CDC*>(wParam), (UINT)lParam); \
    if (!b) return false;                                                    \
    *_r = reinterpret_cast<LRESULT>(b);                                      \
  })
#define ON_WM_CTLCOLOR()                                                          \
  AFX_MM_ENTRY(WM_CTLCOLOR, 0, 0, 0, {                                            \
    auto* _c = reinterpret_cast<vandu::CtlColorArgs*>(lParam);                    \
    *_r = reinterpret_cast<LRESULT>(self->OnCtlColor(_c->dc, _c->wnd, _c->kind)); \
  })
#define ON_WM_PAINT() AFX_MM_ENTRY(WM_PAINT, 0, 0, 0, self->OnPaint())
#define ON_WM_ERASEBKGND() \
  AFX_MM_ENTRY(WM_ERASEBKGND, 0, 0, 0, *_r = self->OnEraseBkgnd(reinterpret_cast<CDC*>(wParam)))
#define ON_WM_CREATE() AFX_MM_ENTRY(WM_CREATE, 0, 0, 0, *_r = self->OnCreate(reinterpret_cast<LPCREATESTRUCT>(lParam)))
#define ON_WM_DESTROY() AFX_MM_ENTRY(WM_DESTROY, 0, 0, 0, self->OnDestroy())
#define ON_WM_CLOSE() AFX_MM_ENTRY(WM_CLOSE, 0, 0, 0, self->OnClose())
#define ON_WM_SIZE() AFX_MM_ENTRY(WM_SIZE, 0, 0, 0, self->OnSize((UINT)wParam, LOWORD(lParam), HIWORD(lParam)))
#define ON_WM_SIZING() AFX_MM_ENTRY(WM_SIZING, 0, 0, 0, self->OnSizing((UINT)wParam, reinterpret_cast<LPRECT>(lParam)))
#define ON_WM_MOVE() AFX_MM_ENTRY(WM_MOVE, 0, 0, 0, self->OnMove(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)))
#define ON_WM_TIMER() AFX_MM_ENTRY(WM_TIMER, 0, 0, 0, self->OnTimer(wParam))
#define ON_WM_MOUSEMOVE() AFX_MM_ENTRY(WM_MOUSEMOVE, 0, 0, 0, self->OnMouseMove((UINT)wParam, CPoint(lParam)))
#define ON_WM_LBUTTONDOWN() AFX_MM_ENTRY(WM_LBUTTONDOWN, 0, 0, 0, self->OnLButtonDown((UINT)wParam, CPoint(lParam)))
#define ON_WM_LBUTTONUP() AFX_MM_ENTRY(WM_LBUTTONUP, 0, 0, 0, self->OnLButtonUp((UINT)wParam, CPoint(lParam)))
#define ON_WM_LBUTTONDBLCLK() \
  AFX_MM_ENTRY(WM_LBUTTONDBLCLK, 0, 0, 0, self->OnLButtonDblClk((UINT)wParam, CPoint(lParam)))
#define ON_WM_RBUTTONDOWN() AFX_MM_ENTRY(WM_RBUTTONDOWN, 0, 0, 0, self->OnRButtonDown((UINT)wParam, CPoint(lParam)))
#define ON_WM_RBUTTONUP() AFX_MM_ENTRY(WM_RBUTTONUP, 0, 0, 0, self->OnRButtonUp((UINT)wParam, CPoint(lParam)))
// The point is in screen coordinates; (-1, -1) when the keyboard asked.
#define ON_WM_CONTEXTMENU()             \
  AFX_MM_ENTRY(WM_CONTEXTMENU, 0, 0, 0, \
               self->OnContextMenu(CWnd::FromHandle(reinterpret_cast<HWND>(wParam)), CPoint(lParam)))
#define ON_WM_RBUTTONDBLCLK() \
  AFX_MM_ENTRY(WM_RBUTTONDBLCLK, 0, 0, 0, self->OnRButtonDblClk((UINT)wParam, CPoint(lParam)))
#define ON_WM_MOUSEWHEEL() \
  AFX_MM_ENTRY(WM_MOUSEWHEEL, 0, 0, 0, *_r = self->OnMouseWheel(LOWORD(wParam), (short)HIWORD(wParam), CPoint(lParam)))
#define ON_WM_MOUSEHOVER() AFX_MM_ENTRY(WM_MOUSEHOVER, 0, 0, 0, self->OnMouseHover((UINT)wParam, CPoint(lParam)))
#define ON_WM_MOUSELEAVE() AFX_MM_ENTRY(WM_MOUSELEAVE, 0, 0, 0, self->OnMouseLeave())
#define ON_WM_SETCURSOR()    \
  AFX_MM_ENTRY(              \
      WM_SETCURSOR, 0, 0, 0, \
      *_r = self->OnSetCursor(CWnd::FromHandle(reinterpret_cast<HWND>(wParam)), LOWORD(lParam), HIWORD(lParam)))
#define ON_WM_NCHITTEST() AFX_MM_ENTRY(WM_NCHITTEST, 0, 0, 0, *_r = self->OnNcHitTest(CPoint(lParam)))
#define ON_WM_SETFOCUS() \
  AFX_MM_ENTRY(WM_SETFOCUS, 0, 0, 0, self->OnSetFocus(CWnd::FromHandle(reinterpret_cast<HWND>(wParam))))
#define ON_WM_KILLFOCUS() \
  AFX_MM_ENTRY(WM_KILLFOCUS, 0, 0, 0, self->OnKillFocus(CWnd::FromHandle(reinterpret_cast<HWND>(wParam))))
#define ON_WM_CAPTURECHANGED() \
  AFX_MM_ENTRY(WM_CAPTURECHANGED, 0, 0, 0, self->OnCaptureChanged(CWnd::FromHandle(reinterpret_cast<HWND>(lParam))))
#define ON_WM_ENABLE() AFX_MM_ENTRY(WM_ENABLE, 0, 0, 0, self->OnEnable((BOOL)wParam))
#define ON_WM_KEYDOWN() AFX_MM_ENTRY(WM_KEYDOWN, 0, 0, 0, self->OnKeyDown((UINT)wParam, LOWORD(lParam), HIWORD(lParam)))
#define ON_WM_CHAR() AFX_MM_ENTRY(WM_CHAR, 0, 0, 0, self->OnChar((UINT)wParam, LOWORD(lParam), HIWORD(lParam)))
#define ON_WM_QUERYNEWPALETTE() AFX_MM_ENTRY(WM_QUERYNEWPALETTE, 0, 0, 0, *_r = self->OnQueryNewPalette())
#define ON_WM_PALETTECHANGED() \
  AFX_MM_ENTRY(WM_PALETTECHANGED, 0, 0, 0, self->OnPaletteChanged(CWnd::FromHandle(reinterpret_cast<HWND>(wParam))))

typedef struct tagCREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy, cx, y, x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCT, *LPCREATESTRUCT;

namespace vandu {
struct CtlColorArgs {
  CDC* dc;
  CWnd* wnd;
  UINT kind;
};
}  // namespace vandu

#define CTLCOLOR_MSGBOX 0
#define CTLCOLOR_EDIT 1
#define CTLCOLOR_LISTBOX 2
#define CTLCOLOR_BTN 3
#define CTLCOLOR_DLG 4
#define CTLCOLOR_SCROLLBAR 5
#define CTLCOLOR_STATIC 6

// ---- windows ----

class CWnd : public CCmdTarget {
 public:
  CWnd();
  ~CWnd() override;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND m_hWnd = nullptr;
  operator HWND() const { return m_hWnd; }
  // Null through a null pointer, as programs rely on (safe_handles.cpp).
  HWND GetSafeHwnd() const;

  static CWnd* FromHandle(HWND hwnd);           // the object of a window (a temporary one when none)
  static CWnd* FromHandlePermanent(HWND hwnd);  // null when the window has no object

  // Creates a child or pop-up window of the library's plain window class.
  BOOL CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent,
                UINT id, LPVOID param = nullptr);
  BOOL Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id);
  // A message-only window: never shown, receives posted and sent messages.
  BOOL CreateMessageOnly();
  virtual BOOL DestroyWindow();
  BOOL SubclassDlgItem(UINT id, CWnd* parent);
  BOOL SubclassWindow(HWND hwnd);
  HWND UnsubclassWindow();

  // Messages.
  LRESULT SendMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) {
    return ::SendMessageA(m_hWnd, msg, wParam, lParam);
  }
  BOOL PostMessage(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) {
    return ::PostMessageA(m_hWnd, msg, wParam, lParam);
  }
  virtual LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
  virtual LRESULT DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
  virtual BOOL OnWndMsg(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result);
  virtual BOOL OnChildNotify(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
  virtual BOOL PreTranslateMessage(MSG* msg);
  virtual void PreSubclassWindow() {}
  virtual void PostNcDestroy() {}
  // Owner draw, reached through reflection from the parent.
  virtual void DrawItem(LPDRAWITEMSTRUCT) {}
  virtual void MeasureItem(LPMEASUREITEMSTRUCT) {}
  virtual int CompareItem(void*) { return 0; }

  // Text and state.
  void SetWindowText(LPCSTR text);
  int GetWindowText(LPSTR buffer, int size) const;
  void GetWindowText(CString& text) const;
  int GetWindowTextLength() const;
  void SetFont(CFont* font, BOOL redraw = TRUE);
  CFont* GetFont() const;
  DWORD GetStyle() const;
  DWORD GetExStyle() const;
  BOOL ModifyStyle(DWORD remove, DWORD add, UINT swpFlags = 0);
  BOOL ModifyStyleEx(DWORD remove, DWORD add, UINT swpFlags = 0);
  int GetDlgCtrlID() const;
  CWnd* GetDlgItem(int id) const;
  CWnd* GetParent() const;
  CWnd* SetParent(CWnd* newParent);
  CWnd* GetWindow(UINT relation) const;
  CWnd* GetNextWindow(UINT relation = GW_HWNDNEXT) const { return GetWindow(relation); }
  BOOL IsChild(const CWnd* wnd) const;
  BOOL ShowWindow(int cmd);
  BOOL IsWindowVisible() const;
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  BOOL IsIconic() const;
  CWnd* SetFocus();
  static CWnd* GetFocus();
  CWnd* SetCapture();
  static CWnd* GetCapture();
  void SetRedraw(BOOL redraw = TRUE);

  // Geometry (client coordinates of the parent for children).
  void MoveWindow(int x, int y, int w, int h, BOOL repaint = TRUE);
  void MoveWindow(LPCRECT rect, BOOL repaint = TRUE);
  BOOL SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags);
  void GetClientRect(LPRECT rect) const;
  void GetWindowRect(LPRECT rect) const;
  void ScreenToClient(LPPOINT p) const;
  void ScreenToClient(LPRECT r) const;
  void ClientToScreen(LPPOINT p) const;
  void ClientToScreen(LPRECT r) const;
  void CenterWindow(CWnd* alternate = nullptr);
  int SetWindowRgn(HRGN rgn, BOOL redraw);

  // Painting.
  void Invalidate(BOOL erase = TRUE);
  void InvalidateRect(LPCRECT rect, BOOL erase = TRUE);
  void UpdateWindow();
  void RedrawWindow();
  CDC* GetDC();
  int ReleaseDC(CDC* dc);

  UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr);
  BOOL KillTimer(UINT_PTR id);

  // Dialog-item helpers.
  void SetDlgItemText(int id, LPCSTR text);
  int GetDlgItemText(int id, CString& text) const;
  UINT GetDlgItemInt(int id, BOOL* translated = nullptr, BOOL isSigned = TRUE) const;
  void SetDlgItemInt(int id, UINT value, BOOL isSigned = TRUE);
  void CheckDlgButton(int id, UINT check);
  UINT IsDlgButtonChecked(int id) const;
  void CheckRadioButton(int first, int last, int check);
  int MessageBox(LPCSTR text, LPCSTR caption = nullptr, UINT type = MB_OK);

  // Default handlers (each calls Default()).
  afx_msg void OnPaint();
  afx_msg BOOL OnEraseBkgnd(CDC* dc);
  afx_msg int OnCreate(LPCREATESTRUCT cs);
  afx_msg void OnDestroy();
  afx_msg void OnClose();
  afx_msg void OnSize(UINT type, int cx, int cy);
  afx_msg void OnSizing(UINT side, LPRECT rect);
  afx_msg void OnMove(int x, int y);
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void OnMouseMove(UINT flags, CPoint p);
  afx_msg void OnLButtonDown(UINT flags, CPoint p);
  afx_msg void OnLButtonUp(UINT flags, CPoint p);
  afx_msg void OnLButtonDblClk(UINT flags, CPoint p);
  afx_msg void OnRButtonDown(UINT flags, CPoint p);
  afx_msg void OnRButtonUp(UINT flags, CPoint p);
  afx_msg void OnRButtonDblClk(UINT flags, CPoint p);
  afx_msg BOOL OnMouseWheel(UINT flags, short delta, CPoint p);
  afx_msg void OnMouseHover(UINT flags, CPoint p);
  afx_msg void OnMouseLeave();
  afx_msg BOOL OnSetCursor(CWnd* wnd, UINT hitTest, UINT message);
  afx_msg LRESULT OnNcHitTest(CPoint p);
  afx_msg void OnSetFocus(CWnd* old);
  afx_msg void OnKillFocus(CWnd* next);
  afx_msg void OnEnable(BOOL enable);
  afx_msg void OnKeyDown(UINT ch, UINT rep, UINT flags);
  afx_msg void OnChar(UINT ch, UINT rep, UINT flags);
  afx_msg HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT kind);
  afx_msg BOOL OnQueryNewPalette();
  afx_msg void OnPaletteChanged(CWnd* focusWnd);
  LRESULT Default();

  // The widget behind the window (null before creation).
  QWidget* Widget() const { return widget_; }

 protected:
  friend struct vandu_bridge;
  void SendContextMenuAtCursor();
  QWidget* widget_ = nullptr;
  WNDPROC oldProc_ = nullptr;
  bool ownsWidget_ = false;
  bool temporary_ = false;
  CFont* font_ = nullptr;
  // The message being handled, for Default().
  struct Current {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    bool defaultCalled;
    Current* outer = nullptr;  // the message this one arrived in, on this window
    bool windowGone = false;   // the window object was deleted by a handler
  };
  Current* current_ = nullptr;

 public:
  // Library internals: bind a widget to this object under a new handle.
  void AttachWidget(QWidget* w, DWORD style, DWORD exStyle, CWnd* parent, UINT id, bool owns);
  void DetachWidget();
  static LRESULT CALLBACK StdProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  // Set while a Qt event is translated: the widget's own default handling
  // then runs after the handler unless the handler swallowed the message.
  bool qtDefault_ = false;
};

// ---- application ----

#ifndef HELP_CONTEXT
#define HELP_CONTEXT 0x0001
#define HELP_QUIT 0x0002
#endif
#define ID_HELP 0xE146
#define HID_BASE_RESOURCE 0x00020000

class CWinApp : public CCmdTarget {
 public:
  explicit CWinApp(LPCSTR appName = nullptr);
  ~CWinApp() override;
  virtual BOOL InitInstance() { return TRUE; }
  virtual int ExitInstance() {
    CloseDocTemplates();
    return 0;
  }
  virtual int Run();
  virtual BOOL OnIdle(LONG count);
  virtual BOOL PreTranslateMessage(MSG* msg);
  // Help: F1 or the help command (ID_HELP) in a dialog asks for the dialog's
  // context (HID_BASE_RESOURCE + its template id). The standard form opens
  // the program's help file (the module's path with ".HLP") with the shell;
  // HELP_QUIT opens nothing.
  virtual void WinHelp(DWORD_PTR data, UINT command = HELP_CONTEXT);
  HINSTANCE m_hInstance;
  LPCSTR m_pszAppName;
  CWnd* m_pMainWnd = nullptr;

  // Profile settings under HKEY_CURRENT_USER\Software\<company>\<application>\<section>
  // once SetRegistryKey has named the company (profile.cpp).
  void SetRegistryKey(LPCSTR company);
  UINT GetProfileInt(LPCSTR section, LPCSTR entry, int defaultValue);
  BOOL WriteProfileInt(LPCSTR section, LPCSTR entry, int value);
  CString GetProfileString(LPCSTR section, LPCSTR entry, LPCSTR defaultValue = nullptr);
  BOOL WriteProfileString(LPCSTR section, LPCSTR entry, LPCSTR value);
  std::string m_registryKey, m_profileName;

  // The recent-file list: up to `maxMRU` paths, newest first, kept in the
  // profile's section "Recent File List" as "File1", "File2"...; a frame's
  // menu shows them in place of its ID_FILE_MRU_FILE1 item.
  void LoadStdProfileSettings(UINT maxMRU = 4);
  virtual void AddToRecentFileList(LPCSTR path);
  void RemoveFromRecentFileList(size_t index);
  const std::vector<CString>& RecentFiles() const { return recentFiles_; }
  // A recent file chosen from the menu; null when it could not be opened
  // (it then leaves the list). The standard form opens it through the first
  // document template.
  virtual class CDocument* OpenDocumentFile(LPCSTR path);

  // Document templates (doctemplate.cpp): the application owns them and
  // frees them, with their documents, frames and views, at ExitInstance.
  void AddDocTemplate(class CDocTemplate* docTemplate);
  class CDocTemplate* GetFirstDocTemplate() const {
    return templates_.empty() ? nullptr : templates_.front();
  }
  // The new-document command: a new document of the first template.
  void OnFileNew();
  // Frees the templates (ExitInstance and the destructor call it).
  void CloseDocTemplates();

 private:
  std::vector<class CDocTemplate*> templates_;
  void SaveRecentFiles();
  std::vector<CString> recentFiles_;
  UINT maxRecentFiles_ = 0;
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
int AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT helpId = 0);
int AfxMessageBox(UINT textId, UINT type = MB_OK, UINT helpId = 0);

namespace vandu {
// Makes sure a Qt application object and the message pump of this thread
// exist (tests and programs call it before making windows).
void EnsureGuiApplication();
// Runs the Qt event loop until `done` answers true or `timeoutMs` passes,
// sleeping while nothing arrives. `done` is looked at after every batch of
// events and at least every `pollMs` (never by time when negative: then
// only what the thread's events change can end the wait).
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000, int pollMs = 10);
// Text at the Qt edge: GBK bytes to and from Qt strings are in the .cpp files.
}  // namespace vandu

#include "afxgdi.h"
#include "afxctl.h"
#include "afxdlg.h"
#include "afxfiledlg.h"
