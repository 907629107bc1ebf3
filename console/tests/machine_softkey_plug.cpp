// The soft key of SoftKeyPlug beside a console, on a machine under Xvfb
// whose service already runs: the key, plugged before the console has come
// up, stays and is logged on; when the service dies with a box open the
// console says so and ends, and when a new console starts it again, the key is handed over again and logged on without
// a word, and the key leaves only once the console ends beside a running service.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "ConsoleMachine.h"
#include "NamedEvent.h"

namespace {

using namespace console_machine;

constexpr char kAccount[] = "plug-user";
constexpr char kPassword[] = "plug2024";
constexpr char kNimbra[] = "\"C:\\Program Files\\Vandu\\nimbra.exe\"";

DWORD ServicePid(SC_HANDLE scm) {
  SC_HANDLE s = OpenServiceA(scm, "VanduService", SERVICE_QUERY_STATUS);
  if (!s) return 0;
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  const bool ok = QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&st), sizeof st, &needed);
  CloseServiceHandle(s);
  return ok && st.dwCurrentState == SERVICE_RUNNING ? st.dwProcessId : 0;
}

bool KeyPresent() {
  HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "Global\\MV_KEY_EXIST");
  if (!h) return false;
  const bool set = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return set;
}

bool NoPasswordDialog(const XSession& x) {
  return !x.WaitFor([](const UiWindow& w) { return w.hwnd == w.top && w.visible && w.text == "请输入口令"; }, 1500);
}

class SoftKeyPlugBeside : public MachineTest {};

TEST_F(SoftKeyPlugBeside, StaysWithTheConsoleAndComesBackWithTheService) {
  XSession x("softkey_plug");
  ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
  UseDisplay(x);
  ASSERT_TRUE(Welcome((std::string("SOFTKEY-") + kAccount).c_str()));

  // A console installs and starts the service, then goes: the service runs on.
  {
    Program first;
    ASSERT_TRUE(first.Start(kNimbra));
    ASSERT_TRUE(WaitUntil([&] { return Running(scm, "VanduService"); }, 60000));
    ASSERT_TRUE(WaitUntil([] { return IsNamedEventExist("MV_VANDU_UI_EVENT", FALSE) != FALSE; }));
  }
  ASSERT_TRUE(WaitUntil([] { return !IsNamedEventExist("MV_VANDU_UI_EVENT", FALSE); }));
  ASSERT_TRUE(Running(scm, "VanduService"));

  // The key is plugged in before the next console has come up.
  Program plug;
  ASSERT_TRUE(
      plug.Start((std::string("\"C:\\Program Files\\Vandu\\SoftKeyPlug.exe\" ") + kAccount + " " + kPassword).c_str()));
  ASSERT_TRUE(WaitUntil(KeyPresent, 30000)) << "the soft key did not arrive";
  Sleep(1000);
  EXPECT_EQ(plug.Wait(0), -1) << "the soft key left before the console came";
  Program console;
  ASSERT_TRUE(console.Start(kNimbra));
  auto main = Top(x, "Nimbra管理界面", 60000);
  ASSERT_TRUE(main) << "the soft key was not logged on\n" << Dump(x);
  EXPECT_TRUE(NoPasswordDialog(x));
  EXPECT_EQ(plug.Wait(0), -1) << "the soft key left beside the console";
  const char letter = CreateBox(x, *main);
  ASSERT_NE(letter, 0) << "no box opened with the soft key\n" << Dump(x);
  x.Screenshot("box-open");

  // The service dies: the console ends with it. A new console starts the
  // service again, and the key is handed over and logged on once more.
  const DWORD pid = ServicePid(scm);
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
  // With the box still open the console tells so before it ends.
  auto lost = x.WaitFor(
      [](const UiWindow& w) { return w.hwnd == w.top && w.visible && w.className == "#32770" && w.text == "警告"; },
      60000);
  ASSERT_TRUE(lost) << "the console went without a word\n" << Dump(x);
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) {
    return w.top == lost->hwnd && w.text.find("Nimbra后台服务意外停止") != std::string::npos;
  })) << Dump(x);
  x.Screenshot("service-lost");
  EXPECT_EQ(console.Wait(0), -1) << "the console ended before the user read it";
  auto ok =
      x.WaitFor([&](const UiWindow& w) { return w.top == lost->hwnd && w.className == "Button" && w.ctrlId == IDOK; });
  ASSERT_TRUE(ok) << Dump(x);
  x.Click(*ok);
  EXPECT_EQ(console.Wait(60000), 0) << "the console did not end with its service";
  ASSERT_TRUE(WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }));
  Sleep(500);
  EXPECT_EQ(plug.Wait(0), -1) << "the soft key left with the service";
  Program again;
  ASSERT_TRUE(again.Start(kNimbra));
  ASSERT_TRUE(WaitUntil([&] { return Running(scm, "VanduService"); }, 90000)) << "the service was not started again";
  ASSERT_TRUE(WaitUntil(KeyPresent, 30000)) << "the soft key did not come back with the service";
  main = Top(x, "Nimbra管理界面", 60000);
  ASSERT_TRUE(main) << "the soft key was not logged on again\n" << Dump(x);
  EXPECT_TRUE(NoPasswordDialog(x)) << "the logon was not handed over again";
  // Logged on: the key's box is listed again, open on its letter.
  constexpr int IDC_BOX_LIST = 1001, IDC_NAME_LABEL = 8, IDC_LETTER_LABEL = 7;
  auto list = x.WaitControl(main->hwnd, IDC_BOX_LIST);
  ASSERT_TRUE(list);
  EXPECT_TRUE(WaitUntil(
      [&] {
        x.ClickAt(list->x + 58, list->y + 52);
        return x
            .WaitFor(
                [&](const UiWindow& w) {
                  return w.top == main->hwnd && w.ctrlId == IDC_NAME_LABEL && w.text == "保险箱1";
                },
                1000)
            .has_value();
      },
      30000))
      << "the box is not listed after the logon\n"
      << Dump(x);
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) {
    return w.top == main->hwnd && w.ctrlId == IDC_LETTER_LABEL && w.text == std::string(1, letter);
  }));
  EXPECT_TRUE(DriveOpen(letter));
  x.Screenshot("box-listed-again");

  // The console ends beside a running service: the key leaves.
  again.Kill();
  EXPECT_EQ(plug.Wait(30000), 0) << "the soft key stayed after the console ended";
  EXPECT_TRUE(WaitUntil([] { return !KeyPresent(); }, 30000));
  SC_HANDLE s = OpenServiceA(scm, "VanduService", SERVICE_ALL_ACCESS);
  ASSERT_NE(s, nullptr);
  SERVICE_STATUS st{};
  ControlService(s, SERVICE_CONTROL_STOP, &st);
  WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 60000);
  CloseServiceHandle(s);
}

}  // namespace
