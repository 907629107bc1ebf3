// GetLongPathName gives each component as stored; GetShortPathName gives the
// path back once it exists.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "vandu/testing/file_test_support.h"
#include "win32/codepage.h"

namespace {

class LongPaths : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Long Folder", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Long Folder\\保险箱", nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    HANDLE h = CreateFileW(u"C:\\Long Folder\\保险箱\\Report.Final.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
  }
};

TEST_F(LongPaths, ComponentsComeBackAsStored) {
  struct Case {
    const char16_t* given;
    const char16_t* expected;
  } cases[] = {
      {u"C:\\long folder\\保险箱\\REPORT.final.TXT", u"C:\\Long Folder\\保险箱\\Report.Final.txt"},
      {u"C:\\LONG FOLDER\\", u"C:\\Long Folder\\"},
      {u"C:\\long folder/保险箱", u"C:\\Long Folder/保险箱"},
      {u"C:\\long folder\\.\\保险箱\\..\\保险箱", u"C:\\Long Folder\\.\\保险箱\\..\\保险箱"},
      {u"C:\\", u"C:\\"},
  };
  for (const Case& c : cases) {
    char16_t out[MAX_PATH];
    std::u16string want(c.expected);
    EXPECT_EQ(GetLongPathNameW(c.given, out, MAX_PATH), want.size()) << vandu::WideToUtf8(c.given);
    EXPECT_EQ(std::u16string(out), want);
  }
  // Relative paths stay relative.
  ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\Long Folder"));
  char16_t rel[MAX_PATH];
  EXPECT_GT(GetLongPathNameW(u"保险箱\\report.final.txt", rel, MAX_PATH), 0u);
  EXPECT_EQ(std::u16string(rel), u"保险箱\\Report.Final.txt");
  ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\"));
}

TEST_F(LongPaths, MissingPartsAndSmallBuffers) {
  char16_t out[MAX_PATH] = u"untouched";
  struct Missing {
    const char16_t* path;
    DWORD error;
  } missing[] = {
      {u"C:\\Long Folder\\nothing.txt", ERROR_FILE_NOT_FOUND},
      {u"C:\\No Folder\\保险箱", ERROR_PATH_NOT_FOUND},
      {u"C:\\Long Folder\\保险箱\\Report.Final.txt\\below", ERROR_PATH_NOT_FOUND},
      {u"C:\\Long Folder\\*.txt", ERROR_INVALID_NAME},
  };
  for (const Missing& m : missing) {
    SetLastError(0);
    EXPECT_EQ(GetLongPathNameW(m.path, out, MAX_PATH), 0u) << vandu::WideToUtf8(m.path);
    EXPECT_EQ(GetLastError(), m.error) << vandu::WideToUtf8(m.path);
    EXPECT_EQ(GetShortPathNameW(m.path, out, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), m.error);
  }
  EXPECT_EQ(GetLongPathNameW(nullptr, out, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // Too small: nothing written, the size with the NUL returned.
  const std::u16string full = u"C:\\Long Folder\\保险箱";
  char16_t small[8] = u"keep";
  EXPECT_EQ(GetLongPathNameW(u"c:\\long folder\\保险箱", small, 8), full.size() + 1);
  EXPECT_EQ(std::u16string(small), u"keep");
  EXPECT_EQ(GetLongPathNameW(u"c:\\long folder\\保险箱", nullptr, 0), full.size() + 1);
  EXPECT_EQ(GetLongPathNameW(u"c:\\long folder\\保险箱", out, full.size() + 1), full.size());
  // The same buffer in and out; the root stays as given.
  char16_t same[MAX_PATH] = u"c:\\LONG folder\\保险箱";
  EXPECT_EQ(GetLongPathNameW(same, same, MAX_PATH), full.size());
  EXPECT_EQ(std::u16string(same), u"c:\\Long Folder\\保险箱");

  // The narrow forms count GBK bytes.
  const std::string gbk = vandu::WideToGbk(full);
  char a[MAX_PATH];
  EXPECT_EQ(GetLongPathNameA(vandu::WideToGbk(u"C:\\LONG FOLDER\\保险箱").c_str(), a, 4), gbk.size() + 1);
  EXPECT_EQ(GetLongPathNameA(vandu::WideToGbk(u"C:\\LONG FOLDER\\保险箱").c_str(), a, MAX_PATH), gbk.size());
  EXPECT_EQ(std::string(a), gbk);
  // The short form of an existing path is the path as given.
  EXPECT_EQ(GetShortPathNameA("c:\\long folder", a, MAX_PATH), 14u);
  EXPECT_EQ(std::string(a), "c:\\long folder");
}

}  // namespace
