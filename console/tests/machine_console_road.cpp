// The new user's road through the console, on a fresh machine under Xvfb,
// driven with real pointer and key events: the console registers and starts
// the drivers and the service; a soft key arrives (its logon handed over as
// the logon tool hands it over); a wrong password is refused and the right
// one logs on; a box is created through the creation dialogs, listed and
// opened on its letter; a file goes in; a second console raises the first;
// the stop button, with the remembered choice in the preference file, stops
// using the key: the box closes and the console hides; the service stops
// under the console and the console ends. Each step's screenshot is kept.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ConsoleLogon.h"

namespace {

using namespace console_machine;

constexpr char kAccount[] = "console-user";
constexpr char kIdentity[] = "SOFTKEY-CONSOLE-0001";
constexpr char kPassword[] = "road1234";

constexpr int IDC_BOX_LIST = 1001, IDC_HIDE = 1017, IDC_NAME_LABEL = 8, IDC_STATE_LABEL = 11, IDC_LETTER_LABEL = 7;
constexpr int IDC_CAPACITY = 1004, IDC_BOX_NAME = 1007, IDC_CREATE = 1003, IDC_PASSWORD = 1012;

std::string Ansi(const char* utf8) { return vandu::Utf8ToGbk(utf8); }

class ConsoleRoad : public MachineTest {};

TEST_F(ConsoleRoad, NewUserFromKeyToBoxAndBack) {
  // 1. The console on a fresh machine registers and starts what it needs.
  // The key was welcomed on this machine before: no first-use wizard (its
  // road is console_machine_settings).
  // 2. A soft key arrives whose logon was handed over with a wrong password:
  // the console's logon is refused and it asks for the password.
  SoftKeyConsole started("console_road");
  auto entry = started.StartToPasswordDialog(scm, kAccount, kIdentity, kPassword, "wrong99");
  ASSERT_TRUE(entry);
  auto& [x, console, logon] = started;
  auto edit = x.WaitControl(entry->hwnd, IDC_PASSWORD);
  ASSERT_TRUE(edit);
  ASSERT_TRUE(x.ClickToFocus(*edit));
  x.Type("wrong99");
  x.Screenshot("wrong-password");
  auto ok = x.WaitControl(entry->hwnd, 1);
  ASSERT_TRUE(ok);
  x.Click(*ok);
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == entry->hwnd; }));

  // 3. Refused again: the dialog comes back. The logon tool hands the right
  // password over, it is typed, and the key is logged on.
  auto again = x.WaitFor([&](const UiWindow& w) {
    return w.hwnd == w.top && w.visible && w.text == "请输入口令" && w.hwnd != entry->hwnd;
  });
  ASSERT_TRUE(again) << "the wrong password was not asked again";
  ASSERT_TRUE(logon.WriteHandoff(kAccount, kPassword));
  edit = x.WaitControl(again->hwnd, IDC_PASSWORD);
  ASSERT_TRUE(edit && x.ClickToFocus(*edit));
  x.Type(kPassword);
  ok = x.WaitControl(again->hwnd, 1);
  ASSERT_TRUE(ok);
  x.Click(*ok);
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == again->hwnd; }));
  ASSERT_TRUE(WaitUntil([] {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvane\\Nimbra\\users", 0, KEY_READ, &k) != ERROR_SUCCESS)
      return false;
    RegCloseKey(k);
    return true;
  })) << "the key's identity was not recorded";
  auto main = Top(x, "Nimbra管理界面", 30000);
  ASSERT_TRUE(main) << "no main window after the logon; console exit " << console.Wait(0) << "\n" << Dump(x);
  x.Screenshot("logged-on");
  // The key's identity is recorded.
  HKEY users = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvane\\Nimbra\\users", 0, KEY_READ, &users), ERROR_SUCCESS);
  char value[8] = {};
  DWORD type = 0, size = sizeof value;
  char identity[128] = {};
  DWORD names = 0;
  RegQueryInfoKeyA(users, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &names, nullptr, nullptr, nullptr,
                   nullptr);
  EXPECT_EQ(names, 1u);
  DWORD idLength = sizeof identity;
  ASSERT_EQ(RegEnumValueA(users, 0, identity, &idLength, nullptr, &type, reinterpret_cast<BYTE*>(value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_STREQ(value, "1");
  RegCloseKey(users);

  // 4. A box through the creation dialogs: 0.02 GB named 保险箱1 on C:.
  // A Chinese character typed in the main window is no Enter (名 is
  // U+540D) and opens nothing.
  const DWORD drivesBefore = GetLogicalDrives();
  auto add = x.WaitControl(main->hwnd, 1);
  ASSERT_TRUE(add);
  x.Type("名");
  EXPECT_FALSE(Top(x, "创建保险箱", 2000)) << "a typed character acted as Enter";
  x.Click(*add);
  auto create = Top(x, "创建保险箱");
  ASSERT_TRUE(create) << "no creation dialog";
  auto name = x.WaitControl(create->hwnd, IDC_BOX_NAME);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->text, "保险箱1");
  // Characters whose codes end in Enter's and Escape's (名, 不: 0x0D; 丛:
  // 0x1B) are typed as text and leave the dialog open.
  ASSERT_TRUE(x.ClickToFocus(*name));
  x.Key("ctrl+a");
  x.Type("名称测试丛");
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == name->hwnd && w.text == "名称测试丛"; }))
      << "the name holds " << x.WaitControl(create->hwnd, IDC_BOX_NAME)->text;
  x.Key("BackSpace");
  x.Type("不");
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == name->hwnd && w.text == "名称测试不"; }));
  x.Screenshot("name-chinese");
  ASSERT_TRUE(Top(x, "创建保险箱", 1000)) << "a typed character ended the dialog";
  // The name holds 11 bytes of the system code page: of eight Chinese
  // characters typed, five go in.
  ASSERT_TRUE(x.ClickToFocus(*name));
  x.Key("ctrl+a");
  x.Type("保险箱保险箱保险");
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == name->hwnd && w.text == "保险箱保险"; }))
      << "the name field counts characters, not bytes";
  x.Screenshot("name-limit");
  x.Key("ctrl+a");
  x.Type("保险箱1");
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == name->hwnd && w.text == "保险箱1"; }));
  auto capacity = x.WaitControl(create->hwnd, IDC_CAPACITY);
  ASSERT_TRUE(capacity && x.ClickToFocus(*capacity));
  x.Key("ctrl+a");
  x.Type("0.02");
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == capacity->hwnd && w.text == "0.02"; }));
  x.Screenshot("create-box");
  auto go = x.WaitControl(create->hwnd, IDC_CREATE);
  ASSERT_TRUE(go);
  x.Click(*go);
  auto progress = x.WaitFor([](const UiWindow& w) { return w.hwnd == w.top && w.text == "正在创建保险箱"; }, 30000);
  if (progress) x.Screenshot("creating");
  ASSERT_TRUE(x.WaitGone([](const UiWindow& w) { return w.hwnd == w.top && w.text == "正在创建保险箱"; }, 120000));

  // 5. Listed and open on a new letter.
  char letter = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const DWORD added = GetLogicalDrives() & ~drivesBefore;
        for (int n = 0; n < 26 && !letter; ++n)
          if (added & (1u << n)) letter = static_cast<char>('A' + n);
        return letter != 0;
      },
      60000))
      << "the new box did not open";
  EXPECT_NE(GetFileAttributesA("C:\\Vandu\\IMAGE1"), INVALID_FILE_ATTRIBUTES);
  auto list = x.WaitControl(main->hwnd, IDC_BOX_LIST);
  ASSERT_TRUE(list);
  // The window takes no input while its list request after the creation
  // runs, and the list may fill after a click: the user clicks again.
  bool selected = false;
  for (int tries = 0; tries < 20 && !selected; ++tries) {
    if (!x.WaitFor([&](const UiWindow& w) { return w.top == main->hwnd && w.ctrlId == 1 && w.visible && w.enabled; }))
      continue;
    x.ClickAt(list->x + 58, list->y + 52);
    selected = x.WaitFor(
                    [&](const UiWindow& w) {
                      return w.top == main->hwnd && w.ctrlId == IDC_NAME_LABEL && w.text == "保险箱1";
                    },
                    2000)
                   .has_value();
  }
  EXPECT_TRUE(selected);
  EXPECT_TRUE(x.WaitFor(
      [&](const UiWindow& w) { return w.top == main->hwnd && w.ctrlId == IDC_STATE_LABEL && w.text == "成功挂接"; }));
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) {
    return w.top == main->hwnd && w.ctrlId == IDC_LETTER_LABEL && w.text == std::string(1, letter);
  }));
  x.Screenshot("box-listed");

  // 6. A file copied in and read back through the drive.
  const std::string path = std::string(1, letter) + ":\\" + Ansi("说明.txt");
  const std::string text = "A file kept in the safe box.";
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ASSERT_TRUE(WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &done, nullptr));
  CloseHandle(f);
  f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  char back[64] = {};
  ReadFile(f, back, sizeof back, &done, nullptr);
  CloseHandle(f);
  EXPECT_EQ(std::string(back, done), text);

  // 7. Hidden, then raised by a second console of the same session.
  auto hide = x.WaitControl(main->hwnd, IDC_HIDE);
  ASSERT_TRUE(hide);
  x.Click(*hide);
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == main->hwnd && w.visible; }));
  x.Screenshot("hidden");
  {
    Program second;
    ASSERT_TRUE(second.Start("\"C:\\Program Files\\Vandu\\nimbra.exe\""));
    EXPECT_EQ(second.Wait(30000), 0) << "the second console does not end";
  }
  EXPECT_TRUE(Top(x, "Nimbra管理界面")) << "the first console was not raised";
  x.Screenshot("raised");

  // 8. The stop button with the remembered choice "stop using the key"
  // (the preference file in its format): the box closes, the key leaves and
  // the console hides.
  std::string record(22, '\0');
  record.replace(4, 6, "CUSTOM");
  record[20] = 1;  // remembered
  record[21] = 0;  // exit
  HANDLE conf =
      CreateFileA("C:\\Program Files\\Vandu\\Vandu.CONF", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(conf, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteFile(conf, record.data(), 22, &done, nullptr));
  CloseHandle(conf);
  auto stop = x.WaitControl(main->hwnd, 1045);
  ASSERT_TRUE(stop);
  x.Click(*stop);
  EXPECT_TRUE(WaitUntil([&] { return (GetLogicalDrives() & (1u << (letter - 'A'))) == 0; }, 60000))
      << "the box stayed open";
  EXPECT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == main->hwnd && w.visible; }));
  x.Screenshot("key-stopped");
  ASSERT_TRUE(logon.End());

  // 9. The service stops under the console: the console ends.
  SC_HANDLE service = OpenServiceA(scm, "VanduService", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(console.Wait(60000), 0) << "the console does not end with the service";
  WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 60000);
  DeleteService(service);
  CloseServiceHandle(service);
}

}  // namespace
