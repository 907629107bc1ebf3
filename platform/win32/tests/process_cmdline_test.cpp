// Command-line splitting and quoting with Windows rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/process.h"

namespace {

std::u16string W(const char* s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }

struct SplitCase {
  const char* line;
  std::vector<const char*> words;
};

TEST(CommandLine, SplitsWithWindowsRules) {
  // Arguments after the program, with the documented backslash and quote rules.
  const SplitCase cases[] = {
      {R"(p "abc" d e)", {"p", "abc", "d", "e"}},
      {R"(p a\\b d"e f"g h)", {"p", R"(a\\b)", "de fg", "h"}},
      {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
      {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
      {R"(p a"b"" c d)", {"p", R"(ab" c d)"}},
      {"p \t  x\t\ty  ", {"p", "x", "y"}},
      {R"(p "")", {"p", ""}},
      {R"(p "unterminated  text)", {"p", "unterminated  text"}},
      {R"(p tail\)", {"p", R"(tail\)"}},
      {R"(p \\server\share)", {"p", R"(\\server\share)"}},
      // The program word honours quotes only: backslashes stay, and a quoted
      // part may be followed by more of the word.
      {R"("C:\Program Files\Vandu\nimbra.exe" -b)", {R"(C:\Program Files\Vandu\nimbra.exe)", "-b"}},
      {R"(C:\a\"b c)", {R"(C:\a\b c)"}},
      {R"("C:\dir\"x.exe y)", {R"(C:\dir\x.exe)", "y"}},
      // The console's backup start: quoted path, switch, drive, quoted name.
      {R"("C:\Program Files\Vandu\VanduBackup.exe" -B E "my box" )",
       {R"(C:\Program Files\Vandu\VanduBackup.exe)", "-B", "E", "my box"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> want;
    for (const char* w : c.words) want.push_back(W(w));
    EXPECT_EQ(vandu::SplitCommandLine(W(c.line)), want) << c.line;
  }
}

TEST(CommandLine, QuotingRoundTrips) {
  const char16_t* args[] = {u"plain",    u"",         u"two words",
                            uR"(a"b)",   uR"(tail\)", uR"(dir\ with\ space\)",
                            uR"(\\"\")", u"\t",       uR"(C:\Program Files\)",
                            u"中文 名"};
  std::u16string line = u"prog";
  std::vector<std::u16string> want{u"prog"};
  for (const char16_t* a : args) {
    line += u" " + vandu::QuoteArgument(a);
    want.push_back(a);
  }
  EXPECT_EQ(vandu::SplitCommandLine(line), want);
  // Simple words are left alone.
  EXPECT_EQ(vandu::QuoteArgument(u"-i"), u"-i");
  EXPECT_EQ(vandu::QuoteArgument(u"a b"), u"\"a b\"");
}

}  // namespace
