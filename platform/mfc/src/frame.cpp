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
    if (tip.IsEmpty()) QToolTip::hideText();
    else QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), vandu::ToQt(tip), qobject_cast<QWidget*>(o));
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
}

void CToolBar::SetImageLists(CImageList* normal, CImageList* hot, CImageList* disabled) {
  normal_ = normal;
  hot_ = hot;
  disabled_ = disabled;
  Place();
  Invalidate();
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
      CRect g = Vertical() ? CRect(3, 2 + k * 3, rc.right - 3, 3 + k * 3) : CRect(2 + k * 3, 3, 3 + k * 3, rc.bottom - 3);
      dc.Draw3dRect(&g, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
    }
    return 0;
  }
  // Dragged by a free spot: docks where it is let go.
  if (msg == WM_LBUTTONDOWN && docking_) {
    dragging_ = true;
    SetCapture();
    return 0;
  }
  if (msg == WM_LBUTTONUP && dragging_) {
    dragging_ = false;
    ReleaseCapture();
    auto* frame = dynamic_cast<CFrameWnd*>(GetParent());
    if (!frame) return 0;
    POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    ClientToScreen(&p);
    frame->ScreenToClient(&p);
    CRect rc;
    frame->GetClientRect(&rc);
    struct Near {
      long distance;
      UINT bar;
    } sides[] = {{p.y - rc.top, AFX_IDW_DOCKBAR_TOP},
                 {rc.bottom - p.y, AFX_IDW_DOCKBAR_BOTTOM},
                 {p.x - rc.left, AFX_IDW_DOCKBAR_LEFT},
                 {rc.right - p.x, AFX_IDW_DOCKBAR_RIGHT}};
    const Near* best = &sides[0];
    for (const Near& n : sides)
      if (n.distance < best->distance) best = &n;
    frame->DockControlBar(this, best->bar);
    return 0;
  }
  return CWnd::WindowProc(msg, wParam, lParam);
}

BOOL CToolBar::OnCommand(WPARAM wParam, LPARAM) {
  if (CWnd* p = GetParent()) p->PostMessage(WM_COMMAND, LOWORD(wParam), 0);
  return TRUE;
}

CString CToolBar::TipText(UINT id) {
  CWnd* owner = GetParent();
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
    int vk = p.id == ID_INDICATOR_CAPS ? VK_CAPITAL : p.id == ID_INDICATOR_NUM ? 0x90 : p.id == ID_INDICATOR_SCRL ? 0x91 : 0;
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
  if (m_hAccelTable) DestroyAcceleratorTable(m_hAccelTable);
  for (UINT id : toolbar_.Buttons())
    if (CButton* b = toolbar_.Button(id)) delete b;
}

BOOL CFrameWnd::LoadFrame(UINT id) {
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
        QObject::connect(q, &QMenu::aboutToShow, [this] { UpdateCommands(); });
      }
    }
    menuBar_ = bar;
  }
  m_hAccelTable = LoadAcceleratorsA(AfxGetResourceHandle(), MAKEINTRESOURCEA(id));
  if (!m_hAccelTable) m_hAccelTable = LoadAcceleratorsA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(id));
  if (!toolbar_.CreateAndLoad(this, id)) return FALSE;
  if (!status_.Create(this)) return FALSE;
  SetTimer(kUpdateTimer, 250);
  RecalcLayout();
  return TRUE;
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
  if (toolbar_.m_hWnd) {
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

void CFrameWnd::DockControlBar(CToolBar* bar, UINT dockBarId) {
  if (!bar) return;
  static const std::pair<UINT, DWORD> sides[] = {{AFX_IDW_DOCKBAR_TOP, CBRS_ALIGN_TOP},
                                                 {AFX_IDW_DOCKBAR_BOTTOM, CBRS_ALIGN_BOTTOM},
                                                 {AFX_IDW_DOCKBAR_LEFT, CBRS_ALIGN_LEFT},
                                                 {AFX_IDW_DOCKBAR_RIGHT, CBRS_ALIGN_RIGHT}};
  const DWORD allowed = docking_ & bar->DockingSides();
  for (const auto& [id, side] : sides) {
    if ((dockBarId && id != dockBarId) || !(allowed & side)) continue;
    bar->side_ = side;
    bar->Place();
    bar->Invalidate();
    RecalcLayout();
    return;
  }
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
