// The standard command-line parser: quoting, flags, the first file name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "afxcmdline.h"

namespace {

struct Recorder : CCommandLineInfo {
  std::vector<std::string> seen;
  void ParseParam(const char* param, BOOL flag, BOOL last) override {
    seen.push_back(std::string(flag ? "flag:" : "") + param + (last ? "|" : ""));
    CCommandLineInfo::ParseParam(param, flag, last);
  }
};

TEST(CommandLine, FlagsAndTheFirstFileName) {
  struct Case {
    const char* line;
    const char* file;
    std::vector<std::string> seen;
  } cases[] = {
      {"Keylatch.exe", "", {}},
      {"Keylatch.exe C:\\a.softkey", "C:\\a.softkey", {"C:\\a.softkey|"}},
      {"\"C:\\Program Files\\Vandu\\Keylatch.exe\" -x \"C:\\my files\\a.softkey\" b",
       "C:\\my files\\a.softkey",
       {"flag:x", "C:\\my files\\a.softkey", "b|"}},
      {"k.exe /p -q", "", {"flag:p", "flag:q|"}},
      {"k.exe \"\" c", "c", {"", "c|"}},  // an empty argument names no file
  };
  for (const Case& c : cases) {
    Recorder r;
    AfxParseCommandLine(r, c.line);
    EXPECT_EQ(r.m_strFileName, c.file) << c.line;
    EXPECT_EQ(r.seen, c.seen) << c.line;
  }
}

}  // namespace
