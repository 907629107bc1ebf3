// The console's first use and its settings, on a fresh machine under Xvfb,
// driven with real pointer and key events: a new key's first logon records
// its identity and brings up the set-up wizard, which creates the first box
// and offers the password; the box's properties show what the service holds
// and rename it and fix its letter; the settings sheet shows the version and
// sets what the stop button does (the preference file, read back here); the
// console started again shows no wizard and keeps the setting; the close
// prompt asks, remembers when told to, and asks no more; About and help
// open. Each step's screenshot is kept.
#include <cstring>
#include <string>
#include <vector>

#include "ClientHelpers.h"
#include "CloseChoiceBytes.h"
#include "ConsoleMachine.h"
#include "NamedEvent.h"
#include "RemoteService.h"
#include "SoftKeyLogon.h"

namespace {

using namespace console_machine;

constexpr char kAccount[] = "first-user";
constexpr char kIdentity[] = "SOFTKEY-FIRST-0001";
constexpr char kPassword[] = "90817263";  // the default: the logon asks nothing
constexpr char kConsole[] = "\"C:\\Program Files\\Vandu\\nimbra.exe\"";
constexpr char kPreferences[] = "C:\\Program Files\\Vandu\\Vandu.CONF";

constexpr int IDC_BOX_LIST = 1001, IDC_PROPERTIES = 1027, IDC_SETTINGS = 1026, IDC_STOP = 1045, IDC_ABOUT = 1014,
              IDC_HELP = 1013;
constexpr int IDC_CONTINUE = 1022, IDC_STEP_3 = 1024, IDC_CAPACITY = 1004, IDC_CREATE = 1003;
constexpr int IDC_GENERAL_BACKUP = 1032, IDC_IDBACKUP_NO_OWN = 1029;
constexpr int IDC_PROP_NAME = 1028, IDC_PROP_CAPACITY = 1029, IDC_PROP_LOCATION = 1030, IDC_PROP_STATE = 1031,
              IDC_PROP_FIXED = 1039, IDC_PROP_LETTER = 1041;
constexpr int IDC_INFO = 1027, IDC_MINIMISE = 1048, IDC_ASK = 1050;

// The service as the test asks it, over a connection of its own.
struct ServiceView {
  IServiceConnection* connection = CreateRemoteServiceStub();
  IRemoteService* service = nullptr;
  HWND window = MessageWindow();
  ServiceView() {
    if (connection && connection->Connect(0x7F000001, 7740) && connection->StartNotifications(window))
      service = connection->GetRemoteService();
  }
  ~ServiceView() {
    if (connection) connection->Release();
    if (window) DestroyWindow(window);
  }
  std::vector<DISK_ENTRY> Boxes() {
    List<DISK_ENTRY> list;
    if (service) service->GetDisksList(&list);
    return list.items;
  }
};

std::string Preferences() { return ReadFileAt(kPreferences); }

std::string Utf8(const char* gbk, size_t n) { return vandu::GbkToUtf8(std::string(gbk, strnlen(gbk, n))); }

class ConsoleFirstUse : public MachineTest {
 protected:
  // Clicks a control of a dialog, found by its id, once it takes input: the
  // main window is disabled while a request of its own is answered.
  void Press(const XSession& x, uint32_t top, int id) {
    auto c = x.WaitFor(
        [&](const UiWindow& w) { return w.top == top && w.hwnd != top && w.ctrlId == id && w.visible && w.enabled; });
    ASSERT_TRUE(c) << "no enabled control " << id << "\n" << Dump(x);
    x.Click(*c);
  }
  std::optional<UiWindow> Control(const XSession& x, uint32_t top, int id, const std::string& text) {
    return x.WaitFor([&](const UiWindow& w) { return w.top == top && w.ctrlId == id && w.text == text; });
  }
};

TEST_F(ConsoleFirstUse, WizardSettingsPropertiesAndTheClosePrompt) {
  XSession x("console_first_use");
  ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
  UseDisplay(x);
  std::string error;
  ASSERT_TRUE(SoftKeyLogon::CreateAccount(kAccount, kIdentity, kPassword, &error)) << error;

  // 1. The console on a fresh machine; the key arrives and logs on with the
  // default password: its identity is recorded and the wizard comes up.
  Program console;
  ASSERT_TRUE(console.Start(kConsole));
  ASSERT_TRUE(WaitUntil([] { return IsNamedEventExist("MV_VANDU_UI_EVENT", FALSE) != FALSE; }, 60000));
  SoftKeyLogon logon;
  ASSERT_TRUE(logon.HandOver(kAccount, kPassword));
  auto wizard = Top(x, "设置向导", 60000);
  ASSERT_TRUE(wizard) << "no wizard; console exit " << console.Wait(0) << "\n" << Dump(x);
  HKEY users = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Morvane\\Nimbra\\users", 0, KEY_READ, &users), ERROR_SUCCESS);
  char value[8] = {};
  DWORD type = 0, size = sizeof value;
  EXPECT_EQ(RegQueryValueExA(users, kIdentity, nullptr, &type, reinterpret_cast<BYTE*>(value), &size), ERROR_SUCCESS);
  EXPECT_STREQ(value, "1");
  RegCloseKey(users);
  x.Screenshot("wizard");

  // 2. Continue: the creation dialogs make the first box.
  Press(x, wizard->hwnd, IDC_CONTINUE);
  auto create = Top(x, "创建保险箱");
  ASSERT_TRUE(create) << "the wizard did not open the creation\n" << Dump(x);
  EXPECT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == wizard->hwnd && w.visible; }))
      << "the wizard stays up under the creation";
  auto capacity = x.WaitControl(create->hwnd, IDC_CAPACITY);
  ASSERT_TRUE(capacity && x.ClickToFocus(*capacity));
  x.Key("ctrl+a");
  x.Type("0.02");
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == capacity->hwnd && w.text == "0.02"; }));
  x.Screenshot("wizard-create");
  Press(x, create->hwnd, IDC_CREATE);
  ASSERT_TRUE(x.WaitGone([](const UiWindow& w) { return w.hwnd == w.top && w.text == "创建保险箱"; }, 60000));

  // 3. Then the password step; the user keeps the default and cancels.
  auto password = Top(x, "口令设置", 120000);
  ASSERT_TRUE(password) << "no password step\n" << Dump(x);
  x.Screenshot("wizard-password");
  Press(x, password->hwnd, IDCANCEL);

  // 4. The last step; continue ends the wizard and shows the main window.
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) {
    return w.top == wizard->hwnd && w.ctrlId == IDC_STEP_3 && w.visible;
  })) << Dump(x);
  x.Screenshot("wizard-done");
  Press(x, wizard->hwnd, IDC_CONTINUE);
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == wizard->hwnd; }));
  auto main = Top(x, "Nimbra管理界面", 60000);
  ASSERT_TRUE(main) << Dump(x);

  // 5. The box is open; its properties show what the service holds.
  ServiceView view;
  ASSERT_NE(view.service, nullptr);
  std::vector<DISK_ENTRY> boxes;
  ASSERT_TRUE(WaitUntil(
      [&] {
        boxes = view.Boxes();
        return boxes.size() == 1 && boxes[0].bMounted == 1;
      },
      60000))
      << "the wizard's box is not open";
  const DISK_ENTRY box = boxes[0];
  auto list = x.WaitControl(main->hwnd, IDC_BOX_LIST);
  ASSERT_TRUE(list);
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.top == main->hwnd && w.ctrlId == 8 && w.text.empty(); }));
  x.ClickAt(list->x + 58, list->y + 52);
  ASSERT_TRUE(
      x.WaitFor([&](const UiWindow& w) { return w.top == main->hwnd && w.ctrlId == 8 && w.text == "保险箱1"; }));
  Press(x, main->hwnd, IDC_PROPERTIES);
  auto props = Top(x, "保险箱属性");
  ASSERT_TRUE(props) << Dump(x);
  char gb[32];
  snprintf(gb, sizeof gb, "%.3f GB", static_cast<double>((box.nSize + 1048575) / 1048576) / 1024.0);
  EXPECT_TRUE(Control(x, props->hwnd, IDC_PROP_NAME, Utf8(box.szName, sizeof box.szName)));
  EXPECT_TRUE(Control(x, props->hwnd, IDC_PROP_CAPACITY, gb)) << gb;
  EXPECT_TRUE(Control(x, props->hwnd, IDC_PROP_LOCATION, std::string(1, box.szImagePath[0]) + ":"));
  EXPECT_TRUE(Control(x, props->hwnd, IDC_PROP_STATE, "成功挂接"));
  EXPECT_TRUE(Control(x, props->hwnd, IDC_PROP_LETTER, std::string(1, box.nDrive) + ":"));
  auto letters = x.WaitControl(props->hwnd, IDC_PROP_LETTER);
  ASSERT_TRUE(letters);
  EXPECT_FALSE(letters->enabled) << "no fixed letter yet";
  x.Screenshot("properties");
  // Rename it and fix its letter to the next free one.
  auto name = x.WaitControl(props->hwnd, IDC_PROP_NAME);
  ASSERT_TRUE(name && x.ClickToFocus(*name));
  x.Key("ctrl+a");
  x.Type("账目");
  ASSERT_TRUE(Control(x, props->hwnd, IDC_PROP_NAME, "账目"));
  Press(x, props->hwnd, IDC_PROP_FIXED);
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == letters->hwnd && w.enabled; }));
  x.Key("Tab");  // from the check box to the letters
  ASSERT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == letters->hwnd && w.focused; })) << Dump(x);
  x.Key("Down");
  auto chosen = x.WaitFor(
      [&](const UiWindow& w) { return w.hwnd == letters->hwnd && w.text.size() == 2 && w.text[0] != box.nDrive; });
  ASSERT_TRUE(chosen) << Dump(x);
  const char fixed = chosen->text[0];
  x.Screenshot("properties-changed");
  Press(x, props->hwnd, IDOK);
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == props->hwnd; }));
  EXPECT_TRUE(WaitUntil([&] {
    boxes = view.Boxes();
    return boxes.size() == 1 && Utf8(boxes[0].szName, sizeof boxes[0].szName) == "账目" &&
           boxes[0].nFixedDrive == fixed;
  })) << "the service holds "
      << (boxes.empty() ? std::string("nothing") : Utf8(boxes[0].szName, 24) + " fixed " + boxes[0].nFixedDrive);

  // 6. Settings: the key's version; the stop button set to minimise.
  DWORD major = 0, minor = 0;
  ASSERT_TRUE(view.service->GetVersion(&major, &minor));
  Press(x, main->hwnd, IDC_SETTINGS);
  auto settings = Top(x, "Nimbra属性设置");
  ASSERT_TRUE(settings) << Dump(x);
  const std::string version = "您正在使用的Nimbra为" + std::to_string(major) + "." + std::to_string(minor) + "版；\r\n";
  EXPECT_TRUE(Control(x, settings->hwnd, IDC_INFO, version)) << Dump(x);
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) {
    return w.parent != 0 && w.top == settings->hwnd && w.className == "SysTabItem" && w.text == "常规";
  }));
  auto ask = x.WaitControl(settings->hwnd, IDC_ASK);
  ASSERT_TRUE(ask);
  Press(x, settings->hwnd, IDC_MINIMISE);
  x.Screenshot("settings");
  EXPECT_EQ(Preferences(), "<2>") << "nothing changes before confirming: no file yet";
  // The identity backup from the page: its protection choice is left by
  // Escape and by the window's close (Alt+F4) without a backup; a backup
  // written is said so, with its path.
  const std::string backup = "C:\\idbackup.key";
  auto chooseFile = [&] {
    Press(x, settings->hwnd, IDC_GENERAL_BACKUP);
    auto name = x.WaitFor([](const UiWindow& w) { return w.ctrlId == 0x0480 && w.className == "Edit" && w.visible; });
    ASSERT_TRUE(name) << "no file dialog\n" << Dump(x);
    ASSERT_TRUE(x.ClickToFocus(*name));
    x.Key("ctrl+a");
    x.Type(backup);
    x.Key("Return");
  };
  // The choice, not the file dialog of the same title: the one with the radios.
  auto choiceShown = [&]() -> std::optional<UiWindow> {
    auto radio = x.WaitFor(
        [](const UiWindow& w) { return w.ctrlId == IDC_IDBACKUP_NO_OWN && w.visible && w.text == "不使用自己的口令"; });
    if (!radio) return std::nullopt;
    return x.WaitFor([&](const UiWindow& w) { return w.hwnd == radio->top && w.pid == radio->pid && w.visible; });
  };
  if (major >= 2) {
    for (const char* leave : {"Escape", "alt+F4"}) {
      chooseFile();
      auto choice = choiceShown();
      ASSERT_TRUE(choice) << Dump(x);
      EXPECT_TRUE(x.WaitGone([](const UiWindow& w) { return w.ctrlId == 0x0480 && w.visible; }));
      auto password = x.WaitControl(choice->hwnd, 1027);
      ASSERT_TRUE(password && x.ClickToFocus(*password)) << Dump(x);
      x.Screenshot(std::string("identity-choice-") + leave);
      x.Key(leave);
      EXPECT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == choice->hwnd && w.visible; })) << leave;
      EXPECT_EQ(GetFileAttributesA(backup.c_str()), INVALID_FILE_ATTRIBUTES) << leave;
    }
    chooseFile();
    auto choice = choiceShown();
    ASSERT_TRUE(choice) << Dump(x);
    Press(x, choice->hwnd, IDC_IDBACKUP_NO_OWN);
    Press(x, choice->hwnd, IDOK);
  } else {
    chooseFile();
  }
  auto written = x.WaitFor([&](const UiWindow& w) {
    return w.className == "Static" && w.visible && w.text.find("身份信息已备份") != std::string::npos;
  });
  ASSERT_TRUE(written) << "the backup was not said to be written\n" << Dump(x);
  EXPECT_NE(written->text.find(backup), std::string::npos) << written->text;
  x.Screenshot("identity-backup-written");
  EXPECT_NE(GetFileAttributesA(backup.c_str()), INVALID_FILE_ATTRIBUTES);
  x.Key("Return");
  EXPECT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == written->hwnd && w.visible; }));
  Press(x, settings->hwnd, IDOK);
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == settings->hwnd; }));
  EXPECT_EQ(Preferences(), CloseChoiceBytes(true, 1));

  // 7. The stop button now hides the window without asking; the box stays open.
  Press(x, main->hwnd, IDC_STOP);
  EXPECT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == main->hwnd && w.visible; }));
  EXPECT_FALSE(x.WaitFor([](const UiWindow& w) { return w.text == "关闭提示" && w.visible; }, 1000));
  EXPECT_EQ(view.Boxes().at(0).bMounted, 1);
  x.Screenshot("stopped-to-tray");

  // 8. The console started again: no wizard for a known key, and the
  // settings page shows the remembered choice.
  console.Kill();
  Program again;
  ASSERT_TRUE(again.Start(kConsole));
  main = Top(x, "Nimbra管理界面", 60000);
  ASSERT_TRUE(main) << Dump(x);
  EXPECT_FALSE(x.WaitFor([](const UiWindow& w) { return w.text == "设置向导" && w.visible; }, 2000))
      << "the wizard runs once per key";
  Press(x, main->hwnd, IDC_SETTINGS);
  settings = Top(x, "Nimbra属性设置");
  ASSERT_TRUE(settings);
  auto minimise = x.WaitControl(settings->hwnd, IDC_MINIMISE);
  ASSERT_TRUE(minimise);
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == minimise->hwnd && w.visible; }));
  // Back to asking each time.
  Press(x, settings->hwnd, IDC_ASK);
  Press(x, settings->hwnd, IDOK);
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == settings->hwnd; }));
  EXPECT_EQ(Preferences(), CloseChoiceBytes(false, 0));

  // 9. The close prompt: minimise, remembered with "不再提示".
  Press(x, main->hwnd, IDC_STOP);
  // The skinned prompt drops its pop-up style: it is found by class and text.
  auto prompt =
      x.WaitFor([](const UiWindow& w) { return w.className == "#32770" && w.visible && w.text == "关闭提示"; });
  ASSERT_TRUE(prompt) << Dump(x);
  x.Screenshot("close-prompt");
  x.ClickAt(prompt->x + 30 + 8, prompt->y + 70 + 8);    // the first radio: minimise
  x.ClickAt(prompt->x + 15 + 8, prompt->y + 125 + 10);  // "不再提示"
  x.Screenshot("close-prompt-chosen");
  x.ClickAt(prompt->x + 200 + 30, prompt->y + 138 + 11);  // confirm
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == prompt->hwnd; })) << Dump(x);
  EXPECT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == main->hwnd && w.visible; }));
  EXPECT_EQ(Preferences(), CloseChoiceBytes(true, 1));
  EXPECT_EQ(view.Boxes().at(0).bMounted, 1) << "minimised, the key still in use";

  // 10. Raised again (a second start), the stop button no longer asks.
  {
    Program second;
    ASSERT_TRUE(second.Start(kConsole));
    EXPECT_EQ(second.Wait(30000), 0);
  }
  ASSERT_TRUE(Top(x, "Nimbra管理界面"));
  Press(x, main->hwnd, IDC_STOP);
  EXPECT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == main->hwnd && w.visible; }));
  EXPECT_FALSE(x.WaitFor([](const UiWindow& w) { return w.text == "关闭提示" && w.visible; }, 1000));

  // 11. About and help.
  {
    Program second;
    ASSERT_TRUE(second.Start(kConsole));
    EXPECT_EQ(second.Wait(30000), 0);
  }
  ASSERT_TRUE(Top(x, "Nimbra管理界面"));
  Press(x, main->hwnd, IDC_ABOUT);
  auto about = Top(x, "关于Nimbra");
  ASSERT_TRUE(about) << Dump(x);
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) {
    return w.top == about->hwnd && w.ctrlId == 1025 && w.text.find("Nimbra 保险箱系统") == 0;
  }));
  x.Screenshot("about");
  Press(x, about->hwnd, IDOK);
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == about->hwnd; }));
  Press(x, main->hwnd, IDC_HELP);
  auto help = Top(x, "Nimbra 帮助");
  ASSERT_TRUE(help) << Dump(x);
  x.Screenshot("help");
  ASSERT_TRUE(logon.End());
}

}  // namespace
