// The machine's file view: the drives of the machine, or the items of one
// folder, one row each, with the overlay icon that the registered overlay
// handlers give the item, and the context menu that the registered
// context-menu handlers build for the selection (right click). Hidden items
// are not shown. A double click opens a drive or folder, or opens a file as
// the shell does (a program starts); Backspace goes up; F5 asks everything anew,
// and so does a look every second that finds the folder or the drives
// changed, as the shell's change notifications would.
// Selected items can be dragged to other programs as a file list; file lists
// dropped on a folder's view are copied into that folder, a file of the
// same name replaced only when the user says so.
//
// Command line: shellview [FOLDER]
#include <afxwin.h>
#include <objbase.h>
#include <ole2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "vandu/com_object.h"
#include "vandu/shellhost.h"

namespace {

constexpr int kRowHeight = 24;
constexpr int kIconSize = 16;
// Posted to the view: rows are rebuilt outside the handlers of the rows.
constexpr UINT WM_VIEW_OPEN = WM_APP + 1;  // wParam: the row's index
constexpr UINT WM_VIEW_REFRESH = WM_APP + 2;
constexpr UINT_PTR kLookTimer = 1;
constexpr UINT kLookMs = 1000;

struct Entry {
  std::u16string path;  // the item's full path ("E:\" for a drive)
  std::string label;    // what the row shows (ANSI)
  bool folder = false;
  bool operator==(const Entry&) const = default;
};

// The first icon group of a module, as an icon file with an index names it.
HICON OverlayIcon(const vandu::shell::Overlay& o) {
  static std::vector<std::pair<std::u16string, HICON>> cache;
  for (auto& [file, icon] : cache)
    if (file == o.iconFile) return icon;
  HICON icon = nullptr;
  if (HMODULE m = LoadLibraryW(o.iconFile.c_str())) {
    int seen = 0;
    for (int id = 1; id < 0x8000 && !icon; ++id)
      if (FindResourceA(m, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(14)) && seen++ == o.iconIndex)
        icon = LoadIconA(m, MAKEINTRESOURCEA(id));
  }
  cache.emplace_back(o.iconFile, icon);
  return icon;
}

class CFileView;

// One row: the item's name as its window text, so that tests find it.
class CItemRow : public CWnd {
 public:
  CItemRow(CFileView* view, size_t index) : view_(view), index_(index) {}
  void OnPaint();
  void OnLButtonDown(UINT flags, CPoint p);
  void OnLButtonUp(UINT flags, CPoint p);
  void OnMouseMove(UINT flags, CPoint p);
  void OnLButtonDblClk(UINT flags, CPoint p);
  void OnRButtonUp(UINT flags, CPoint p);
  HICON overlay = nullptr;
  bool selected = false;
  DECLARE_MESSAGE_MAP()

 private:
  CFileView* view_;
  size_t index_;
  bool pressed_ = false, selectAlone_ = false;
  CPoint pressAt_;
};

BEGIN_MESSAGE_MAP(CItemRow, CWnd)
  ON_WM_PAINT()
  ON_WM_LBUTTONDOWN()
  ON_WM_LBUTTONUP()
  ON_WM_MOUSEMOVE()
  ON_WM_LBUTTONDBLCLK()
  ON_WM_RBUTTONUP()
END_MESSAGE_MAP()

class CFileView : public CWnd {
 public:
  void Show(std::u16string folder);
  void Refresh() { Show(folder_); }
  void Up();
  void Select(size_t index, bool add);
  void Open(size_t index);
  void ContextMenu(size_t index, CPoint screen);
  void DragSelection();
  // Copies dropped files into the folder shown.
  bool TakesDrops() const { return !folder_.empty(); }
  void CopyHere(const std::vector<std::u16string>& paths);
  const Entry& EntryAt(size_t i) const { return entries_[i]; }
  void OnKeyDown(UINT key, UINT repeat, UINT flags);
  void OnContextMenu(CWnd* wnd, CPoint screen);
  void OnLButtonDown(UINT, CPoint) { SetFocus(); }
  void OnTimer(UINT_PTR id) {
    if (id == kLookTimer && List(folder_) != entries_) Refresh();
  }
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_VIEW_OPEN) {
      size_t i = static_cast<size_t>(wParam);
      if (i >= entries_.size()) return 0;
      if (entries_[i].folder)
        Show(entries_[i].path);
      else
        Run(entries_[i]);
      return 0;
    }
    if (msg == WM_VIEW_REFRESH) {
      Refresh();
      return 0;
    }
    return CWnd::WindowProc(msg, wParam, lParam);
  }
  DECLARE_MESSAGE_MAP()

 private:
  static std::vector<Entry> List(const std::u16string& folder);
  void Run(const Entry& e);
  std::u16string folder_;  // empty: the drives
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<CItemRow>> rows_;
};

BEGIN_MESSAGE_MAP(CFileView, CWnd)
  ON_WM_KEYDOWN()
  ON_WM_CONTEXTMENU()
  ON_WM_LBUTTONDOWN()
  ON_WM_TIMER()
END_MESSAGE_MAP()

void CItemRow::OnPaint() {
  CPaintDC dc(this);
  CRect rc;
  GetClientRect(&rc);
  dc.FillSolidRect(&rc, selected ? RGB(204, 228, 247) : RGB(255, 255, 255));
  const Entry& e = view_->EntryAt(index_);
  int y = (kRowHeight - kIconSize) / 2;
  // The item's own icon: a folder or a drive, drawn plainly.
  CRect icon(6, y, 6 + kIconSize, y + kIconSize);
  dc.FillSolidRect(&icon, e.folder ? RGB(240, 200, 90) : RGB(200, 200, 200));
  if (overlay) dc.DrawIconEx(6, y, overlay, kIconSize, kIconSize);
  dc.SetBkMode(TRANSPARENT);
  dc.SetTextColor(RGB(0, 0, 0));
  CRect text(30, 0, rc.right, rc.bottom);
  dc.DrawText(e.label.c_str(), static_cast<int>(e.label.size()), &text, DT_SINGLELINE | DT_VCENTER | DT_LEFT);
}

void CItemRow::OnLButtonDown(UINT flags, CPoint p) {
  // A press on a selected row keeps the selection for a drag.
  selectAlone_ = selected && !(flags & MK_CONTROL);
  if (!selectAlone_) view_->Select(index_, flags & MK_CONTROL);
  pressed_ = true;
  pressAt_ = p;
  view_->SetFocus();
}

void CItemRow::OnLButtonUp(UINT, CPoint) {
  if (pressed_ && selectAlone_) view_->Select(index_, false);
  pressed_ = false;
}

void CItemRow::OnMouseMove(UINT flags, CPoint p) {
  if (!pressed_ || !(flags & MK_LBUTTON)) return;
  if (std::abs(p.x - pressAt_.x) <= 4 && std::abs(p.y - pressAt_.y) <= 4) return;
  pressed_ = false;
  view_->DragSelection();
}

void CItemRow::OnLButtonDblClk(UINT, CPoint) { view_->Open(index_); }

void CItemRow::OnRButtonUp(UINT, CPoint p) {
  if (!selected) view_->Select(index_, false);
  ClientToScreen(&p);
  view_->ContextMenu(index_, p);
}

std::vector<Entry> CFileView::List(const std::u16string& folder) {
  std::vector<Entry> entries;
  if (folder.empty()) {
    DWORD mask = GetLogicalDrives();
    for (int d = 0; d < 26; ++d) {
      if (!(mask & (1u << d))) continue;
      char16_t root[4] = {char16_t('A' + d), ':', '\\', 0};
      char16_t name[MAX_PATH + 1] = {};
      GetVolumeInformationW(root, name, MAX_PATH, nullptr, nullptr, nullptr, nullptr, 0);
      std::u16string label = std::u16string(name) + u" (" + char16_t('A' + d) + u":)";
      entries.push_back({root, vandu::WideToGbk(label), true});
    }
    return entries;
  }
  WIN32_FIND_DATAW fd;
  std::u16string base = folder.back() == '\\' ? folder : folder + u"\\";
  HANDLE h = FindFirstFileW((base + u"*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::u16string n(fd.cFileName);
      // Hidden items (the box images' folder among them) are not shown, as
      // the shell's default view leaves them out.
      if (n == u"." || n == u".." || (fd.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN)) continue;
      entries.push_back({base + n, vandu::WideToGbk(n), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.folder != b.folder ? a.folder : a.label < b.label; });
  return entries;
}

void CFileView::Show(std::u16string folder) {
  folder_ = folder;
  rows_.clear();
  entries_ = List(folder_);
  // Every item shown is put to the overlay handlers, as the shell does.
  vandu::shell::OverlayHandlers overlays;
  CRect rc;
  GetClientRect(&rc);
  for (size_t i = 0; i < entries_.size(); ++i) {
    auto row = std::make_unique<CItemRow>(this, i);
    CRect r(0, static_cast<int>(i) * kRowHeight, rc.right, static_cast<int>(i + 1) * kRowHeight);
    row->Create(nullptr, entries_[i].label.c_str(), WS_CHILD | WS_VISIBLE, r, this, static_cast<UINT>(1000 + i));
    const auto* o = overlays.OverlayOf(entries_[i].path, entries_[i].folder ? FILE_ATTRIBUTE_DIRECTORY : 0);
    row->overlay = o ? OverlayIcon(*o) : nullptr;
    rows_.push_back(std::move(row));
  }
  std::string title = vandu::WideToGbk(folder.empty() ? u"我的电脑" : folder);
  GetParent()->SetWindowText(title.c_str());
}

void CFileView::Up() {
  if (folder_.empty()) return;
  std::u16string f = folder_;
  if (f.size() <= 3) {
    Show(u"");
    return;
  }
  if (f.back() == '\\') f.pop_back();
  size_t k = f.find_last_of(u'\\');
  Show(k == std::u16string::npos ? u"" : f.substr(0, k + 1 == 3 ? 3 : k));
}

void CFileView::Select(size_t index, bool add) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    bool s = i == index ? (add ? !rows_[i]->selected : true) : (add && rows_[i]->selected);
    if (s != rows_[i]->selected) {
      rows_[i]->selected = s;
      rows_[i]->Invalidate();
    }
  }
}

void CFileView::Open(size_t index) { PostMessage(WM_VIEW_OPEN, index, 0); }

// A file opens as the shell opens it: a program starts in its own folder.
void CFileView::Run(const Entry& e) {
  const auto r = reinterpret_cast<intptr_t>(
      ShellExecuteW(m_hWnd, u"open", e.path.c_str(), nullptr, folder_.c_str(), SW_SHOWNORMAL));
  if (r > 32) return;
  const std::u16string why =
      r == SE_ERR_NOASSOC ? u"没有与之关联的程序来执行该操作。" : u"找不到该文件，或无权打开它。";
  const std::u16string name = e.path.substr(e.path.find_last_of(u'\\') + 1);
  ::MessageBoxA(m_hWnd, vandu::WideToGbk(e.path + u"\n\n" + why).c_str(), vandu::WideToGbk(name).c_str(),
                MB_OK | MB_ICONEXCLAMATION);
}

void CFileView::ContextMenu(size_t, CPoint screen) {
  std::vector<std::u16string> selection;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i]->selected) selection.push_back(entries_[i].path);
  if (selection.empty()) return;
  HMENU menu = CreatePopupMenu();
  UINT cmd = 0;
  {
    vandu::shell::ContextMenu handlers(selection, menu, 1);
    if (GetMenuItemCount(menu) > 0)
      cmd = static_cast<UINT>(
          ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, screen.x, screen.y, 0, m_hWnd, nullptr));
    if (cmd) handlers.Invoke(cmd, m_hWnd);
  }
  DestroyMenu(menu);
  if (cmd) PostMessage(WM_VIEW_REFRESH, 0, 0);
}

namespace {
// Drops when the button is released, ends on Escape.
class PlainDropSource final : public vandu::ComObject<IDropSource, IID_IDropSource> {
 public:
  HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL escape, DWORD keys) override {
    if (escape) return DRAGDROP_S_CANCEL;
    return keys & MK_LBUTTON ? S_OK : DRAGDROP_S_DROP;
  }
  HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD) override { return DRAGDROP_S_USEDEFAULTCURSORS; }
};

// Takes file lists on a folder's view and copies them there.
class FolderDropTarget final : public vandu::ComObject<IDropTarget, IID_IDropTarget> {
 public:
  explicit FolderDropTarget(CFileView* view) : view_(view) {}
  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    FORMATETC f{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    files_ = data && data->QueryGetData(&f) == S_OK;
    *effect = Effect(*effect);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD* effect) override {
    *effect = Effect(*effect);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragLeave() override {
    files_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    *effect = Effect(*effect);
    files_ = false;
    if (*effect == DROPEFFECT_NONE || !data) return S_OK;
    FORMATETC f{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM m{};
    if (data->GetData(&f, &m) != S_OK) {
      *effect = DROPEFFECT_NONE;
      return S_OK;
    }
    std::vector<std::u16string> paths;
    UINT n = DragQueryFileW(m.hGlobal, 0xFFFFFFFFu, nullptr, 0);
    for (UINT i = 0; i < n; ++i) {
      std::u16string p(DragQueryFileW(m.hGlobal, i, nullptr, 0), u'\0');
      DragQueryFileW(m.hGlobal, i, p.data(), static_cast<UINT>(p.size() + 1));
      if (!p.empty()) paths.push_back(p);
    }
    ReleaseStgMedium(&m);
    view_->CopyHere(paths);
    return S_OK;
  }

 private:
  DWORD Effect(DWORD allowed) const {
    return files_ && view_->TakesDrops() && (allowed & DROPEFFECT_COPY) ? DROPEFFECT_COPY : DROPEFFECT_NONE;
  }
  CFileView* view_;
  bool files_ = false;
};
}  // namespace

void CFileView::DragSelection() {
  std::vector<std::u16string> selection;
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i]->selected) selection.push_back(entries_[i].path);
  if (selection.empty()) return;
  IDataObject* data = vandu::shell::CreateHDropDataObject(selection);
  if (!data) return;
  auto* source = new PlainDropSource;
  DWORD effect = DROPEFFECT_NONE;
  DoDragDrop(data, source, DROPEFFECT_COPY, &effect);
  source->Release();
  data->Release();
}

// The view's question before a copy replaces a file of the same name.
HWND g_asking = nullptr;
BOOL AskReplace(LPCWSTR target) {
  const std::u16string t = target;
  const std::u16string name = t.substr(t.find_last_of(u'\\') + 1);
  const std::u16string text = u"此文件夹已包含一个名为“" + name + u"”的文件。\n\n要用这个文件替换现有文件吗？";
  return ::MessageBoxA(g_asking, vandu::WideToGbk(text).c_str(), vandu::WideToGbk(u"确认文件替换").c_str(),
                       MB_YESNO | MB_ICONQUESTION) == IDYES;
}

void CFileView::CopyHere(const std::vector<std::u16string>& paths) {
  if (paths.empty() || folder_.empty()) return;
  g_asking = m_hWnd;
  vandu::SetFileOperationConfirm(AskReplace);
  std::u16string from;
  for (const auto& p : paths) from += p + u'\0';
  from += u'\0';
  std::u16string to = folder_ + u'\0' + u'\0';
  SHFILEOPSTRUCTW op{};
  op.hwnd = m_hWnd;
  op.wFunc = FO_COPY;
  op.pFrom = from.c_str();
  op.pTo = to.c_str();
  SHFileOperationW(&op);
  vandu::SetFileOperationConfirm(nullptr);
  PostMessage(WM_VIEW_REFRESH, 0, 0);
}

void CFileView::OnKeyDown(UINT key, UINT, UINT) {
  if (key == VK_BACK) Up();
  if (key == VK_F1 + 4) Refresh();                 // F5
  if (key == VK_APPS || key == VK_F10) Default();  // the context menu, by the keyboard
}

// From the keyboard the menu comes up over the first selected row.
void CFileView::OnContextMenu(CWnd*, CPoint screen) {
  if (screen.x != -1 || screen.y != -1) return;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (!rows_[i]->selected) continue;
    CPoint at(5, 5);
    rows_[i]->ClientToScreen(&at);
    ContextMenu(i, at);
    return;
  }
}

class CShellFrame : public CWnd {
 public:
  void OnClose() { PostQuitMessage(0); }
  void OnSetFocus(CWnd*) {
    if (view.m_hWnd) view.SetFocus();
  }
  void OnSize(UINT, int cx, int cy) {
    if (view.m_hWnd) view.MoveWindow(0, 0, cx, cy);
  }
  CFileView view;
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CShellFrame, CWnd)
  ON_WM_CLOSE()
  ON_WM_SETFOCUS()
  ON_WM_SIZE()
END_MESSAGE_MAP()

class CShellViewApp : public CWinApp {
 public:
  std::u16string start;
  BOOL InitInstance() override {
    OleInitialize(nullptr);
    auto* frame = new CShellFrame;
    CRect r(40, 40, 560, 520);
    if (!frame->CreateEx(0, nullptr, vandu::WideToGbk(u"我的电脑").c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, r,
                         nullptr, 0))
      return FALSE;
    CRect client;
    frame->GetClientRect(&client);
    frame->view.Create(nullptr, "", WS_CHILD | WS_VISIBLE, client, frame, 1);
    auto* target = new FolderDropTarget(&frame->view);
    RegisterDragDrop(frame->view.m_hWnd, target);
    target->Release();
    frame->view.Show(start);
    frame->view.SetTimer(kLookTimer, kLookMs, nullptr);
    frame->view.SetFocus();
    m_pMainWnd = frame;
    return TRUE;
  }
  int ExitInstance() override {
    if (m_pMainWnd) RevokeDragDrop(static_cast<CShellFrame*>(m_pMainWnd)->view.m_hWnd);
    OleUninitialize();
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  CShellViewApp app;
  if (argc > 1) app.start = vandu::GbkToWide(argv[1]);
  vandu::EnsureGuiApplication();
  if (!app.InitInstance()) return 1;
  return app.Run();
}
