// The open and save dialog on a machine's drive: the hook window in its
// frame hears the set-up, a chosen file comes back as a Windows path with
// the default extension, closing the frame cancels.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QTimer>
#include <filesystem>

#include "afxwin.h"

namespace {

// The relation of hook window and frame can be looked at only while the dialog is up, so
// OnInitDone stores its findings in two flags that the test reads after DoModal has returned.
class HookedDialog : public CFileDialog {
 public:
  using CFileDialog::CFileDialog;
  void OnInitDone() override {
    initDone = true;
    hookInFrame = GetParent() && Frame() && GetParent()->m_hWnd == Frame()->m_hWnd;
  }
  bool initDone = false, hookInFrame = false;
};

// Set up once before the first test of the program and removed after the last. Google Test owns
// the object and deletes it.
class Machine : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vandu-filedlg-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", root.c_str(), 1);
    vandu::EnsureGuiApplication();
    ASSERT_TRUE(CreateDirectoryA("C:\\Docs", nullptr));
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::string root;
};
::testing::Environment* g_machine = ::testing::AddGlobalTestEnvironment(new Machine);

class FileDialog : public ::testing::Test {};

TEST_F(FileDialog, SaveDialogAnswersAWindowsPath) {
  HookedDialog save(FALSE, "key", "C:\\Docs\\backup", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                    "Key Files (*.key)|*.key||");
  save.m_ofn.lpstrTitle = "title";
  // DoModal blocks, so the answer is queued beforehand and runs inside the dialog's own event
  // loop.
  QTimer::singleShot(50, [&] {
    ASSERT_EQ(CFileDialog::Open(), &save);
    // Chosen without an extension, so that the "key" given to the constructor has to be added.
    save.Choose("C:\\Docs\\mine");
  });
  ASSERT_EQ(save.DoModal(), IDOK);
  EXPECT_TRUE(save.initDone);
  EXPECT_TRUE(save.hookInFrame) << "the hook window is a child of the frame";
  EXPECT_EQ(std::string(save.GetPathName()), "C:\\Docs\\mine.key") << "the default extension is added";
  EXPECT_EQ(std::string(save.GetFileName()), "mine.key");
  EXPECT_EQ(std::string(save.GetFileExt()), "key");
  EXPECT_EQ(CFileDialog::Open(), nullptr);
}

TEST_F(FileDialog, OpenWindowPicksAListedFile) {
  // The file has to exist before the window opens, since it is picked from the list by its bare
  // name.
  HANDLE h = CreateFileA("C:\\Docs\\a.vk", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  char file[MAX_PATH] = {};
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.lpstrInitialDir = "C:\\Docs";
  ofn.lpstrFilter = "A (*.vk)|*.vk||";
  QTimer::singleShot(50, [&] { vandu::FileWindowChoose("a.vk"); });
  ASSERT_TRUE(GetOpenFileNameA(&ofn));
  EXPECT_STREQ(file, "C:\\Docs\\a.vk");
}

TEST_F(FileDialog, ClosingTheFrameCancels) {
  HookedDialog open(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST, "All (*.*)|*.*||");
  open.m_ofn.lpstrInitialDir = "C:\\Docs";
  // Posted rather than sent, so the timer's callback has returned before the frame handles the
  // close.
  QTimer::singleShot(50, [&] { ::PostMessageA(open.Frame()->m_hWnd, WM_CLOSE, 0, 0); });
  EXPECT_EQ(open.DoModal(), IDCANCEL);
  EXPECT_TRUE(open.GetPathName().IsEmpty());
}

}  // namespace
