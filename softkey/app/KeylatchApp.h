// The soft-key logon tool's application: the resource library, the command
// line, the companion check and the logon dialog as its only window.
#pragma once
#include <string>

#include "afxcmdline.h"
#include "afxwin.h"

// TRUE when the logon may go ahead: the service and the console run and no
// key item is present. A present key raises the console silently; anything
// else missing shows the notice.
BOOL CheckCompanions();
// The notice window, modal and without owner, its first line the string `firstLineId`.
void ShowNotice(UINT firstLineId);

class CSoftKeyLogonApp : public CWinApp {
 public:
  CSoftKeyLogonApp() : CWinApp("Keylatch") {}
  BOOL InitInstance() override;
  // Opens help.CHM in the program's folder; F1 in the logon dialog.
  void WinHelp(DWORD_PTR data, UINT command) override;
  CCommandLineInfo cmdInfo;
};
