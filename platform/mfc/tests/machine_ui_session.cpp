// A program on its own X display driven with real pointer and key events: the
// window map finds the dialog and its controls, xdotool types and clicks, and
// the program's own result shows what it received.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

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
  std::vector<std::string> argv{program, arg};
  if (mode) argv.push_back(mode);
  return x.Start(argv);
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

// A window manager of the test's own on a display without one: it passes
// on what windows ask for their size and place, and maps them only once
// told to.
class HeldMaps {
 public:
  explicit HeldMaps(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    xcb_generic_error_t* e =
        xcb_request_check(c_, xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, &mask));
    ok_ = e == nullptr;
    std::free(e);
  }
  ~HeldMaps() { xcb_disconnect(c_); }
  bool Ok() const { return ok_; }
  // Answers what has been asked; the windows asked to be mapped are mapped
  // only when `release`.
  void Serve(bool release) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      if ((ev->response_type & 0x7f) == XCB_MAP_REQUEST) {
        held_.push_back(reinterpret_cast<xcb_map_request_event_t*>(ev)->window);
      } else if ((ev->response_type & 0x7f) == XCB_CONFIGURE_REQUEST) {
        auto* r = reinterpret_cast<xcb_configure_request_event_t*>(ev);
        const std::pair<uint16_t, uint32_t> asked[] = {{XCB_CONFIG_WINDOW_X, static_cast<uint32_t>(r->x)},
                                                       {XCB_CONFIG_WINDOW_Y, static_cast<uint32_t>(r->y)},
                                                       {XCB_CONFIG_WINDOW_WIDTH, r->width},
                                                       {XCB_CONFIG_WINDOW_HEIGHT, r->height},
                                                       {XCB_CONFIG_WINDOW_BORDER_WIDTH, r->border_width},
                                                       {XCB_CONFIG_WINDOW_SIBLING, r->sibling},
                                                       {XCB_CONFIG_WINDOW_STACK_MODE, r->stack_mode}};
        std::vector<uint32_t> values;
        for (auto [bit, value] : asked)
          if (r->value_mask & bit) values.push_back(value);
        xcb_configure_window(c_, r->window, r->value_mask, values.data());
      }
      std::free(ev);
    }
    if (release) {
      for (xcb_window_t w : held_) xcb_map_window(c_, w);
      held_.clear();
    }
    xcb_flush(c_);
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  bool ok_ = false;
  std::vector<xcb_window_t> held_;
};

// A message box is shown, as every window is, once the display shows it:
// while its map request waits it is listed as hidden, as a click meant for
// its buttons would then go nowhere; mapped, it takes the click.
TEST(UiSession, AMessageBoxIsShownOnceTheDisplayShowsIt) {
  const char* wm = std::getenv("VANDU_UI_WM");
  const std::string wmBefore = wm ? wm : "";
  setenv("VANDU_UI_WM", "none", 1);
  XSession x("ui_session_held_box");
  if (wm)
    setenv("VANDU_UI_WM", wmBefore.c_str(), 1);
  else
    unsetenv("VANDU_UI_WM");
  ASSERT_TRUE(x.Ok());
  HeldMaps maps(x.Display());
  ASSERT_TRUE(maps.Ok()) << "the display has a window manager already";
  auto find = [&](bool release, const std::function<bool(const UiWindow&)>& pred, int ms) -> std::optional<UiWindow> {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      maps.Serve(release);
      for (const UiWindow& w : x.Windows())
        if (pred(w)) return w;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  };
  std::string probe = std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/mfc_uiprobe";
  pid_t pid = Start(x, probe, x.ArtifactDir() + "/unused.txt", "msgbox");
  auto box = find(
      false, [](const UiWindow& w) { return w.className == "#32770" && w.text == "提示"; }, XSession::kWaitMs);
  ASSERT_TRUE(box) << "no message box";
  EXPECT_FALSE(find(
      false, [&](const UiWindow& w) { return w.top == box->top && w.visible; }, 1000))
      << "a box not on the display is listed as shown";
  auto ok = find(
      true,
      [&](const UiWindow& w) { return w.top == box->top && w.className == "Button" && w.ctrlId == 1 && w.visible; },
      XSession::kWaitMs);
  ASSERT_TRUE(ok) << "the mapped box is not shown";
  x.Screenshot("box");
  x.Click(*ok);
  const bool gone = x.WaitGone([&](const UiWindow& w) { return w.top == box->top; });
  if (!gone) kill(pid, SIGKILL);
  EXPECT_TRUE(gone) << "the click did not reach the box";
  EXPECT_EQ(Wait(pid), 0);
}

}  // namespace
