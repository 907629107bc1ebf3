// The open and save file dialog: a Qt file dialog in a frame window, a
// hidden hook window inside it, Windows paths in and out.
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QVBoxLayout>
#include <vector>

#include "afxfiledlg.h"
#include "bridge.h"

namespace {

std::vector<CFileDialog*>& FileDialogs() {
  static auto* v = new std::vector<CFileDialog*>;
  return *v;
}

// The frame: closing it cancels the dialog.
class CFileFrame : public CWnd {
 public:
  explicit CFileFrame(CFileDialog* owner) : owner_(owner) {}
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_CLOSE) {
      owner_->Cancel();
      return 0;
    }
    return CWnd::WindowProc(msg, wParam, lParam);
  }

 private:
  CFileDialog* owner_;
};

std::string HostOf(const CString& windowsPath) {
  std::string host;
  DWORD error = 0;
  const std::string utf8 = vandu::GbkToUtf8(windowsPath.Std());
  std::u16string wide = QString::fromStdString(utf8).toStdU16String();
  return vandu::ResolvePath(wide, &host, &error) ? host : std::string();
}

CString WindowsOf(const QString& hostPath) {
  auto w = vandu::HostToWindowsPath(hostPath.toStdString());
  if (!w) return CString();
  return CString(vandu::Utf8ToGbk(QString::fromStdU16String(*w).toStdString()));
}

// "Text (*.txt)|*.txt||" as Qt's "Text (*.txt) (*.txt)" filters.
QStringList Filters(const CString& filter) {
  QStringList out;
  QStringList parts = vandu::ToQt(filter).split('|');
  for (int i = 0; i + 1 < parts.size(); i += 2)
    if (!parts[i].isEmpty()) out << parts[i] + " (" + QString(parts[i + 1]).replace(';', ' ') + ")";
  return out;
}

}  // namespace

CFileDialog::CFileDialog(BOOL open, LPCSTR defaultExt, LPCSTR fileName, DWORD flags, LPCSTR filter, CWnd* parent)
    : open_(open), defaultExt_(defaultExt ? defaultExt : ""), file_(fileName ? fileName : ""),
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
  int slash = path_.ReverseFind('\\');
  return slash < 0 ? path_ : path_.Mid(slash + 1);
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
  auto* q = static_cast<QFileDialog*>(qt_);
  if (!q) return;
  std::string host = HostOf(windowsPath);
  if (host.empty()) return;
  const QString path = QString::fromStdString(host);
  const int slash = static_cast<int>(path.lastIndexOf('/'));
  q->setDirectory(path.left(slash));
  // The name goes into the dialog's own name field, as a user types it.
  if (auto* edit = q->findChild<QLineEdit*>("fileNameEdit")) edit->setText(path.mid(slash + 1));
  else q->selectFile(path);
  QMetaObject::invokeMethod(q, "accept", Qt::DirectConnection);
}

void CFileDialog::Cancel() {
  if (auto* q = static_cast<QFileDialog*>(qt_)) q->reject();
}

INT_PTR CFileDialog::DoModal() {
  vandu::EnsureGuiApplication();
  if (m_ofn.lpstrTitle) title_ = m_ofn.lpstrTitle;
  if (m_ofn.lpstrInitialDir) initialDir_ = m_ofn.lpstrInitialDir;
  if (m_ofn.lpstrFile && *m_ofn.lpstrFile) file_ = m_ofn.lpstrFile;

  auto* frame = new CFileFrame(this);
  frame_ = frame;
  CWnd* owner = m_pParentWnd ? m_pParentWnd : AfxGetMainWnd();
  frame->CreateEx(0, nullptr, title_, WS_POPUP | WS_CAPTION | WS_SYSMENU, CRect(0, 0, 640, 420), owner, 0);
  auto* q = new QFileDialog(frame->Widget());
  q->setWindowFlags(Qt::Widget);
  q->setOption(QFileDialog::DontUseNativeDialog, true);
  q->setOption(QFileDialog::DontConfirmOverwrite, !(m_ofn.Flags & OFN_OVERWRITEPROMPT));
  q->setAcceptMode(open_ ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  q->setFileMode(open_ ? ((m_ofn.Flags & OFN_FILEMUSTEXIST) ? QFileDialog::ExistingFile : QFileDialog::AnyFile)
                       : QFileDialog::AnyFile);
  if (!defaultExt_.IsEmpty()) q->setDefaultSuffix(vandu::ToQt(defaultExt_));
  QStringList filters = Filters(filter_);
  if (!filters.isEmpty()) q->setNameFilters(filters);
  // The initial file may carry its folder ("C:\folder\name").
  CString dir = initialDir_, name = file_;
  if (int slash = file_.ReverseFind('\\'); slash >= 0) {
    if (dir.IsEmpty()) dir = file_.Left(slash);
    name = file_.Mid(slash + 1);
  }
  if (!dir.IsEmpty()) {
    std::string host = HostOf(dir);
    if (!host.empty()) q->setDirectory(QString::fromStdString(host));
  }
  if (!name.IsEmpty()) q->selectFile(vandu::ToQt(name));
  auto* layout = new QVBoxLayout(frame->Widget());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(q);
  qt_ = q;

  // The hook window: a hidden child of the frame.
  CreateEx(0, nullptr, "", WS_CHILD, CRect(0, 0, 0, 0), frame, 0);
  FileDialogs().push_back(this);
  frame->CenterWindow(owner);
  frame->ShowWindow(SW_SHOW);
  q->show();
  NMHDR init{m_hWnd, 0, CDN_INITDONE};
  SendMessage(WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&init));
  OnInitDone();

  QEventLoop loop;
  result_ = IDCANCEL;
  QObject::connect(q, &QDialog::finished, &loop, [&](int r) {
    result_ = r == QDialog::Accepted ? IDOK : IDCANCEL;
    loop.quit();
  });
  if (IsWindow(frame->m_hWnd) && q->isVisible()) loop.exec();
  if (result_ == IDOK && !q->selectedFiles().isEmpty()) {
    path_ = WindowsOf(q->selectedFiles().front());
    if (path_.IsEmpty()) result_ = IDCANCEL;
    if (m_ofn.lpstrFile && m_ofn.nMaxFile) lstrcpynA(m_ofn.lpstrFile, path_, static_cast<int>(m_ofn.nMaxFile));
  }
  std::erase(FileDialogs(), this);
  qt_ = nullptr;
  DestroyWindow();
  frame->DestroyWindow();
  delete frame;
  frame_ = nullptr;
  return result_;
}
