// The viewer's window: the main frame with its toolbar, status bar and menus,
// and the list view of the open archive's current folder with its commands.
#include <win32/codepage.h>
#include <win32/files.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "HyperlinkStatic.h"
#include "MrvArchiveWin.h"
#include "ViewerApp.h"
#include "ViewerDialogs.h"
#include "ViewerJobs.h"
#include "afxfiledlg.h"
#include "ToolbarImages.h"
#include "DragFolders.h"
#include "ViewerDrag.h"
#include "afxframe.h"
#include "shell_drop.h"
#include "shell_fileinfo.h"

namespace {

class CMrvArchiveWinView : public CListView {
  DECLARE_DYNCREATE(CMrvArchiveWinView)

 public:
  CViewerArchive archive;
  std::string archivePath;
  OperationBlock op;

  void OnInitialUpdate() override;
  void OnUpdateCmdUI(CCmdUI* ui) override;
  void Refresh();
  bool OpenArchive(const std::string& path, const CString& password, const std::string& title);
  void CloseArchive();
  void RemoveDragFolders();
  std::vector<std::string> SelectedNames(bool withUp) const;
  void SetTitle(const CString& t) {
    if (GetDocument()) GetDocument()->SetTitle(t);
  }

 protected:
  afx_msg void OnFileNew();
  afx_msg void OnFileOpen();
  afx_msg void OnAddFile();
  afx_msg void OnMakeSfx();
  afx_msg void OnFileClose();
  afx_msg void OnNewFolder();
  afx_msg void OnAddFolder();
  afx_msg void OnDelete();
  afx_msg void OnExtract();
  afx_msg void OnLargeIcons() { SetMode(LVS_ICON, ID_VIEW_LARGEICON); }
  afx_msg void OnSmallIcons() { SetMode(LVS_SMALLICON, ID_VIEW_SMALLICON); }
  afx_msg void OnList() { SetMode(LVS_LIST, ID_VIEW_LIST); }
  afx_msg void OnDetails() { SetMode(LVS_REPORT, ID_VIEW_DETAILS); }
  afx_msg void OnLButtonDblClk(UINT flags, CPoint p);
  afx_msg void OnContextMenu(CWnd* wnd, CPoint screen);
  afx_msg LRESULT OnDropFiles(WPARAM drop, LPARAM);
  afx_msg void OnBeginDrag(NMHDR* nm, LRESULT* result);
  DECLARE_MESSAGE_MAP()

 private:
  // The file types seen so far: 0 a file without extension, 1 a folder;
  // record i goes with image i of both image lists.
  struct FileTypeRecord {
    std::string extension, typeName;
  };
  int TypeIndex(const std::string& extension);
  void AddType(const std::string& extension, const char* sample, DWORD attributes);
  std::vector<FileTypeRecord> types_;
  std::vector<std::string> dragFolders_;  // of drags out, removed at the close
  CImageList large_, small_;
  void SetMode(DWORD style, UINT id);
  int Column(UINT headerId) const;
  void AddSources(const std::vector<std::string>& paths, bool folder);
  UINT mode_ = ID_VIEW_DETAILS;
  CMenu context_;
  bool initialised_ = false;
};
IMPLEMENT_DYNCREATE(CMrvArchiveWinView, CListView)

BEGIN_MESSAGE_MAP(CMrvArchiveWinView, CListView)
  ON_COMMAND(ID_FILE_NEW, OnFileNew)
  ON_COMMAND(ID_FILE_OPEN, OnFileOpen)
  ON_COMMAND(ID_ADD_FILE, OnAddFile)
  ON_COMMAND(ID_MAKE_SFX, OnMakeSfx)
  ON_COMMAND(ID_FILE_CLOSE, OnFileClose)
  ON_COMMAND(ID_NEW_FOLDER, OnNewFolder)
  ON_COMMAND(ID_ADD_FOLDER, OnAddFolder)
  ON_COMMAND(ID_DELETE, OnDelete)
  ON_COMMAND(ID_EXTRACT, OnExtract)
  ON_COMMAND(ID_VIEW_LARGEICON, OnLargeIcons)
  ON_COMMAND(ID_VIEW_SMALLICON, OnSmallIcons)
  ON_COMMAND(ID_VIEW_LIST, OnList)
  ON_COMMAND(ID_VIEW_DETAILS, OnDetails)
  ON_WM_LBUTTONDBLCLK()
  ON_WM_CONTEXTMENU()
  ON_MESSAGE(WM_DROPFILES, OnDropFiles)
  ON_NOTIFY_REFLECT(LVN_BEGINDRAG, OnBeginDrag)
END_MESSAGE_MAP()

// The columns, images and menu are made once: every new or opened document
// of the frame updates the view again.
void CMrvArchiveWinView::OnInitialUpdate() {
  if (initialised_) return;
  initialised_ = true;
  InsertColumn(0, Text(IDS_COL_NAME), LVCFMT_LEFT, 200);
  InsertColumn(1, Text(IDS_COL_SIZE), LVCFMT_RIGHT, 100);
  InsertColumn(2, Text(IDS_COL_STORED), LVCFMT_RIGHT, 100);
  InsertColumn(3, Text(IDS_COL_TYPE), LVCFMT_LEFT, 150);
  context_.LoadMenu(IDR_CONTEXT);
  SetMode(LVS_REPORT, ID_VIEW_DETAILS);
  large_.Create(32, 32, ILC_COLOR24, 2, 8);
  small_.Create(16, 16, ILC_COLOR24, 2, 8);
  SetImageList(&large_, LVSIL_NORMAL);
  SetImageList(&small_, LVSIL_SMALL);
  AddType("", "", 0);
  AddType("", "", FILE_ATTRIBUTE_DIRECTORY);
  archive.SetPrompt(ArchivePrompt(nullptr));
  DragAcceptFiles(m_hWnd, TRUE);
}

// The shell's icons and type name of a kind of item, asked by attributes only.
void CMrvArchiveWinView::AddType(const std::string& extension, const char* sample, DWORD attributes) {
  FileTypeRecord rec{extension, ""};
  for (UINT size : {SHGFI_LARGEICON, SHGFI_SMALLICON}) {
    SHFILEINFOA info{};
    SHGetFileInfoA(sample, attributes, &info, sizeof info,
                   SHGFI_USEFILEATTRIBUTES | SHGFI_ICON | SHGFI_TYPENAME | size);
    (size == SHGFI_LARGEICON ? large_ : small_).Add(info.hIcon);
    if (info.hIcon) DestroyIcon(info.hIcon);
    rec.typeName = info.szTypeName;
  }
  types_.push_back(rec);
}

int CMrvArchiveWinView::TypeIndex(const std::string& extension) {
  if (extension.empty()) return 0;
  for (size_t i = 2; i < types_.size(); ++i)
    if (types_[i].extension == extension) return static_cast<int>(i);
  AddType(extension, ("x" + extension).c_str(), 0);
  return static_cast<int>(types_.size() - 1);
}

int CMrvArchiveWinView::Column(UINT headerId) const {
  static const UINT headers[] = {IDS_COL_NAME, IDS_COL_SIZE, IDS_COL_STORED, IDS_COL_TYPE};
  for (int i = 0; i < 4; ++i)
    if (headers[i] == headerId) return i;
  return 0;
}

void CMrvArchiveWinView::SetMode(DWORD style, UINT id) {
  ModifyStyle(LVS_TYPEMASK, style);
  mode_ = id;
}

void CMrvArchiveWinView::OnUpdateCmdUI(CCmdUI* ui) {
  switch (ui->m_nID) {
    case ID_FILE_CLOSE:
    case ID_NEW_FOLDER:
    case ID_ADD_FOLDER:
    case ID_ADD_FILE:
    case ID_MAKE_SFX:
      // An archive inside a program is listed and extracted only.
      ui->Enable(archive.IsOpen() && (ui->m_nID == ID_FILE_CLOSE || !archive.ReadOnly()));
      break;
    case ID_DELETE: {
      auto names = SelectedNames(false);
      ui->Enable(archive.IsOpen() && !archive.ReadOnly() && !names.empty());
      break;
    }
    case ID_EXTRACT: ui->Enable(archive.IsOpen() && !SelectedNames(true).empty()); break;
    case ID_VIEW_LARGEICON:
    case ID_VIEW_SMALLICON:
    case ID_VIEW_LIST:
    case ID_VIEW_DETAILS: ui->SetRadio(mode_ == ui->m_nID); break;
    default: break;
  }
}

void CMrvArchiveWinView::Refresh() {
  DeleteAllItems();
  if (!archive.IsOpen()) return;
  const std::string& folder = archive.GetCurrentFolder();
  int row = 0;
  const char* folderType = types_[1].typeName.c_str();
  if (!folder.empty()) {
    InsertItem(row, "..", 1);
    SetItemText(row, Column(IDS_COL_TYPE), folderType);
    ++row;
  }
  for (size_t i : archive.Children(folder)) {
    const auto& e = archive.Entries()[i];
    bool isFolder = e.attributes & FILE_ATTRIBUTE_DIRECTORY;
    std::string leaf = LastLevel(e.name);
    size_t dot = leaf.rfind('.');
    int image = isFolder ? 1 : TypeIndex(dot == std::string::npos ? "" : leaf.substr(dot));
    InsertItem(row, leaf.c_str(), image);
    SetItemText(row, Column(IDS_COL_SIZE), std::to_string(isFolder ? 0 : e.originalSize).c_str());
    SetItemText(row, Column(IDS_COL_STORED), std::to_string(isFolder ? 0 : e.storedSize).c_str());
    SetItemText(row, Column(IDS_COL_TYPE), types_[image].typeName.c_str());
    ++row;
  }
}

std::vector<std::string> CMrvArchiveWinView::SelectedNames(bool withUp) const {
  std::vector<std::string> out;
  for (int i = 0; i < GetItemCount(); ++i) {
    if (!(GetItemState(i, LVIS_SELECTED) & LVIS_SELECTED)) continue;
    std::string name = GetItemText(i, 0).Std();
    if (name != ".." || withUp) out.push_back(name);
  }
  return out;
}

bool CMrvArchiveWinView::OpenArchive(const std::string& path, const CString& password, const std::string& title) {
  SetTitle(Text(IDS_NO_ARCHIVE));
  DWORD err = 0;
  if (!archive.Open(path.c_str(), password, &err)) {
    ::MessageBoxA(AfxGetMainWnd() ? AfxGetMainWnd()->m_hWnd : nullptr, Text(OpenErrorText(err)), Text(IDS_APP_TITLE),
                  MB_ICONERROR);
    return false;
  }
  archivePath = path;
  // The document's file, first among the recent files.
  if (GetDocument()) GetDocument()->SetPathName(path.c_str());
  SetTitle(title.c_str());
  Refresh();
  return true;
}

// One file dropped on an empty window is opened as an archive; dropped items
// go into the open archive's current folder.
LRESULT CMrvArchiveWinView::OnDropFiles(WPARAM wParam, LPARAM) {
  HDROP drop = reinterpret_cast<HDROP>(wParam);
  UINT count = DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0);
  std::vector<std::string> paths;
  for (UINT i = 0; i < count; ++i) {
    char buf[MAX_PATH] = {};
    DragQueryFileA(drop, i, buf, MAX_PATH);
    paths.push_back(buf);
  }
  DragFinish(drop);
  if (count == 1 && !archive.IsOpen()) {
    CPasswordDlg pw(IDS_ENTER_PASSWORD, AfxGetMainWnd());
    if (pw.DoModal() != IDOK) return 0;
    std::string leaf = LastLevel(paths[0]);
    OpenArchive(paths[0], pw.m_password, leaf.substr(0, leaf.rfind('.')));
  } else if (archive.IsOpen() && !archive.ReadOnly() && count > 0) {
    AddSources(paths, false);
  }
  return 0;
}

// The plain files extracted for drags out are overwritten, then deleted.
void CMrvArchiveWinView::RemoveDragFolders() {
  for (const auto& folder : dragFolders_) WipeTree(folder);
  if (!dragFolders_.empty()) RemoveDirectoryA(DragProcessFolder().c_str());
  dragFolders_.clear();
}

void CMrvArchiveWinView::CloseArchive() {
  RemoveDragFolders();
  archive.Close();
  Refresh();
  archivePath.clear();
  if (GetDocument()) GetDocument()->OnNewDocument();  // no file any more
  SetTitle(Text(IDS_NO_ARCHIVE));
}

void CMrvArchiveWinView::OnFileNew() {
  CNewArchiveDlg dlg(AfxGetMainWnd());
  if (dlg.DoModal() != IDOK) return;
  CString folder = dlg.m_folder;
  if (folder.Right(1) == "\\") folder = folder.Left(folder.GetLength() - 1);
  DWORD a = GetFileAttributesA(folder);
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    ::MessageBoxA(AfxGetMainWnd()->m_hWnd, Text(IDS_NO_SUCH_FOLDER), Text(IDS_APP_TITLE), MB_ICONWARNING);
    return;
  }
  CPasswordTwiceDlg pw(IDS_SET_PASSWORD, AfxGetMainWnd());
  if (pw.DoModal() != IDOK) return;
  CString name = dlg.m_fileName;
  if (name.Right(3) != ".vk") name += ".vk";
  std::string path = (folder + "\\" + name).Std();
  DWORD err = 0;
  bool ok =
      archive.Create(path.c_str(), dlg.m_compression == 1 ? 1 : 3, dlg.m_encryption == 1 ? 1 : 2, pw.m_password, &err);
  if (!ok) {
    ::MessageBoxA(AfxGetMainWnd()->m_hWnd, Text(CreateErrorText(err)), Text(IDS_APP_TITLE), MB_ICONERROR);
    SetTitle(Text(IDS_NO_ARCHIVE));
    return;
  }
  archivePath = path;
  SetTitle(name.Left(name.GetLength() - 3));
  Refresh();
}

void CMrvArchiveWinView::OnFileClose() { CloseArchive(); }

// The file the user chooses in the system's open or save dialog.
static bool ChooseFile(bool open, LPCSTR defExt, const std::string& initial, DWORD flags, LPCSTR title, LPCSTR filter,
                       std::string* path) {
  char file[MAX_PATH] = {};
  lstrcpynA(file, initial.c_str(), MAX_PATH);
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = AfxGetMainWnd() ? AfxGetMainWnd()->m_hWnd : nullptr;
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.lpstrTitle = title;
  ofn.Flags = flags;
  ofn.lpstrDefExt = defExt;
  ofn.lpstrFilter = filter;
  if (!(open ? GetOpenFileNameA(&ofn) : GetSaveFileNameA(&ofn))) return false;
  *path = file;
  return true;
}

// The file title as the open dialog gives it: the file name without its extension.
static std::string FileTitleOf(const std::string& path) {
  std::string leaf = path.substr(path.find_last_of('\\') + 1);
  size_t dot = leaf.rfind('.');
  return dot != std::string::npos && dot > 0 ? leaf.substr(0, dot) : leaf;
}

void CMrvArchiveWinView::OnFileOpen() {
  CString title = Text(IDS_OPEN_TITLE);
  std::string chosen;
  CString filter = Text(IDS_OPEN_FILTER);
  if (!ChooseFile(true, "vk", "", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, title, filter, &chosen)) return;
  CPasswordDlg pw(IDS_ENTER_PASSWORD, AfxGetMainWnd());
  if (pw.DoModal() != IDOK) return;
  OpenArchive(chosen, pw.m_password, FileTitleOf(chosen));
}

void CMrvArchiveWinView::OnAddFile() {
  std::string path;
  if (!ChooseFile(true, "txt", "", OFN_HIDEREADONLY | OFN_NODEREFERENCELINKS, nullptr, "All Files(*.*)|*.*||", &path))
    return;
  if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    ::MessageBoxA(AfxGetMainWnd()->m_hWnd, CString(path.c_str()) + Text(IDS_MISSING_OR_LONG), Text(IDS_NOTE),
                  MB_ICONINFORMATION);
    return;
  }
  AddSources({path}, false);
}

// Writes the open archive behind the installed stub as a program.
void CMrvArchiveWinView::OnMakeSfx() {
  std::string suggested = archivePath.size() > 3 ? archivePath.substr(0, archivePath.size() - 3) + ".exe" : "";
  std::string output;
  if (!ChooseFile(false, "exe", suggested, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, nullptr, nullptr, &output)) return;
  op.Reset(Text(IDS_SFX_BUILDING));
  std::string stub = ProgramFolder() + "UnpackstubHeader";
  RunWithProgress(
      op, [&] { SfxBuildJob(archive, op, stub, output); }, true, AfxGetMainWnd(), IDS_APP_TITLE);
}

void CMrvArchiveWinView::OnNewFolder() {
  CNewFolderDlg dlg(AfxGetMainWnd());
  if (dlg.DoModal() != IDOK) return;
  std::string name = dlg.m_name.Std();
  HWND main = AfxGetMainWnd()->m_hWnd;
  if (name.empty() || name.find_first_of("\\/:*?\"<>|") != std::string::npos) {
    ::MessageBoxA(main, Text(IDS_BAD_FOLDER_NAME), Text(IDS_APP_TITLE), MB_OK);
    return;
  }
  if (archive.GetCurrentFolder().size() + name.size() >= MAX_PATH) {
    ::MessageBoxA(main, Text(IDS_FOLDER_TOO_LONG), Text(IDS_NOTE), MB_OK);
    return;
  }
  if (!archive.NewFolder(name)) {
    ::MessageBoxA(main, Text(IDS_FOLDER_EXISTS), Text(IDS_APP_TITLE), MB_OK);
    return;
  }
  archive.Commit();
  Refresh();
}

void CMrvArchiveWinView::AddSources(const std::vector<std::string>& paths, bool) {
  op.Reset(Text(IDS_SIZING));
  bool refused = false;
  std::vector<std::string> stored;
  std::string folder = archive.GetCurrentFolder();
  // A worker that cannot be started adds nothing: no choice about sources
  // that are not in the archive.
  if (!RunWithProgress(
          op, [&] { refused = !AddSourcesJob(archive, op, paths, folder, true, true, &stored); }, false,
          AfxGetMainWnd(), IDS_APP_TITLE))
    return;
  Refresh();
  if (op.Cancelled()) {
    ::MessageBoxA(AfxGetMainWnd()->m_hWnd, op.Status(), Text(IDS_APP_TITLE), MB_OK);
    return;
  }
  // Only sources that are whole in the archive may be removed: one that
  // stayed out (a declined replacement, an unreadable file) is kept.
  if (!refused && !stored.empty()) KeepOrRemoveSources(stored, AfxGetMainWnd());
}

void CMrvArchiveWinView::OnAddFolder() {
  std::string path;
  if (!ChooseFolder(AfxGetMainWnd(), &path)) return;
  AddSources({path}, true);
}

void CMrvArchiveWinView::OnDelete() {
  auto names = SelectedNames(false);
  if (names.empty()) return;
  if (::MessageBoxA(AfxGetMainWnd()->m_hWnd, Text(IDS_ASK_DELETE), Text(IDS_NOTE), MB_YESNO | MB_ICONINFORMATION) !=
      IDYES)
    return;
  for (const auto& n : names) archive.DeleteEntry(n, false);
  Refresh();
}

void CMrvArchiveWinView::OnExtract() {
  auto names = SelectedNames(true);
  if (names.empty()) return;
  std::string dest;
  if (!ChooseFolder(AfxGetMainWnd(), &dest)) return;
  op.Reset(Text(IDS_SIZING));
  op.path = dest;
  RunWithProgress(
      op, [&] { ExtractEntriesJob(archive, op, names); }, true, AfxGetMainWnd(), IDS_APP_TITLE);
}

// A double click on a folder row goes into it ("..": up).
void CMrvArchiveWinView::OnLButtonDblClk(UINT, CPoint p) {
  for (int i = 0; i < GetItemCount(); ++i) {
    CRect rc;
    GetItemRect(i, &rc, LVIR_BOUNDS);
    if (!rc.PtInRect(p)) continue;
    if (GetItemText(i, Column(IDS_COL_TYPE)) != types_[1].typeName.c_str()) return;
    archive.ChangeFolder(GetItemText(i, 0).Std());
    Refresh();
    return;
  }
}

// Entries dragged out are offered as files of a temporary folder and
// extracted there when they are dropped on a target that takes them.
void CMrvArchiveWinView::OnBeginDrag(NMHDR*, LRESULT* result) {
  *result = 0;
  std::string temp = DragTempFolder();
  if (temp.empty()) return;
  std::vector<std::string> names = SelectedNames(true);
  HGLOBAL files = DragFileList(temp, names);
  if (!files) return;
  names.erase(std::remove(names.begin(), names.end(), std::string("..")), names.end());
  auto* data = new CArchiveDataObject(files);
  auto* source = new CArchiveDropSource(temp, [this, names](const std::string& folder) {
    op.Reset(Text(IDS_SIZING));
    op.path = folder;
    return RunWithProgress(
        op, [this, &names] { ExtractEntriesJob(archive, op, names); }, false, AfxGetMainWnd(), IDS_APP_TITLE, false);
  });
  DWORD effect = DROPEFFECT_NONE;
  DoDragDrop(data, source, DROPEFFECT_COPY, &effect);
  source->Release();
  data->Release();
  // The target may still be copying: the folder goes when the archive closes.
  if (!RemoveDirectoryA(temp.c_str())) dragFolders_.push_back(temp);
}

// At the cursor, or 5 pixels right of and below the list's corner when the
// keyboard asked.
void CMrvArchiveWinView::OnContextMenu(CWnd*, CPoint s) {
  CMenu* popup = context_.GetSubMenu(0);
  if (!popup) return;
  if (auto* f = dynamic_cast<CFrameWnd*>(AfxGetMainWnd())) f->UpdateCommands();
  if (s.x == -1 && s.y == -1) {
    s = CPoint(5, 5);
    ClientToScreen(&s);
  }
  popup->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, s.x, s.y, AfxGetMainWnd());
}

// The About box: the program's icon, name and version, the maker's line and
// the maker's web address as a link.
class CViewerAboutDlg : public CDialog {
 public:
  explicit CViewerAboutDlg(CWnd* parent) : CDialog(IDD_ABOUTBOX, parent) {}
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    CString address;
    GetDlgItemText(IDC_HOMEPAGE, address);
    link.adjustToFit = FALSE;  // the template's width holds the address
    link.SubclassDlgItem(IDC_HOMEPAGE, this);
    link.SetURL(address);
    return TRUE;
  }
  HyperlinkStatic link;
};

class CMainFrame : public CFrameWnd {
  DECLARE_DYNCREATE(CMainFrame)

 public:
  CMrvArchiveWinView* View() const { return dynamic_cast<CMrvArchiveWinView*>(GetActiveView()); }

  // The frame with its view (made by the document template), the toolbar's
  // images and docking, the status panes and the menu pictures.
  BOOL LoadFrame(UINT id, CCreateContext* context) override {
    if (!CFrameWnd::LoadFrame(id, context) || !View()) return FALSE;
    // Normal, hot and disabled looks of the 40 x 40 button images, magenta see-through.
    if (MakeToolbarImageLists(IDB_TOOLBAR, 40, RGB(255, 0, 255), images_))
      toolbar_.SetImageLists(&images_.normal, &images_.hot, &images_.disabled);
    // The toolbar docks on any side of the frame.
    toolbar_.EnableDocking(CBRS_ALIGN_ANY);
    EnableDocking(CBRS_ALIGN_ANY);
    DockControlBar(&toolbar_);
    // The message area and the Caps Lock, Num Lock and Scroll Lock panes.
    static const UINT indicators[] = {ID_SEPARATOR, ID_INDICATOR_CAPS, ID_INDICATOR_NUM, ID_INDICATOR_SCRL};
    if (!status_.SetIndicators(indicators, 4)) return FALSE;
    static const UINT bitmaps[][2] = {
        {ID_NEW_FOLDER, IDB_MENU_NEW_FOLDER}, {ID_ADD_FOLDER, IDB_MENU_ADD_FOLDER}, {ID_ADD_FILE, IDB_MENU_ADD_FILE},
        {ID_DELETE, IDB_MENU_DELETE},         {ID_EXTRACT, IDB_MENU_EXTRACT},       {ID_MAKE_SFX, IDB_MENU_SFX},
        {ID_FILE_NEW, IDB_MENU_NEW},          {ID_FILE_OPEN, IDB_MENU_OPEN},        {ID_APP_ABOUT, IDB_MENU_ABOUT}};
    for (const auto& b : bitmaps) {
      menuBitmaps_[&b - bitmaps].LoadBitmap(b[1]);
      SetCommandBitmap(b[0], static_cast<HBITMAP>(menuBitmaps_[&b - bitmaps]));
    }
    RecalcLayout();
    WidenToToolbar();
    return TRUE;
  }

  // As wide as the docked toolbar's buttons, so that the last one is not cut
  // at the window's edge.
  void WidenToToolbar() {
    const std::vector<UINT>& ids = toolbar_.Buttons();
    CButton* last = ids.empty() ? nullptr : toolbar_.Button(ids.back());
    if (!last) return;
    CRect button, client, window;
    last->GetWindowRect(&button);
    ScreenToClient(&button);
    GetClientRect(&client);
    const int missing = button.right + 6 - client.right;
    if (missing <= 0) return;
    GetWindowRect(&window);
    SetWindowPos(nullptr, 0, 0, window.Width() + missing, window.Height(), SWP_NOMOVE | SWP_NOZORDER);
    RecalcLayout();
  }
  void OnUpdateCmdUI(CCmdUI* ui) override {
    if (ui->m_nID == ID_VIEW_TOOLBAR) ui->SetCheck(toolbar_.IsWindowVisible());
    if (ui->m_nID == ID_VIEW_STATUS_BAR) ui->SetCheck(status_.IsWindowVisible());
  }

 protected:
  ToolbarImageLists images_;
  CBitmap menuBitmaps_[9];
  afx_msg void OnClose() {
    if (CMrvArchiveWinView* view = View()) view->CloseArchive();
    DestroyWindow();
    PostQuitMessage(0);
  }
  afx_msg void OnExit() { OnClose(); }
  afx_msg void OnToggleToolbar() {
    toolbar_.ShowWindow(toolbar_.IsWindowVisible() ? SW_HIDE : SW_SHOW);
    RecalcLayout();
  }
  afx_msg void OnToggleStatus() {
    status_.ShowWindow(status_.IsWindowVisible() ? SW_HIDE : SW_SHOW);
    RecalcLayout();
  }
  afx_msg void OnAbout() {
    CViewerAboutDlg about(this);
    about.DoModal();
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CMainFrame, CFrameWnd)
  ON_WM_CLOSE()
  ON_COMMAND(ID_APP_EXIT, OnExit)
  ON_COMMAND(ID_VIEW_TOOLBAR, OnToggleToolbar)
  ON_COMMAND(ID_VIEW_STATUS_BAR, OnToggleStatus)
  ON_COMMAND(ID_APP_ABOUT, OnAbout)
END_MESSAGE_MAP()
IMPLEMENT_DYNCREATE(CMainFrame, CFrameWnd)

// The document has no data of its own: its title names the archive open in
// its view.
class CMrvArchiveWinDoc : public CDocument {
  DECLARE_DYNCREATE(CMrvArchiveWinDoc)

 public:
  CMrvArchiveWinView* View() const {
    return Views().empty() ? nullptr : dynamic_cast<CMrvArchiveWinView*>(Views().front());
  }
  // A recent file: its password asked, then opened in the view. A file that
  // is gone fails (and leaves the recent files); a declined password or a
  // failed open keep the view as it is.
  BOOL OnOpenDocument(LPCSTR path) override {
    CMrvArchiveWinView* view = View();
    if (!view || GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) return FALSE;
    CPasswordDlg pw(IDS_ENTER_PASSWORD, frame);
    if (pw.DoModal() == IDOK) {
      view->CloseArchive();
      view->OpenArchive(path, pw.m_password, LastLevel(path));
      pw.m_password = CString('\0', pw.m_password.GetLength());
    }
    return TRUE;
  }
  // Named only by the archive its view has open.
  void SetPathName(LPCSTR path, BOOL addToMRU) override {
    CMrvArchiveWinView* view = View();
    if (view && path && view->archivePath == path) CDocument::SetPathName(path, addToMRU);
  }
};
IMPLEMENT_DYNCREATE(CMrvArchiveWinDoc, CDocument)

}  // namespace

CDocTemplate* MakeViewerDocTemplate() {
  return new CSingleDocTemplate(IDR_MAINFRAME, RUNTIME_CLASS(CMrvArchiveWinDoc), RUNTIME_CLASS(CMainFrame),
                                RUNTIME_CLASS(CMrvArchiveWinView));
}

bool RunViewerWindow(const std::string& path) {
  CWinApp* app = AfxGetApp();
  if (!app) return false;
  // The frame, view and document come from the new-document command.
  app->OnFileNew();
  auto* frame = dynamic_cast<CMainFrame*>(app->m_pMainWnd);
  CMrvArchiveWinView* view = frame ? frame->View() : nullptr;
  if (!view) return false;
  view->SetTitle(Text(IDS_NO_ARCHIVE));
  if (!path.empty()) {
    // Asked, and a failure told, with no owner window: the frame becomes the
    // main window again afterwards.
    app->m_pMainWnd = nullptr;
    CPasswordDlg pw(IDS_ENTER_PASSWORD, nullptr);
    if (pw.DoModal() == IDOK) {
      char full[MAX_PATH] = {};
      DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
      bool found = n && n < MAX_PATH && GetFileAttributesA(full) != INVALID_FILE_ATTRIBUTES;
      view->OpenArchive(found ? full : path, pw.m_password, LastLevel(found ? full : path));
      pw.m_password = CString('\0', pw.m_password.GetLength());
    }
    app->m_pMainWnd = frame;
  }
  frame->ShowWindow(SW_SHOW);
  if (path.empty()) frame->SendMessage(WM_COMMAND, ID_FILE_NEW, 0);
  return true;
}
