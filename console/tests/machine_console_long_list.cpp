// The console's list against the service's, on a fresh machine under Xvfb
// with real pointer and key events: a key whose registry lists more boxes
// than one mount-all notification carries (28) has every box listed after
// its logon; a box whose list moves while its delete warning is open (another
// client deletes a box before it) is the one deleted when the user goes on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ConsoleLogon.h"
#include "RemoteService.h"
#include "vandu/testing/box_list_file.h"
#include "win32/files.h"

namespace {

using namespace console_machine;

constexpr char kAccount[] = "long-list-user";
constexpr char kIdentity[] = "SOFTKEY-LONGLIST-0001";
constexpr char kPassword[] = "many2929";
constexpr int IDC_BOX_LIST = 1001, IDC_NAME_LABEL = 8, IDC_PASSWORD = 1012, IDC_DELETE = 3;

// The host folder of C:\Vandu, the storage folder of C:.
std::string Storage() {
  std::string folder;
  DWORD error = 0;
  return vandu::ResolvePath(u"C:\\Vandu", &folder, &error) ? folder : std::string();
}

// `boxes` records on C:, named b01, b02, ..., whose image files IMAGE1, ...
// hold no box (so none opens and the console asks nothing).
bool WriteRegistry(int boxes) {
  const std::string folder = Storage();
  return !folder.empty() && vandu::test::WritePlaceholderBoxList(folder, kIdentity, 2, boxes);
}

class ConsoleLists : public MachineTest {
 protected:
  // The console started, the registry of `boxes` written and the key logged
  // on with its typed password: the main window, or nothing.
  std::optional<UiWindow> LogOnWith(SoftKeyConsole& started, int boxes) {
    auto entry = started.StartToPasswordDialog(scm, kAccount, kIdentity, kPassword, "wrong99");
    if (!entry) return std::nullopt;
    auto& [x, console, logon] = started;
    // The registry is read when the key has logged on.
    EXPECT_TRUE(WriteRegistry(boxes));
    EXPECT_TRUE(logon.WriteHandoff(kAccount, kPassword));
    auto edit = x.WaitControl(entry->hwnd, IDC_PASSWORD);
    if (!edit || !x.ClickToFocus(*edit)) return std::nullopt;
    x.Type(kPassword);
    auto ok = x.WaitControl(entry->hwnd, 1);
    if (!ok) return std::nullopt;
    x.Click(*ok);
    auto main = Top(x, "Nimbra管理界面", 30000);
    if (!main) ADD_FAILURE() << "no main window after the logon; console exit " << console.Wait(0) << "\n" << Dump(x);
    return main;
  }
  // The box list with the keyboard focus. The window is disabled while the
  // console asks for its list, and a click then does nothing: a person
  // clicks again once it takes input.
  static std::optional<UiWindow> FocusedList(const XSession& x, const UiWindow& main) {
    auto list = x.WaitControl(main.hwnd, IDC_BOX_LIST);
    for (int attempt = 0; list && attempt < 3; ++attempt) {
      if (!x.WaitFor([&](const UiWindow& w) { return w.hwnd == main.hwnd && w.enabled; })) break;
      x.Click(*list);
      if (x.WaitFor([&](const UiWindow& w) { return w.hwnd == list->hwnd && w.pid == list->pid && w.focused; }, 10000))
        return list;
    }
    return std::nullopt;
  }
  // The selected box's name label shows `name`.
  static bool Shows(const XSession& x, const UiWindow& main, const char* name) {
    return x
        .WaitFor([&](const UiWindow& w) { return w.top == main.hwnd && w.ctrlId == IDC_NAME_LABEL && w.text == name; },
                 15000)
        .has_value();
  }
};

TEST_F(ConsoleLists, EveryBoxOfALongRegistryIsListed) {
  SoftKeyConsole started("console_long_list");
  auto main = LogOnWith(started, 29);
  ASSERT_TRUE(main);
  auto& x = started.x;

  // The list's last row is the registry's last box.
  ASSERT_TRUE(FocusedList(x, *main)) << Dump(x);
  x.Key("End");
  const bool last = Shows(x, *main, "b29");
  x.Screenshot("last-box-selected");
  EXPECT_TRUE(last) << "the last listed box is not b29\n" << Dump(x);
}

// The names of a box list.
struct Names final : RecordList<DISK_ENTRY> {
  int GetCount() override { return static_cast<int>(names.size()); }
  int Add(DISK_ENTRY e) override {
    names.emplace_back(e.szName, strnlen(e.szName, sizeof e.szName));
    return GetCount() - 1;
  }
  void RemoveAll() override { names.clear(); }
  std::vector<std::string> names;
};

TEST_F(ConsoleLists, TheWarnedBoxIsDeletedWhenTheListMovedMeanwhile) {
  SoftKeyConsole started("console_delete_moved");
  auto main = LogOnWith(started, 3);
  ASSERT_TRUE(main);
  auto& x = started.x;
  // b02 selected.
  ASSERT_TRUE(FocusedList(x, *main)) << Dump(x);
  x.Key("Home");
  x.Key("Right");
  ASSERT_TRUE(Shows(x, *main, "b02")) << Dump(x);
  auto remove = x.WaitFor(
      [&](const UiWindow& w) { return w.top == main->hwnd && w.ctrlId == IDC_DELETE && w.visible && w.enabled; });
  ASSERT_TRUE(remove);
  x.Click(*remove);
  auto warning =
      x.WaitFor([](const UiWindow& w) { return w.className == "#32770" && w.visible && w.w == 280 && w.h == 166; });
  ASSERT_TRUE(warning) << "no delete warning\n" << Dump(x);
  x.Screenshot("warning-open");

  // Meanwhile another client deletes b01: b02 and b03 move up by one.
  IRemoteService* other = ConnectToService();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->DeleteDisk(0));
  const std::string folder = Storage();
  ASSERT_TRUE(WaitUntil([&] { return !std::filesystem::exists(folder + "/IMAGE1"); }));

  // Going on deletes b02, the box the warning was about.
  x.ClickAt(warning->x + 138 + 30, warning->y + 138 + 11);
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == warning->hwnd; })) << Dump(x);
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(folder + "/IMAGE2"); })) << "b02 was not deleted";
  EXPECT_TRUE(std::filesystem::exists(folder + "/IMAGE3")) << "b03 was deleted in its place";
  Names names;
  ASSERT_TRUE(other->GetDisksList(&names));
  EXPECT_EQ(names.names, std::vector<std::string>{"b03"});
  other->Release();
  x.Screenshot("deleted");
}

}  // namespace
