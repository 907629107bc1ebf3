// Every kind of simulated hardware key logs on through the console with the
// installed plug-ins, on a fresh machine under Xvfb: the key is plugged in
// with the machine tool under a password shorter than eight characters, the
// password is typed into the console's logon dialog, and a box made through
// the creation dialog opens on its letter and keeps a file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "ConsoleMachine.h"
#include "NamedEvent.h"

namespace {

using namespace console_machine;

constexpr char kPassword[] = "ab3de";  // five characters: the console pads it to eight
constexpr int IDC_PASSWORD = 1012;

std::string Tool(const std::string& args, int* status) {
  const char* build = std::getenv("VANDU_BUILD_DIR");
  std::string out;
  FILE* p = popen((std::string(build ? build : ".") + "/bin/vmachine " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  char b[256];
  while (fgets(b, sizeof b, p)) out += b;
  *status = pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class ConsoleKeys : public MachineTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ConsoleKeys, TypedPasswordLogsOnAndABoxOpens) {
  const std::string kind = GetParam();
  XSession x("console_keys_" + kind);
  ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
  UseDisplay(x);
  const std::string identity = "KEY-" + kind;
  ASSERT_TRUE(Welcome(identity.c_str()));
  Program console;
  ASSERT_TRUE(console.Start("\"C:\\Program Files\\Vandu\\nimbra.exe\""));
  ASSERT_TRUE(WaitUntil([&] { return Running(scm, "VanduService"); }, 60000));
  ASSERT_TRUE(WaitUntil([] { return IsNamedEventExist("MV_VANDU_UI_EVENT", FALSE) != FALSE; }));

  int status = 0;
  const std::string out =
      Tool("plug " + kind + " --id KEY1 --password " + kPassword + " --identity " + identity, &status);
  ASSERT_EQ(status, 0) << out;
  auto entry = Top(x, "请输入口令", 60000);
  ASSERT_TRUE(entry) << "no logon dialog; console exit " << console.Wait(0) << "\n" << Dump(x);
  auto edit = x.WaitControl(entry->hwnd, IDC_PASSWORD);
  ASSERT_TRUE(edit && x.ClickToFocus(*edit)) << Dump(x);
  x.Type(kPassword);
  x.Screenshot("password");
  auto ok = x.WaitControl(entry->hwnd, 1);
  ASSERT_TRUE(ok);
  x.Click(*ok);
  auto main = Top(x, "Nimbra管理界面", 60000);
  ASSERT_TRUE(main) << "not logged on; console exit " << console.Wait(0) << "\n" << Dump(x);
  EXPECT_TRUE(PasswordTaken(x, *entry)) << "the typed password was refused\n" << Dump(x);
  x.Screenshot("logged-on");

  const char letter = CreateBox(x, *main);
  ASSERT_NE(letter, 0) << "the new box did not open\n" << Dump(x);
  const std::string path = std::string(1, letter) + ":\\kept.txt";
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_TRUE(WriteFile(f, "kept", 4, &done, nullptr));
  CloseHandle(f);
  EXPECT_NE(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
  x.Screenshot("box-open");

  // The key leaves: the box closes.
  ASSERT_EQ(Tool("unplug KEY1", &status), "");
  EXPECT_TRUE(WaitUntil([&] { return (GetLogicalDrives() & (1u << (letter - 'A'))) == 0; }, 60000));
  SC_HANDLE service = OpenServiceA(scm, "VanduService", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS st{};
  ControlService(service, SERVICE_CONTROL_STOP, &st);
  EXPECT_EQ(console.Wait(60000), 0);
  WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 60000);
  CloseServiceHandle(service);
}

// A flash key of the right model that no installed plug-in drives (the RAM
// test key, whose plug-in is not installed): the console says the key's data
// cannot be read, asks for no password and drops the key, whatever its
// password is.
using UndrivenKey = MachineTest;

TEST_F(UndrivenKey, SaysItCannotBeReadAndAsksNoPassword) {
  XSession x("console_keys_undriven");
  ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
  UseDisplay(x);
  ASSERT_TRUE(Welcome("KEY-ramkey"));
  Program console;
  ASSERT_TRUE(console.Start("\"C:\\Program Files\\Vandu\\nimbra.exe\""));
  ASSERT_TRUE(WaitUntil([&] { return Running(scm, "VanduService"); }, 60000));
  ASSERT_TRUE(WaitUntil([] { return IsNamedEventExist("MV_VANDU_UI_EVENT", FALSE) != FALSE; }));
  int status = 0;
  const std::string out =
      Tool("plug ramkey --id KEY1 --password " + std::string(kPassword) + " --identity KEY-ramkey", &status);
  ASSERT_EQ(status, 0) << out;
  auto said = x.WaitFor(
      [](const UiWindow& w) { return w.className == "Static" && w.visible && w.text == "无法读取USB KEY数据！"; },
      60000);
  ASSERT_TRUE(said) << "no message; console exit " << console.Wait(0) << "\n" << Dump(x);
  auto asked = [](const UiWindow& w) {
    return w.hwnd == w.top && w.visible && (w.text == "请输入口令" || w.text == "请输入Nimbra口令");
  };
  EXPECT_FALSE(x.WaitFor(asked, 0)) << Dump(x);
  x.Screenshot("undriven");
  auto ok = x.WaitFor(
      [&](const UiWindow& w) { return w.top == said->top && w.className == "Button" && w.ctrlId == 1 && w.visible; });
  ASSERT_TRUE(ok) << Dump(x);
  x.Click(*ok);
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) { return w.hwnd == said->top && !w.visible; }, 10000) ||
              !x.WaitFor([&](const UiWindow& w) { return w.hwnd == said->top; }, 0))
      << Dump(x);
  EXPECT_FALSE(x.WaitFor(asked, 3000)) << "a password was asked for\n" << Dump(x);
  EXPECT_FALSE(
      x.WaitFor([](const UiWindow& w) { return w.visible && w.text == "口令错误三次，请重新打开启动程序！"; }, 0));
  // The service forgot the key.
  EXPECT_TRUE(WaitUntil([] { return !WaitNamedEvent("MV_KEY_EXIST", TRUE); })) << Dump(x);
  x.Screenshot("dropped");
  ASSERT_EQ(Tool("unplug KEY1", &status), "");
  SC_HANDLE service = OpenServiceA(scm, "VanduService", SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS st{};
  ControlService(service, SERVICE_CONTROL_STOP, &st);
  EXPECT_EQ(console.Wait(60000), 0);
  WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 60000);
  CloseServiceHandle(service);
}

// The kinds the README lists, each driven by an installed plug-in.
INSTANTIATE_TEST_SUITE_P(Kinds, ConsoleKeys,
                         ::testing::Values("chipsbank", "alcor", "sorrel", "jxkey", "kvdrmkey", "backupkey",
                                           "pellar-usb", "pellar-stor"),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (char& c : s)
                             if (c == '-') c = '_';
                           return s;
                         });

}  // namespace
