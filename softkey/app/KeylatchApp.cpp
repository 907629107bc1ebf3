#include "KeylatchApp.h"

#include "Keylatch.h"
#include "LogonDialog.h"
#include "Signalpost.h"
#include "SoftKeyAccounts.h"

void ParseCommandLine(LPCSTR commandLine, CCommandLineInfo* info) {
  std::u16string wide;
  const int n = MultiByteToWideChar(CP_ACP, 0, commandLine, -1, nullptr, 0);
  if (n > 0) {
    wide.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, commandLine, -1, reinterpret_cast<LPWSTR>(wide.data()), n);
    wide.resize(static_cast<size_t>(n - 1));
  }
  std::vector<std::u16string> args = vandu::SplitCommandLine(wide);
  for (size_t i = 1; i < args.size(); ++i) {  // args[0] is the program
    const std::u16string& a = args[i];
    if (a.empty() || a[0] == u'-' || a[0] == u'/') continue;
    if (info->m_strFileName.IsEmpty()) {
      const int m = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(a.c_str()), -1, nullptr, 0, nullptr,
                                        nullptr);
      std::string ansi(static_cast<size_t>(m > 0 ? m : 1), '\0');
      WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(a.c_str()), -1, ansi.data(), m, nullptr, nullptr);
      info->m_strFileName = ansi.c_str();
    }
  }
}

void ShowNotice(UINT firstLineId) {
  NoticeDialog notice(firstLineId, nullptr);
  CWinApp* app = AfxGetApp();
  // Without an owner: the logon dialog may be the main window already.
  CWnd* main = app ? app->m_pMainWnd : nullptr;
  if (app) app->m_pMainWnd = nullptr;
  notice.DoModal();
  if (app) app->m_pMainWnd = main;
}

BOOL CheckCompanions() {
  int present = 0;
  if (IsApplicationExist(2) && IsApplicationExist(1) && IsSignalOK(1, &present)) {
    if (!present) return TRUE;
    InvokeAppication(1);  // the console shows itself; nothing more to do here
    return FALSE;
  }
  ShowNotice(IDS_SERVICE_NOT_RUNNING);
  return FALSE;
}

BOOL CSoftKeyLogonApp::InitInstance() {
  if (HMODULE res = LoadLibraryA("KeylatchRes.dll")) AfxSetResourceHandle(res);  // never freed
  ParseCommandLine(GetCommandLineA(), &cmdInfo);
  if (!CheckCompanions()) return FALSE;
  LogonDialog dlg(cmdInfo.m_strFileName.GetString());
  m_pMainWnd = &dlg;
  dlg.DoModal();
  m_pMainWnd = nullptr;
  return FALSE;
}

void CSoftKeyLogonApp::WinHelp(DWORD_PTR, UINT) {
  const std::string help = keylatch::ProgramFolder() + "help.CHM";
  ShellExecuteA(nullptr, "open", help.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}
