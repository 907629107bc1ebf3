// The help viewer: a help file's page in one window, raised again on the
// next call; missing and compiled files refused.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QTextBrowser>
#include <filesystem>

#include "htmlhelp.h"
#include "vandu/gui_test.h"

namespace {

// Every test gets a new temporary directory as its machine, deleted with its contents afterwards.
class HtmlHelpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vandu-htmlhelp-XXXXXX";
    root_ = mkdtemp(tmpl);
    // Set before the first call that uses a drive path, so that C:\Help is created in the
    // temporary directory.
    setenv("VANDU_MACHINE", root_.c_str(), 1);
    vandu::EnsureGuiApplication();
    CreateDirectoryA("C:\\Help", nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // A failed ASSERT leaves just this helper, not the test that called it; the test then goes on
  // without the file.
  static void Write(LPCSTR path, const std::string& bytes) {
    HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
    CloseHandle(f);
  }
  std::string root_;
};

TEST_F(HtmlHelpTest, ShowsThePageInOneWindowAndRefusesWhatItCannotRead) {
  // Cleared first, so the code checked below cannot be left over from an earlier call.
  SetLastError(0);
  EXPECT_EQ(HtmlHelpA(nullptr, "C:\\Help\\missing.CHM", HH_DISPLAY_TOPIC, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The length is given because the bytes contain zeros: built from the bare literal, the string
  // would end after 5 of the 8.
  Write("C:\\Help\\compiled.CHM", std::string("ITSF\x03\0\0\0", 8));
  EXPECT_EQ(HtmlHelpA(nullptr, "C:\\Help\\compiled.CHM", HH_DISPLAY_TOPIC, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));

  // Same extension as the refused file but plain HTML inside, so the content decides whether a
  // file is shown.
  Write("C:\\Help\\help.CHM",
        "<html><head><title>帮助主题</title></head><body><h1>保险箱</h1><p>打开与关闭</p></body></html>");
  HWND h = HtmlHelpA(nullptr, "C:\\Help\\help.CHM", HH_DISPLAY_TOPIC, 0);
  ASSERT_NE(h, nullptr);
  CWnd* w = CWnd::FromHandle(h);
  EXPECT_TRUE(w->IsWindowVisible());
  CString title;
  w->GetWindowText(title);
  EXPECT_EQ(vandu::GbkToUtf8(static_cast<LPCSTR>(title)), "帮助主题");
  auto* page = w->Widget()->findChild<QTextBrowser*>();
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(page->toPlainText().contains(QStringLiteral("打开与关闭")));
  vandu::test::SaveArtifact(vandu::test::Grab(w), "mfc_html_help");
  // The equal handle proves that the open window is used again.
  EXPECT_EQ(HtmlHelpA(nullptr, "C:\\Help\\help.CHM", HH_DISPLAY_TOPIC, 0), h) << "one help window";
  EXPECT_EQ(HtmlHelpA(nullptr, nullptr, HH_CLOSE_ALL, 0), nullptr);
  EXPECT_FALSE(IsWindow(h));
}

}  // namespace
