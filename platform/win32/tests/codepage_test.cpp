// Code-page tests: Chinese text round trips with lengths, short buffers, invalid input, compares.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

struct RoundTrip {
  const char* utf8;
  std::string gbk;  // bytes as any GBK encoder gives them
  int wideUnits;
};

// GBK bytes from the published GBK/CP936 tables.
const RoundTrip kTexts[] = {
    {"保险箱", "\xB1\xA3\xCF\xD5\xCF\xE4", 3},
    {"abc", "abc", 3},
    {"A保险箱B",
     "A\xB1\xA3\xCF\xD5\xCF\xE4"
     "B",
     5},
    {"€", "\x80", 1},  // the one single-byte extension of code page 936
    {"数据备份", "\xCA\xFD\xBE\xDD\xB1\xB8\xB7\xDD", 4},
};

TEST(CodePage, ChineseTextRoundTripsWithItsLengths) {
  EXPECT_EQ(GetACP(), 936u);
  for (const auto& t : kTexts) {
    SCOPED_TRACE(t.utf8);
    EXPECT_EQ(vandu::Utf8ToGbk(t.utf8), t.gbk);
    EXPECT_EQ(vandu::GbkToUtf8(t.gbk), t.utf8);
    const int len = static_cast<int>(t.gbk.size());

    // Counting mode, then exact conversion; -1 counts the terminator.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, t.gbk.data(), len, nullptr, 0), t.wideUnits);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, t.gbk.c_str(), -1, nullptr, 0), t.wideUnits + 1);
    std::u16string wide(t.wideUnits + 1, u'x');
    ASSERT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, t.gbk.c_str(), -1, wide.data(), t.wideUnits + 1),
              t.wideUnits + 1);
    EXPECT_EQ(wide.back(), u'\0');
    wide.pop_back();
    EXPECT_EQ(wide, vandu::Utf8ToWide(t.utf8));

    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr), len + 1);
    std::string back(len, '\0');
    BOOL usedDefault = TRUE;
    ASSERT_EQ(WideCharToMultiByte(936, 0, wide.data(), t.wideUnits, back.data(), len, nullptr, &usedDefault), len);
    EXPECT_EQ(back, t.gbk);
    EXPECT_FALSE(usedDefault);

    // UTF-8 through the same calls.
    const int u8len = static_cast<int>(std::string(t.utf8).size());
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide.data(), t.wideUnits, nullptr, 0, nullptr, nullptr), u8len);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, t.utf8, u8len, nullptr, 0), t.wideUnits);
  }
}

TEST(CodePage, ShortBuffersFailWithoutOverrun) {
  const std::string gbk = "\xB1\xA3\xCF\xD5\xCF\xE4";
  char16_t out[4] = {u'a', u'b', u'c', u'Z'};
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, gbk.c_str(), -1, out, 3), 0);  // needs 4 with the NUL
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(out[3], u'Z');

  char narrow[7];
  narrow[6] = 'Z';
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"保险箱", -1, narrow, 6, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(narrow[6], 'Z');
}

TEST(CodePage, InvalidInput) {
  struct Case {
    UINT cp;
    std::string bytes;
  };
  // A lone GBK lead byte, a GBK lead byte with an invalid trail, an overlong
  // UTF-8 '/', a UTF-8 encoded surrogate, a truncated UTF-8 sequence.
  const Case bad[] = {{CP_ACP, "ab\xB1"},
                      {CP_ACP, "\x81\x7F"},
                      {CP_UTF8, "\xC0\xAF"},
                      {CP_UTF8, "\xED\xA0\x80"},
                      {CP_UTF8, "\xE4\xBF"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.bytes);
    int n = static_cast<int>(c.bytes.size());
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(c.cp, MB_ERR_INVALID_CHARS, c.bytes.data(), n, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // Without the flag the bad bytes are replaced, not dropped.
    std::u16string w(16, 0);
    int got = MultiByteToWideChar(c.cp, 0, c.bytes.data(), n, w.data(), 16);
    ASSERT_GT(got, 0);
    EXPECT_NE(std::u16string(w.data(), got).find(u'\xFFFD'), std::u16string::npos);
  }

  // Characters GBK lacks become the default character and are reported.
  BOOL used = FALSE;
  char out[8] = {};
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"a\U0001F600b", 4, out, 8, nullptr, &used), 3);
  EXPECT_STREQ(out, "a?b");
  EXPECT_TRUE(used);
  // A lone surrogate cannot be UTF-8 when the caller asks for strictness.
  const char16_t lone[] = {u'a', 0xD800, u'b'};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  EXPECT_EQ(vandu::WideToUtf8(std::u16string(lone, 3)),
            "a\xEF\xBF\xBD"
            "b");
  // Supplementary characters are surrogate pairs both ways.
  EXPECT_EQ(vandu::Utf8ToWide("\xF0\x9F\x98\x80"), std::u16string(u"\U0001F600"));
  EXPECT_EQ(vandu::WideToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(CodePage, ParameterErrors) {
  char16_t w[4];
  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 0, w, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(MultiByteToWideChar(12345, 0, "abc", 3, w, 4), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  BOOL used;
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, nullptr, 0, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(CodePage, CaseInsensitiveCompareLeavesDoubleByteCharactersAlone) {
  EXPECT_EQ(lstrcmpiA("Vandu.CONF", "vandu.conf"), 0);
  // Same lead byte, trail bytes 'a' and 'A': two different characters.
  EXPECT_NE(lstrcmpiA("\x81"
                      "a",
                      "\x81"
                      "A"),
            0);
  EXPECT_EQ(lstrcmpiA("\xB1\xA3x", "\xB1\xA3X"), 0);
  EXPECT_EQ(lstrcmpiW(u"Äpfel-Ωmega-Жук", u"äPFEL-ωMEGA-жук"), 0);
  EXPECT_LT(lstrcmpiW(u"abc", u"ABD"), 0);

  char16_t buf[4];
  EXPECT_EQ(lstrlenW(lstrcpynW(buf, u"保险箱子", 4)), 3);
  EXPECT_EQ(std::u16string(buf), u"保险箱");
}

}  // namespace
