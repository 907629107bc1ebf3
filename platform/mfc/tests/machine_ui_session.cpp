// A program on its own X display driven with real pointer and key events: the
// window map finds the dialog and its controls, xdotool types and clicks, and
// the program's own result shows what it received.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_ids.h"
#include "vandu/ui_session.h"

namespace {

using vandu::ui::UiWindow;
using vandu::ui::XSession;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

pid_t Start(const XSession& x, const std::string& program, const std::string& arg, const char* mode = nullptr) {
  pid_t pid = fork();
  if (pid == 0) {
    x.ExportEnv();
    execl(program.c_str(), program.c_str(), arg.c_str(), mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(UiSession, TypedTextAndClicksReachTheProgram) {
  XSession x("ui_session");
  ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
  std::string out = x.ArtifactDir() + "/result.txt";
  std::filesystem::remove(out);
  std::string probe = std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/mfc_uiprobe";
  pid_t pid = Start(x, probe, out);

  auto top = x.WaitTop("测试");
  ASSERT_TRUE(top) << "the dialog never showed";
  EXPECT_EQ(top->className, "#32770");
  auto edit = x.WaitControl(top->hwnd, IDC_NAME);
  auto check = x.WaitControl(top->hwnd, IDC_REMEMBER);
  auto ok = x.WaitControl(top->hwnd, 1 /* IDOK */);
  ASSERT_TRUE(edit && check && ok);
  EXPECT_EQ(ok->text, "确定");
  EXPECT_EQ(check->text, "记住");
  EXPECT_GT(edit->w, 0);
  x.Screenshot("shown");

  ASSERT_TRUE(x.ClickToFocus(*edit));
  x.Type("box 保险箱");
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == edit->hwnd && w.text == "box 保险箱"; }))
      << "typed text did not arrive";
  x.Key("BackSpace");
  x.Click(*check);
  x.Screenshot("typed");
  x.Click(*ok);
  EXPECT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == top->hwnd; }));
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_EQ(Slurp(out), "box 保险|1");
}

TEST(UiSession, CancelWithTheKeyboard) {
  XSession x("ui_session_cancel");
  ASSERT_TRUE(x.Ok());
  std::string probe = std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/mfc_uiprobe";
  pid_t pid = Start(x, probe, x.ArtifactDir() + "/never.txt");
  auto top = x.WaitTop("测试");
  ASSERT_TRUE(top);
  auto edit = x.WaitControl(top->hwnd, IDC_NAME);
  ASSERT_TRUE(edit);
  ASSERT_TRUE(x.ClickToFocus(*edit));
  x.Key("Escape");
  EXPECT_EQ(Wait(pid), 1);
  EXPECT_FALSE(std::filesystem::exists(x.ArtifactDir() + "/never.txt"));
}

// Alt+Space opens the system menu; its items send their commands: an item the
// program appended shows its About dialog, Close closes the dialog.
TEST(UiSession, SystemMenuFromTheKeyboard) {
  XSession x("ui_session_sysmenu");
  ASSERT_TRUE(x.Ok());
  std::string out = x.ArtifactDir() + "/result.txt";
  std::filesystem::remove(out);
  std::string probe = std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/mfc_uiprobe";
  pid_t pid = Start(x, probe, out, "sysmenu");
  auto top = x.WaitTop("测试");
  ASSERT_TRUE(top);
  auto edit = x.WaitControl(top->hwnd, IDC_NAME);
  ASSERT_TRUE(edit);
  ASSERT_TRUE(x.ClickToFocus(*edit));
  auto item = [&](const std::string& text) {
    return x.WaitFor([&](const UiWindow& w) { return w.className == "#32768" && w.text == text && w.visible; });
  };
  x.Key("alt+space");
  auto aboutItem = item("关于测试(&A)...");
  ASSERT_TRUE(aboutItem) << "Alt+Space showed no system menu";
  EXPECT_TRUE(item("关闭(&C)\tAlt+F4"));
  x.Screenshot("menu");
  x.Click(*aboutItem);
  // Owned by the dialog, so not a top of its own in the map.
  auto about =
      x.WaitFor([&](const UiWindow& w) { return w.className == "#32770" && w.text == "关于测试" && w.visible; });
  ASSERT_TRUE(about) << "the About item did not reach the program";
  x.Screenshot("about");
  x.Key("Return");
  EXPECT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == about->hwnd; }));
  ASSERT_TRUE(x.ClickToFocus(*edit));
  x.Key("alt+space");
  ASSERT_TRUE(item("关闭(&C)\tAlt+F4"));
  x.Key("c");
  EXPECT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == top->hwnd; })) << "Close did not close";
  EXPECT_EQ(Wait(pid), 1);
  EXPECT_EQ(Slurp(out), "about;");
}

}  // namespace
