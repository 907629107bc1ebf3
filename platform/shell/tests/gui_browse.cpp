// The folder browser, offscreen: the drives, a folder opened by double
// clicks, a row chosen by a click, ".." going up, a typed path, a missing
// folder refused with a word, Cancel; the W form's path.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWheelEvent>
#include <functional>
#include <string>
#include <vector>

#include <afxwin.h>
#include <afxctl.h>
#include <shlobj.h>
#include <win32/codepage.h>
#include <win32/files.h>

#include "vandu/gui_input.h"
#include "vandu/gui_test.h"
#include "vandu/testing/fresh_machine.h"

namespace {

vandu::test::FreshMachine machine("shell-browse");

HWND g_browser = nullptr;
int CALLBACK OnBrowse(HWND hwnd, UINT msg, LPARAM, LPARAM) {
  if (msg == BFFM_INITIALIZED) g_browser = hwnd;
  return 0;
}

CListCtrl* List() { return static_cast<CListCtrl*>(CWnd::FromHandle(GetDlgItem(g_browser, kBrowseFolderListId))); }
CString Edit() {
  char text[MAX_PATH] = {};
  GetWindowTextA(GetDlgItem(g_browser, kBrowsePathEditId), text, sizeof text);
  return text;
}
// The row showing `label`, or -1.
int Row(const char* label) {
  for (int i = 0; i < List()->GetItemCount(); ++i)
    if (List()->GetItemText(i, 0) == label) return i;
  return -1;
}
// A real click (twice for a double click) on the row.
void ClickRow(int row, bool twice = false) {
  CRect r;
  ASSERT_TRUE(List()->GetItemRect(row, &r, LVIR_BOUNDS));
  vandu::test::SystemClick(List(), r.left + 10, r.CenterPoint().y);
  if (twice)
    QTest::mouseDClick(vandu::test::TopWindow(List()), Qt::LeftButton, Qt::NoModifier,
                       vandu::test::TopPoint(List(), r.left + 10, r.CenterPoint().y));
}
// The text of the message box showing, answered with its first button.
void AnswerBox(std::vector<std::string>* texts) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box || !box->isVisible() || box->buttons().isEmpty()) continue;
    texts->push_back(box->text().toStdString());
    box->buttons().first()->click();
  }
}
void Press(int id) { PostMessageA(g_browser, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }

// Runs `steps` inside the browser once it is up.
void While(const std::function<void()>& steps) {
  g_browser = nullptr;
  QTimer::singleShot(50, [steps] {
    ASSERT_TRUE(g_browser);
    steps();
  });
}

class Browse : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    CreateDirectoryA("C:\\pick", nullptr);
    CreateDirectoryA("C:\\pick\\b", nullptr);
    CreateDirectoryA("C:\\pick\\a", nullptr);
    CreateDirectoryA(vandu::Utf8ToGbk("C:\\pick\\文件夹").c_str(), nullptr);
    CreateDirectoryA("C:\\pick\\hid", nullptr);
    SetFileAttributesA("C:\\pick\\hid", FILE_ATTRIBUTE_HIDDEN);
    WriteFileText("C:\\pick\\file.txt");
  }
  static void WriteFileText(const char* path) {
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    CloseHandle(h);
  }
};

TEST_F(Browse, FoldersAreOpenedAndChosenWithTheMouse) {
  BROWSEINFOA bi{};
  char name[MAX_PATH] = {};
  bi.pszDisplayName = name;
  bi.lpszTitle = "title";
  bi.ulFlags = BIF_RETURNONLYFSDIRS;
  bi.lpfn = OnBrowse;
  While([] {
    // The drives first; C: opened, then pick; only its visible folders, sorted.
    ASSERT_GE(Row("C:\\"), 0);
    EXPECT_EQ(Edit(), "");
    ClickRow(Row("C:\\"), true);
    ASSERT_GE(Row("pick"), 0);
    EXPECT_EQ(List()->GetItemText(0, 0), "..");
    ClickRow(Row("pick"), true);
    EXPECT_EQ(Edit(), "C:\\pick");
    ASSERT_EQ(List()->GetItemCount(), 4);
    EXPECT_EQ(List()->GetItemText(1, 0), "a");
    EXPECT_EQ(List()->GetItemText(2, 0), "b");
    EXPECT_EQ(List()->GetItemText(3, 0), vandu::Utf8ToGbk("文件夹").c_str());
    // A click selects without opening; ".." stands for the parent.
    ClickRow(3);
    EXPECT_EQ(Edit(), vandu::Utf8ToGbk("C:\\pick\\文件夹").c_str());
    EXPECT_EQ(List()->GetItemCount(), 4);
    ClickRow(0);
    EXPECT_EQ(Edit(), "C:\\");
    ClickRow(3);
    Press(IDOK);
  });
  LPITEMIDLIST pidl = SHBrowseForFolderA(&bi);
  ASSERT_TRUE(pidl);
  char path[MAX_PATH] = {};
  EXPECT_TRUE(SHGetPathFromIDListA(pidl, path));
  EXPECT_EQ(vandu::GbkToUtf8(path), "C:\\pick\\文件夹");
  EXPECT_EQ(vandu::GbkToUtf8(name), "文件夹");
  CoTaskMemFree(pidl);
}

TEST_F(Browse, TheWheelScrollsFoldersThatDoNotFit) {
  CreateDirectoryA("C:\\many", nullptr);
  for (int i = 0; i < 40; ++i) {
    char name[32];
    snprintf(name, sizeof name, "C:\\many\\f%02d", i);
    CreateDirectoryA(name, nullptr);
  }
  BROWSEINFOA bi{};
  bi.lpfn = OnBrowse;
  bi.initialFolder = "C:\\many";
  While([] {
    const int fit = List()->GetItemCount();
    ASSERT_GT(fit, 3);
    ASSERT_LT(fit, 41) << "all rows would not fit";
    EXPECT_EQ(List()->GetItemText(0, 0), "..");
    EXPECT_LT(Row("f39"), 0);
    // Down to the end, and a click there takes the row it shows.
    QWidget* w = List()->Widget();
    for (int i = 0; i < 20; ++i) {
      QWheelEvent wheel(QPointF(20, 20), w->mapToGlobal(QPointF(20, 20)), QPoint(), QPoint(0, -120), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(w, &wheel);
    }
    const int last = Row("f39");
    ASSERT_EQ(last, fit - 1) << "the last folder is the last row";
    ClickRow(last);
    EXPECT_EQ(Edit(), "C:\\many\\f39");
    Press(IDOK);
  });
  LPITEMIDLIST pidl = SHBrowseForFolderA(&bi);
  ASSERT_TRUE(pidl);
  char path[MAX_PATH] = {};
  EXPECT_TRUE(SHGetPathFromIDListA(pidl, path));
  EXPECT_STREQ(path, "C:\\many\\f39");
  CoTaskMemFree(pidl);
}

TEST_F(Browse, TypedPathsStartFolderMissingFolderAndCancel) {
  BROWSEINFOA bi{};
  bi.lpfn = OnBrowse;
  bi.initialFolder = "C:\\pick\\";
  // The start folder is shown; a typed folder with a trailing backslash is taken.
  While([] {
    EXPECT_EQ(Edit(), "C:\\pick");
    EXPECT_GE(Row("a"), 0);
    SetWindowTextA(GetDlgItem(g_browser, kBrowsePathEditId), "C:\\pick\\b\\");
    Press(IDOK);
  });
  LPITEMIDLIST pidl = SHBrowseForFolderA(&bi);
  ASSERT_TRUE(pidl);
  char16_t wide[MAX_PATH] = {};
  EXPECT_TRUE(SHGetPathFromIDListW(pidl, wide));
  EXPECT_EQ(std::u16string(wide), u"C:\\pick\\b");
  CoTaskMemFree(pidl);
  // A file or a missing folder is told and keeps the browser open; Cancel ends it.
  static std::vector<std::string> told;
  told.clear();
  While([] {
    SetWindowTextA(GetDlgItem(g_browser, kBrowsePathEditId), "C:\\pick\\file.txt");
    Press(IDOK);
    QTimer::singleShot(100, [] {
      AnswerBox(&told);
      ASSERT_TRUE(IsWindow(g_browser));
      SetWindowTextA(GetDlgItem(g_browser, kBrowsePathEditId), "C:\\missing");
      Press(IDOK);
      QTimer::singleShot(100, [] {
        AnswerBox(&told);
        ASSERT_TRUE(IsWindow(g_browser));
        Press(IDCANCEL);
      });
    });
  });
  EXPECT_EQ(SHBrowseForFolderA(&bi), nullptr);
  EXPECT_EQ(told, (std::vector<std::string>{
                      "“C:\\pick\\file.txt”不是文件夹。请选择一个已有的文件夹，或用“新建文件夹”新建一个。",
                      "文件夹“C:\\missing”不存在。请选择一个已有的文件夹，或用“新建文件夹”新建一个。"}));
  // The W form with its selection message.
  BROWSEINFOW bw{};
  bw.lpfn = OnBrowse;
  While([] {
    SendMessageA(g_browser, BFFM_SETSELECTIONW, TRUE, reinterpret_cast<LPARAM>(u"C:\\pick\\a"));
    EXPECT_EQ(Edit(), "C:\\pick\\a");
    Press(IDOK);
  });
  pidl = SHBrowseForFolderW(&bw);
  ASSERT_TRUE(pidl);
  EXPECT_TRUE(SHGetPathFromIDListW(pidl, wide));
  EXPECT_EQ(std::u16string(wide), u"C:\\pick\\a");
  CoTaskMemFree(pidl);
}

}  // namespace
