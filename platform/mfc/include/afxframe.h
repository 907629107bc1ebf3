// Frame windows of single-document programs: the frame with its menu bar,
// toolbar with text, status bar and one view; command routing (view first,
// then the frame) and command-state updates; the document's title; the list
// view.
#pragma once
#include <memory>
#include <vector>

#include "afxwin.h"

// The state a command's update handler sets for its menu item and button.
class CCmdUI {
 public:
  UINT m_nID = 0;
  BOOL enabled = TRUE;
  int check = -1;  // -1: leave as it is; 0 or 1
  bool handled = false;
  void Enable(BOOL on = TRUE) { enabled = on, handled = true; }
  void SetCheck(int c = 1) { check = c, handled = true; }
  void SetRadio(BOOL on = TRUE) { SetCheck(on ? 1 : 0); }
};

class CView;
class CFrameWnd;
class CDocTemplate;

// A document: its path, title and modified flag, shown by its views in one
// frame.
class CDocument : public CCmdTarget {
 public:
  void SetTitle(LPCSTR title);
  const CString& GetTitle() const { return title_; }
  // The file the document is; the title becomes the file's name and, with
  // addToMRU, the path goes first in the application's recent files.
  virtual void SetPathName(LPCSTR path, BOOL addToMRU = TRUE);
  const CString& GetPathName() const { return path_; }
  void SetModifiedFlag(BOOL modified = TRUE) { modified_ = modified != FALSE; }
  BOOL IsModified() const { return modified_; }
  // Asked before the document is replaced: TRUE lets it go. A document that
  // keeps data of its own asks the user here.
  virtual BOOL SaveModified() { return TRUE; }
  // A new, empty document (the path forgotten, contents deleted).
  virtual BOOL OnNewDocument();
  // The document becomes the file at `path`; FALSE when it cannot.
  virtual BOOL OnOpenDocument(LPCSTR) { return TRUE; }
  virtual void DeleteContents() {}
  void AddView(CView* view);
  const std::vector<CView*>& Views() const { return views_; }
  CDocTemplate* GetDocTemplate() const { return template_; }
  CWnd* frame = nullptr;  // whose caption shows the title

 private:
  friend class CDocTemplate;
  CString title_, path_;
  bool modified_ = false;
  std::vector<CView*> views_;
  CDocTemplate* template_ = nullptr;
};

// A view: a child window of the frame that takes the commands first.
class CView {
 public:
  virtual ~CView() = default;
  virtual CWnd* ViewWindow() = 0;
  // Makes the view's window as the frame's child `id` (frames made by a
  // document template call it).
  virtual BOOL CreateView(CWnd*, UINT) { return FALSE; }
  // Sets the state of a command; answers whether the view knows it.
  virtual void OnUpdateCmdUI(CCmdUI*) {}
  virtual void OnInitialUpdate() {}
  CDocument* GetDocument() const { return document_; }
  void SetDocument(CDocument* d) { document_ = d; }

 private:
  CDocument* document_ = nullptr;
};

// The list view: the view is the list control itself ("SysListView32").
class CListView : public CListCtrl, public CView {
 public:
  CListCtrl& GetListCtrl() { return *this; }
  CWnd* ViewWindow() override { return this; }
  BOOL Create(CWnd* parent, UINT id, DWORD style = LVS_REPORT);
  BOOL CreateView(CWnd* parent, UINT id) override { return Create(parent, id); }
};

// What a frame made for a document needs: the view class to make in it and
// the document the view shows.
struct CCreateContext {
  const CRuntimeClass* m_pNewViewClass = nullptr;
  CDocument* m_pCurrentDoc = nullptr;
};
#define AFX_IDW_PANE_FIRST 0xE900
// The title of a document without a file, when the document string names none.
#define AFX_IDS_UNTITLED 0xF000

// Sides a toolbar may dock on, and the frame's dock bars.
#define CBRS_ALIGN_LEFT 0x1000L
#define CBRS_ALIGN_TOP 0x2000L
#define CBRS_ALIGN_RIGHT 0x4000L
#define CBRS_ALIGN_BOTTOM 0x8000L
#define CBRS_ALIGN_ANY 0xF000L
#define AFX_IDW_DOCKBAR_TOP 0xE81B
#define AFX_IDW_DOCKBAR_LEFT 0xE81C
#define AFX_IDW_DOCKBAR_RIGHT 0xE81D
#define AFX_IDW_DOCKBAR_BOTTOM 0xE81E

#define CBRS_FLOATING 0x0001L  // in the bar style while the bar floats
#define AFX_IDW_DOCKBAR_FLOAT 0xE81F

class CFrameWnd;
class CControlBar;

// The small frame a floating bar sits in: a caption with the bar's text and
// a close box over the bar. Dragged by its caption; let go with the pointer
// near a side of the dock frame that both allow, the bar docks there. The
// close box (and WM_CLOSE) hides the bar as ShowControlBar does.
class CMiniDockFrameWnd : public CWnd {
 public:
  explicit CMiniDockFrameWnd(CControlBar* bar) : bar_(bar) {}
  static constexpr int kBorder = 2, kCaption = 16;
  CControlBar* Bar() const { return bar_; }
  // The close box in client coordinates.
  CRect CloseBox() const;
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  CControlBar* bar_;
};

// A bar of a frame window that docks on the frame's sides or floats.
class CControlBar : public CWnd {
 public:
  ~CControlBar() override;
  // The sides (CBRS_ALIGN_*) the bar may dock on; 0: it stays where it is.
  // A docking bar is dragged by its gripper or a free spot: let go near a
  // side of the frame that both allow, it docks there; anywhere else it
  // floats in a CMiniDockFrameWnd of its own.
  void EnableDocking(DWORD sides) { docking_ = sides & CBRS_ALIGN_ANY; }
  DWORD DockingSides() const { return docking_; }
  // The side it is docked on (CBRS_ALIGN_TOP at first; kept while floating).
  DWORD Side() const { return side_; }
  BOOL IsFloating() const { return floating_; }
  // The side, and CBRS_FLOATING while it floats.
  DWORD GetBarStyle() const { return side_ | (floating_ ? CBRS_FLOATING : 0); }
  bool Vertical() const { return !floating_ && (side_ == CBRS_ALIGN_LEFT || side_ == CBRS_ALIGN_RIGHT); }
  // The frame it docks in, floating or not.
  CFrameWnd* GetDockingFrame() const;
  // The small frame it floats in (null before it first floats).
  CMiniDockFrameWnd* FloatingFrame() const { return float_.get(); }
  // Shown: docked and visible, or floating in a visible frame.
  BOOL IsVisible() const;
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 protected:
  friend class CFrameWnd;
  friend class CMiniDockFrameWnd;
  // Lays out the bar's contents for its side (or floating); its size then
  // is FloatingSize() floating and across its side Thickness().
  virtual void Place() {}
  virtual CSize FloatingSize() const { return CSize(100, 30); }
  // A drag of the bar or its floating frame let go at a screen point: the
  // bar docks on the side there, or floats with its top left at `floatAt`.
  void DropAt(CPoint screen, CPoint floatAt);
  // While a drag goes on, an outline shows where the bar would go: thin
  // round the strip of the side it would dock on, thick round its floating
  // frame elsewhere.
  void ShowDragOutline(CPoint screen, CPoint floatAt);
  void HideDragOutline();
  CWnd* site_ = nullptr;
  DWORD docking_ = 0, side_ = CBRS_ALIGN_TOP;
  bool floating_ = false, dragging_ = false;
  CPoint grab_;  // where in the bar a drag took it
  QWidget* outline_ = nullptr;
  std::unique_ptr<CMiniDockFrameWnd> float_;
};

class CToolBar : public CControlBar {
 public:
  // Its thickness across the side it is docked on.
  int Thickness() const { return Vertical() ? width_ : height_; }
  // Buttons of a TOOLBAR resource; each gets the text of its command's
  // string up to the first line break. 0 for a separator.
  BOOL CreateAndLoad(CWnd* parent, UINT resourceId);
  const std::vector<UINT>& Buttons() const { return ids_; }
  CButton* Button(UINT id);
  int Height() const { return height_; }
  // Its width docked along the left or right side.
  int Width() const { return width_; }
  // Button i (separators not counted) shows image i of the lists above its
  // text: the normal one, the hot one while pressed, the disabled one when
  // disabled. The lists stay the caller's.
  void SetImageLists(CImageList* normal, CImageList* hot, CImageList* disabled);
  // A button's click goes to the frame as its command.
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  // The tooltip of a button, as its tooltip shows it when the mouse rests on
  // the button: the owner is asked with WM_NOTIFY TTN_GETDISPINFOW (idFrom
  // the command, hwndFrom the toolbar), then TTN_GETDISPINFOA; without an
  // answer the command's string after its first line break.
  CString TipText(UINT id);
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 protected:
  void Place() override;
  CSize FloatingSize() const override { return CSize(length_, height_); }

 private:
  friend class CFrameWnd;
  void DrawButton(const DRAWITEMSTRUCT& d);
  int width_ = 0, length_ = 0;
  std::vector<UINT> ids_;
  std::vector<CButton*> buttons_;
  CImageList *normal_ = nullptr, *hot_ = nullptr, *disabled_ = nullptr;
  int height_ = 0;
};

#define ID_SEPARATOR 0
// The menu item a frame replaces by the application's recent files.
#define ID_FILE_MRU_FILE1 0xE110
#define ID_FILE_MRU_LAST 0xE11F
#define ID_INDICATOR_EXT 0xE700
#define ID_INDICATOR_CAPS 0xE701
#define ID_INDICATOR_NUM 0xE702
#define ID_INDICATOR_SCRL 0xE703
#define AFX_IDS_IDLEMESSAGE 0xE001

class CStatusBar : public CWnd {
 public:
  ~CStatusBar() override;
  BOOL Create(CWnd* parent);
  // Pane 0 (ID_SEPARATOR) is the message area and takes the room left; every
  // other pane is as wide as the text of its string and shows that text while
  // its key is toggled on (Caps Lock, Num Lock, Scroll Lock). Each pane is a
  // child window whose id is its indicator.
  BOOL SetIndicators(const UINT* ids, int count);
  // The message area's text (the idle message, string AFX_IDS_IDLEMESSAGE,
  // when empty).
  void SetText(LPCSTR text);
  // Brings the key panes up to date.
  void UpdateIndicators();
  int Height() const { return 22; }
  int PaneCount() const { return static_cast<int>(panes_.size()); }
  CString GetPaneText(int index) const;
  void Layout();
  // The panes go with the window, whether DestroyWindow or the parent's
  // destruction takes it: a bar created again starts with none.
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  void DropPanes();
  struct Pane {
    UINT id;
    CStatic* window;
    int width;
  };
  std::vector<Pane> panes_;
};

class CFrameWnd : public CWnd {
 public:
  ~CFrameWnd() override;
  // Makes the top-level window with the menu of resource `id` and the
  // caption of string `id` (its first line). With a context naming a view
  // class, the view is made as child AFX_IDW_PANE_FIRST, shows the context's
  // document and goes with the frame.
  virtual BOOL LoadFrame(UINT id, CCreateContext* context = nullptr);
  void SetView(CView* view) { view_ = view; }
  CView* GetActiveView() const { return view_; }
  CDocument* GetActiveDocument() const { return view_ ? view_->GetDocument() : nullptr; }
  // A frame just made for a document: its views' initial update, the
  // document's title in the caption and, with makeVisible, the frame shown.
  virtual void InitialUpdateFrame(CDocument* doc, BOOL makeVisible);
  CToolBar& ToolBar() { return toolbar_; }
  CStatusBar& StatusBar() { return status_; }
  // Lays out the menu bar, toolbar, view and status bar.
  void RecalcLayout();
  // The sides the frame lets bars dock on.
  void EnableDocking(DWORD sides) { docking_ = sides; }
  // Docks the bar on a dock bar (AFX_IDW_DOCKBAR_*; 0: the first side both
  // allow, top first) when both the bar and the frame allow that side; a
  // floating bar leaves its floating frame.
  void DockControlBar(CControlBar* bar, UINT dockBarId = 0);
  // Floats the bar in its small frame with the frame's top left at a screen
  // point.
  void FloatControlBar(CControlBar* bar, CPoint point, DWORD style = CBRS_ALIGN_TOP);
  // Shows or hides a bar, docked or floating (with its floating frame).
  void ShowControlBar(CControlBar* bar, BOOL show, BOOL delay);
  // The dock bar (AFX_IDW_DOCKBAR_*) whose side a screen point is near and
  // both the frame and the bar allow, or 0.
  UINT DockBarAt(const CControlBar* bar, CPoint screen) const;
  // The screen strip a bar docked by that dock bar takes.
  CRect DockStrip(const CControlBar* bar, UINT dockBar) const;
  CRect DockArea() const;
  // Brings the menu items' and buttons' states up to date.
  void UpdateCommands();
  // The caption: "<document title> - <application title>".
  void OnUpdateFrameTitle(const CString& documentTitle);
  virtual void OnUpdateCmdUI(CCmdUI*) {}
  // A small bitmap beside a command's item in the menu bar's menus.
  BOOL SetCommandBitmap(UINT id, HBITMAP bitmap);
  // The states last set, by command id (tests and the window map read them).
  bool CommandEnabled(UINT id) const;
  int CommandChecked(UINT id) const;

  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  // Keys of the frame's accelerator table (resource `id` of LoadFrame)
  // become its commands.
  BOOL PreTranslateMessage(MSG* msg) override;
  HACCEL m_hAccelTable = nullptr;

 protected:
  afx_msg void OnSize(UINT type, int cx, int cy);
  afx_msg void OnTimer(UINT_PTR id);
  DECLARE_MESSAGE_MAP()

  CToolBar toolbar_;
  CStatusBar status_;
  CView* view_ = nullptr;
  std::unique_ptr<CObject> ownView_;  // the view LoadFrame made
  DWORD docking_ = 0;
  CString appTitle_;
  void* menuBar_ = nullptr;  // the toolkit's menu bar
  struct State {
    UINT id;
    bool enabled;
    int check;
  };
  std::vector<State> states_;
};

namespace vandu {
// Chooses a command of the frame's menus as a click on its item would
// (false when it is disabled).
bool TriggerMenuCommand(CFrameWnd* frame, UINT id);
}  // namespace vandu

// A kind of document with its frame and view: resource `id` gives the
// frame's menu, toolbar and icon and the document string, whose lines are
// the window title, the document name, the new-file name, the file filter,
// its extension, the registry type id and the registry type name.
class CDocTemplate : public CCmdTarget {
 public:
  enum DocStringIndex { windowTitle, docName, fileNewName, filterName, filterExt, regFileTypeId, regFileTypeName };
  CDocTemplate(UINT id, const CRuntimeClass* docClass, const CRuntimeClass* frameClass, const CRuntimeClass* viewClass);
  BOOL GetDocString(CString& text, DocStringIndex index) const;
  // Opens the file at `path` in a document of this kind (null: a new one);
  // null when it cannot.
  virtual CDocument* OpenDocumentFile(LPCSTR path, BOOL makeVisible = TRUE) = 0;
  virtual CDocument* CreateNewDocument();
  // A frame with its view over `doc`; null when it cannot be made.
  virtual CFrameWnd* CreateNewFrame(CDocument* doc);
  virtual void InitialUpdateFrame(CFrameWnd* frame, CDocument* doc, BOOL makeVisible = TRUE);
  // The title of a document without a file: the document name, or "无标题".
  virtual void SetDefaultTitle(CDocument* doc);
  UINT m_nIDResource;

 protected:
  const CRuntimeClass *docClass_, *frameClass_, *viewClass_;
  CString docString_;
};

// The template of a program with one document at a time: the document and
// its frame are made once and then reused for every new or opened file.
class CSingleDocTemplate : public CDocTemplate {
 public:
  using CDocTemplate::CDocTemplate;
  ~CSingleDocTemplate() override;
  CDocument* OpenDocumentFile(LPCSTR path, BOOL makeVisible = TRUE) override;
  CDocument* GetDocument() const { return doc_.get(); }
  CFrameWnd* GetFrame() const { return frame_.get(); }

 private:
  std::unique_ptr<CDocument> doc_;
  std::unique_ptr<CFrameWnd> frame_;
};
