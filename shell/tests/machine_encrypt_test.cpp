// The context menu's encrypt and decrypt commands chosen in the machine's
// file view with real input: the viewer packs the selected file and folder
// into an archive under a typed password, and unpacks that archive into a
// chosen folder; what comes out equals what went in, byte for byte.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <windows.h>

#include "Installed.h"
#include "vandu/ui_session.h"
#include "vandu/testing/tree_snapshot.h"
#include "vandu/testing/program_folder.h"

namespace {

namespace fs = std::filesystem;
using vandu::ui::UiWindow;
using vandu::ui::XSession;

constexpr int kLong = XSession::kWaitMs;

std::string Random(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Relative path -> contents ("<dir>" for a folder) below a host folder.
std::map<std::string, std::string> Tree(const std::string& root) { return vandu::test::Snapshot(root); }

class ShellEncrypt : public ::testing::Test {
 protected:
  void SetUp() override {
    build_ = std::getenv("VANDU_BUILD_DIR");
    char tmpl[] = "/tmp/vandu-shellenc-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", root_.c_str(), 1);
    vandu::test::UseOwnProgramFolder(root_);
    ASSERT_TRUE(vandu::EnsureMachineLayout());
    // What the installer leaves: the menu handler registered for files and folders.
    shelltest::InstallMenuHandler();
  }
  void TearDown() override {
    if (view_ > 0) {
      kill(view_, SIGTERM);
      waitpid(view_, nullptr, 0);
    }
    EXPECT_EQ(std::system((build_ + "/bin/vmachine stop").c_str()), 0);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void StartView(const XSession& x, const char* folder) { view_ = x.Start({build_ + "/bin/shellview", folder}); }
  std::string Host(const char* sub) const { return root_ + "/drives/C/" + sub; }
  std::string build_, root_;
  pid_t view_ = -1;
};

TEST_F(ShellEncrypt, EncryptAndDecryptFromTheContextMenuWithRealInput) {
  fs::create_directories(Host("Docs/资料/深/层"));
  std::map<std::string, std::string> files = {
      {"报告.txt", Random(150000, 1)},
      {"资料/说明.txt", "第一行\r\n"},
      {"资料/空.bin", ""},
      {"资料/深/层/data.bin", Random(70000, 2)},
  };
  for (auto& [rel, bytes] : files) std::ofstream(Host("Docs/") + rel, std::ios::binary) << bytes;

  XSession x("shell_encrypt");
  ASSERT_TRUE(x.Ok());
  StartView(x, "C:\\Docs");
  auto top = x.WaitTop("C:\\Docs", kLong);
  ASSERT_TRUE(top) << "the file view did not show";
  auto row = [&](const std::string& text) {
    return x.WaitFor(
        [&](const UiWindow& w) { return w.pid == top->pid && w.top == top->hwnd && w.text == text && w.visible; },
        kLong);
  };
  auto item = [&](const std::string& text) {
    return x.WaitFor([&](const UiWindow& w) { return w.className == "#32768" && w.text == text && w.visible; }, kLong);
  };
  auto control = [&](const UiWindow& dlg, int id) {
    return x.WaitFor(
        [&](const UiWindow& w) {
          return w.pid == dlg.pid && w.top == dlg.hwnd && w.ctrlId == id && w.visible && w.enabled;
        },
        kLong);
  };
  // Windows of the viewer, found by their caption.
  auto dialog = [&](const std::string& title) {
    return x.WaitFor(
        [&](const UiWindow& w) { return w.parent == 0 && w.pid != top->pid && w.text == title && w.visible; }, kLong);
  };
  // The viewer's dialogs have no owner window: each opens centred on the
  // screen (the display's 1280 x 1024 is all work area under the window
  // manager; its frame shifts the client area a little).
  auto centred = [](const UiWindow& w) { return std::abs(w.CenterX() - 640) < 40 && std::abs(w.CenterY() - 512) < 40; };
  // Clicks a dialog's button until the dialog has gone (a click that came
  // before the dialog took input is given again). Window handles are the
  // programs' own: every match names the program too.
  auto press = [&](const UiWindow& dlg, int id) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto b = control(dlg, id);
      if (!b) return false;
      x.Click(*b);
      if (x.WaitGone([&](const UiWindow& w) { return w.pid == dlg.pid && w.hwnd == dlg.hwnd && w.visible; }, 5000))
        return true;
    }
    return false;
  };
  auto menu = [&](const UiWindow& on, const std::string& command, const std::string& shot) {
    x.Click(on, 3);
    auto product = item("Nimbra助手");
    if (!product) return false;
    x.Click(*product);
    auto c = item(command);
    if (!c) return false;
    x.Screenshot(shot);
    x.Click(*c);
    return true;
  };

  // The file and the folder selected, then encrypt from the product's pop-up.
  auto report = row("报告.txt"), folder = row("资料");
  ASSERT_TRUE(report && folder);
  x.Click(*report);
  x.RunX({"xdotool", "mousemove", "--sync", std::to_string(folder->x + folder->w / 2),
          std::to_string(folder->y + folder->h / 2), "keydown", "ctrl", "click", "1", "keyup", "ctrl"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(menu(*report, "加密压缩", "encrypt_menu")) << "no encrypt command";

  // The viewer's packing job: the proposed archive beside the first item
  // (the view gives folders first).
  auto create = dialog("新建加密压缩文件");
  ASSERT_TRUE(create) << "the viewer did not start";
  auto name = control(*create, 1003);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->text, "资料.vk");
  x.Screenshot("new_archive");
  ASSERT_TRUE(press(*create, 1));
  auto twice = dialog("密码");
  ASSERT_TRUE(twice);
  EXPECT_TRUE(centred(*twice)) << "the password dialog is at " << twice->x << "," << twice->y;
  for (int id : {1015, 1001}) {
    auto e = control(*twice, id);
    ASSERT_TRUE(e && x.ClickToFocus(*e)) << id;
    x.Type("密k 9");
    ASSERT_TRUE(
        x.WaitFor([&](const UiWindow& w) { return w.pid == e->pid && w.hwnd == e->hwnd && w.text == "****"; }, kLong))
        << id;
  }
  x.Screenshot("password_twice");
  ASSERT_TRUE(press(*twice, 1));
  auto keep = dialog("压缩加密完毕");
  ASSERT_TRUE(keep) << "packing did not end";
  x.Screenshot("keep_or_remove");
  ASSERT_TRUE(press(*keep, 1));
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.pid == keep->pid; }, kLong)) << "the viewer did not end";
  ASSERT_TRUE(fs::exists(Host("Docs/资料.vk")));
  EXPECT_TRUE(fs::exists(Host("Docs/报告.txt")));  // kept

  // The archive, shown after F5, decrypted into a folder of its own: a
  // wrong password first, refused with nothing written.
  x.Click(*report);
  ASSERT_TRUE(x.WaitFor(
      [&](const UiWindow& w) { return w.pid == top->pid && w.top == top->hwnd && w.ctrlId == 1 && w.focused; }, kLong))
      << "the view did not take the keyboard";
  x.Key("F5");
  auto vk = row("资料.vk");
  ASSERT_TRUE(vk) << "the view does not show the archive";
  x.Click(*vk);
  fs::create_directories(Host("Out"));
  ASSERT_TRUE(menu(*vk, "解密到...", "decrypt_menu")) << "no decrypt command for an archive";
  auto pw = dialog("密码");
  ASSERT_TRUE(pw);
  EXPECT_TRUE(centred(*pw)) << "the password dialog is at " << pw->x << "," << pw->y;
  auto edit = control(*pw, 1000);
  ASSERT_TRUE(edit && x.ClickToFocus(*edit));
  x.Type("wrong");
  ASSERT_TRUE(press(*pw, 1));
  auto box = dialog("Nimbra加密压缩工具");
  ASSERT_TRUE(box);
  auto ok =
      x.WaitFor([&](const UiWindow& w) { return w.pid == box->pid && w.parent == box->hwnd && w.ctrlId == 1; }, kLong);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "确定");
  x.Screenshot("wrong_password");
  x.Click(*ok);
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.pid == box->pid; }, kLong));
  EXPECT_TRUE(fs::is_empty(Host("Out")));

  ASSERT_TRUE(menu(*vk, "解密到...", "decrypt_menu_again"));
  pw = dialog("密码");
  ASSERT_TRUE(pw);
  edit = control(*pw, 1000);
  ASSERT_TRUE(edit && x.ClickToFocus(*edit));
  x.Type("密k 9");
  ASSERT_TRUE(press(*pw, 1));
  auto browse = dialog("浏览文件夹");
  ASSERT_TRUE(browse);
  auto path = control(*browse, 0x3744);
  ASSERT_TRUE(path && x.ClickToFocus(*path));
  x.Key("ctrl+a");
  x.Type("C:\\Out");
  x.Screenshot("choose_folder");
  ASSERT_TRUE(press(*browse, 1));
  auto done = dialog("Nimbra加密压缩工具");
  ASSERT_TRUE(done) << "extracting did not end";
  x.Screenshot("extracted");
  ok = x.WaitFor([&](const UiWindow& w) { return w.pid == done->pid && w.parent == done->hwnd && w.ctrlId == 1; },
                 kLong);
  ASSERT_TRUE(ok);
  x.Click(*ok);
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.pid == done->pid; }, kLong));

  std::map<std::string, std::string> want;
  for (auto& [rel, bytes] : files) want[rel] = bytes;
  want["资料"] = want["资料/深"] = want["资料/深/层"] = "<dir>";
  EXPECT_TRUE(Tree(Host("Out")) == want) << "what came out differs from what went in";
}

}  // namespace
