// The autorun manager's tab host, its per-box list pages and the dialog that edits one entry.
#include "AutoRunDialogs.h"

#include <cstring>

#include "FixedFileDialog.h"
#include "RemoteServiceStub.h"
#include "nimbra.h"
#include "nimbra_boxtools.h"

namespace {

// Shows one tab per mounted box, each with a list of autorun entries, and edits entries in a modal
// dialog. The manager creates the pages and hands them to the tab host, which owns them and shows
// one at a time. A page keeps its entry list and its list view at the same row indexes, and
// changes are saved when its window is destroyed. The manager and the edit dialog register their
// windows while open and close as cancelled on WM_NOTIFY_KEY_LEFT.
constexpr size_t kMaxPages = 30;

// A control that does not exist gives an empty string, the same as an empty field.
CString Text(CWnd* dialog, int id) {
  CString s;
  if (CWnd* c = dialog->GetDlgItem(id)) c->GetWindowText(s);
  return s;
}

}  // namespace

// ---- CTabPageHost ----

BEGIN_MESSAGE_MAP(CTabPageHost, CTabCtrl)
  ON_WM_LBUTTONDOWN()
  ON_WM_DESTROY()
END_MESSAGE_MAP()

CTabPageHost::~CTabPageHost() {
  // Windows go before the page objects do, so a page's OnDestroy still runs on a complete object.
  for (Entry& e : pages_)
    if (e.page && e.page->m_hWnd) e.page->DestroyWindow();
}

// Takes ownership in every case: a refused page is deleted, so the caller must not use the pointer
// after FALSE. Pages are refused once 30 are held.
BOOL CTabPageHost::AddPage(CDialog* page, UINT templateId, LPCSTR title) {
  if (!page || pages_.size() >= kMaxPages) {
    delete page;
    return FALSE;
  }
  pages_.push_back({std::unique_ptr<CDialog>(page), templateId, title});
  // The page is already counted, so its tab index is the count less one. Before the control has a
  // window no tab is inserted.
  if (m_hWnd) InsertItem(PageCount() - 1, pages_.back().title);
  return TRUE;
}

// The area starts one pixel below the first tab and ends one pixel inside the client area. With
// the fallback tab and a client of 300 x 200 it is 2, 23, 299, 199.
CRect CTabPageHost::PageRect() {
  CRect client;
  GetClientRect(&client);
  RECT tab{};
  if (!GetItemRect(0, &tab) || tab.bottom <= tab.top) {
    tab = {2, 2, 60, 22};  // no tab row reported: leave room for one
  }
  return CRect(tab.left, tab.bottom + 1, client.right - 1, client.bottom - 1);
}

// Call it after the tabs are inserted, since the page area is measured from the tab row. Pages
// that already have a window are only placed again.
void CTabPageHost::CreatePages() {
  CWnd* owner = GetParent();
  const CRect area = PageRect();
  CRect onOwner = area;
  // Pages are children of the tab control's parent, not of the control, so the rectangle goes
  // through screen coordinates into the parent's.
  ClientToScreen(&onOwner);
  if (owner) owner->ScreenToClient(&onOwner);
  for (size_t i = 0; i < pages_.size(); ++i) {
    CDialog* page = pages_[i].page.get();
    // A page that cannot be created is skipped but keeps its index, so tabs and pages still match;
    // ShowPage checks for the missing window.
    if (!page->m_hWnd && !page->Create(pages_[i].templateId, owner)) continue;
    page->SetWindowPos(nullptr, onOwner.left, onOwner.top, onOwner.Width(), onOwner.Height(),
                       SWP_NOZORDER | SWP_NOACTIVATE);
    page->ShowWindow(i == 0 ? SW_SHOW : SW_HIDE);
  }
  shown_ = 0;
  if (!pages_.empty()) SetCurSel(0);
}

void CTabPageHost::ShowPage(int i) {
  // Returning for the page already shown keeps a second click on its tab from moving the focus.
  if (i < 0 || i >= PageCount() || i == shown_) return;
  if (CDialog* old = Page(shown_); old && old->m_hWnd) old->ShowWindow(SW_HIDE);
  shown_ = i;
  if (CDialog* now = Page(i); now && now->m_hWnd) {
    now->ShowWindow(SW_SHOW);
    now->SetFocus();
  }
}

void CTabPageHost::OnLButtonDown(UINT, CPoint) {
  Default();  // the tab control selects the tab under the pointer
  // Read after Default, so it is the new selection. A click beside the tabs leaves it unchanged
  // and ShowPage returns at once.
  const int selected = GetCurSel();
  if (selected >= 0 && selected < PageCount()) ShowPage(selected);
}

void CTabPageHost::OnDestroy() {
  // The page windows belong to the parent, so they would not go down with this control; they are
  // destroyed here.
  for (Entry& e : pages_)
    if (e.page && e.page->m_hWnd) e.page->DestroyWindow();
  CTabCtrl::OnDestroy();
}

// ---- CAutoRunEditDlg ----

BEGIN_MESSAGE_MAP(CAutoRunEditDlg, CDialog)
  ON_COMMAND(IDC_AUTORUN_AS_USER, OnAsUser)
  ON_COMMAND(IDC_AUTORUN_BROWSE, OnBrowse)
  ON_COMMAND(IDC_AUTORUN_OK, OnConfirm)
  ON_COMMAND(IDC_AUTORUN_EXIT, OnExit)
  ON_MESSAGE(WM_NOTIFY_KEY_LEFT, OnKeyLeft)
  ON_WM_DESTROY()
END_MESSAGE_MAP()

CAutoRunEditDlg::CAutoRunEditDlg(IRemoteServiceStub* registry, CWnd* parent)
    : CDialog(IDD_AUTORUN_EDIT, parent), registry_(registry) {}

BOOL CAutoRunEditDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // A user name is what marks an entry as running under an account.
  m_asUser = !m_user.IsEmpty();
  SetDlgItemText(IDC_AUTORUN_PATH, m_path);
  SetDlgItemText(IDC_AUTORUN_USER, m_user);
  SetDlgItemText(IDC_AUTORUN_PASSWORD, m_password);
  // Filled in advance so that an unchanged password passes the comparison in OnConfirm.
  SetDlgItemText(IDC_AUTORUN_CONFIRM, m_asUser ? m_password : CString());
  CheckDlgButton(IDC_AUTORUN_AS_USER, m_asUser ? BST_CHECKED : BST_UNCHECKED);
  EnableUserFields();
  // Centred on the window the page sits in.
  CWnd* owner = m_pParentWnd;
  while (owner && (owner->GetStyle() & WS_CHILD) && owner->GetParent()) owner = owner->GetParent();
  CenterWindow(owner);
  if (registry_) {
    registry_->RegisterWindow(m_hWnd);
    // Remembers that an unregistration is due, so that it happens once whichever way the dialog
    // ends.
    registered_ = true;
  }
  return TRUE;
}

void CAutoRunEditDlg::EnableUserFields() {
  // Read from the check box, because m_asUser is updated only on confirmation.
  const BOOL on = IsDlgButtonChecked(IDC_AUTORUN_AS_USER) == BST_CHECKED;
  for (int id : {IDC_AUTORUN_USER, IDC_AUTORUN_PASSWORD, IDC_AUTORUN_CONFIRM})
    if (CWnd* c = GetDlgItem(id)) c->EnableWindow(on);
}

void CAutoRunEditDlg::OnAsUser() { EnableUserFields(); }

void CAutoRunEditDlg::OnBrowse() {
  CFixedFileDialog dialog(registry_, TRUE, "exe", nullptr, OFN_READONLY, LoadText(IDS_AUTORUN_FILTER), this);
  // The structure keeps a pointer into m_root, which must stay unchanged while the file dialog
  // runs.
  dialog.m_ofn.lpstrInitialDir = m_root;
  if (dialog.DoModal() != IDOK) return;
  const CString chosen = dialog.GetPathName();
  // Only the drive letters are compared, ignoring case: with root "D:\", "d:\a.exe" is taken and
  // "C:\a.exe" is not. The casts matter because toupper is undefined for negative char values.
  if (chosen.IsEmpty() || m_root.IsEmpty() ||
      std::toupper(static_cast<unsigned char>(chosen[0])) != std::toupper(static_cast<unsigned char>(m_root[0])))
    return;  // another drive: ignored
  m_path = chosen;
  SetDlgItemText(IDC_AUTORUN_PATH, m_path);
}

// Copies the fields into the members first and then checks them. When a check fails the dialog
// stays open with the typed text still in its controls.
void CAutoRunEditDlg::OnConfirm() {
  m_path = Text(this, IDC_AUTORUN_PATH);
  m_user = Text(this, IDC_AUTORUN_USER);
  // Wiped before the new text is assigned, since an assignment does not promise to clear the old
  // characters.
  SecureWipe(m_password);
  SecureWipe(m_confirm);
  m_password = Text(this, IDC_AUTORUN_PASSWORD);
  m_confirm = Text(this, IDC_AUTORUN_CONFIRM);
  m_asUser = IsDlgButtonChecked(IDC_AUTORUN_AS_USER) == BST_CHECKED;
  if (m_path.IsEmpty()) {
    ShowStringMessage(this, IDS_AUTORUN_NO_PROGRAM, IDS_WARNING, MB_ICONEXCLAMATION);
    return;
  }
  // Without an account the password fields do not count, so a mismatch left in them cannot block
  // the dialog.
  if (!m_asUser) {
    m_user = "";
    SecureWipe(m_password);
    SecureWipe(m_confirm);
    Finish(IDOK);
    return;
  }
  // "abc" twice is accepted, "abc" and "abd" is a mismatch, and two empty fields get the message
  // for an empty password.
  if (m_password == m_confirm && !m_password.IsEmpty()) {
    SecureWipe(m_confirm);
    Finish(IDOK);
    return;
  }
  ShowStringMessage(this, m_password == m_confirm ? IDS_AUTORUN_EMPTY_PASSWORD : IDS_PASSWORD_MISMATCH, IDS_WARNING,
                    MB_ICONEXCLAMATION);
}

void CAutoRunEditDlg::OnCancel() { Finish(IDCANCEL); }

// The common way out for confirming, cancelling and the key notification. It unregisters while the
// window handle is still valid, and clearing the flag keeps OnDestroy from doing so again.
void CAutoRunEditDlg::Finish(int result) {
  if (registered_) registry_->UnregisterWindow(m_hWnd);
  registered_ = false;
  EndDialog(result);
}

LRESULT CAutoRunEditDlg::OnKeyLeft(WPARAM, LPARAM) {
  Finish(IDCANCEL);
  return 0;
}

void CAutoRunEditDlg::OnDestroy() {
  // Applies when the window is destroyed without passing through Finish.
  if (registered_) registry_->UnregisterWindow(m_hWnd);
  registered_ = false;
  CDialog::OnDestroy();
}

// ---- CAutoRunListPage ----

BEGIN_MESSAGE_MAP(CAutoRunListPage, CDialog)
  ON_COMMAND(IDC_AUTORUN_MODIFY, OnModify)
  ON_COMMAND(IDC_AUTORUN_INSERT, OnInsert)
  ON_COMMAND(IDC_AUTORUN_APPEND, OnAppend)
  ON_COMMAND(IDC_AUTORUN_DELETE, OnDelete)
  ON_NOTIFY(NM_DBLCLK, IDC_AUTORUN_LIST, OnDoubleClick)
  ON_NOTIFY(LVN_ITEMCHANGED, IDC_AUTORUN_LIST, OnItemChanged)
  ON_WM_DESTROY()
END_MESSAGE_MAP()

CAutoRunListPage::CAutoRunListPage(IRemoteServiceStub* registry, char letter)
    : CDialog(IDD_AUTORUN_PAGE, nullptr), registry_(registry), list_(letter) {}

CAutoRunListPage::~CAutoRunListPage() {
  // Covers a changed list that OnDestroy has not saved; after OnDestroy has saved, saved_ is set
  // and nothing is written here.
  if (modified_ && !saved_) list_.Save();
}

BOOL CAutoRunListPage::OnInitDialog() {
  CDialog::OnInitDialog();
  // Attached first, because the columns and rows below are added through view_.
  view_.SubclassDlgItem(IDC_AUTORUN_LIST, this);
  view_.SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
  view_.InsertColumn(0, "", LVCFMT_LEFT, 20);
  view_.InsertColumn(1, LoadText(IDS_AUTORUN_COLUMN_PATH), LVCFMT_LEFT, 200);
  view_.InsertColumn(2, LoadText(IDS_AUTORUN_COLUMN_USER), LVCFMT_LEFT, 100);
  view_.InsertColumn(3, LoadText(IDS_AUTORUN_COLUMN_PASSWORD), LVCFMT_LEFT, 77);
  list_.Load();  // a missing file is an empty list
  for (int i = 0; i < list_.GetCount(); ++i) ShowRow(i, true);
  UpdateCommands();
  return TRUE;
}

// Gives -1 both without a selection and before the view has a window, so callers need one test.
int CAutoRunListPage::SelectedRow() const { return view_.m_hWnd ? view_.GetNextItem(-1, LVNI_SELECTED) : -1; }

// The entry must already be in list_ at this row. With insert a new view row is made and later
// ones move down; otherwise the texts are replaced.
void CAutoRunListPage::ShowRow(int row, bool insert) {
  CString number;
  number.Format("%d", row + 1);
  const AUTORUN_ENTRY& e = list_.GetAt(row);
  if (insert)
    view_.InsertItem(row, number);
  else
    view_.SetItemText(row, 0, number);
  view_.SetItemText(row, 1, e.path.c_str());
  view_.SetItemText(row, 2, e.user.c_str());
  // A fixed row of six stars, so the password's length is not shown.
  view_.SetItemText(row, 3, e.user.empty() ? "" : "******");
}

// After the third of five rows is deleted, from is 2 and the rows at 2 and 3 become "3" and "4".
void CAutoRunListPage::Renumber(int from) {
  for (int i = from; i < view_.GetItemCount(); ++i) {
    CString number;
    number.Format("%d", i + 1);
    view_.SetItemText(i, 0, number);
  }
}

void CAutoRunListPage::UpdateCommands() {
  const BOOL selected = SelectedRow() >= 0;
  for (int id : {IDC_AUTORUN_MODIFY, IDC_AUTORUN_INSERT, IDC_AUTORUN_DELETE})
    if (CWnd* c = GetDlgItem(id)) c->EnableWindow(selected);
  // Appending needs no selection, so it also works on an empty list.
  if (CWnd* c = GetDlgItem(IDC_AUTORUN_APPEND)) c->EnableWindow(TRUE);
}

// The entry is changed only if the dialog was confirmed with a program path; otherwise the
// caller's data stays as it was.
bool CAutoRunListPage::Edit(AUTORUN_ENTRY* entry) {
  CAutoRunEditDlg dialog(registry_, this);
  dialog.m_path = entry->path.c_str();
  dialog.m_user = entry->user.c_str();
  dialog.m_password = entry->password.c_str();
  dialog.m_root.Format("%c:\\", list_.Letter());
  const bool ok = dialog.DoModal() == IDOK && !dialog.m_path.IsEmpty();
  if (ok) {
    entry->path = static_cast<LPCSTR>(dialog.m_path);
    entry->user = static_cast<LPCSTR>(dialog.m_user);
    entry->password = static_cast<LPCSTR>(dialog.m_password);
    // The sealed form from before the edit must not stay beside the new values.
    entry->sealed.clear();
  }
  // Done after a cancel as well, since the dialog was given the password before it opened.
  SecureWipe(dialog.m_password);
  SecureWipe(dialog.m_confirm);
  return ok;
}

void CAutoRunListPage::OnModify() {
  const int row = SelectedRow();
  if (row < 0 || row >= list_.GetCount()) return;
  // A copy is edited, and list_ changes only after confirmation.
  AUTORUN_ENTRY e = list_.GetAt(row);
  if (!Edit(&e)) return;
  list_.GetAt(row) = e;
  ShowRow(row, false);
  view_.SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  modified_ = TRUE;
  UpdateCommands();
}

// Inserts before the selected row or appends at the end. Insertion needs a selection, and it is
// checked before the dialog opens.
void CAutoRunListPage::AddEntry(bool insert) {
  const int selected = SelectedRow();
  if (insert && (selected < 0 || selected > list_.GetCount())) return;
  AUTORUN_ENTRY e;
  if (!Edit(&e)) return;
  const int row = insert ? selected : list_.GetCount();
  // The list comes first, because ShowRow reads the entry back from it.
  list_.InsertAt(row, e);
  ShowRow(row, true);
  // The rows behind the new one have moved down: an insertion at index 1 of three makes the old
  // "2" and "3" into "3" and "4".
  Renumber(row);
  // The old selection is cleared so that SelectedRow, which takes the first selected row, finds
  // the new one.
  for (int i = 0; i < view_.GetItemCount(); ++i) view_.SetItemState(i, 0, LVIS_SELECTED | LVIS_FOCUSED);
  view_.SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  modified_ = TRUE;
  UpdateCommands();
}

void CAutoRunListPage::OnDelete() {
  const int row = SelectedRow();
  if (row < 0 || row >= list_.GetCount()) return;
  // View and list drop the same index, which keeps a view row usable as a list index.
  view_.DeleteItem(row);
  list_.RemoveAt(row);
  Renumber(row);
  modified_ = TRUE;
  UpdateCommands();
}

void CAutoRunListPage::OnDoubleClick(NMHDR*, LRESULT* result) {
  *result = 0;
  // A double click on empty space has no selected row and opens nothing.
  if (SelectedRow() >= 0) OnModify();
}

void CAutoRunListPage::OnItemChanged(NMHDR*, LRESULT* result) {
  *result = 0;
  // Selection changes arrive here, so the buttons follow them without further calls.
  UpdateCommands();
}

void CAutoRunListPage::OnDestroy() {
  if (modified_ && !saved_) {
    list_.Save();  // the result is not shown
    // Keeps the destructor from writing the list a second time.
    saved_ = true;
  }
  CDialog::OnDestroy();
}

// ---- CAutoRunManagerDlg ----

BEGIN_MESSAGE_MAP(CAutoRunManagerDlg, CDialog)
  ON_COMMAND(IDC_AUTORUN_EXIT, OnExit)
  ON_MESSAGE(WM_NOTIFY_KEY_LEFT, OnKeyLeft)
  ON_MESSAGE(WM_SYSCOMMAND, OnSysCommand)
  ON_WM_DESTROY()
END_MESSAGE_MAP()

CAutoRunManagerDlg::CAutoRunManagerDlg(IRemoteService* service, DiskEntryList* boxes, CWnd* parent)
    : CDialog(IDD_AUTORUN_MANAGER, parent),
      service_(service),
      registry_(service ? service->GetRegistry() : nullptr),
      boxes_(boxes) {}

BOOL CAutoRunManagerDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  const CString about = LoadText(IDS_ABOUT_MENU);
  if (HMENU menu = ::GetSystemMenu(m_hWnd, FALSE); menu && !about.IsEmpty()) {
    ::AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuA(menu, MF_STRING, ID_ABOUT_SYSMENU, about);
  }
  icon_ = LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDI_CONSOLE));
  // Message parameter 1 sets the large icon and 0 the small one.
  SendMessage(WM_SETICON, 1, reinterpret_cast<LPARAM>(icon_));
  SendMessage(WM_SETICON, 0, reinterpret_cast<LPARAM>(icon_));
  if (registry_) {
    registry_->RegisterWindow(m_hWnd);
    registered_ = true;
  }
  // Must come before AddPage, which inserts a tab only once the control has a window.
  tabs_.SubclassDlgItem(IDC_AUTORUN_TABS, this);
  if (boxes_) {
    for (const DISK_ENTRY& e : boxes_->Items()) {
      if (e.bMounted != 1) continue;
      CString title;
      // The name may fill its array without a terminating zero, so the length is bounded by the
      // array size.
      const std::string name(e.szName, strnlen(e.szName, sizeof e.szName));
      title.Format(LoadText(IDS_AUTORUN_TAB), name.c_str(), e.nDrive);
      tabs_.AddPage(new CAutoRunListPage(registry_, e.nDrive), IDD_AUTORUN_PAGE, title);
    }
  }
  // Comes after all tabs are in, so that the height of the tab row can be measured.
  tabs_.CreatePages();
  CenterWindow(m_pParentWnd);
  return TRUE;
}

void CAutoRunManagerDlg::OnCancel() {
  // Unregistering comes before EndDialog and clears the flag, so OnDestroy does not repeat it.
  if (registered_) registry_->UnregisterWindow(m_hWnd);
  registered_ = false;
  EndDialog(IDCANCEL);
}

LRESULT CAutoRunManagerDlg::OnKeyLeft(WPARAM, LPARAM) {
  OnCancel();
  return 0;
}

LRESULT CAutoRunManagerDlg::OnSysCommand(WPARAM id, LPARAM) {
  // The system uses the low four bits of a WM_SYSCOMMAND identifier itself, so they are masked off
  // before comparing. The about command ends here, and the others, such as move and close, go on
  // to Default.
  if ((id & 0xFFF0) == ID_ABOUT_SYSMENU) return 0;
  return Default();
}

void CAutoRunManagerDlg::OnDestroy() {
  if (registered_) registry_->UnregisterWindow(m_hWnd);
  registered_ = false;
  CDialog::OnDestroy();
}
