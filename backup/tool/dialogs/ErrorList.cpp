// The error-list dialog of the files an engine run could not handle, sized to its longest line.
#include "ErrorList.h"

#include <algorithm>
#include <cstring>
#include <win32/clipboard.h>
#include <win32/desktop.h>
#include <win32/global.h>

#include "BackupDialogs.h"
#include "VanduBackup.h"

BEGIN_MESSAGE_MAP(CErrorListDlg, CDialog)
  ON_WM_DESTROY()
END_MESSAGE_MAP()

CErrorListDlg::CErrorListDlg(CWnd* parent) : CDialog(IDD_ERROR_LIST, parent) {}

void CErrorListDlg::OnDestroy() {
  status_.reset();
  list_.DestroyWindow();
  CDialog::OnDestroy();
}

std::u16string CErrorListDlg::StatusText() const {
  return ToolString(IDS_ERROR_COUNT) + FromAnsi(std::to_string(lines.size()));
}

BOOL CErrorListDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  list_.SubclassDlgItem(IDC_ERROR_LIST, this);
  list_.InsertColumn(0, ToAnsi(ToolString(IDS_ERROR_COLUMN)).c_str(), LVCFMT_LEFT, 300);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::u16string shown = lines[i];
    while (!shown.empty() && (shown.back() == u'\n' || shown.back() == u'\r')) shown.pop_back();
    list_.InsertItem(static_cast<int>(i), ToAnsi(shown).c_str());
  }
  // Sized to its header (the list's width), wider when a line needs it, so
  // that no line is cut.
  list_.SetColumnWidth(0, LVSCW_AUTOSIZE);
  const int widest = list_.GetColumnWidth(0);
  list_.SetColumnWidth(0, LVSCW_AUTOSIZE_USEHEADER);
  CRect inside;
  list_.GetClientRect(&inside);
  if (inside.Width() < widest) {
    // The window grows with the longest line, up to most of the screen.
    CRect listRect, window;
    list_.GetWindowRect(&listRect);
    GetWindowRect(&window);
    const int room = GetSystemMetrics(SM_CXSCREEN) * 9 / 10 - window.Width();
    const int grow = std::min(widest + 8 - listRect.Width(), std::max(room, 0));
    if (grow > 0) {
      MoveWindow(window.left - grow / 2, window.top, window.Width() + grow, window.Height());
      ScreenToClient(&listRect);
      list_.MoveWindow(listRect.left, listRect.top, listRect.Width() + grow, listRect.Height());
      for (int id : {IDOK, IDCANCEL}) {
        CWnd* b = GetDlgItem(id);
        CRect r;
        b->GetWindowRect(&r);
        ScreenToClient(&r);
        b->MoveWindow(r.left + grow, r.top, r.Width(), r.Height());
      }
    }
    if (list_.GetColumnWidth(0) < widest) list_.SetColumnWidth(0, widest);
  }
  CRect client;
  GetClientRect(&client);
  status_ = std::make_unique<CStatusBar>();
  status_->Create(this);
  const UINT panes[] = {ID_SEPARATOR};
  status_->SetIndicators(panes, 1);
  status_->MoveWindow(0, client.bottom - status_->Height(), client.Width(), status_->Height());
  status_->SetText(ToAnsi(StatusText()).c_str());
  return TRUE;
}

void CErrorListDlg::OnOK() {
  std::u16string all;
  for (const std::u16string& l : lines) all += l;
  if (!OpenClipboard(m_hWnd)) return;
  EmptyClipboard();
  const size_t bytes = (all.size() + 1) * sizeof(char16_t);
  if (HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
    std::memcpy(GlobalLock(block), all.c_str(), bytes);
    GlobalUnlock(block);
    if (!SetClipboardData(CF_UNICODETEXT, block)) GlobalFree(block);
  }
  CloseClipboard();
}

std::u16string FailureLine(const FailureRecord& record) {
  size_t n = 0;
  while (n < sizeof record.path / sizeof record.path[0] && record.path[n]) ++n;
  const std::string message(record.message, strnlen(record.message, sizeof record.message));
  return std::u16string(reinterpret_cast<const char16_t*>(record.path), n) + u" : " + FromAnsi(message) + u"\r\n";
}

void ShowFailures(IResultList* failures) {
  if (!failures || !failures->GetCount()) return;
  CErrorListDlg dlg;
  for (DWORD i = 0; i < failures->GetCount(); ++i) {
    FailureRecord r{};
    failures->GetAt(&r, i);
    dlg.lines.push_back(FailureLine(r));
  }
  dlg.DoModal();
}
