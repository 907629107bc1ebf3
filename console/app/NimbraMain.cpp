// nimbra: the console. Registers and starts the drivers and the service,
// allows one console per logon session, and runs its main window.
#include <climits>
#include <string>
#include <vector>

#include "CommandWords.h"
#include "ConsoleDlg.h"
#include "NamedEvent.h"
#include "ServiceControl.h"
#include "nimbra.h"

class CConsoleApp : public CWinApp {
 public:
  CConsoleApp() : CWinApp("nimbra") {}
  BOOL InitInstance() override;
  int ExitInstance() override;
  void ParseCommandLine();
  BOOL m_backgroundConnect = FALSE;
  HMODULE m_resources = nullptr;
};

// Program-wide objects, made before InitInstance runs, in this order.
static CConsoleApp theApp;
static CNamedEvent g_uiEvent("MV_VANDU_UI_EVENT", FALSE);
static CNamedEvent g_logonEvent("VanduLogon", FALSE);
static BOOL g_logonMode = FALSE;

void CConsoleApp::ParseCommandLine() {
  const std::vector<std::string> words = vandu::SplitCommandWords(GetCommandLineA(), " \t");
  if (words.size() >= 2 && words[1] == "-b") m_backgroundConnect = TRUE;
}

BOOL CConsoleApp::InitInstance() {
  vandu::EnsureGuiApplication();
  InstallDriversAndService();
  ParseCommandLine();
  m_resources = LoadLibraryA("VQZ_Res_Cn.dll");
  if (g_uiEvent.IsExist()) {
    // Another console runs in this session: it shows its window.
    g_uiEvent.Set();
    m_pMainWnd = nullptr;
    ExitProcess(0);
  }
  if (!g_uiEvent.IsValid()) return FALSE;
  if (g_logonEvent.IsExist()) {
    g_logonEvent.Close();
    g_logonMode = TRUE;
  }
  auto* main = new CConsoleDlg(m_backgroundConnect, g_logonMode);
  m_pMainWnd = main;
  if (main->Create(IDD_CONSOLE, nullptr)) {
    HWND h = main->m_hWnd;
    // The message loop: sleeps until a message, a timer or input arrives.
    while (IsWindow(h)) vandu::PumpUntil([h] { return !IsWindow(h); }, INT_MAX, -1);
  }
  m_pMainWnd = nullptr;
  delete main;
  return FALSE;
}

int CConsoleApp::ExitInstance() {
  if (m_resources) FreeLibrary(m_resources);
  m_resources = nullptr;
  return CWinApp::ExitInstance();
}

int main() {
  vandu::KeepMemoryPrivate();
  if (!theApp.InitInstance()) return theApp.ExitInstance();
  return theApp.Run();
}
