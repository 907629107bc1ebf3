// Keylatch as a user meets it, on a machine with the service and its real
// soft-key provider, on an X display of the test's own: the notice when the
// console does not run; an unreadable account file; an account chosen and
// one deleted in the account box; wrong, too long and damaged passwords
// refused; a second copy beside the first, opened on an account file through
// the association, where the right password logs the soft key on: the
// service reports its arrival, a client logs on and makes and opens a box;
// then the first copy's logon button and a copy started while the key is
// present raise the console; the association and the user list as the tool
// leaves them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Keylatch.h"
#include "ServiceMachine.h"
#include "NamedEvent.h"
#include "keylatch_test_util.h"
#include "vandu/testing/machine_client.h"
#include "vandu/ui_session.h"
#include "win32/process.h"

#include "keylatch_machine.h"

namespace {

using namespace keylatch_machine;
using keylatch_test::ClassValue;
using vandu::ui::UiWindow;

TEST_F(KeylatchMachine, NoticeAccountBoxRefusalsLogonAndSecondCopy) {
  if (HasFatalFailure()) return;
  HWND main = MessageWindow(), dialog = MessageWindow();
  Inbox in(main);
  ConnectClient(main, {dialog}, &connection);
  if (HasFatalFailure()) return;
  IRemoteService* remote = connection->GetRemoteService();
  EXPECT_FALSE(remote->HaveActiveKey());

  // The service runs, the console does not: the notice, and no logon dialog.
  {
    Program p;
    ASSERT_TRUE(p.Start("")) << GetLastError();
    auto notice = x.WaitTop("Nimbra软件版登录工具");
    ASSERT_TRUE(notice) << Dump(x);
    auto line = Control(*notice, IDC_NOTICE_LINE1);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text.rfind("Nimbra后台服务未正常启动。", 0), 0u) << line->text;
    x.Screenshot("notice-without-console");
    x.Click(*Control(*notice, IDOK));
    EXPECT_TRUE(p.Ended());
    for (const UiWindow& w : x.Windows()) EXPECT_NE(w.text, kTitle);
  }

  // The console runs from here on (the test holds its event).
  console = CreateEventA(nullptr, FALSE, FALSE, "Local\\MV_VANDU_UI_EVENT");
  ASSERT_TRUE(console);
  const std::string users = "bob@mail.cn\nalice@mail.cn\nbob@mail.cn\nrobin@mail.cn\n";
  ASSERT_TRUE(WriteFileAt(kUserList, users));

  // An account file that does not read, or reads empty: the message, the end, nothing changed.
  ASSERT_TRUE(WriteFileAt("C:\\empty.softkey", ""));
  for (const char* file : {"C:\\missing.softkey", "\"C:\\empty.softkey\""}) {
    Program p;
    ASSERT_TRUE(p.Start(std::string("-x ") + file));
    ASSERT_TRUE(MessageBoxShown(x, "提示")) << file;
    x.Screenshot("account-file-unreadable");
    ASSERT_TRUE(Dismiss(x, "提示"));
    EXPECT_TRUE(p.Ended()) << file;
    EXPECT_EQ(ReadFileAt(kUserList), users);
    EXPECT_FALSE(KeyPresent());
  }

  // The logon dialog, its association written as the tool's path says.
  Program first;
  ASSERT_TRUE(first.Start(""));
  auto top = Dialog();
  ASSERT_TRUE(top) << Dump(x);
  x.Screenshot("logon-dialog");
  // REG_SZ values stored as long as their texts, without a terminating zero.
  const std::string command = std::string("\"") + kProgram + "\" \"%1\"";
  DWORD length = 0;
  EXPECT_EQ(ClassValue(".softkey", &length), "softkeyfile");
  EXPECT_EQ(length, 11u);
  EXPECT_EQ(ClassValue("softkeyfile\\DefaultIcon", &length), kProgram);
  EXPECT_EQ(length, std::strlen(kProgram));
  EXPECT_EQ(ClassValue("softkeyfile\\shell\\open\\command", &length), command);
  EXPECT_EQ(length, command.size());
  auto box = Control(*top, IDC_ACCOUNT);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->text, "bob@mail.cn") << "the last account is shown";

  // Alt+Space shows the system menu, which ends with About.
  x.ClickAt(top->x + 10, top->y + 10);
  x.Key("alt+space");
  auto aboutItem = x.WaitFor([](const UiWindow& w) {
    return w.className == "#32768" && w.text == "关于 Nimbra软件版登录工具(&A)..." && w.visible;
  });
  ASSERT_TRUE(aboutItem) << "no About in the system menu " << Dump(x);
  x.Screenshot("system-menu");
  x.Click(*aboutItem);
  auto about = x.WaitFor(
      [](const UiWindow& w) { return w.className == "#32770" && w.text == "关于 Nimbra软件版登录工具" && w.visible; });
  ASSERT_TRUE(about) << "the About box did not open";
  x.Screenshot("about");
  x.Click(*x.WaitControl(*about, IDOK));
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == about->hwnd; }));

  // The list: alice, bob, robin (sorted), 24 pixels an entry; robin deleted
  // with its delete icon, then alice chosen.
  auto drop = [&] {
    std::optional<UiWindow> list;
    for (int i = 0; i < 3 && !list; ++i) {
      x.ClickAt(box->x + box->w - 6, box->CenterY());
      list = x.WaitFor(
          [&](const UiWindow& w) { return w.pid == box->pid && w.parent == box->hwnd && w.visible && w.h >= 48; },
          3000);
    }
    return list;
  };
  auto list = drop();
  ASSERT_TRUE(list) << Dump(x);
  const int rowH = list->h / 3;
  x.ClickAt(list->x + 30, list->y + rowH / 2);
  EXPECT_TRUE(x.WaitFor([&](const UiWindow& w) {
    return w.pid == box->pid && w.hwnd == box->hwnd && w.text == "alice@mail.cn";
  })) << Dump(x);
  x.Screenshot("alice-chosen");
  list = drop();
  ASSERT_TRUE(list) << Dump(x);
  const int robinY = list->y + rowH * 2 + rowH / 2;
  x.RunX({"xdotool", "mousemove", "--sync", std::to_string(list->x + 20), std::to_string(robinY)});
  x.Screenshot("robin-selected");
  x.ClickAt(list->x + list->w - 11, robinY);  // its delete icon
  ASSERT_TRUE(
      svctest::WaitUntil([&] { return ReadFileAt(kUserList) == "bob@mail.cn\nalice@mail.cn\nbob@mail.cn\n"; }, 30000))
      << ReadFileAt(kUserList);
  x.Screenshot("robin-deleted");

  // A wrong password, then one longer than eight characters (the field
  // keeps eight): refused with the warning, no key.
  Logon(*top, "dora@mail.cn", "wrong123");
  ASSERT_TRUE(MessageBoxShown(x, "警告"));
  x.Screenshot("wrong-password");
  ASSERT_TRUE(Dismiss(x, "警告"));
  Logon(*top, "long@mail.cn", "longpass9");
  ASSERT_TRUE(MessageBoxShown(x, "警告"));
  x.Screenshot("password-over-eight");
  ASSERT_TRUE(Dismiss(x, "警告"));
  EXPECT_FALSE(KeyPresent());
  EXPECT_FALSE(remote->HaveActiveKey());
  EXPECT_EQ(in.Count(main, WM_NOTIFY_KEY_ARRIVED) + in.Count(dialog, WM_NOTIFY_KEY_ARRIVED), 0u);

  // The fourth failure of the run (the silent one counted) ends the program.
  Logon(*top, "broken@mail.cn", "broken12");
  ASSERT_TRUE(MessageBoxShown(x, "警告"));
  x.Screenshot("damaged-record-third-failure");
  ASSERT_TRUE(Dismiss(x, "警告"));
  EXPECT_TRUE(first.Ended());
  EXPECT_FALSE(KeyPresent());
  EXPECT_EQ(ReadFileAt(kUserList), "bob@mail.cn\nalice@mail.cn\nbob@mail.cn\n");

  // A new run: the damaged record refused, the right password logs on.
  Program again;
  ASSERT_TRUE(again.Start(""));
  top = Dialog();
  ASSERT_TRUE(top) << Dump(x);
  Logon(*top, "broken@mail.cn", "broken12");
  ASSERT_TRUE(MessageBoxShown(x, "警告"));
  ASSERT_TRUE(Dismiss(x, "警告"));
  EXPECT_FALSE(KeyPresent());

  // A second copy while the first runs, opened as the shell opens an
  // account file (the association's command): its own dialog (nothing
  // keeps one copy alone) showing the file's account; the right password
  // typed there logs on.
  ASSERT_TRUE(WriteFileAt("C:\\dora.softkey", "Dora@Mail.cn\r\nanything after the first line\n"));
  std::string open = ClassValue("softkeyfile\\shell\\open\\command");
  ASSERT_NE(open.find("%1"), std::string::npos) << open;
  open.replace(open.find("%1"), 2, "C:\\dora.softkey");
  Program second;
  ASSERT_TRUE(second.Run(open)) << open;
  auto other = Dialog(top->pid);
  ASSERT_TRUE(other) << Dump(x);
  auto fileAccount = Control(*other, IDC_ACCOUNT);
  ASSERT_TRUE(fileAccount);
  EXPECT_EQ(fileAccount->text, "Dora@Mail.cn");
  x.Screenshot("second-copy-of-the-account-file");
  TypeInto(*other, IDC_PASSWORD, "dora2024");
  x.Click(*Control(*other, IDC_LOGON));
  x.Screenshot("right-password");
  EXPECT_TRUE(second.Ended());
  ASSERT_TRUE(in.WaitFor([&](const Inbox& i) { return i.Count(dialog, WM_NOTIFY_KEY_ARRIVED) > 0; }, 30))
      << "the service reported no key arrival";
  EXPECT_TRUE(KeyPresent());
  EXPECT_TRUE(remote->HaveActiveKey());
  ASSERT_TRUE(remote->Login("dora2024"));
  EXPECT_TRUE(remote->IsLoggedOn());
  char identity[64] = {};
  ASSERT_TRUE(remote->Query_Identity(identity, sizeof identity, &length));
  EXPECT_STREQ(identity, "SOFTKEY-DORA-0001");
  EXPECT_EQ(ReadFileAt(kUserList), "Dora@Mail.cn\nalice@mail.cn\nbob@mail.cn\nDora@Mail.cn\n");

  // A box made and opened by the client.
  in.Clear();
  ASSERT_TRUE(remote->CreateDisk(8, "LatchBox", 'C', dialog));
  ASSERT_TRUE(in.WaitFor([&](const Inbox& i) { return i.Count(main, WM_NOTIFY_DISK_MOUNTED) > 0; }))
      << "the box was not mounted";
  const char letter = static_cast<char>(in.Of(main, WM_NOTIFY_DISK_MOUNTED)[0].wParam);
  EXPECT_TRUE(DrivePresent(letter));
  const std::string file = std::string(1, letter) + ":\\latch.txt";
  ASSERT_TRUE(WriteFileAt(file, "kept in the box"));
  EXPECT_EQ(ReadFileAt(file), "kept in the box");

  // The first copy's logon button now finds the key present: the console
  // is raised and the copy ends. A copy started now shows no window.
  ResetEvent(console);
  auto logon = Control(*top, IDC_LOGON);
  ASSERT_TRUE(logon);
  ClickAfresh(x, logon->CenterX(), logon->CenterY());  // where the second copy's button was
  EXPECT_TRUE(again.Ended());
  EXPECT_EQ(WaitForSingleObject(console, 0), WAIT_OBJECT_0) << "the console was not raised";
  {
    ResetEvent(console);
    Program late;
    ASSERT_TRUE(late.Start(""));
    EXPECT_TRUE(late.Ended());
    EXPECT_EQ(WaitForSingleObject(console, 0), WAIT_OBJECT_0) << "the console was not raised";
    for (const UiWindow& w : x.Windows()) EXPECT_NE(w.text, kTitle);
  }
  x.Screenshot("end");
  in.Clear();
  ASSERT_TRUE(remote->UnMountAll());
  EXPECT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_ALL_UNMOUNTED));
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(m.service, SERVICE_CONTROL_STOP, &status));
  EXPECT_TRUE(in.WaitFor(main, WM_NOTIFY_SERVICE_LOST));
  connection->Release();
  connection = nullptr;
  for (HWND h : {main, dialog}) DestroyWindow(h);
  EXPECT_TRUE(svctest::WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 60000));
}

}  // namespace
