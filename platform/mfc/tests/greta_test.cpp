// The regular-expression kit: results agree with std::regex (ECMAScript) on
// a table of patterns and texts; bad patterns are refused; nested
// repetitions over long texts finish at once.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "greta.h"

namespace {

const char* const kPatterns[] = {
    "^(?:[\\w]+[\\.]?)*[\\w]+@(?:[-\\w]+[\\.]?)*[\\w]$",
    "^a(b|cd)*e?$",
    "x+y",
    "^[^0-9]+$",
    "^(a|)+b$",
    "[a-c\\-]+\\.",
    "^\\d\\D\\s\\S$",
    "^$",
    "a.c",
};
const char* const kTexts[] = {
    "",         "a",       "ae",     "abcde", "acdcdcd",
    "ab",       "xxxy",    "xy",     "y",     "abc",
    "ab1",      "aab",     "b",      "ab-c.", "--.",
    "1a b",     "1a\tb",   "abc",    "a\nc",  "zhang.san@mail-box.example.cn",
    "a..b@x.y", ".a@x.y",  "a@x.",   "a@.x",  "a.b@x-y.z",
    "a@b",      "a_b@c_d", "a@b..c", "ab@",   "@ab",
};

TEST(Greta, AgreesWithStdRegexOnATable) {
  for (const char* p : kPatterns) {
    regex::rpattern ours(p);
    ASSERT_TRUE(ours.ok()) << p;
    const std::regex theirs(p, std::regex::ECMAScript);
    for (const char* t : kTexts)
      EXPECT_EQ(ours.match(t), std::regex_search(std::string(t), theirs)) << "pattern " << p << " text '" << t << "'";
  }
}

TEST(Greta, NoCaseAndRefusedPatterns) {
  EXPECT_TRUE(regex::rpattern("^abc$", regex::NOCASE).match("AbC"));
  EXPECT_FALSE(regex::rpattern("^abc$").match("AbC"));
  for (const char* bad : {"(ab", "ab)", "*a", "[abc", "a\\", "[z-a]", "a\\q"}) {
    regex::rpattern p(bad);
    EXPECT_FALSE(p.ok()) << bad;
    EXPECT_FALSE(p.match("ab")) << bad;
  }
}

// A backtracking engine needs exponential time for these; the automaton
// answers in one pass.
TEST(Greta, NestedRepetitionOverLongTextsIsRefusedInOnePass) {
  regex::rpattern p("^(?:[\\w]+[\\.]?)*[\\w]+@(?:[-\\w]+[\\.]?)*[\\w]$");
  EXPECT_FALSE(p.match(std::string(50, 'a')));
  EXPECT_FALSE(p.match(std::string(20000, 'a') + "@"));
  EXPECT_FALSE(p.match(std::string(20000, 'a') + "@" + std::string(20000, 'b') + "."));
  EXPECT_TRUE(p.match(std::string(20000, 'a') + "@" + std::string(20000, 'b')));
}

}  // namespace
