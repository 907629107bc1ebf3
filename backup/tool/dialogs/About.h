// The About box of the tool and its help file.
#pragma once
#include <afxwin.h>
#include <afxdlg.h>

#include "HyperlinkStatic.h"

class CBackupAboutDlg : public CDialog {
 public:
  explicit CBackupAboutDlg(CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  HyperlinkStatic link;
};

// Opens "help.CHM" in the program's folder with the shell; TRUE when the
// class library's own help should hear the request as well (every command
// but HELP_CONTEXT).
BOOL OpenToolHelp(DWORD_PTR data, UINT command);
