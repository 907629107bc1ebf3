// Frame windows: a menu bar from a menu resource, a toolbar of text buttons
// from a TOOLBAR resource, a status bar and one view between them.
#include "afxframe.h"

#include <QAction>
#include <QEvent>
#include <QHelpEvent>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QMenu>
#include <QMenuBar>
#include <QToolTip>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "afxctl.h"
#include "bridge.h"

namespace {

// Shows a toolbar button's tooltip when the toolkit asks for one.
class ButtonTips : public QObject {
 public:
  ButtonTips(CToolBar* bar, UINT id, QObject* parent) : QObject(parent), bar_(bar), id_(id) {}
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::ToolTip) return false;
    const CString tip = bar_->TipText(id_);
    if (tip.IsEmpty())
      QToolTip::hideText();
    else
      QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), vandu::ToQt(tip), qobject_cast<QWidget*>(o));
    return true;
  }

 private:
  CToolBar* bar_;
  UINT id_;
};

constexpr UINT_PTR kUpdateTimer = 0xE001;

CString FirstLine(const CString& s) {
  int n = s.Find('\n');
  return n < 0 ? s : s.Left(n);
}

// Fills a toolkit menu from a menu's items; every command posts WM_COMMAND.
void Fill(QMenu* q, CMenu* m, HWND frame) {
  for (int i = 0; i < m->GetMenuItemCount(); ++i) {
    CString text;
    m->GetMenuString(static_cast<UINT>(i), text, MF_BYPOSITION);
    if (CMenu* sub = m->GetSubMenu(i)) {
      Fill(q->addMenu(vandu::ToQt(text)), sub, frame);
      continue;
    }
    UINT id = m->GetMenuItemID(i);
    if (id == 0) {
      q->addSeparator();
      continue;
    }
    // The recent files go here; the item's own text shows while there are none.
    if (id == ID_FILE_MRU_FILE1) {
      QAction* anchor = q->addAction(vandu::ToQt(text));
      anchor->setProperty("vandu_recent_anchor", true);
      anchor->setEnabled(false);
      continue;
    }
    // The key after the tab is shown; the frame's accelerator table acts on it.
    QAction* a = q->addAction(vandu::ToQt(text));
    a->setData(id);
    QObject::connect(a, &QAction::triggered, [frame, id] { PostMessageA(frame, WM_COMMAND, id, 0); });
    // The command's prompt (its string up to the line break) in the status bar.
    QObject::connect(a, &QAction::hovered, [frame, id] {
      CString prompt;
      prompt.LoadString(id);
      if (auto* f = dynamic_cast<CFrameWnd*>(CWnd::FromHandle(frame))) f->StatusBar().SetText(FirstLine(prompt));
    });
  }
}

// The application's recent files in place of the menu's anchor item:
// "&1 path" and so on, each sending its ID_FILE_MRU_FILE command.
void ShowRecentFiles(QMenu* q, HWND frame) {
  QAction* anchor = nullptr;
  for (QAction* a : q->actions()) {
    if (a->property("vandu_recent_anchor").toBool()) anchor = a;
    if (a->property("vandu_recent").toBool()) {
      q->removeAction(a);
      a->deleteLater();
    }
  }
  CWinApp* app = AfxGetApp();
  if (!anchor || !app) return;
  const std::vector<CString>& files = app->RecentFiles();
  anchor->setVisible(files.empty());
  for (size_t i = 0; i < files.size() && i <= ID_FILE_MRU_LAST - ID_FILE_MRU_FILE1; ++i) {
    const UINT id = ID_FILE_MRU_FILE1 + static_cast<UINT>(i);
    auto* a = new QAction(vandu::ToQt(CString("&") + std::to_string(i + 1).c_str() + " " + files[i]), q);
    a->setProperty("vandu_recent", true);
    a->setData(id);
    QObject::connect(a, &QAction::triggered, [frame, id] { PostMessageA(frame, WM_COMMAND, id, 0); });
    q->insertAction(anchor, a);
  }
}

}  // namespace

// ---- document ----

void CDocument::SetTitle(LPCSTR title) {
  title_ = title ? title : "";
  if (auto* f = dynamic_cast<CFrameWnd*>(frame)) f->OnUpdateFrameTitle(title_);
}

// ---- list view ----

BOOL CListView::Create(CWnd* parent, UINT id, DWORD style) {
  return CreateEx(0, "SysListView32", "", style | WS_CHILD | WS_VISIBLE | WS_BORDER, CRect(0, 0, 10, 10), parent, id);
}

// ---- control bars: docking and floating ----

CControlBar::~CControlBar() {
  delete outline_;
  // The floating frame goes after the bar's window has left it.
  if (float_ && m_hWnd && ::GetParent(m_hWnd) == float_->m_hWnd) DestroyWindow();
  float_.reset();
}

CFrameWnd* CControlBar::GetDockingFrame() const { return dynamic_cast<CFrameWnd*>(site_); }

BOOL CControlBar::IsVisible() const {
  if (!(GetStyle() & WS_VISIBLE)) return FALSE;
  return !floating_ || (float_ && (float_->GetStyle() & WS_VISIBLE));
}

LRESULT CControlBar::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Dragged by a free spot: docks or floats where it is let go.
  if (msg == WM_LBUTTONDOWN && docking_ && GetDockingFrame()) {
    dragging_ = true;
    grab_ = CPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    SetCapture();
    return 0;
  }
  if ((msg == WM_LBUTTONUP || msg == WM_MOUSEMOVE) && dragging_) {
    POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    ClientToScreen(&p);
    // Floating, the bar sits in its frame below the caption.
    const CPoint at(p.x - grab_.x - CMiniDockFrameWnd::kBorder,
                    p.y - grab_.y - CMiniDockFrameWnd::kBorder - CMiniDockFrameWnd::kCaption);
    if (msg == WM_MOUSEMOVE) {
      ShowDragOutline(CPoint(p), at);
      return 0;
    }
    dragging_ = false;
    HideDragOutline();
    ReleaseCapture();
    DropAt(CPoint(p), at);
    return 0;
  }
  if (msg == WM_CAPTURECHANGED && dragging_) {
    dragging_ = false;
    HideDragOutline();
  }
  return CWnd::WindowProc(msg, wParam, lParam);
}

void CControlBar::DropAt(CPoint screen, CPoint floatAt) {
  CFrameWnd* frame = GetDockingFrame();
  if (!frame) return;
  if (UINT dock = frame->DockBarAt(this, screen)) {
    frame->DockControlBar(this, dock);
    return;
  }
  if (!floating_) {
    frame->FloatControlBar(this, floatAt);
  } else if (float_) {
    CRect r;
    float_->GetWindowRect(&r);
    float_->MoveWindow(floatAt.x, floatAt.y, r.Width(), r.Height());
  }
}

void CControlBar::ShowDragOutline(CPoint screen, CPoint floatAt) {
  CFrameWnd* frame = GetDockingFrame();
  if (!frame) return;
  CRect r;
  int thickness = 1;
  if (UINT dock = frame->DockBarAt(this, screen)) {
    r = frame->DockStrip(this, dock);
  } else {
    const CSize size = FloatingSize();
    r = CRect(floatAt, CSize(size.cx + 2 * CMiniDockFrameWnd::kBorder,
                             size.cy + 2 * CMiniDockFrameWnd::kBorder + CMiniDockFrameWnd::kCaption));
    thickness = 3;
  }
  if (r.IsRectEmpty()) return;
  if (!outline_) {
    // Above everything, never active; only its ring is on the screen.
    outline_ = new QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    outline_->setAttribute(Qt::WA_ShowWithoutActivating);
    outline_->setAttribute(Qt::WA_TransparentForMouseEvents);
    outline_->setStyleSheet("background: rgb(128, 128, 128);");
    outline_->setProperty("vandu_drag_outline", true);
  }
  outline_->setGeometry(r.left, r.top, r.Width(), r.Height());
  const QRegion ring = QRegion(0, 0, r.Width(), r.Height()) -
                       QRegion(thickness, thickness, r.Width() - 2 * thickness, r.Height() - 2 * thickness);
  outline_->setMask(ring);
  outline_->show();
}

void CControlBar::HideDragOutline() {
  if (outline_) outline_->hide();
}

CRect CMiniDockFrameWnd::CloseBox() const {
  CRect rc;
  GetClientRect(&rc);
  return CRect(rc.right - kBorder - kCaption + 2, kBorder + 2, rc.right - kBorder - 2, kBorder + kCaption - 2);
}

LRESULT CMiniDockFrameWnd::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_PAINT: {
      // A frame round the bar, the caption with the bar's text and the close box.
      CPaintDC dc(this);
      CRect rc;
      GetClientRect(&rc);
      dc.FillSolidRect(&rc, GetSysColor(COLOR_BTNFACE));
      dc.Draw3dRect(&rc, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_3DDKSHADOW));
      CRect caption(kBorder, kBorder, rc.right - kBorder, kBorder + kCaption);
      dc.FillSolidRect(&caption, GetSysColor(COLOR_HIGHLIGHT));
      CString text;
      if (bar_) bar_->GetWindowText(text);
      CRect tr = caption;
      tr.DeflateRect(4, 0);
      tr.right -= kCaption;
      dc.SetBkMode(TRANSPARENT);
      dc.SetTextColor(GetSysColor(COLOR_HIGHLIGHTTEXT));
      dc.DrawText(text, &tr, DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_END_ELLIPSIS | DT_NOPREFIX);
      CRect box = CloseBox();
      dc.FillSolidRect(&box, GetSysColor(COLOR_BTNFACE));
      dc.Draw3dRect(&box, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
      const COLORREF ink = GetSysColor(COLOR_BTNTEXT);
      for (int i = 3; i < box.Width() - 3; ++i) {
        dc.FillSolidRect(box.left + i, box.top + i, 1, 1, ink);
        dc.FillSolidRect(box.right - 1 - i, box.top + i, 1, 1, ink);
      }
      return 0;
    }
    case WM_ERASEBKGND: return TRUE;
    case WM_NCHITTEST: {
      // The caption moves the frame (the close box is a button).
      CPoint p(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      ScreenToClient(&p);
      if (p.y >= kBorder && p.y < kBorder + kCaption && !CloseBox().PtInRect(p)) return HTCAPTION;
      return HTCLIENT;
    }
    case WM_LBUTTONUP:
      if (CloseBox().PtInRect(CPoint(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)))) {
        PostMessage(WM_CLOSE);
        return 0;
      }
      break;
    case WM_EXITSIZEMOVE:
      // Let go by its caption: docks when the pointer is near a side.
      if (bar_ && bar_->GetDockingFrame()) {
        POINT p;
        GetCursorPos(&p);
        if (UINT dock = bar_->GetDockingFrame()->DockBarAt(bar_, CPoint(p)))
          bar_->GetDockingFrame()->DockControlBar(bar_, dock);
      }
      return 0;
    case WM_CLOSE:
      if (bar_ && bar_->GetDockingFrame()) bar_->GetDockingFrame()->ShowControlBar(bar_, FALSE, FALSE);
      return 0;
  }
  return CWnd::WindowProc(msg, wParam, lParam);
}

// ---- toolbar ----

BOOL CToolBar::CreateAndLoad(CWnd* parent, UINT resourceId) {
  HMODULE mod = AfxGetResourceHandle();
  HRSRC r = FindResourceA(mod, MAKEINTRESOURCEA(resourceId), MAKEINTRESOURCEA(241));
  if (!r) r = FindResourceA(mod = AfxGetInstanceHandle(), MAKEINTRESOURCEA(resourceId), MAKEINTRESOURCEA(241));
  if (!r) return FALSE;
  const BYTE* d = static_cast<const BYTE*>(LockResource(LoadResource(mod, r)));
  DWORD n = SizeofResource(mod, r);
  if (!d || n < 8) return FALSE;
  auto word = [&](size_t i) { return static_cast<UINT>(d[i * 2] | d[i * 2 + 1] << 8); };
  UINT count = word(3);
  if (8 + count * 2 > n) return FALSE;
  if (!CreateEx(0, "ToolbarWindow32", "", WS_CHILD | WS_VISIBLE, CRect(0, 0, 10, 10), parent, 0xE800)) return FALSE;
  site_ = parent;
  for (UINT i = 0; i < count; ++i) {
    UINT id = word(4 + i);
    ids_.push_back(id);
    if (id == 0) {
      buttons_.push_back(nullptr);
      continue;
    }
    CString text;
    text.LoadString(id);
    auto* b = new CButton;
    b->Create(FirstLine(text), WS_VISIBLE | BS_OWNERDRAW, CRect(0, 0, 10, 10), this, id);
    b->Widget()->installEventFilter(new ButtonTips(this, id, b->Widget()));
    buttons_.push_back(b);
  }
  Place();
  return TRUE;
}

// Buttons in a row, or in a column on the left and right sides, after the
// gripper.
constexpr int kGripper = 8;

void CToolBar::Place() {
  int image = normal_ ? normal_->ImageSize().cy : 0;
  int w = std::max(72, normal_ ? normal_->ImageSize().cx + 16 : 0), h = image + 26;
  height_ = h + 4;
  width_ = w + 4;
  int at = kGripper;
  for (CButton* b : buttons_) {
    if (!b) {
      at += 8;
      continue;
    }
    if (Vertical()) {
      b->MoveWindow(2, at, w, h);
      at += h + 2;
    } else {
      b->MoveWindow(at, 2, w, h);
      at += w + 2;
    }
  }
  length_ = at + 2;
}

void CToolBar::SetImageLists(CImageList* normal, CImageList* hot, CImageList* disabled) {
  normal_ = normal;
  hot_ = hot;
  disabled_ = disabled;
  Place();
  Invalidate();
  // A floating bar's frame takes its new size where it is.
  if (floating_ && float_ && GetDockingFrame()) {
    CRect r;
    float_->GetWindowRect(&r);
    GetDockingFrame()->FloatControlBar(this, r.TopLeft());
  }
}

// Flat buttons: the image above the text, a frame while pressed.
void CToolBar::DrawButton(const DRAWITEMSTRUCT& d) {
  CDC* dc = CDC::FromHandle(d.hDC);
  if (!dc) return;
  CRect rc(d.rcItem);
  dc->FillSolidRect(&rc, GetSysColor(COLOR_BTNFACE));
  bool pressed = d.itemState & ODS_SELECTED, off = d.itemState & ODS_DISABLED;
  if (pressed) dc->Draw3dRect(&rc, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
  int index = -1;
  for (size_t i = 0, k = 0; i < buttons_.size(); ++i) {
    if (!buttons_[i]) continue;
    if (ids_[i] == d.CtlID) index = static_cast<int>(k);
    ++k;
  }
  CImageList* list = off ? disabled_ : pressed && hot_ ? hot_ : normal_;
  int top = 4;
  if (list && index >= 0 && index < list->GetImageCount()) {
    CSize s = list->ImageSize();
    list->Draw(dc, index, CPoint(rc.left + (rc.Width() - s.cx) / 2, rc.top + 2), ILD_TRANSPARENT);
    top = 2 + s.cy;
  }
  CString text;
  CWnd::FromHandle(d.hwndItem)->GetWindowText(text);
  CRect tr(rc.left, rc.top + top, rc.right, rc.bottom - 2);
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(GetSysColor(off ? COLOR_GRAYTEXT : COLOR_BTNTEXT));
  dc->DrawText(text, &tr, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

LRESULT CToolBar::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_DRAWITEM && lParam) {
    DrawButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
    return TRUE;
  }
  if (msg == WM_PAINT) {
    // The face and the gripper's two grooves.
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    dc.FillSolidRect(&rc, GetSysColor(COLOR_BTNFACE));
    for (int k = 0; k < 2; ++k) {
      CRect g =
          Vertical() ? CRect(3, 2 + k * 3, rc.right - 3, 3 + k * 3) : CRect(2 + k * 3, 3, 3 + k * 3, rc.bottom - 3);
      dc.Draw3dRect(&g, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
    }
    return 0;
  }
  return CControlBar::WindowProc(msg, wParam, lParam);
}

// Docked or floating, the frame hears the commands and tooltip requests.
BOOL CToolBar::OnCommand(WPARAM wParam, LPARAM) {
  if (CWnd* p = site_ ? site_ : GetParent()) p->PostMessage(WM_COMMAND, LOWORD(wParam), 0);
  return TRUE;
}

CString CToolBar::TipText(UINT id) {
  CWnd* owner = site_ ? site_ : GetParent();
  if (owner) {
    NMTTDISPINFOW wide{};
    wide.hdr = NMHDR{m_hWnd, id, TTN_GETDISPINFOW};
    owner->SendMessage(WM_NOTIFY, id, reinterpret_cast<LPARAM>(&wide));
    const char16_t* w = wide.lpszText && wide.lpszText != reinterpret_cast<LPWSTR>(-1) ? wide.lpszText : wide.szText;
    const size_t n = std::char_traits<char16_t>::length(w);
    if (n) return CString(vandu::WideToGbk(std::u16string_view(w, n)).c_str());
    NMTTDISPINFOA narrow{};
    narrow.hdr = NMHDR{m_hWnd, id, TTN_GETDISPINFOA};
    owner->SendMessage(WM_NOTIFY, id, reinterpret_cast<LPARAM>(&narrow));
    const char* a = narrow.lpszText && narrow.lpszText != LPSTR_TEXTCALLBACKA ? narrow.lpszText : narrow.szText;
    if (*a) return CString(a);
  }
  CString text;
  text.LoadString(id);
  const int n = text.Find('\n');
  return n < 0 ? CString() : text.Mid(n + 1);
}

CButton* CToolBar::Button(UINT id) {
  for (size_t i = 0; i < ids_.size(); ++i)
    if (ids_[i] == id) return buttons_[i];
  return nullptr;
}

// ---- status bar ----

CStatusBar::~CStatusBar() { DropPanes(); }

void CStatusBar::DropPanes() {
  std::vector<Pane> panes;
  panes.swap(panes_);
  for (Pane& p : panes) delete p.window;
}

LRESULT CStatusBar::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCDESTROY) DropPanes();
  return CWnd::WindowProc(msg, wParam, lParam);
}

BOOL CStatusBar::Create(CWnd* parent) {
  if (!CreateEx(0, "msctls_statusbar32", "", WS_CHILD | WS_VISIBLE, CRect(0, 0, 10, Height()), parent, 0xE801))
    return FALSE;
  static const UINT message[] = {ID_SEPARATOR};
  return SetIndicators(message, 1);
}

BOOL CStatusBar::SetIndicators(const UINT* ids, int count) {
  if (!m_hWnd || !ids || count <= 0) return FALSE;
  DropPanes();
  CClientDC dc(this);
  if (CFont* f = GetFont()) dc.SelectObject(f);
  for (int i = 0; i < count; ++i) {
    auto* w = new CStatic;
    int width = 0;
    if (ids[i] != ID_SEPARATOR) {
      CString text;
      text.LoadString(ids[i]);
      width = dc.GetTextExtent(text).cx + 12;
    }
    w->Create("", WS_VISIBLE | (ids[i] == ID_SEPARATOR ? 0 : SS_CENTER), CRect(0, 0, 10, Height()), this, ids[i]);
    panes_.push_back({ids[i], w, width});
  }
  Layout();
  SetText("");
  UpdateIndicators();
  return TRUE;
}

void CStatusBar::Layout() {
  if (!m_hWnd) return;
  CRect rc;
  GetClientRect(&rc);
  int right = rc.right - 2;
  for (size_t i = panes_.size(); i-- > 1;) {
    panes_[i].window->MoveWindow(right - panes_[i].width, 3, panes_[i].width, Height() - 6);
    right -= panes_[i].width + 2;
  }
  if (!panes_.empty()) panes_[0].window->MoveWindow(4, 3, std::max(0, right - 6), Height() - 6);
}

void CStatusBar::SetText(LPCSTR text) {
  if (panes_.empty() || panes_[0].id != ID_SEPARATOR) return;
  CString t = text ? text : "";
  if (t.IsEmpty()) t.LoadString(AFX_IDS_IDLEMESSAGE);
  panes_[0].window->SetWindowText(t);
}

void CStatusBar::UpdateIndicators() {
  for (Pane& p : panes_) {
    int vk = p.id == ID_INDICATOR_CAPS   ? VK_CAPITAL
             : p.id == ID_INDICATOR_NUM  ? 0x90
             : p.id == ID_INDICATOR_SCRL ? 0x91
                                         : 0;
    if (!vk) continue;
    CString text;
    if (GetKeyState(vk) & 1) text.LoadString(p.id);
    CString now;
    p.window->GetWindowText(now);
    if (now != text) p.window->SetWindowText(text);
  }
}

CString CStatusBar::GetPaneText(int index) const {
  CString t;
  if (index >= 0 && index < PaneCount()) panes_[static_cast<size_t>(index)].window->GetWindowText(t);
  return t;
}

// ---- frame ----

BEGIN_MESSAGE_MAP(CFrameWnd, CWnd)
  ON_WM_SIZE()
  ON_WM_TIMER()
END_MESSAGE_MAP()

CFrameWnd::~CFrameWnd() {
  // The view's window goes before the frame's.
  if (ownView_) {
    if (view_ && view_->GetDocument()) view_->GetDocument()->frame = nullptr;
    view_ = nullptr;
    ownView_.reset();
  }
  if (m_hAccelTable) DestroyAcceleratorTable(m_hAccelTable);
  for (UINT id : toolbar_.Buttons())
    if (CButton* b = toolbar_.Button(id)) delete b;
}

BOOL CFrameWnd::LoadFrame(UINT id, CCreateContext* context) {
  CString title;
  title.LoadString(id);
  appTitle_ = FirstLine(title);
  if (!CreateEx(0, "MrvFrame", appTitle_, WS_OVERLAPPEDWINDOW, CRect(200, 150, 800, 550), nullptr, 0)) return FALSE;
  CMenu menu;
  if (menu.LoadMenu(id)) {
    auto* bar = new QMenuBar(Widget());
    for (int i = 0; i < menu.GetMenuItemCount(); ++i) {
      CString text;
      menu.GetMenuString(static_cast<UINT>(i), text, MF_BYPOSITION);
      if (CMenu* sub = menu.GetSubMenu(i)) {
        QMenu* q = bar->addMenu(vandu::ToQt(text));
        Fill(q, sub, m_hWnd);
        QObject::connect(q, &QMenu::aboutToShow, [this, q] {
          ShowRecentFiles(q, m_hWnd);
          UpdateCommands();
        });
      }
    }
    menuBar_ = bar;
  }
  m_hAccelTable = LoadAcceleratorsA(AfxGetResourceHandle(), MAKEINTRESOURCEA(id));
  if (!m_hAccelTable) m_hAccelTable = LoadAcceleratorsA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(id));
  // The icon of the same id is the frame's, large and small.
  HICON icon = LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(id));
  if (!icon) icon = LoadIconA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(id));
  if (icon) {
    SendMessage(WM_SETICON, 1, reinterpret_cast<LPARAM>(icon));
    SendMessage(WM_SETICON, 0, reinterpret_cast<LPARAM>(icon));
  }
  if (!toolbar_.CreateAndLoad(this, id)) return FALSE;
  if (!status_.Create(this)) return FALSE;
  if (context && context->m_pNewViewClass) {
    std::unique_ptr<CObject> made(context->m_pNewViewClass->CreateObject());
    auto* view = dynamic_cast<CView*>(made.get());
    if (!view || !view->CreateView(this, AFX_IDW_PANE_FIRST)) return FALSE;
    if (context->m_pCurrentDoc) context->m_pCurrentDoc->AddView(view);
    view_ = view;
    ownView_ = std::move(made);
  }
  SetTimer(kUpdateTimer, 250);
  RecalcLayout();
  return TRUE;
}

void CFrameWnd::InitialUpdateFrame(CDocument* doc, BOOL makeVisible) {
  if (view_) view_->OnInitialUpdate();
  if (doc) OnUpdateFrameTitle(doc->GetTitle());
  RecalcLayout();
  if (makeVisible) ShowWindow(SW_SHOW);
}

void CFrameWnd::RecalcLayout() {
  CRect rc;
  GetClientRect(&rc);
  int top = 0, left = 0, right = rc.Width();
  if (auto* bar = static_cast<QMenuBar*>(menuBar_)) {
    int h = bar->sizeHint().height();
    bar->setGeometry(0, 0, rc.Width(), h);
    top = h;
  }
  int bottom = rc.Height();
  if (status_.m_hWnd) {
    status_.MoveWindow(0, bottom - status_.Height(), rc.Width(), status_.Height());
    status_.Layout();
    if (status_.GetStyle() & WS_VISIBLE) bottom -= status_.Height();
  }
  if (toolbar_.m_hWnd && !toolbar_.IsFloating()) {
    const int t = toolbar_.Thickness();
    const bool shown = toolbar_.GetStyle() & WS_VISIBLE;
    switch (toolbar_.Side()) {
      case CBRS_ALIGN_BOTTOM:
        toolbar_.MoveWindow(0, bottom - t, rc.Width(), t);
        if (shown) bottom -= t;
        break;
      case CBRS_ALIGN_LEFT:
        toolbar_.MoveWindow(0, top, t, std::max(0, bottom - top));
        if (shown) left += t;
        break;
      case CBRS_ALIGN_RIGHT:
        toolbar_.MoveWindow(rc.Width() - t, top, t, std::max(0, bottom - top));
        if (shown) right -= t;
        break;
      default:
        toolbar_.MoveWindow(0, top, rc.Width(), t);
        if (shown) top += t;
    }
  }
  if (view_ && view_->ViewWindow()->m_hWnd)
    view_->ViewWindow()->MoveWindow(left, top, std::max(0, right - left), std::max(0, bottom - top));
}

namespace {
const std::pair<UINT, DWORD> kDockSides[] = {{AFX_IDW_DOCKBAR_TOP, CBRS_ALIGN_TOP},
                                             {AFX_IDW_DOCKBAR_BOTTOM, CBRS_ALIGN_BOTTOM},
                                             {AFX_IDW_DOCKBAR_LEFT, CBRS_ALIGN_LEFT},
                                             {AFX_IDW_DOCKBAR_RIGHT, CBRS_ALIGN_RIGHT}};
}  // namespace

void CFrameWnd::DockControlBar(CControlBar* bar, UINT dockBarId) {
  if (!bar || !bar->m_hWnd) return;
  const DWORD allowed = docking_ & bar->DockingSides();
  for (const auto& [id, side] : kDockSides) {
    if ((dockBarId && id != dockBarId) || !(allowed & side)) continue;
    if (bar->floating_) {
      // Out of its floating frame, back into this one.
      bar->floating_ = false;
      bar->SetParent(this);
      if (bar->float_) bar->float_->ShowWindow(SW_HIDE);
    }
    bar->side_ = side;
    bar->Place();
    bar->ShowWindow(SW_SHOW);
    bar->Invalidate();
    RecalcLayout();
    return;
  }
}

void CFrameWnd::FloatControlBar(CControlBar* bar, CPoint point, DWORD) {
  if (!bar || !bar->m_hWnd) return;
  if (!bar->float_) {
    auto mini = std::make_unique<CMiniDockFrameWnd>(bar);
    CString text;
    bar->GetWindowText(text);
    if (!mini->CreateEx(0, "MiniDockFrame", text, WS_POPUP, CRect(point, CSize(10, 10)), this, 0)) return;
    bar->float_ = std::move(mini);
  }
  CMiniDockFrameWnd* mini = bar->float_.get();
  const bool wasFloating = bar->floating_;
  bar->floating_ = true;
  bar->Place();
  const CSize size = bar->FloatingSize();
  const int b = CMiniDockFrameWnd::kBorder;
  if (!wasFloating) bar->SetParent(mini);
  bar->MoveWindow(b, b + CMiniDockFrameWnd::kCaption, size.cx, size.cy);
  mini->MoveWindow(point.x, point.y, size.cx + 2 * b, size.cy + 2 * b + CMiniDockFrameWnd::kCaption);
  bar->ShowWindow(SW_SHOW);
  mini->ShowWindow(SW_SHOWNA);
  mini->Invalidate();
  RecalcLayout();
}

void CFrameWnd::ShowControlBar(CControlBar* bar, BOOL show, BOOL) {
  if (!bar || !bar->m_hWnd) return;
  bar->ShowWindow(show ? SW_SHOW : SW_HIDE);
  if (bar->floating_ && bar->float_) bar->float_->ShowWindow(show ? SW_SHOWNA : SW_HIDE);
  RecalcLayout();
}

// The room bars dock in, on the screen: the client area below the menu bar
// and above the status bar.
CRect CFrameWnd::DockArea() const {
  CRect area;
  GetClientRect(&area);
  if (auto* menu = static_cast<QMenuBar*>(menuBar_)) area.top += menu->height();
  if (status_.m_hWnd && (status_.GetStyle() & WS_VISIBLE)) area.bottom -= status_.Height();
  ClientToScreen(&area);
  return area;
}

// A bar's depth across a side it docks on: its height docked along the top
// or bottom, its width docked along the left or right.
static CSize DockDepths(const CControlBar* bar) {
  const auto* tool = dynamic_cast<const CToolBar*>(bar);
  return tool ? CSize(tool->Width(), tool->Height()) : CSize(30, 30);
}

CRect CFrameWnd::DockStrip(const CControlBar* bar, UINT dockBar) const {
  if (!bar || !m_hWnd) return CRect();
  const CRect a = DockArea();
  const CSize depth = DockDepths(bar);
  switch (dockBar) {
    case AFX_IDW_DOCKBAR_TOP: return CRect(a.left, a.top, a.right, a.top + depth.cy);
    case AFX_IDW_DOCKBAR_BOTTOM: return CRect(a.left, a.bottom - depth.cy, a.right, a.bottom);
    case AFX_IDW_DOCKBAR_LEFT: return CRect(a.left, a.top, a.left + depth.cx, a.bottom);
    case AFX_IDW_DOCKBAR_RIGHT: return CRect(a.right - depth.cx, a.top, a.right, a.bottom);
  }
  return CRect();
}

UINT CFrameWnd::DockBarAt(const CControlBar* bar, CPoint p) const {
  if (!bar || !m_hWnd) return 0;
  const CRect area = DockArea();
  // Near a side: within the bar's depth (as docked there) and a margin.
  const CSize depth = DockDepths(bar);
  const int across = depth.cy, down = depth.cx;
  constexpr int kMargin = 16;
  const DWORD allowed = docking_ & bar->DockingSides();
  const bool inX = p.x >= area.left - kMargin && p.x < area.right + kMargin;
  const bool inY = p.y >= area.top - kMargin && p.y < area.bottom + kMargin;
  const struct {
    DWORD side;
    UINT id;
    bool near;
  } sides[] = {
      {CBRS_ALIGN_TOP, AFX_IDW_DOCKBAR_TOP, inX && p.y >= area.top - kMargin && p.y < area.top + across + kMargin},
      {CBRS_ALIGN_BOTTOM, AFX_IDW_DOCKBAR_BOTTOM,
       inX && p.y < area.bottom + kMargin && p.y >= area.bottom - across - kMargin},
      {CBRS_ALIGN_LEFT, AFX_IDW_DOCKBAR_LEFT, inY && p.x >= area.left - kMargin && p.x < area.left + down + kMargin},
      {CBRS_ALIGN_RIGHT, AFX_IDW_DOCKBAR_RIGHT,
       inY && p.x < area.right + kMargin && p.x >= area.right - down - kMargin}};
  // The nearest of the sides the point is near.
  UINT best = 0;
  long bestDistance = 0;
  for (const auto& s : sides) {
    if (!s.near || !(allowed & s.side)) continue;
    const long d = s.side == CBRS_ALIGN_TOP      ? p.y - area.top
                   : s.side == CBRS_ALIGN_BOTTOM ? area.bottom - p.y
                   : s.side == CBRS_ALIGN_LEFT   ? p.x - area.left
                                                 : area.right - p.x;
    if (!best || std::labs(d) < bestDistance) best = s.id, bestDistance = std::labs(d);
  }
  return best;
}

void CFrameWnd::OnSize(UINT, int, int) { RecalcLayout(); }

void CFrameWnd::OnTimer(UINT_PTR id) {
  if (id == kUpdateTimer) {
    UpdateCommands();
    status_.UpdateIndicators();
  }
}

void CFrameWnd::UpdateCommands() {
  std::vector<UINT> ids;
  for (UINT id : toolbar_.Buttons())
    if (id) ids.push_back(id);
  std::vector<QAction*> actions;
  if (auto* bar = static_cast<QMenuBar*>(menuBar_)) {
    for (QAction* a : bar->findChildren<QAction*>())
      if (a->data().isValid() && a->data().toUInt()) {
        actions.push_back(a);
        ids.push_back(a->data().toUInt());
      }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  states_.clear();
  for (UINT id : ids) {
    CCmdUI ui;
    ui.m_nID = id;
    if (view_) view_->OnUpdateCmdUI(&ui);
    if (!ui.handled) OnUpdateCmdUI(&ui);
    states_.push_back({id, ui.enabled != FALSE, ui.check});
    if (CButton* b = toolbar_.Button(id)) b->EnableWindow(ui.enabled);
  }
  for (QAction* a : actions) {
    UINT id = a->data().toUInt();
    auto it = std::find_if(states_.begin(), states_.end(), [&](const State& s) { return s.id == id; });
    if (it == states_.end()) continue;
    a->setEnabled(it->enabled);
    if (it->check >= 0) {
      a->setCheckable(true);
      a->setChecked(it->check == 1);
    }
  }
}

BOOL CFrameWnd::SetCommandBitmap(UINT id, HBITMAP bitmap) {
  auto* bar = static_cast<QMenuBar*>(menuBar_);
  QImage* img = vandu::BitmapImage(bitmap);
  if (!bar || !img) return FALSE;
  BOOL found = FALSE;
  for (QAction* a : bar->findChildren<QAction*>())
    if (a->data().isValid() && a->data().toUInt() == id) {
      a->setIcon(QIcon(QPixmap::fromImage(*img)));
      found = TRUE;
    }
  return found;
}

bool CFrameWnd::CommandEnabled(UINT id) const {
  for (const State& s : states_)
    if (s.id == id) return s.enabled;
  return true;
}

int CFrameWnd::CommandChecked(UINT id) const {
  for (const State& s : states_)
    if (s.id == id) return s.check;
  return -1;
}

void CFrameWnd::OnUpdateFrameTitle(const CString& documentTitle) {
  SetWindowText(documentTitle.IsEmpty() ? appTitle_ : documentTitle + " - " + appTitle_);
}

BOOL CFrameWnd::PreTranslateMessage(MSG* msg) {
  if ((msg->message == WM_KEYDOWN || msg->message == WM_KEYUP) &&
      (msg->wParam == VK_CAPITAL || msg->wParam == 0x90 || msg->wParam == 0x91))
    status_.UpdateIndicators();
  if (msg->message >= WM_KEYFIRST && msg->message <= WM_KEYLAST && m_hAccelTable &&
      TranslateAcceleratorA(m_hWnd, m_hAccelTable, msg))
    return TRUE;
  return CWnd::PreTranslateMessage(msg);
}

// The view takes a command first; a disabled command does nothing.
BOOL CFrameWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
  UINT id = LOWORD(wParam);
  // A recent file: the application opens it, or it leaves the list.
  if (id >= ID_FILE_MRU_FILE1 && id <= ID_FILE_MRU_LAST && HIWORD(wParam) <= 1 && !lParam) {
    CWinApp* app = AfxGetApp();
    const size_t index = id - ID_FILE_MRU_FILE1;
    if (app && index < app->RecentFiles().size()) {
      const CString path = app->RecentFiles()[index];
      if (!app->OpenDocumentFile(path)) {
        const auto& now = app->RecentFiles();
        for (size_t i = 0; i < now.size(); ++i)
          if (lstrcmpiA(now[i], path) == 0) {
            app->RemoveFromRecentFileList(i);
            break;
          }
      }
    }
    return TRUE;
  }
  // A menu item (0) or an accelerator (1).
  if (HIWORD(wParam) <= 1 && !lParam) {
    UpdateCommands();
    if (!CommandEnabled(id)) return TRUE;
    if (view_) {
      CWnd* v = view_->ViewWindow();
      if (v->FindEntry(WM_COMMAND, 0, id)) {
        v->SendMessage(WM_COMMAND, wParam, lParam);
        return TRUE;
      }
    }
  }
  return CWnd::OnCommand(wParam, lParam);
}

bool vandu::TriggerMenuCommand(CFrameWnd* frame, UINT id) {
  frame->UpdateCommands();
  if (!frame->CommandEnabled(id)) return false;
  frame->SendMessage(WM_COMMAND, id, 0);
  return true;
}
