// The programs' own command-line words: blanks, quoted words with quotes
// inside them, an unclosed quote, the caller's set of blanks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandWords.h"

namespace {

using Words = std::vector<std::string>;

TEST(CommandWords, SplitsAsTheProgramsRead) {
  const struct {
    const char* line;
    const char* blanks;
    Words want;
  } cases[] = {
      {"", " \t", {}},
      {"  \t ", " \t", {}},
      {"nimbra.exe -b", " \t", {"nimbra.exe", "-b"}},
      {"\"C:\\Program Files\\Vandu\\nimbra.exe\"  -b ", " \t", {"C:\\Program Files\\Vandu\\nimbra.exe", "-b"}},
      {"a \"b\"c d\" e", " \t", {"a", "b\"c d", "e"}},  // a quote that no blank follows stays
      {"a\"b c\"", " \t", {"a\"b", "c\""}},             // quotes count only at a word's start
      {"x \"\" y", " \t", {"x", "", "y"}},              // an empty quoted word
      {"x \"unclosed name", " \t", {"x", "unclosed name"}},
      {"x \"ends\"", " \t", {"x", "ends"}},
      {"a\nb\rc", " \t", {"a\nb\rc"}},  // only the caller's blanks separate
      {"a\nb\rc", " \t\n\v\f\r", {"a", "b", "c"}},
      {"x \"q\"\ny", " \t\n\v\f\r", {"x", "q", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(vandu::SplitCommandWords(c.line, c.blanks), c.want) << c.line;
}

}  // namespace
