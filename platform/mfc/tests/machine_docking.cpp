// A frame's docking toolbar and its report view driven with real pointer and
// key events on a display of the test's own: the toolbar dragged off its dock
// shows its outline while it moves and floats in a small frame, that frame dragged by its caption to a side docks
// it there, the frame's close box hides it; the arrow keys, Shift and Space
// move the list's selection and tick its boxes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "vandu/ui_session.h"

namespace {

using vandu::ui::UiWindow;
using vandu::ui::XSession;

// The exit status, or -1 when the program had to be killed.
int Wait(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(Docking, ToolbarFloatsDocksAndClosesAndTheListTakesKeys) {
  XSession x("mfc_docking");
  ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
  pid_t pid = x.Start({std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/mfc_dockprobe"});
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};
  auto frame = x.WaitTop("框架程序");
  ASSERT_TRUE(frame) << "the frame never showed";
  auto barOf = [&](const UiWindow& w) { return w.pid == frame->pid && w.ctrlId == 0xE800 && w.parent != 0; };
  auto bar = x.WaitFor([&](const UiWindow& w) { return barOf(w) && w.top == frame->hwnd && w.visible; });
  ASSERT_TRUE(bar);
  EXPECT_LT(bar->y, frame->y + frame->h / 3) << "docked at the top";
  x.Screenshot("docked_top");

  // Off the dock by its gripper. While the drag goes on, an outline shows
  // the floating frame under the pointer, and near the left side the strip
  // the bar would dock in there; let go, it floats where it was let go.
  auto outlineWhere = [&](const std::function<bool(const UiWindow&)>& shape) {
    return x.WaitFor([&](const UiWindow& w) {
      return w.pid == frame->pid && w.className == "#dragoutline" && w.visible && shape(w);
    });
  };
  auto moveInSteps = [&](int x0, int y0, int x1, int y1) {
    for (int i = 1; i <= 6; ++i)
      x.RunX({"xdotool", "mousemove", "--sync", std::to_string(x0 + (x1 - x0) * i / 6),
              std::to_string(y0 + (y1 - y0) * i / 6)});
  };
  const int gx = bar->x + 3, gy = bar->y + 3, cx = frame->CenterX(), cy = frame->CenterY();
  x.RunX({"xdotool", "mousemove", std::to_string(gx), std::to_string(gy), "sleep", "0.1", "mousedown", "1"});
  moveInSteps(gx, gy, cx, cy);
  auto floatOutline = outlineWhere([&](const UiWindow& w) {
    return w.x <= cx && cx < w.x + w.w && w.y <= cy && cy < w.y + w.h && w.w < frame->w && w.h < frame->h / 2;
  });
  EXPECT_TRUE(floatOutline) << "no outline of the floating frame under the pointer";
  x.Screenshot("drag_outline_floating");
  moveInSteps(cx, cy, frame->x + 10, cy);
  auto dockOutline =
      outlineWhere([&](const UiWindow& w) { return w.h > w.w && std::abs(w.x - frame->x) < 12 && w.h > frame->h / 2; });
  EXPECT_TRUE(dockOutline) << "no outline of the left dock's strip";
  x.Screenshot("drag_outline_left");
  moveInSteps(frame->x + 10, cy, cx, cy);
  ASSERT_TRUE(outlineWhere([&](const UiWindow& w) { return w.x <= cx && cx < w.x + w.w && w.h < frame->h / 2; }));
  x.RunX({"xdotool", "mouseup", "1"});
  EXPECT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.className == "#dragoutline" && w.pid == frame->pid; }))
      << "the outline stayed after the drag";
  auto floating = x.WaitFor([&](const UiWindow& w) { return barOf(w) && w.top != frame->hwnd && w.visible; });
  ASSERT_TRUE(floating) << "the toolbar did not float";
  auto mini = x.WaitFor([&](const UiWindow& w) { return w.pid == frame->pid && w.hwnd == floating->top && w.visible; });
  ASSERT_TRUE(mini);
  EXPECT_EQ(mini->top, mini->hwnd) << "a window of its own";
  EXPECT_LE(std::abs(floating->x + 3 - frame->CenterX()), 8) << "the gripper stays under the pointer";
  EXPECT_LE(std::abs(floating->y + 3 - frame->CenterY()), 8);
  x.Screenshot("floating");

  // Its frame dragged by the caption to the frame's left edge: docks there.
  x.Drag(mini->x + 20, mini->y + 8, frame->x + 10, frame->CenterY());
  auto left = x.WaitFor([&](const UiWindow& w) {
    return barOf(w) && w.top == frame->hwnd && w.visible && w.x < frame->x + 8 && w.h > w.w;
  });
  ASSERT_TRUE(left) << "the toolbar did not dock on the left";
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == mini->hwnd && w.pid == mini->pid && !w.visible; }))
      << "the floating frame stayed";
  x.Screenshot("docked_left");

  // Floated again, then closed by the close box: the bar is hidden.
  x.Drag(left->x + 3, left->y + 3, frame->CenterX(), frame->CenterY());
  auto again = x.WaitFor([&](const UiWindow& w) { return w.hwnd == mini->hwnd && w.pid == mini->pid && w.visible; });
  ASSERT_TRUE(again) << "the toolbar did not float again";
  x.Screenshot("floating_again");
  x.ClickAt(again->x + again->w - 9, again->y + 10);
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == mini->hwnd && w.pid == mini->pid && !w.visible; }))
      << "the close box left the floating frame";
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) { return barOf(w) && !w.visible; }));
  x.Screenshot("closed");

  // The list: a click on row 2, Down, Shift+Down, Space.
  auto row2 = x.WaitControl(*frame, 0x10002);
  ASSERT_TRUE(row2);
  x.ClickAt(row2->x + 100, row2->CenterY());
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == row2->hwnd && w.pid == row2->pid && w.focused; }));
  x.Key("Down");
  x.Key("shift+Down");
  x.Key("space");
  auto rowIs = [&](int row, bool selected, const std::string& text) {
    return x.WaitFor([&](const UiWindow& w) {
      return w.pid == frame->pid && w.className == "#listitem" && w.ctrlId == 0x10000 + row && w.focused == selected &&
             w.text == text;
    });
  };
  EXPECT_TRUE(rowIs(4, true, "[x] row4")) << "Space ticks the focus row";
  EXPECT_TRUE(rowIs(3, true, "[ ] row3")) << "Shift+Down extends the selection";
  EXPECT_TRUE(rowIs(2, false, "[ ] row2")) << "Down moved the selection on";
  x.Screenshot("list_keys");

  // File, Exit ends the program.
  x.Key("alt+f");
  auto exitItem = x.WaitFor([&](const UiWindow& w) {
    return w.className == "#32768" && w.pid == frame->pid && w.text.find("退出") != std::string::npos;
  });
  ASSERT_TRUE(exitItem) << "the file menu did not open";
  x.Click(*exitItem);
  EXPECT_EQ(Wait(pid, 10), 0);
  reaper.pid = 0;
}

// A frame on the session starts as on a person's desktop, whose session bus
// is known: it runs no helper program on its way to its window. (The bus's
// launcher, looked for when none is known, is run from a child forked by a
// program that already has threads, and such a child may never get to exec:
// the frame would then never show.)
TEST(Docking, TheFrameRunsNoOtherProgramOnItsWayToItsWindow) {
  XSession x("mfc_docking_start");
  ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
  const std::string bin = x.ArtifactDir() + "/bin", mark = x.ArtifactDir() + "/launched";
  std::filesystem::create_directories(bin);
  std::filesystem::remove(mark);
  std::ofstream(bin + "/dbus-launch") << "#!/bin/sh\necho \"$0 $*\" >>'" << mark << "'\nexit 1\n";
  ASSERT_EQ(chmod((bin + "/dbus-launch").c_str(), 0755), 0);
  const std::string path = std::getenv("PATH");
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  pid_t pid = x.Start({std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/mfc_dockprobe"});
  setenv("PATH", path.c_str(), 1);
  ASSERT_GT(pid, 0);
  auto frame = x.WaitTop("框架程序");
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(frame) << "the frame never showed";
  std::ifstream ran(mark);
  std::string line;
  EXPECT_FALSE(std::getline(ran, line)) << "ran: " << line;
}

}  // namespace
