// AfxParseCommandLine: the command line split by Windows rules and handed to CCommandLineInfo word by word.
#include "afxcmdline.h"

#include <string>
#include <vector>

#include "win32/process.h"

// Splits a command line in UTF-16, converts each word after the program name back to the ANSI code
// page and passes it to ParseParam. By default the first word that is not a flag becomes the file
// name, and flags are ignored.
void CCommandLineInfo::ParseParam(const char* param, BOOL flag, BOOL) {
  if (!flag && m_strFileName.IsEmpty()) m_strFileName = param;
}

void AfxParseCommandLine(CCommandLineInfo& info, LPCSTR commandLine) {
  if (!commandLine) commandLine = GetCommandLineA();
  const int n = MultiByteToWideChar(CP_ACP, 0, commandLine, -1, nullptr, 0);
  // The count includes the terminator, so 1 means an empty line and 0 a failed conversion.
  if (n <= 1) return;
  std::u16string wide(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_ACP, 0, commandLine, -1, reinterpret_cast<LPWSTR>(wide.data()), n);
  wide.resize(static_cast<size_t>(n - 1));
  const std::vector<std::u16string> args = vandu::SplitCommandLine(wide);
  for (size_t i = 1; i < args.size(); ++i) {
    const std::u16string& a = args[i];
    // The leading sign is dropped and reported as the flag argument: "/p" arrives as "p" with
    // TRUE, "a.txt" unchanged with FALSE.
    const bool flag = !a.empty() && (a[0] == u'-' || a[0] == u'/');
    const std::u16string text = flag ? a.substr(1) : a;
    const int m =
        WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(text.c_str()), -1, nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<size_t>(m > 0 ? m : 1), '\0');
    if (m > 0)
      WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<LPCWSTR>(text.c_str()), -1, ansi.data(), m, nullptr, nullptr);
    info.ParseParam(ansi.c_str(), flag ? TRUE : FALSE, i + 1 == args.size() ? TRUE : FALSE);
  }
}
