// A self-extracting program as its receiver runs it, on its own X display
// with real input: a wrong password refused with its message and nothing
// written, the right one extracting every file, a second run asking about
// each existing file and telling of the one it could not replace, a file in
// the destination's place refused; and a
// library left beside the program under the resource library's name is
// never run.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <win32/process.h>
#include <win32/sync.h>

#include "ViewerArchive.h"
#include "vandu/testing/tree_fixture.h"
#include "vandu/ui_session.h"

using namespace viewertest;
using vandu::ui::UiWindow;
using vandu::ui::XSession;

namespace {

const char kTitle[] = "Nimbra加密压缩工具";
// Button ids of dialogs and message boxes.
constexpr int kOk = 1, kYes = 6, kNo = 7;

class SelfExtractor : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = vandu::WideToGbk(mrvtest::NewFolder());
    tree = MakeTree(dir + "\\src");
    std::string vk = dir + "\\gift.vk";
    CViewerArchive a;
    DWORD err = 0;
    ASSERT_TRUE(a.Create(vk.c_str(), 3, 2, "pw 9", &err)) << err;
    ASSERT_TRUE(a.AddFolder(tree.c_str(), nullptr, nullptr));
    ASSERT_TRUE(a.Commit());
    exe = dir + "\\gift.exe";
    uint64_t cur = 0, total = 1;
    ASSERT_TRUE(
        a.AppendArchiveToStub("C:\\Program Files\\Vandu\\UnpackstubHeader", exe.c_str(), &cur, &total, nullptr));
    DeleteFileA(kMark);
    ASSERT_TRUE(x.Ok());
    x.ExportEnv();
  }
  void TearDown() override {
    if (pi.hProcess) {
      if (WaitForSingleObject(pi.hProcess, 1000) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 9);
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
  }
  // Starts a program, types the password into its password dialog and
  // presses OK.
  void Run(const std::string& program, const char* password) {
    if (pi.hProcess) {
      ASSERT_EQ(WaitForSingleObject(pi.hProcess, 15000), WAIT_OBJECT_0) << "the last run did not end";
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
      pi = {};
    }
    std::string line = "\"" + program + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    auto pw = x.WaitFor([&](const UiWindow& w) {
      return w.pid == int(pi.dwProcessId) && w.parent == 0 && w.text == "密码" && w.visible;
    });
    ASSERT_TRUE(pw) << "no password dialog";
    auto edit = x.WaitControl(*pw, 1000);
    ASSERT_TRUE(edit && x.ClickToFocus(*edit));
    x.Type(password);
    x.Click(*x.WaitControl(*pw, kOk));
  }
  // The program's next message box: its text, after a click on `answer`.
  std::string Answer(const std::string& caption, int answer, const std::string& step) {
    auto text = x.WaitFor(
        [&](const UiWindow& w) {
          return w.pid == int(pi.dwProcessId) && w.className == "Static" && w.ctrlId == 0xFFFF && w.visible;
        },
        30000);
    if (!text) return "<no message>";
    auto top = x.WaitFor([&](const UiWindow& w) { return w.pid == text->pid && w.hwnd == text->top; });
    EXPECT_TRUE(top && top->text == caption) << (top ? top->text : "no box") << " for " << text->text;
    auto icon =
        x.WaitFor([&](const UiWindow& w) { return w.pid == text->pid && w.top == text->top && w.ctrlId == 20; }, 0);
    lastIcon = icon ? icon->text : "";
    x.Screenshot(step);
    auto button =
        x.WaitFor([&](const UiWindow& w) { return w.pid == text->pid && w.top == text->top && w.ctrlId == answer; });
    EXPECT_TRUE(button) << answer;
    if (button) x.Click(*button);
    // The next box may take the same handle: it is told apart by its text.
    x.WaitGone([&](const UiWindow& w) {
      return w.pid == text->pid && w.hwnd == text->hwnd && w.text == text->text && w.visible;
    });
    return text->text;
  }

  static constexpr const char* kMark = "C:\\planted-library-ran.txt";
  XSession x{"sfx_run"};
  std::string dir, tree, exe;
  std::string lastIcon;  // the icon of the box Answer last met, or empty
  PROCESS_INFORMATION pi{};
};

TEST_F(SelfExtractor, PasswordsExistingFilesAndALibraryLeftBesideIt) {
  // What someone put beside the download: a library named like the stub's resources.
  std::filesystem::copy_file(std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/UnpackstubRes.so",
                             Host(dir) + "/UnpackstubRes.so");
  const std::string dest = dir + "\\gift";

  Run(exe, "wrong");
  EXPECT_EQ(Answer(kTitle, kOk, "wrong_password"), "您输入的密码有误，无法解密。");
  EXPECT_EQ(lastIcon, "IDI_HAND");  // a failure says so with the error icon
  EXPECT_FALSE(mrvtest::Exists(Wide(dest)));

  Run(exe, "pw 9");
  EXPECT_EQ(Answer(kTitle, kOk, "extracted"), "解密解压完毕");
  EXPECT_EQ(lastIcon, "");
  const auto want = Snapshot(Host(tree));
  EXPECT_TRUE(Snapshot(Host(dest + "\\" + Gbk("资料"))) == want) << "what came out differs from what went in";

  // Again: every existing file asked about; No keeps the changed one. A
  // read-only one that Yes cannot replace is not extracted, and the end
  // says so.
  const std::string mine = dest + "\\" + Gbk("资料\\big.txt");
  ASSERT_TRUE(Put(mine, {'m', 'i', 'n', 'e'}));
  const std::string locked = dest + "\\" + Gbk("资料\\子目录\\说明.txt");
  ASSERT_TRUE(Put(locked, {'o', 'l', 'd'}));
  ASSERT_TRUE(SetFileAttributesA(locked.c_str(), FILE_ATTRIBUTE_READONLY));
  Run(exe, "pw 9");
  std::map<std::string, int> asked;
  for (;;) {
    auto text = x.WaitFor(
        [&](const UiWindow& w) {
          return w.pid == int(pi.dwProcessId) && w.className == "Static" && w.ctrlId == 0xFFFF && w.visible;
        },
        30000);
    ASSERT_TRUE(text) << "neither a question nor the end";
    if (text->text.find("\n已存在，是否覆盖？") == std::string::npos) break;
    const std::string path = text->text.substr(0, text->text.find('\n'));
    const bool keep = path == vandu::GbkToUtf8(mine);
    EXPECT_EQ(Answer("警告", keep ? kNo : kYes, "question"), text->text);
    ++asked[path];
  }
  EXPECT_EQ(asked.size(), 4u) << "one question per file";
  EXPECT_EQ(asked.count(vandu::GbkToUtf8(mine)), 1u);
  EXPECT_EQ(Answer(kTitle, kOk, "extracted_again"), "解密解压时出现错误");
  EXPECT_EQ(Get(mine), (mrvtest::Bytes{'m', 'i', 'n', 'e'}));
  EXPECT_EQ(Get(locked), (mrvtest::Bytes{'o', 'l', 'd'}));
  auto now = Snapshot(Host(dest + "\\" + Gbk("资料")));
  now["big.txt"] = want.at("big.txt");
  now["子目录/说明.txt"] = want.at("子目录/说明.txt");
  EXPECT_TRUE(now == want);

  // A file where the destination folder goes.
  const std::string other = dir + "\\other.exe";
  ASSERT_TRUE(CopyFileA(exe.c_str(), other.c_str(), FALSE));
  ASSERT_TRUE(Put(dir + "\\other", {'f'}));
  Run(other, "pw 9");
  EXPECT_EQ(Answer(kTitle, kOk, "destination_is_a_file"),
            vandu::GbkToUtf8(dir) + "\\other  已存在，无法进行自解压操作！");

  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 15000), WAIT_OBJECT_0);
  EXPECT_FALSE(mrvtest::Exists(Wide(kMark))) << "the library beside the program ran";
}

}  // namespace
