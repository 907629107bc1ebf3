// The application object: its message loop, help and resource handle.
#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QElapsedTimer>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QWheelEvent>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "bridge.h"
// Remembers the current application object and an optional resource module in two file-level
// statics that the Afx accessors read. Constructing a CWinApp puts it in place, so AfxGetApp works
// before Run is called. Run makes sure Qt's application exists, stays in Qt's event loop until
// that ends, then calls ExitInstance and returns the loop's exit code.
static CWinApp* g_app = nullptr;
static HINSTANCE g_resource = nullptr;

CWinApp::CWinApp(LPCSTR appName) : m_hInstance(vandu::ProgramModule()), m_pszAppName(appName) { g_app = this; }
CWinApp::~CWinApp() {
  CloseDocTemplates();
  // A newer object may have taken the place meanwhile; only the current one clears the pointer.
  if (g_app == this) g_app = nullptr;
}
int CWinApp::Run() {
  vandu::EnsureGuiApplication();
  int r = QApplication::exec();
  ExitInstance();
  return r;
}
BOOL CWinApp::OnIdle(LONG) { return FALSE; }
BOOL CWinApp::PreTranslateMessage(MSG*) { return FALSE; }

void CWinApp::WinHelp(DWORD_PTR, UINT command) {
  if (command == HELP_QUIT) return;
  char module[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, module, sizeof module);
  std::string path(module, n < sizeof module ? n : 0);
  const size_t dot = path.find_last_of('.');
  // A dot with a backslash after it belongs to a folder name and stays: C:\a.b\prog becomes
  // C:\a.b\prog.HLP, while C:\a\prog.exe becomes C:\a\prog.HLP.
  if (dot != std::string::npos && path.find('\\', dot) == std::string::npos) path.resize(dot);
  path += ".HLP";
  ShellExecuteA(nullptr, "open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}
CWinApp* AfxGetApp() { return g_app; }
CWnd* AfxGetMainWnd() { return g_app ? g_app->m_pMainWnd : nullptr; }
HINSTANCE AfxGetInstanceHandle() { return vandu::ProgramModule(); }
HINSTANCE AfxGetResourceHandle() { return g_resource ? g_resource : vandu::ProgramModule(); }
void AfxSetResourceHandle(HINSTANCE instance) { g_resource = instance; }
