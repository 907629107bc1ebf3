// CString searches in GBK text: a double-byte character whose second byte
// equals the ASCII character looked for is not a match.
#include <gtest/gtest.h>

#include "afxwin.h"

namespace {

// 誠 is D5 5C in GBK: its second byte is '\\'. 十 is CA AE.
const char kPath[] = "C:\\\xD5\x5C\\\xCA\xAE\xD5\x5C";  // C:\ 誠 \ 十 誠

TEST(CString, SearchesSkipTheSecondByteOfDoubleByteCharacters) {
  CString s(kPath);
  ASSERT_EQ(s.GetLength(), 10);
  EXPECT_EQ(s.ReverseFind('\\'), 5);  // not 9 (誠's second byte)
  EXPECT_EQ(s.Find('\\', 3), 5);      // not 4 (the same in the first 誠)
  EXPECT_EQ(s.Find('\\', 6), -1);
  EXPECT_EQ(s.Find("\\\xCA"), 5);
  EXPECT_EQ(s.Find("\x5C\\"), -1);  // the trail of 誠 followed by '\\' is no match
  CString name(s.Mid(s.ReverseFind('\\') + 1));
  EXPECT_EQ(name, "\xCA\xAE\xD5\x5C");

  CString r(kPath);
  EXPECT_EQ(r.Replace("\\", "/"), 2);
  EXPECT_EQ(r, "C:/\xD5\x5C/\xCA\xAE\xD5\x5C");

  struct Case {
    const char* text;
    char c;
    int first, last;
  } cases[] = {
      {"a\\b\\c", '\\', 1, 3},
      {"\xD5\x5C", '\\', -1, -1},
      {"\xD5\x5C\\", '\\', 2, 2},
      {"\xB1\xED"
       "a"
       "\xB1\x61",
       'a', 2, 2},  // 盿 ends in 0x61
      {"", 'a', -1, -1},
      {"a\xE8\n", '\n', 2, 2},  // a byte below 0x40 is never a second byte
  };
  for (const Case& c : cases) {
    CString t(c.text);
    EXPECT_EQ(t.Find(c.c), c.first) << c.text;
    EXPECT_EQ(t.ReverseFind(c.c), c.last) << c.text;
  }
}

}  // namespace
