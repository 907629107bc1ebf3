// The help viewer: one top-level window of the process with the help file's
// page in a text browser; its caption is the page's title.
#include "htmlhelp.h"

#include <QRegularExpression>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <memory>
#include <string>

#include "bridge.h"

namespace {

// The pointer is allocated once and not deleted, so no CWnd destructor runs during static teardown
// at process exit.
std::unique_ptr<CWnd>& Viewer() {
  static auto* v = new std::unique_ptr<CWnd>;
  return *v;
}

// Appends to `out` until a successful read returns 0 bytes, which marks the end of the file. On
// failure `out` may hold part of the file.
bool ReadAll(LPCSTR path, std::string* out) {
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  char buffer[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(f, buffer, sizeof buffer, &got, nullptr) != FALSE) && got) out->append(buffer, got);
  // Taken before CloseHandle, which may overwrite the thread's last error.
  const DWORD error = GetLastError();
  CloseHandle(f);
  if (!ok) SetLastError(error);
  return ok;
}

}  // namespace

// Null means failure, with the last error set, but it is also the normal answer to HH_CLOSE_ALL.
HWND HtmlHelpA(HWND, LPCSTR file, UINT command, DWORD_PTR) {
  vandu::EnsureGuiApplication();
  if (command == HH_CLOSE_ALL) {
    if (Viewer() && Viewer()->m_hWnd) Viewer()->DestroyWindow();
    Viewer().reset();
    return nullptr;
  }
  if (command != HH_DISPLAY_TOPIC || !file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string page;
  if (!ReadAll(file, &page)) return nullptr;
  // The signature of a compiled help file, which the text browser cannot show. A page shorter than
  // four bytes simply fails to match.
  if (page.compare(0, 4, "ITSF") == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  const QString html = QString::fromUtf8(page.data(), static_cast<qsizetype>(page.size()));
  QString title = QStringLiteral("HTML Help");
  const auto m =
      QRegularExpression(QStringLiteral("<title>(.*?)</title>"),
                         QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption)
          .match(html);
  // The lazy group stops at the first closing tag; "<TITLE> Index </TITLE>" gives "Index", and a
  // blank title keeps the default.
  if (m.hasMatch() && !m.captured(1).trimmed().isEmpty()) title = m.captured(1).trimmed();

  auto& viewer = Viewer();
  // The CWnd object can outlive its window, so the handle is tested too and a stale viewer is
  // replaced.
  if (!viewer || !viewer->m_hWnd) {
    viewer = std::make_unique<CWnd>();
    CRect r(0, 0, 640, 480);
    if (!viewer->CreateEx(0, nullptr, "", WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME, r, nullptr, 0)) {
      viewer.reset();
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    auto* layout = new QVBoxLayout(viewer->Widget());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* browser = new QTextBrowser(viewer->Widget());
    browser->setObjectName(QStringLiteral("vandu_help_page"));
    browser->setOpenLinks(false);
    layout->addWidget(browser);
    viewer->CenterWindow();
  }
  if (auto* browser = viewer->Widget()->findChild<QTextBrowser*>(QStringLiteral("vandu_help_page")))
    browser->setHtml(html);
  viewer->SetWindowText(vandu::FromQt(title).c_str());
  viewer->ShowWindow(SW_SHOW);
  SetForegroundWindow(viewer->m_hWnd);
  return viewer->m_hWnd;
}
