// The soft key of SoftKeyPlug beside a console, on a machine under Xvfb
// whose service already runs: the key, plugged before the console has come
// up, stays and is logged on; when the service dies with a box open the
// console says so and ends, and when a new console starts it again, the key
// is handed over again and logged on without a word, and the key leaves only
// once the console ends beside a running service. A logon refused after three
// wrong passwords leaves the console in the tray and ends the dropped key, and
// the password dialog names the soft-key account it asks for.
#include <unistd.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "ConsoleMachine.h"
#include "NamedEvent.h"
#include "SoftKeyLogon.h"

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

// Starts SoftKeyPlug for `account` with `password` on its standard input,
// never on its command line.
bool StartPlug(Program& plug, const std::string& account, const std::string& password) {
  int in[2];
  if (pipe(in) != 0) return false;
  const int saved = dup(0);
  dup2(in[0], 0);
  const bool started = plug.Start(("\"C:\\Program Files\\Vandu\\SoftKeyPlug.exe\" " + account).c_str());
  dup2(saved, 0);
  close(saved);
  close(in[0]);
  const std::string line = password + "\n";
  const bool written = write(in[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(in[1]);
  return started && written;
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
  // Its password comes on its standard input, never on its command line.
  Program plug;
  ASSERT_TRUE(StartPlug(plug, kAccount, kPassword));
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
  auto ok = x.WaitFor([&](const UiWindow& w) {
    return w.top == lost->hwnd && w.className == "Button" && w.ctrlId == IDOK && w.visible;
  });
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

// The password dialog for a soft key, with the account it names.
std::optional<UiWindow> PasswordDialog(const XSession& x, uint32_t notThis, std::string* account) {
  constexpr int IDC_PASSWORD_ACCOUNT = 1013;
  auto entry = x.WaitFor(
      [&](const UiWindow& w) { return w.hwnd == w.top && w.visible && w.text == "请输入口令" && w.hwnd != notThis; },
      60000);
  if (!entry) return entry;
  auto label = x.WaitFor(
      [&](const UiWindow& w) { return w.top == entry->hwnd && w.ctrlId == IDC_PASSWORD_ACCOUNT && w.visible; }, 3000);
  *account = label ? label->text : "";
  return entry;
}

bool TypePassword(const XSession& x, const UiWindow& entry, const char* password) {
  constexpr int IDC_PASSWORD = 1012;
  auto edit = x.WaitControl(entry.hwnd, IDC_PASSWORD);
  if (!edit || !x.ClickToFocus(*edit)) return false;
  x.Type(password);
  auto ok = x.WaitControl(entry.hwnd, 1);
  if (!ok) return false;
  x.Click(*ok);
  return x.WaitGone([&](const UiWindow& w) { return w.hwnd == entry.hwnd && w.visible; });
}

// What the window manager lets the user do with the shown window titled
// `title` (its _NET_WM_ALLOWED_ACTIONS), as xprop prints it.
std::string AllowedActions(const XSession& x, const std::string& title) {
  const std::string command =
      "DISPLAY=" + x.Display() + " sh -c 'for w in $(xdotool search --onlyvisible --name \"^" + title +
      "$\"); do xprop -id $w _NET_WM_ALLOWED_ACTIONS _NET_WM_WINDOW_TYPE _MOTIF_WM_HINTS WM_TRANSIENT_FOR; done' 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char b[512];
    while (fgets(b, sizeof b, p)) out += b;
    pclose(p);
  }
  return out;
}

std::optional<UiWindow> MessageText(const XSession& x, const std::string& text, int ms = 30000) {
  return x.WaitFor([&](const UiWindow& w) { return w.className == "Static" && w.text == text && w.visible; }, ms);
}

TEST_F(SoftKeyPlugBeside, RefusedLogonKeepsTheConsoleReachableAndNamesTheNextAccount) {
  XSession x("softkey_refused");
  ASSERT_TRUE(x.Ok()) << "Xvfb did not start";
  UseDisplay(x);
  std::string error;
  for (const char* account : {"first", "second"}) {
    ASSERT_TRUE(SoftKeyLogon::CreateAccount(account, (std::string("SOFTKEY-") + account).c_str(),
                                            (std::string(account) + "24").c_str(), &error))
        << error;
    ASSERT_TRUE(Welcome((std::string("SOFTKEY-") + account).c_str()));
  }
  Program console;
  ASSERT_TRUE(console.Start(kNimbra));
  ASSERT_TRUE(WaitUntil([&] { return Running(scm, "VanduService"); }, 60000));
  ASSERT_TRUE(WaitUntil([] { return IsNamedEventExist("MV_VANDU_UI_EVENT", FALSE) != FALSE; }));

  // The first account, handed over with a wrong password: three more wrong ones.
  Program plug;
  ASSERT_TRUE(StartPlug(plug, "first", "wrong-pw"));
  uint32_t last = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::string account;
    auto entry = PasswordDialog(x, last, &account);
    ASSERT_TRUE(entry) << "no password dialog " << attempt << "\n" << Dump(x);
    EXPECT_EQ(account, "软件版账户：first") << "attempt " << attempt;
    if (attempt == 1) x.Screenshot("first-account-asked");
    ASSERT_TRUE(TypePassword(x, *entry, "bad")) << Dump(x);
    last = entry->hwnd;
  }
  auto refused = MessageText(x, "口令错误三次，请重新打开启动程序！");
  ASSERT_TRUE(refused) << Dump(x);
  x.Screenshot("three-wrong");
  // A message box as Windows draws one: owned by its window, moved and closed only.
  const std::string actions = AllowedActions(x, "警告");
  // (openbox keeps minimising whatever the Motif functions say).
  EXPECT_NE(actions.find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << actions;
  EXPECT_NE(actions.find("WM_TRANSIENT_FOR(WINDOW)"), std::string::npos) << actions;
  EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
  for (const char* action : {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"})
    EXPECT_EQ(actions.find(action), std::string::npos) << action << " in\n" << actions;
  // The Motif functions: move, resize and close (0x26), neither minimise nor maximise.
  EXPECT_NE(actions.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x26,"), std::string::npos) << actions;
  auto ok = x.WaitFor([&](const UiWindow& w) {
    return w.top == refused->top && w.className == "Button" && w.ctrlId == 1 && w.visible;
  });
  ASSERT_TRUE(ok);
  x.Click(*ok);

  // The key is dropped and its program ends; the console waits in the tray.
  EXPECT_EQ(plug.Wait(30000), 0) << "the dropped soft key stayed plugged in";
  EXPECT_TRUE(WaitUntil([] { return !KeyPresent(); }, 30000));
  EXPECT_TRUE(x.WaitFor([](const UiWindow& w) { return w.className == "#trayicon"; }, 10000))
      << "the console left no tray icon\n"
      << Dump(x);
  Sleep(2000);
  EXPECT_TRUE(x.WaitFor([](const UiWindow& w) { return w.className == "#trayicon"; }, 1000))
      << "the tray icon went with the key";
  EXPECT_EQ(console.Wait(0), -1) << "the console ended";
  x.Screenshot("in-the-tray");

  // Started again, the console says there is no key, and there is none.
  Program again;
  ASSERT_TRUE(again.Start(kNimbra));
  auto none = MessageText(x, "请登陆Nimbra软件版，或插入有效的硬件 USB KEY ！");
  ASSERT_TRUE(none) << Dump(x);
  x.Screenshot("started-again");
  ok = x.WaitFor(
      [&](const UiWindow& w) { return w.top == none->top && w.className == "Button" && w.ctrlId == 1 && w.visible; });
  ASSERT_TRUE(ok);
  x.Click(*ok);

  // The second account in turn: its dialog names it, and its password logs on.
  Program second;
  ASSERT_TRUE(StartPlug(second, "second", "wrong-pw"));
  std::string account;
  auto entry = PasswordDialog(x, 0, &account);
  ASSERT_TRUE(entry) << Dump(x);
  EXPECT_EQ(account, "软件版账户：second");
  x.Screenshot("second-account-asked");
  ASSERT_TRUE(TypePassword(x, *entry, "second24"));
  auto main = Top(x, "Nimbra管理界面", 60000);
  ASSERT_TRUE(main) << "the second account was not logged on\n" << Dump(x);
  EXPECT_TRUE(NoPasswordDialog(x));
  x.Screenshot("second-logged-on");

  console.Kill();
  EXPECT_EQ(second.Wait(30000), 0);
  SC_HANDLE s = OpenServiceA(scm, "VanduService", SERVICE_ALL_ACCESS);
  ASSERT_NE(s, nullptr);
  SERVICE_STATUS st{};
  ControlService(s, SERVICE_CONTROL_STOP, &st);
  WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 60000);
  CloseServiceHandle(s);
}

}  // namespace
