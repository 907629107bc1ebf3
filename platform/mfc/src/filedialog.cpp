// The class library's open and save file dialog: the system's file window
// as the frame, a hidden hook window inside it, Windows paths in and out.
#include <vector>

#include "afxfiledlg.h"
#include "bridge.h"
#include "file_window.h"

namespace {

std::vector<CFileDialog*>& FileDialogs() {
  static auto* v = new std::vector<CFileDialog*>;
  return *v;
}

}  // namespace

CFileDialog::CFileDialog(BOOL open, LPCSTR defaultExt, LPCSTR fileName, DWORD flags, LPCSTR filter, CWnd* parent)
    : open_(open),
      defaultExt_(defaultExt ? defaultExt : ""),
      file_(fileName ? fileName : ""),
      filter_(filter ? filter : "") {
  m_pParentWnd = parent;
  m_ofn.lStructSize = sizeof m_ofn;
  m_ofn.Flags = flags | OFN_ENABLEHOOK | OFN_EXPLORER;
  m_ofn.lpstrFilter = filter_;
  m_ofn.lpstrDefExt = defaultExt_;
}

CFileDialog::~CFileDialog() = default;

CFileDialog* CFileDialog::Open() { return FileDialogs().empty() ? nullptr : FileDialogs().back(); }

CString CFileDialog::GetFileName() const {
  const std::u16string wide = vandu::GbkToWide(path_.Std());
  return CString(vandu::WideToGbk(wide.substr(wide.find_last_of(u'\\') + 1)).c_str());
}

CString CFileDialog::GetFileTitle() const {
  CString n = GetFileName();
  int dot = n.ReverseFind('.');
  return dot > 0 ? n.Left(dot) : n;
}

CString CFileDialog::GetFileExt() const {
  CString name = GetFileName();
  int dot = name.ReverseFind('.');
  return dot < 0 ? CString() : name.Mid(dot + 1);
}

void CFileDialog::Choose(LPCSTR windowsPath) {
  if (frame_) vandu::FileWindowChoose(windowsPath);
}

void CFileDialog::Cancel() {
  if (frame_) vandu::FileWindowCancel();
}

INT_PTR CFileDialog::DoModal() {
  vandu::EnsureGuiApplication();
  if (m_ofn.lpstrTitle) title_ = m_ofn.lpstrTitle;
  if (m_ofn.lpstrInitialDir) initialDir_ = m_ofn.lpstrInitialDir;
  if (m_ofn.lpstrFile && *m_ofn.lpstrFile) file_ = m_ofn.lpstrFile;

  vandu::FileWindowSpec spec;
  spec.owner = m_pParentWnd ? m_pParentWnd : AfxGetMainWnd();
  spec.open = open_ != FALSE;
  spec.flags = m_ofn.Flags;
  spec.title = title_.Std();
  spec.filters = vandu::ParseFileFilter(filter_, true);
  spec.defaultExt = defaultExt_.Std();
  spec.initialDir = initialDir_.Std();
  spec.initialFile = file_.Std();
  // The hook window: a hidden child of the frame that hears the set-up.
  spec.created = [this](CWnd* frame) {
    frame_ = frame;
    CreateEx(0, nullptr, "", WS_CHILD, CRect(0, 0, 0, 0), frame, 0);
    FileDialogs().push_back(this);
    NMHDR init{m_hWnd, 0, CDN_INITDONE};
    SendMessage(WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&init));
    OnInitDone();
  };
  spec.closing = [this] {
    std::erase(FileDialogs(), this);
    DestroyWindow();
  };
  std::string chosen;
  result_ = vandu::RunFileWindow(spec, &chosen) ? IDOK : IDCANCEL;
  frame_ = nullptr;
  if (result_ == IDOK) {
    path_ = chosen.c_str();
    if (m_ofn.lpstrFile && m_ofn.nMaxFile) lstrcpynA(m_ofn.lpstrFile, path_, static_cast<int>(m_ofn.nMaxFile));
  }
  return result_;
}
