// The logon tool's application object: resources, command line, companion check, the logon dialog.
#include "KeylatchApp.h"

#include "Keylatch.h"
#include "LogonDialog.h"
#include "Signalpost.h"
#include "SoftKeyAccounts.h"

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
  AfxParseCommandLine(cmdInfo);                                                  // the account file, flags ignored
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
