// The console's box tools on a fresh machine under Xvfb, with real pointer
// and key events: a box is made; a program on it is added to its autorun
// list through the manager, the entry editor and the file dialog, and the
// list file's bytes are read back; hiding with notice shows the corner
// notifier at the work area's corner over the taskbar, and the key's
// departure takes it down; the key comes back, the box opens again and its
// program runs (seen in the host's process table); the box is deleted
// through its warnings, cancelled first (nothing goes), then confirmed past
// the not-empty warning (the image goes). Each step's screenshot is kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "ConsoleMachine.h"
#include "SoftKeyLogon.h"
#include "vandu/ui_session.h"
#include "win32/accounts.h"
#include "win32/files.h"
#include "win32/service.h"

namespace {

using namespace console_machine;

constexpr char kAccount[] = "boxtools-user";
constexpr char kIdentity[] = "SOFTKEY-BOXTOOLS-0001";
constexpr char kPassword[] = "tools123";

// A control of a window's tree (its pages included).
std::optional<UiWindow> Control(const XSession& x, uint32_t top, int id, int ms = 15000) {
  return x.WaitFor([&](const UiWindow& w) { return w.top == top && w.ctrlId == id && w.visible; }, ms);
}

// The delete warning: a face of 280 x 166 pixels and nothing else.
std::optional<UiWindow> Warning(const XSession& x, uint32_t other = 0, int ms = 15000) {
  return x.WaitFor(
      [&](const UiWindow& w) {
        return w.className == "#32770" && w.visible && w.w == 280 && w.h == 166 && w.hwnd != other;
      },
      ms);
}

// The list file's encoding, as a reader of the format writes it.
std::string Field(const std::string& text) {
  std::string block(text.size() / 16 * 16 + 16, '\0');
  std::memcpy(block.data(), text.data(), text.size());
  std::string out;
  char two[3];
  for (unsigned char c : block) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

std::string Host(const std::string& windowsPath) {
  std::string host;
  DWORD e = 0;
  std::u16string w(windowsPath.begin(), windowsPath.end());
  return vandu::ResolvePath(w, &host, &e) ? host : std::string();
}

// Processes of the machine that run the probe.
std::set<uint32_t> Probes() {
  std::set<uint32_t> out;
  std::vector<vandu::MachineProcess> table;
  if (!vandu::ListMachineProcesses(&table)) return out;
  for (const auto& p : table) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec).filename().string();
    if (exe == "probe.exe") out.insert(p.pid);
  }
  return out;
}

std::pair<int, int> ScreenSize(const std::string& display) {
  int w = 0, h = 0;
  if (FILE* p = popen(("xdpyinfo -display " + display + " 2>/dev/null | grep dimensions").c_str(), "r")) {
    char line[256] = {};
    if (fgets(line, sizeof line, p)) std::sscanf(line, " dimensions: %dx%d", &w, &h);
    pclose(p);
  }
  return {w, h};
}

class BoxTools : public MachineTest {
 protected:
  void TearDown() override {
    for (uint32_t pid : Probes()) kill(static_cast<pid_t>(pid), SIGKILL);
    MachineTest::TearDown();
  }
  // A box of 0.02 GB through the creation dialog; its letter once it is
  // open, 0 when it does not open.
  char MakeBox(const XSession& x, const UiWindow& main) {
    const char letter = CreateBox(x, main);
    if (!letter) return 0;
    if (!x.WaitGone([](const UiWindow& w) { return w.hwnd == w.top && w.text == "正在创建保险箱"; }, 60000)) return 0;
    return letter;
  }
  // The password dialog of a logon, when the console asks (a key whose
  // logon the tool handed over with the right password needs none): the
  // password typed, confirmed.
  void LogOn(XSession& x) {
    auto entry = Top(x, "请输入口令", 10000);
    if (!entry) return;
    auto edit = x.WaitControl(entry->hwnd, 1012);
    ASSERT_TRUE(edit && x.ClickToFocus(*edit));
    x.Type(kPassword);
    auto ok = x.WaitControl(entry->hwnd, 1);
    ASSERT_TRUE(ok);
    x.Click(*ok);
    ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == entry->hwnd; }));
  }
};

TEST_F(BoxTools, AutorunNotifierAndDeletion) {
  XSession x("console_boxtools");
  ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
  UseDisplay(x);
  setenv("VANDU_TASKBAR", "bottom:40", 1);
  std::string error;
  ASSERT_TRUE(SoftKeyLogon::CreateAccount(kAccount, kIdentity, kPassword, &error)) << error;
  ASSERT_TRUE(Welcome(kIdentity)) << "the first-use wizard walks in console_machine_settings";

  Program console;
  ASSERT_TRUE(console.Start("\"C:\\Program Files\\Vandu\\nimbra.exe\""));
  for (const char* name : {"morvane_com", "VexDisk", "VanduService"})
    ASSERT_TRUE(WaitUntil([&] { return Running(scm, name); }, 60000)) << name << " does not run";
  std::optional<SoftKeyLogon> logon;
  logon.emplace();
  ASSERT_TRUE(logon->HandOver(kAccount, kPassword));
  LogOn(x);
  auto main = Top(x, "Nimbra管理界面", 30000);
  ASSERT_TRUE(main) << Dump(x);

  // Two boxes of 0.02 GB through the creation dialog.
  const char letter = MakeBox(x, *main);
  ASSERT_NE(letter, 0);
  const char second = MakeBox(x, *main);
  if (!second) x.Screenshot("second-box-not-made");
  ASSERT_NE(second, 0) << Dump(x);
  const std::string drive = std::string(1, letter) + ":\\";
  // The program the box is to start, on the box.
  std::filesystem::copy_file(AUTORUN_PROBE, Host(drive) + "/probe.exe");
  x.Screenshot("box-made");

  // The autorun manager: a tab and a page for each open box, in the list's
  // order; a click on a tab shows its page alone.
  x.Click(*x.WaitControl(main->hwnd, 1028));
  auto manager = Top(x, "自动运行程序管理");
  ASSERT_TRUE(manager) << Dump(x);
  auto tab = [&](int index, const std::string& title) {
    return x.WaitFor([&](const UiWindow& w) {
      return w.top == manager->hwnd && w.className == "SysTabItem" && w.ctrlId == index && w.text == title && w.visible;
    });
  };
  auto first = tab(0, std::string("保险箱1[") + letter + ":]");
  auto other = tab(1, std::string("保险箱2[") + second + ":]");
  ASSERT_TRUE(first && other) << Dump(x);
  // The pages' lists: the shown one alone is visible.
  auto lists = [&] {
    std::vector<UiWindow> out;
    for (const UiWindow& w : x.Windows())
      if (w.top == manager->hwnd && w.ctrlId == 1002 && w.className == "SysListView32") out.push_back(w);
    return out;
  };
  auto shownList = [&](uint32_t not_) {
    return x.WaitFor([&](const UiWindow& w) {
      if (w.top != manager->hwnd || w.ctrlId != 1002 || !w.visible || w.hwnd == not_) return false;
      int shown = 0;
      for (const UiWindow& l : lists()) shown += l.visible;
      return shown == 1;
    });
  };
  ASSERT_EQ(lists().size(), 2u) << Dump(x);
  auto page1 = shownList(0);
  ASSERT_TRUE(page1) << Dump(x);
  x.Click(*other);
  auto page2 = shownList(page1->hwnd);
  ASSERT_TRUE(page2) << "the second tab did not show its page\n" << Dump(x);
  x.Screenshot("autorun-second-tab");
  x.Click(*first);
  ASSERT_TRUE(shownList(page2->hwnd)) << Dump(x);
  // On the first box's page: append an entry, its program chosen in the
  // file dialog.
  auto append = Control(x, manager->hwnd, 1005);
  ASSERT_TRUE(append) << Dump(x);
  x.Screenshot("autorun-manager");
  x.Click(*append);
  auto editor = Top(x, "自动运行程序");
  ASSERT_TRUE(editor) << Dump(x);
  x.Click(*x.WaitControl(editor->hwnd, 1010));
  auto name = x.WaitFor([](const UiWindow& w) { return w.ctrlId == 0x0480 && w.className == "Edit" && w.visible; });
  ASSERT_TRUE(name) << "no file dialog\n" << Dump(x);
  x.Screenshot("file-dialog");
  ASSERT_TRUE(x.ClickToFocus(*name));
  x.Key("ctrl+a");
  x.Type("probe.exe");
  x.Key("Return");
  const std::string program = drive + "probe.exe";
  auto path =
      x.WaitFor([&](const UiWindow& w) { return w.top == editor->hwnd && w.ctrlId == 1006 && w.text == program; });
  ASSERT_TRUE(path) << Dump(x);
  // Read-only, not disabled: the path reads as text, and typing changes nothing.
  EXPECT_TRUE(path->enabled) << Dump(x);
  ASSERT_TRUE(x.ClickToFocus(*path));
  x.Type("typed");
  EXPECT_FALSE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == path->hwnd && w.text != program; }, 1000))
      << Dump(x);
  x.Screenshot("entry");
  x.Click(*x.WaitControl(editor->hwnd, 1012));
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == editor->hwnd; }));
  x.Screenshot("entry-listed");
  x.Click(*x.WaitControl(manager->hwnd, 1001));
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == manager->hwnd; }));
  // The list file, read as its format says.
  const std::string listFile = drive + "Vandu\\VQZ_AUTORUN.conf";
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(Host(listFile)); }));
  std::ifstream in(Host(listFile), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, Field(program) + "||\r\n");
  const DWORD folder = GetFileAttributesA((drive + "Vandu").c_str());
  EXPECT_TRUE(folder != INVALID_FILE_ATTRIBUTES && (folder & FILE_ATTRIBUTE_HIDDEN) &&
              (folder & FILE_ATTRIBUTE_SYSTEM));

  // Hidden with notice: the corner notifier slides up at the work area's
  // bottom right corner, over the taskbar's 40 pixels.
  x.Click(*x.WaitControl(main->hwnd, 1017));
  const auto [sw, sh] = ScreenSize(x.Display());
  ASSERT_GT(sw, 0);
  auto notifier = x.WaitFor(
      [&](const UiWindow& w) {
        return w.hwnd == w.top && w.visible && w.w == 220 && w.h == 100 && w.y == sh - 40 - 102;
      },
      10000);
  ASSERT_TRUE(notifier) << "the notifier did not come up at the corner\n" << Dump(x);
  EXPECT_EQ(notifier->x, sw - 2 - 220);
  x.Screenshot("notifier");
  const auto shown = std::chrono::steady_clock::now();

  // The key leaves and comes back: the box opens again and starts its program.
  // The notifier goes with the key, long before its 10 seconds are over.
  ASSERT_TRUE(logon->End());
  EXPECT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == notifier->hwnd && w.visible && w.w > 0; }, 6000))
      << "the notifier stayed after the key left";
  EXPECT_LT(std::chrono::steady_clock::now() - shown, std::chrono::seconds(9)) << "gone only when its time was over";
  x.Screenshot("key-left-notifier-gone");
  ASSERT_TRUE(WaitUntil([&] { return (GetLogicalDrives() & (1u << (letter - 'A'))) == 0; }, 60000));
  EXPECT_TRUE(Probes().empty());
  logon.reset();
  logon.emplace();
  ASSERT_TRUE(logon->HandOver(kAccount, kPassword));
  LogOn(x);
  ASSERT_TRUE(WaitUntil([&] { return (GetLogicalDrives() & (1u << (letter - 'A'))) != 0; }, 60000));
  ASSERT_TRUE(WaitUntil([] { return !Probes().empty(); }, 30000)) << "the box's program did not start";
  std::vector<vandu::MachineProcess> table;
  ASSERT_TRUE(vandu::ListMachineProcesses(&table));
  char self[64] = {};
  DWORD selfSize = sizeof self;
  ASSERT_TRUE(GetUserNameA(self, &selfSize));
  const std::set<uint32_t> probes = Probes();
  for (const auto& p : table) {
    if (probes.count(p.pid)) {
      EXPECT_EQ(p.user, self) << "the console's own user";
    }
  }
  main = Top(x, "Nimbra管理界面", 30000);
  ASSERT_TRUE(main) << Dump(x);
  x.Screenshot("reopened-program-runs");

  // Delete: the first warning cancelled keeps everything.
  auto list = x.WaitControl(main->hwnd, 1001);
  ASSERT_TRUE(list);
  x.ClickAt(list->x + 58, list->y + 52);
  ASSERT_TRUE(
      x.WaitFor([&](const UiWindow& w) { return w.top == main->hwnd && w.ctrlId == 8 && w.text == "保险箱1"; }));
  x.Click(*x.WaitControl(main->hwnd, 3));
  auto warning = Warning(x);
  ASSERT_TRUE(warning) << Dump(x);
  x.Screenshot("delete-warning");
  x.ClickAt(warning->x + 205 + 30, warning->y + 138 + 11);  // C: stop
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == warning->hwnd; }));
  EXPECT_NE(GetFileAttributesA("C:\\Vandu\\IMAGE1"), INVALID_FILE_ATTRIBUTES) << "cancelled: the box stays";
  EXPECT_NE(GetLogicalDrives() & (1u << (letter - 'A')), 0u);

  // Confirmed: the box holds files, so the not-empty warning and the
  // forced deletion's warning follow; the image goes.
  x.Click(*x.WaitControl(main->hwnd, 3));
  warning = Warning(x);
  ASSERT_TRUE(warning);
  x.ClickAt(warning->x + 138 + 30, warning->y + 138 + 11);  // B: go on
  auto notEmpty = Warning(x, warning->hwnd);
  ASSERT_TRUE(notEmpty) << "no not-empty warning\n" << Dump(x);
  x.Screenshot("not-empty");
  x.ClickAt(notEmpty->x + 15 + 30, notEmpty->y + 138 + 11);  // A: force
  auto force = Warning(x, notEmpty->hwnd);
  ASSERT_TRUE(force) << Dump(x);
  x.Screenshot("force");
  EXPECT_NE(GetFileAttributesA("C:\\Vandu\\IMAGE1"), INVALID_FILE_ATTRIBUTES) << "nothing goes before the last yes";
  x.ClickAt(force->x + 138 + 30, force->y + 138 + 11);  // D: delete
  EXPECT_TRUE(WaitUntil([] { return GetFileAttributesA("C:\\Vandu\\IMAGE1") == INVALID_FILE_ATTRIBUTES; }, 60000))
      << "the image stayed";
  EXPECT_TRUE(WaitUntil([&] { return (GetLogicalDrives() & (1u << (letter - 'A'))) == 0; }, 60000));
  EXPECT_TRUE(
      x.WaitGone([&](const UiWindow& w) { return w.top == main->hwnd && w.ctrlId == 8 && w.text == "保险箱1"; }));
  x.Screenshot("deleted");

  for (uint32_t pid : Probes()) kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(logon->End());
  SC_HANDLE service = OpenServiceA(scm, "VanduService", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS st{};
  ControlService(service, SERVICE_CONTROL_STOP, &st);
  EXPECT_EQ(console.Wait(60000), 0);
  DeleteService(service);
  CloseServiceHandle(service);
}

}  // namespace
