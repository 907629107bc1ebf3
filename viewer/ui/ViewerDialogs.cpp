// The viewer's password, progress, new-archive, new-folder, keep-or-remove and folder-browser dialogs.
#include "ViewerDialogs.h"

#include <win32/clipboard.h>
#include <win32/codepage.h>
#include <win32/files.h>
#include <win32/process.h>
#include <win32/sync.h>

#include <cstring>
#include <memory>

#include <shlobj.h>
#include "ClipboardText.h"
#include "PasteKeys.h"

namespace {

// Holds the viewer's dialogs and the helpers they share for strings, stored settings and folder
// choice. Long work runs on a worker thread that reports through an OperationBlock, while a modal
// progress dialog polls that block on a timer and ends once the worker has finished. The password
// dialogs subclass their edits to keep the real text behind the asterisks, and tie a keyboard
// window to each edit. The archive dialogs filter file names and check the destination, and the
// last functions carry out what the user chose for the source files.
constexpr const char* kSection = "MrvArchiveWin";

// Removes a file or a folder with everything below it.
void RemoveTree(const std::string& path) {
  // A path that does not exist is simply skipped, and failures further down are not reported.
  DWORD a = GetFileAttributesA(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return;
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    // DeleteFile refuses a read-only file, so the attributes are reset first.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
    return;
  }
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((path + "\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::string leaf = fd.cFileName;
      // Following the entries for the folder itself and its parent would recurse without end or
      // leave the tree.
      if (leaf != "." && leaf != "..") RemoveTree(path + "\\" + leaf);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
  }
  // Only an empty folder can be removed, so this comes after the contents and after the search
  // handle is closed. If something below could not be deleted, the folder stays.
  RemoveDirectoryA(path.c_str());
}

}  // namespace

CString Text(UINT id) {
  CString s;
  s.LoadString(id);
  return s;
}

// The result keeps its trailing backslash, so a file name can be appended directly:
// C:\Tools\viewer.exe gives the first nine characters. Without any backslash, npos + 1 wraps to 0
// and the result is empty.
std::string ProgramFolder() {
  char buf[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  std::string p(buf, n);
  return p.substr(0, p.rfind('\\') + 1);
}

CString ViewerSetting(const char* name) {
  CWinApp* app = AfxGetApp();
  // A missing entry and a missing application object both give an empty string.
  return app ? app->GetProfileString(kSection, name, "") : CString();
}

void SetViewerSetting(const char* name, const CString& value) {
  if (CWinApp* app = AfxGetApp()) app->WriteProfileString(kSection, name, value);
}

// ---- operation block ----

void OperationBlock::Reset(const CString& status) {
  // A total of 1 with current at 0 reads as 0 percent; a total of 0 would count as 100. Clearing
  // cancel matters when a block is used again, or the next run would start out cancelled.
  total = 1;
  current = 0;
  cancel = 0;
  statusIcon = 0;
  SetStatus(status);
}
void OperationBlock::SetStatus(const CString& status) {
  std::lock_guard<std::mutex> lock(m_);
  status_ = status;
}
void OperationBlock::SetStatus(UINT stringId) { SetStatus(Text(stringId)); }
CString OperationBlock::Status() const {
  // The worker may replace the text while the dialog's timer reads it, so the copy is made under
  // the lock.
  std::lock_guard<std::mutex> lock(m_);
  return status_;
}

// ---- progress ----

BEGIN_MESSAGE_MAP(CProgressDlg, CDialog)
  ON_WM_TIMER()
END_MESSAGE_MAP()

CProgressDlg::CProgressDlg(OperationBlock* op, CWnd* parent, Ids ids)
    : CDialog(ids.templateId, parent), op_(op), ids_(ids) {}

BOOL CProgressDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  if (!showCancel)
    if (CWnd* b = GetDlgItem(ids_.cancelButton)) b->ShowWindow(SW_HIDE);
  if (auto* bar = static_cast<CProgressCtrl*>(GetDlgItem(ids_.bar))) bar->SetRange32(0, 100);
  // The worker is already running and may be done by now. This first Tick can then end the dialog,
  // and no timer is started.
  Tick();
  if (!done_) SetTimer(kTimer, 100);
  return TRUE;
}

void CProgressDlg::OnTimer(UINT_PTR id) {
  if (id == kTimer) Tick();
}

void CProgressDlg::Tick() {
  if (done_) return;
  uint64_t total = __atomic_load_n(&op_->total, __ATOMIC_ACQUIRE);
  uint64_t current = __atomic_load_n(&op_->current, __ATOMIC_ACQUIRE);
  // A total of 0 counts as full, which also avoids a division by zero.
  uint64_t percent = total ? current * 100 / total : 100;
  if (auto* bar = static_cast<CProgressCtrl*>(GetDlgItem(ids_.bar))) bar->SetPos(int(std::min<uint64_t>(percent, 100)));
  SetDlgItemText(ids_.status, op_->Status());
  // The work has ended only when current exceeds total. With total 200, a current of 200 fills the
  // bar but keeps the dialog open, and 201 closes it.
  if (percent >= 100 && current > total) {
    SetDlgItemText(ids_.status, op_->Status());
    KillTimer(kTimer);
    done_ = true;
    EndDialog(IDOK);
  }
}

// Cancel only asks the worker to stop; the dialog stays until it has.
void CProgressDlg::OnCancel() {
  __atomic_store_n(&op_->cancel, 1, __ATOMIC_RELAXED);
  // While the worker runs, only the flag is set; Tick ends the dialog later.
  if (done_) CDialog::OnCancel();
}
void CProgressDlg::OnOK() {
  // Some templates give the cancel button the id IDOK, so its click arrives here and has to be
  // treated as a cancel. In the others OK, and with it the Enter key, does nothing until the work
  // is done.
  if (ids_.cancelButton == IDOK && !done_) {
    OnCancel();
    return;
  }
  if (done_) CDialog::OnOK();
}

namespace {
struct WorkerStart {
  std::function<void()> work;
};
DWORD WINAPI WorkerThread(LPVOID p) {
  // Takes over the block that RunWithProgress allocated and frees it when the work returns.
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(p));
  start->work();
  return 0;
}
}  // namespace

// Returns false only when no thread could be started, in which case work has not run. True means
// that the work ran to its end, not that it succeeded; the outcome is in the block's status.
bool RunWithProgress(OperationBlock& op, std::function<void()> work, bool messageBoxForm, CWnd* owner, UINT captionId,
                     bool showCancel, CProgressDlg::Ids ids) {
  // Finish comes after work, so the dialog cannot close before the work has returned. Capturing op
  // by reference is sound because this function waits for the thread before it returns.
  auto* start = new WorkerStart{[&op, work = std::move(work)] {
    work();
    op.Finish();
  }};
  HANDLE thread = CreateThread(nullptr, 0, WorkerThread, start, 0, nullptr);
  if (!thread) {
    // No thread took the block over, so it is still owned here.
    delete start;
    return false;
  }
  CProgressDlg dlg(&op, owner, ids);
  dlg.showCancel = showCancel;
  if (dlg.DoModal() == -1) {
    // No dialog: stop the worker and wait for it.
    __atomic_store_n(&op.cancel, 1, __ATOMIC_RELAXED);
  }
  // Needed even after a normal end of the dialog: the thread may still be leaving Finish, and op
  // must outlive it.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  // Shown after the wait, so the status is the worker's last one.
  if (messageBoxForm) MessageBoxA(owner ? owner->m_hWnd : nullptr, op.Status(), Text(captionId), MB_OK | op.statusIcon);
  return true;
}

// ---- password dialogs ----

void PlaceKeyboardUnder(CWnd* dialog, CScreenKeyboard& kb) {
  CRect r;
  dialog->GetWindowRect(&r);
  // The keyboard takes the dialog's width and 0.4 of it as height: 300 wide gives 120 high, or
  // four rows of 30 if all of it were client area. Neither the activation nor the window order
  // changes.
  kb.SetWindowPos(nullptr, r.left, r.bottom, r.Width(), static_cast<int>(r.Width() * 0.4),
                  SWP_NOZORDER | SWP_NOACTIVATE);
}

namespace {
void ToggleKeyboard(CWnd* dialog, CScreenKeyboard& kb) {
  // Creating the keyboard may have failed; its button then does nothing.
  if (!kb.m_hWnd) return;
  if (kb.IsWindowVisible()) {
    kb.ShowWindow(SW_HIDE);
    return;
  }
  PlaceKeyboardUnder(dialog, kb);
  // Shown without activation, so the focus stays in the edit.
  kb.ShowWindow(SW_SHOWNA);
}
// The edit must be subclassed before this call, because its window handle is stored as the
// keyboard's target.
void SetUpKeyboard(CWnd* dialog, CScreenKeyboard& kb, UINT templateId, CEdit& edit, int buttonId, UINT bitmapId) {
  if (kb.Create(templateId, dialog)) kb.SetTarget(edit.m_hWnd);
  if (CWnd* b = dialog->GetDlgItem(buttonId))
    if (HBITMAP bmp = LoadBitmapA(AfxGetResourceHandle(), MAKEINTRESOURCEA(bitmapId)))
      b->SendMessage(BM_SETIMAGE, 0 /* IMAGE_BITMAP */, reinterpret_cast<LPARAM>(bmp));
}
}  // namespace

BEGIN_MESSAGE_MAP(CPasswordDlg, CDialog)
  ON_BN_CLICKED(1012, OnKeyboard)
  ON_WM_MOVE()
END_MESSAGE_MAP()

CPasswordDlg::CPasswordDlg(UINT promptId, CWnd* parent, Ids ids)
    : CDialog(ids.templateId, parent), promptId_(promptId), ids_(ids), kb_(ids.keyboardTemplate) {}

CPasswordDlg::~CPasswordDlg() {
  // Covers the ways out that bypass OnOK, such as Cancel; after OnOK the handle is already null.
  if (kb_.m_hWnd) kb_.DestroyWindow();
}

BOOL CPasswordDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetDlgItemText(ids_.prompt, Text(promptId_));
  edit_.SubclassDlgItem(kEdit, this);
  SetUpKeyboard(this, kb_, ids_.keyboardTemplate, edit_, kKeyboardButton, ids_.keyboardBitmap);
  edit_.SetFocus();
  // FALSE tells the dialog manager to keep the focus set here instead of moving it to the first
  // control.
  return FALSE;
}

void CPasswordDlg::OnKeyboard() { ToggleKeyboard(this, kb_); }

void CPasswordDlg::OnMove(int, int) {
  // Move messages can arrive before the keyboard exists. A hidden one needs no move, since it is
  // placed again when shown.
  if (kb_.m_hWnd && kb_.IsWindowVisible()) PlaceKeyboardUnder(this, kb_);
}

void CPasswordDlg::OnOK() {
  // The window text holds only asterisks; the password is in RealText.
  m_password = edit_.RealText();
  if (kb_.m_hWnd) kb_.DestroyWindow();
  CDialog::OnOK();
}

BEGIN_MESSAGE_MAP(CFocusMaskedEdit, CMaskedPasswordEdit)
  ON_WM_SETFOCUS()
END_MESSAGE_MAP()

void CFocusMaskedEdit::OnSetFocus(CWnd*) {
  Default();
  // Posted and not sent, so the parent reacts after the focus change is complete.
  if (CWnd* p = GetParent())
    p->PostMessage(WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), EN_SETFOCUS), reinterpret_cast<LPARAM>(m_hWnd));
}

BEGIN_MESSAGE_MAP(CPasswordTwiceDlg, CDialog)
  ON_BN_CLICKED(1013, OnKeyboard1)
  ON_BN_CLICKED(1014, OnKeyboard2)
  ON_CONTROL(EN_SETFOCUS, 1015, OnFocus1)
  ON_CONTROL(EN_SETFOCUS, 1001, OnFocus2)
  ON_WM_MOVE()
END_MESSAGE_MAP()

CPasswordTwiceDlg::CPasswordTwiceDlg(UINT promptId, CWnd* parent) : CDialog(kTemplate, parent), promptId_(promptId) {}

CPasswordTwiceDlg::~CPasswordTwiceDlg() {
  for (auto& k : kb_)
    if (k.m_hWnd) k.DestroyWindow();
}

BOOL CPasswordTwiceDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  SetDlgItemText(kPrompt, Text(promptId_));
  edit_[0].SubclassDlgItem(kEdit1, this);
  edit_[1].SubclassDlgItem(kEdit2, this);
  SetUpKeyboard(this, kb_[0], 172, edit_[0], kButton1, 174);
  SetUpKeyboard(this, kb_[1], 172, edit_[1], kButton2, 174);
  edit_[0].SetFocus();
  return FALSE;
}

void CPasswordTwiceDlg::Toggle(int i) {
  if (!kb_[i].m_hWnd) return;
  // i is 0 or 1 and 1 - i is the other keyboard. Hiding that one first keeps at most one of them
  // visible in the shared place under the dialog.
  if (!kb_[i].IsWindowVisible() && kb_[1 - i].m_hWnd) kb_[1 - i].ShowWindow(SW_HIDE);
  ToggleKeyboard(this, kb_[i]);
}

// Replaces the other edit's keyboard only if that one is open, so moving between the edits does
// not open a keyboard by itself.
void CPasswordTwiceDlg::Swap(int i) {
  if (kb_[1 - i].m_hWnd && kb_[1 - i].IsWindowVisible()) {
    kb_[1 - i].ShowWindow(SW_HIDE);
    PlaceKeyboardUnder(this, kb_[i]);
    kb_[i].ShowWindow(SW_SHOWNA);
  }
}

void CPasswordTwiceDlg::OnMove(int, int) {
  for (auto& k : kb_)
    if (k.m_hWnd && k.IsWindowVisible()) PlaceKeyboardUnder(this, k);
}

void CPasswordTwiceDlg::OnOK() {
  // Compares the real texts, as the visible ones would match for any two passwords of equal
  // length. On a mismatch the dialog stays open with both entries kept.
  if (edit_[0].RealText() != edit_[1].RealText()) {
    ::MessageBoxA(m_hWnd, Text(61474), Text(57344), MB_OK);
    return;
  }
  m_password = edit_[0].RealText();
  for (auto& k : kb_)
    if (k.m_hWnd) k.DestroyWindow();
  CDialog::OnOK();
}

// ---- file name edit ----

BEGIN_MESSAGE_MAP(CFileNameEdit, CEdit)
  ON_WM_CHAR()
  ON_CONTROL_REFLECT(EN_CHANGE, OnChange)
END_MESSAGE_MAP()

bool CFileNameEdit::Forbidden(char c) { return c && std::strchr("~!#$%^&*()-+=|\\{}[];:\"',<>.?/", c) != nullptr; }

// Text set here is not filtered. It becomes last_, the text that OnChange compares with and goes
// back to.
void CFileNameEdit::SetTextFromProgram(const CString& s) {
  updating_ = true;
  SetWindowText(s);
  last_ = s;
  updating_ = false;
}

// A text without forbidden characters; the second byte of a double-byte
// character is no punctuation.
bool CFileNameEdit::Allowed(const CString& text) {
  for (char16_t c : vandu::Utf8ToWide(vandu::GbkToUtf8(text.Std())))
    if (c < 0x80 && Forbidden(static_cast<char>(c))) return false;
  return true;
}

// Characters come as bytes of the code page.
void CFileNameEdit::OnChar(UINT ch, UINT rep, UINT flags) {
  // A byte from 0x81 to 0xFE opens a double-byte character, and the byte after it passes
  // unchecked. That second byte can be 0x5C, which on its own would be a backslash.
  if (trail_) {
    trail_ = false;
  } else if (ch >= 0x81 && ch <= 0xFE) {
    trail_ = true;
  } else if (ch < 0x80 && Forbidden(static_cast<char>(ch))) {
    return;  // dropped
  }
  CEdit::OnChar(ch, rep, flags);
}

// Ctrl+V and Shift+Insert paste through WM_PASTE, which looks at the text.
BOOL CFileNameEdit::PreTranslateMessage(MSG* msg) {
  if (IsPasteKey(msg, m_hWnd)) {
    SendMessage(WM_PASTE);
    // Handled here, so the edit does not paste a second time for the same key.
    return TRUE;
  }
  return CEdit::PreTranslateMessage(msg);
}

// A paste goes in whole or not at all.
LRESULT CFileNameEdit::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_PASTE) {
    std::string text;
    ReadClipboardText(&text, m_hWnd);
    // Returning without calling the base class leaves the text and the selection as they were.
    if (!Allowed(CString(text.c_str()))) return 0;
  }
  return CEdit::WindowProc(msg, wParam, lParam);
}

// Whatever else changes the text (the edit's own menu) is judged by what it
// put in: the text between the unchanged front and back. When that holds a
// forbidden character the edit takes its last text back.
void CFileNameEdit::OnChange() {
  if (updating_) return;
  CString now;
  GetWindowText(now);
  const std::u16string was = vandu::Utf8ToWide(vandu::GbkToUtf8(last_.Std()));
  const std::u16string is = vandu::Utf8ToWide(vandu::GbkToUtf8(now.Std()));
  size_t front = 0;
  while (front < was.size() && front < is.size() && was[front] == is[front]) ++front;
  size_t back = 0;
  // The bounds keep the back from overlapping the front. From aa to aaa the front is 2 and nothing
  // is left for the back, so the inserted part is a single a.
  while (back < was.size() - front && back < is.size() - front &&
         was[was.size() - 1 - back] == is[is.size() - 1 - back])
    ++back;
  // Going from abcd to ab/cd gives a front and a back of 2 each, so only the slash is judged and
  // abcd returns with the caret at 2. Since the rest is not looked at, a forbidden character that
  // the program put in does not block later edits, and a pure deletion passes.
  if (Allowed(CString(vandu::WideToGbk(is.substr(front, is.size() - back - front)).c_str()))) {
    last_ = now;
    return;
  }
  updating_ = true;
  SetWindowText(last_);
  SetSel(static_cast<int>(front), static_cast<int>(front));
  updating_ = false;
}

// ---- new archive ----

BEGIN_MESSAGE_MAP(CNewArchiveDlg, CDialog)
  ON_BN_CLICKED(1002, OnBrowse)
END_MESSAGE_MAP()

CNewArchiveDlg::CNewArchiveDlg(CWnd* parent) : CDialog(kTemplate, parent) {
  // The same entry that ChooseFolder writes, so the dialog opens with the folder chosen last.
  m_folder = ViewerSetting("DlgChoosePath_default_path");
}

BOOL CNewArchiveDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  name_.SubclassDlgItem(1003, this);
  auto* c = static_cast<CComboBox*>(GetDlgItem(1004));
  auto* e = static_cast<CComboBox*>(GetDlgItem(1005));
  if (c) {
    c->AddString(Text(61490));
    c->AddString(Text(61491));
    c->SetCurSel(m_compression);
  }
  if (e) {
    e->AddString(Text(61492));
    e->AddString(Text(61493));
    e->SetCurSel(m_encryption);
  }
  SetDlgItemText(1001, m_folder);
  // Needs the subclassing above and goes around the filter, so a proposed name may hold characters
  // that the user could not type.
  name_.SetTextFromProgram(m_fileName);
  return TRUE;
}

void CNewArchiveDlg::Read() {
  GetDlgItemText(1001, m_folder);
  GetDlgItemText(1003, m_fileName);
  // GetCurSel gives -1 without a selection, which becomes the first entry.
  if (auto* c = static_cast<CComboBox*>(GetDlgItem(1004))) m_compression = std::max(0, c->GetCurSel());
  if (auto* e = static_cast<CComboBox*>(GetDlgItem(1005))) m_encryption = std::max(0, e->GetCurSel());
}

void CNewArchiveDlg::OnBrowse() {
  // Picks up a folder typed by hand, so that browsing starts there; after a cancelled browse that
  // text is written back unchanged.
  Read();
  std::string path = m_folder.Std();
  if (ChooseFolder(this, &path)) m_folder = path.c_str();
  SetDlgItemText(1001, m_folder);
}

void CNewArchiveDlg::OnOK() {
  Read();
  if (m_fileName.IsEmpty()) {
    ::MessageBoxA(m_hWnd, Text(61464), Text(57344), MB_ICONWARNING);
    return;
  }
  // Built only for the existence test: D:\out and a give D:\out\a.vk. The members keep the folder
  // and the name as they were entered.
  CString path = m_folder + "\\" + m_fileName;
  if (m_fileName.Right(3) != ".vk") path += ".vk";
  // Any existing file or folder of that name is refused, and the dialog stays open for another
  // one.
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
    ::MessageBoxA(m_hWnd, Text(61467), Text(57344), MB_ICONERROR);
    return;
  }
  CDialog::OnOK();
}

void CNewFolderDlg::OnOK() {
  // Read before the base class ends the dialog, while the control still exists.
  GetDlgItemText(1006, m_name);
  CDialog::OnOK();
}

BOOL CKeepOrRemoveDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // The buttons 1016 to 1018 stand for the choices 0 to 2. The clamp is needed because the value
  // may come from the stored settings, where it could be out of range.
  CheckRadioButton(1016, 1018, 1016 + std::clamp(m_choice, 0, 2));
  return TRUE;
}

void CKeepOrRemoveDlg::OnOK() {
  m_choice = 0;
  for (int i = 0; i < 3; ++i)
    if (auto* b = static_cast<CButton*>(GetDlgItem(1016 + i)); b && b->GetCheck()) m_choice = i;
  // Both removing choices need a Yes; anything else falls back to 0, which leaves the files alone.
  // The value is stored after these questions, so a declined choice is not offered as the next
  // default.
  if (m_choice == 1 && ::MessageBoxA(m_hWnd, Text(61475), Text(61477), MB_YESNO) != IDYES) m_choice = 0;
  if (m_choice == 2 && ::MessageBoxA(m_hWnd, Text(61476), Text(61478), MB_YESNO) != IDYES) m_choice = 0;
  if (CWinApp* app = AfxGetApp()) app->WriteProfileInt(kSection, "DlgComplete_radio_process", m_choice);
  CDialog::OnOK();
}

// ---- folder browser and the sources' fate ----

bool ChooseFolder(CWnd* owner, std::string* path) {
  // The path is replaced by this start folder even when the function returns false, so a caller
  // should use it only after true.
  std::string start = *path;
  if (start.empty()) start = ViewerSetting("DlgChoosePath_default_path").Std();
  if (start.size() >= MAX_PATH) start.resize(MAX_PATH - 1);
  *path = start;
  BROWSEINFOA bi{};
  bi.hwndOwner = owner ? owner->m_hWnd : nullptr;
  bi.ulFlags = BIF_RETURNONLYFSDIRS;
  // Points into start, which therefore has to live until the browser returns.
  bi.initialFolder = start.c_str();
  LPITEMIDLIST pidl = SHBrowseForFolderA(&bi);
  if (!pidl) return false;
  char chosen[MAX_PATH] = {};
  // Fails for an item that has no place in the file system. The item list belongs to the caller
  // and is freed in either case.
  bool ok = SHGetPathFromIDListA(pidl, chosen);
  CoTaskMemFree(pidl);
  if (!ok) return false;
  *path = chosen;
  SetViewerSetting("DlgChoosePath_default_path", chosen);
  return true;
}

void KeepOrRemoveSources(const std::vector<std::string>& paths, CWnd* owner) {
  CKeepOrRemoveDlg dlg(owner);
  if (CWinApp* app = AfxGetApp()) dlg.m_choice = int(app->GetProfileInt(kSection, "DlgComplete_radio_process", 0));
  // Cancelling leaves the sources untouched.
  if (dlg.DoModal() != IDOK) return;
  // OnOK has already asked for confirmation, so the deletion starts without another question.
  if (dlg.m_choice == 1) {
    for (const auto& p : paths) RemoveTree(p);
  } else if (dlg.m_choice == 2) {
    std::string cmd = "\"" + ProgramFolder() + "Wipecut.exe\" -f";
    // Each path gets its own quotes, so that one with spaces stays a single argument. All paths go
    // into one command, and WinExec does not wait for the tool to finish.
    for (const auto& p : paths) cmd += " \"" + p + "\"";
    WinExec(cmd.c_str(), SW_SHOWNORMAL);  // a missing tool fails silently
  }
}
