// The class library's command-line record and its standard parser.
#pragma once
#include <windows.h>

#include "afxstr.h"

class CCommandLineInfo {
 public:
  virtual ~CCommandLineInfo() = default;
  // One argument: flags come without their leading '-' or '/' and with
  // flag TRUE; the first argument that is no flag becomes the file name.
  virtual void ParseParam(const char* param, BOOL flag, BOOL last);
  CString m_strFileName;
};

// Splits the command line with the program's rules (the program's own name
// skipped) and hands every argument to info.ParseParam in order.
void AfxParseCommandLine(CCommandLineInfo& info, LPCSTR commandLine = nullptr);
