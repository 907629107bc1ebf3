// The console started with "-b", as the user's session starts it, on a fresh
// machine under Xvfb with real pointer and key events: it connects to the
// service from its background thread without showing its window; a key that
// arrives afterwards brings the window up and is logged on (its password
// typed when the console asks). Each step's screenshot is kept.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ConsoleMachine.h"
#include "NamedEvent.h"
#include "SoftKeyLogon.h"

namespace {

using namespace console_machine;

constexpr char kAccount[] = "background-user";
constexpr char kIdentity[] = "SOFTKEY-BACKGROUND-0001";
constexpr char kPassword[] = "back2024";
constexpr int IDC_PASSWORD = 1012;

class ConsoleBackground : public MachineTest {};

TEST_F(ConsoleBackground, ConnectsInTheBackgroundAndLogsAKeyOnLater) {
  XSession x("console_background");
  ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
  UseDisplay(x);
  std::string error;
  ASSERT_TRUE(SoftKeyLogon::CreateAccount(kAccount, kIdentity, kPassword, &error)) << error;
  ASSERT_TRUE(Welcome(kIdentity));

  Program console;
  ASSERT_TRUE(console.Start("\"C:\\Program Files\\Vandu\\nimbra.exe\" -b"));
  for (const char* name : {"morvane_com", "VexDisk", "VanduService"})
    ASSERT_TRUE(WaitUntil([&] { return Running(scm, name); }, 60000)) << name << " does not run";
  ASSERT_TRUE(WaitUntil([] { return IsNamedEventExist("MV_VANDU_UI_EVENT", FALSE) != FALSE; }, 60000));
  // No key: the window stays in the tray.
  EXPECT_FALSE(Top(x, "Nimbra管理界面", 3000)) << Dump(x);
  EXPECT_EQ(console.Wait(0), -1) << "the console ended";
  x.Screenshot("started-hidden");

  // The key arrives: the window shows, and its password is typed when the
  // console asks for it.
  SoftKeyLogon logon;
  ASSERT_TRUE(logon.HandOver(kAccount, kPassword));
  auto first = x.WaitFor(
      [](const UiWindow& w) {
        return w.hwnd == w.top && w.visible && (w.text == "请输入口令" || w.text == "Nimbra管理界面");
      },
      30000);
  ASSERT_TRUE(first) << "the key's arrival showed nothing\n" << Dump(x);
  if (auto entry = first->text == "请输入口令" ? first : Top(x, "请输入口令", 3000)) {
    auto edit = x.WaitControl(entry->hwnd, IDC_PASSWORD);
    ASSERT_TRUE(edit && x.ClickToFocus(*edit));
    x.Type(kPassword);
    auto ok = x.WaitControl(entry->hwnd, 1);
    ASSERT_TRUE(ok);
    x.Click(*ok);
    ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == entry->hwnd; }));
  }
  auto main = Top(x, "Nimbra管理界面", 30000);
  ASSERT_TRUE(main) << "no main window; console exit " << console.Wait(0) << "\n" << Dump(x);
  // Logged on: a box can be added.
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.top == main->hwnd && w.ctrlId == 1 && w.enabled; }))
      << "the key was not logged on\n"
      << Dump(x);
  x.Screenshot("logged-on");
}

}  // namespace
