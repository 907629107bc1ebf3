// Another user who makes the soft-key hand-over's section and events first,
// open to everyone, against the logon tool of the machine's owner. A guest
// cannot make them at all: they are global names.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "keylatch_machine.h"

extern char** environ;

namespace {

// This program run as another user who makes the hand-over's names first,
// open to everyone, and keeps them until it is killed (exits 1 when it
// cannot make them).
const int g_squatter = [] {
  const char* role = getenv("KEYLATCH_TEST_ROLE");
  if (!role) return 0;
  if (std::strcmp(role, "open-section") == 0) {  // exits with the error of opening the hand-over's section
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, SOFTKEY_CHANNEL_NAME);
    _exit(h ? 0 : static_cast<int>(GetLastError()));
  }
  if (std::strcmp(role, "squat") != 0) return 0;
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
  SECURITY_ATTRIBUTES all{sizeof all, &sd, FALSE};
  HANDLE section =
      CreateFileMappingA(INVALID_HANDLE_VALUE, &all, PAGE_READWRITE, 0, SOFTKEY_CHANNEL_SIZE, SOFTKEY_CHANNEL_NAME);
  HANDLE signal = CreateEventA(&all, FALSE, FALSE, SOFTKEY_EVENT_SIGNAL);
  HANDLE state = CreateEventA(&all, TRUE, FALSE, SOFTKEY_EVENT_SIGNAL_STATE);
  if (!section || !signal || !state) _exit(GetLastError() == ERROR_ACCESS_DENIED ? 1 : 2);
  for (;;) pause();
}();

pid_t SpawnAs(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VANDU_USER=", 11) && std::strncmp(*e, "VANDU_ADMIN=", 12)) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  return posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

using namespace keylatch_machine;
using vandu::ui::UiWindow;

// A guest cannot make the hand-over's names. Another administrator who
// made them first, open to all, receives nothing: the owner's logon is
// refused with a message and no byte reaches the section. Once the squatter
// is gone, the names go too (the service does not keep them), and the same
// logon works, key and box too.
TEST_F(KeylatchMachine, SquattedHandOverIsRefusedAndTheOwnersLogonWorksAfter) {
  if (HasFatalFailure()) return;
  HWND main = MessageWindow(), dialog = MessageWindow();
  Inbox in(main);
  ConnectClient(main, {dialog}, &connection);
  if (HasFatalFailure()) return;
  IRemoteService* remote = connection->GetRemoteService();
  console = CreateEventA(nullptr, FALSE, FALSE, "Local\\MV_VANDU_UI_EVENT");
  ASSERT_TRUE(console);

  pid_t guest = SpawnAs({"KEYLATCH_TEST_ROLE=squat", "VANDU_USER=guest", "VANDU_ADMIN=0"});
  ASSERT_GT(guest, 0);
  int refused = 0;
  waitpid(guest, &refused, 0);
  EXPECT_TRUE(WIFEXITED(refused) && WEXITSTATUS(refused) == 1) << "a guest made a global name";
  pid_t squatter = SpawnAs({"KEYLATCH_TEST_ROLE=squat", "VANDU_USER=mallory"});
  ASSERT_GT(squatter, 0);
  HANDLE squatted = nullptr;
  // A look that finds the section before the events lets it go again: a
  // handle kept here would keep the squatter's names after it.
  ASSERT_TRUE(svctest::WaitUntil(
      [&] {
        squatted = OpenFileMappingA(FILE_MAP_READ, FALSE, SOFTKEY_CHANNEL_NAME);
        if (squatted && IsNamedEventExist("MORVANE_EVENT_SOFT_SIGNAL_STATE", TRUE)) return true;
        if (squatted) CloseHandle(squatted);
        squatted = nullptr;
        return false;
      },
      10000));
  const BYTE* seen = static_cast<const BYTE*>(MapViewOfFile(squatted, FILE_MAP_READ, 0, 0, SOFTKEY_CHANNEL_SIZE));
  ASSERT_NE(seen, nullptr);

  Program tool;
  ASSERT_TRUE(tool.Start(""));
  auto top = Dialog();
  ASSERT_TRUE(top) << Dump(x);
  Logon(*top, "dora@mail.cn", "dora2024");
  const bool shown = MessageBoxShown(x, "警告");
  EXPECT_EQ(std::count(seen, seen + SOFTKEY_CHANNEL_SIZE, 0), SOFTKEY_CHANNEL_SIZE) << "the squatter received bytes";
  ASSERT_TRUE(shown) << Dump(x);
  bool told = false;
  for (const UiWindow& w : x.Windows()) told = told || w.text == "软件版登录通道已被其他用户占用，登录信息未发送。";
  EXPECT_TRUE(told) << Dump(x);
  x.Screenshot("hand-over-squatted");
  ASSERT_TRUE(Dismiss(x, "警告"));
  EXPECT_FALSE(WaitNamedEvent("MORVANE_EVENT_SOFT_SIGNAL_STATE", TRUE));
  EXPECT_FALSE(KeyPresent());
  EXPECT_FALSE(remote->HaveActiveKey());
  UnmapViewOfFile(seen);
  CloseHandle(squatted);

  kill(squatter, SIGKILL);
  waitpid(squatter, nullptr, 0);
  EXPECT_TRUE(svctest::WaitUntil(
      [] {
        HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, SOFTKEY_CHANNEL_NAME);
        if (h) CloseHandle(h);
        return !h && !IsNamedEventExist("MORVANE_EVENT_SOFT_SIGNAL", TRUE) &&
               !IsNamedEventExist("MORVANE_EVENT_SOFT_SIGNAL_STATE", TRUE);
      },
      10000))
      << "the squatter's names outlived it";

  // The same dialog, the same logon: the soft key arrives and works.
  Logon(*top, "dora@mail.cn", "dora2024");
  EXPECT_TRUE(tool.Ended());
  ASSERT_TRUE(in.WaitFor([&](const Inbox& i) { return i.Count(dialog, WM_NOTIFY_KEY_ARRIVED) > 0; }, 30))
      << "the service reported no key arrival";
  EXPECT_TRUE(remote->HaveActiveKey());
  ASSERT_TRUE(remote->Login("dora2024"));
  // The hand-over is the owner's own: another user cannot open it.
  pid_t probe = SpawnAs({"KEYLATCH_TEST_ROLE=open-section", "VANDU_USER=guest", "VANDU_ADMIN=0"});
  ASSERT_GT(probe, 0);
  int status = 0;
  waitpid(probe, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == ERROR_ACCESS_DENIED) << status;
  in.Clear();
  ASSERT_TRUE(remote->CreateDisk(8, "SquatBox", 'C', dialog));
  ASSERT_TRUE(in.WaitFor([&](const Inbox& i) { return i.Count(main, WM_NOTIFY_DISK_MOUNTED) > 0; }));
  const char letter = static_cast<char>(in.Of(main, WM_NOTIFY_DISK_MOUNTED)[0].wParam);
  const std::string file = std::string(1, letter) + ":\\after.txt";
  ASSERT_TRUE(WriteFileAt(file, "the owner's box works"));
  EXPECT_EQ(ReadFileAt(file), "the owner's box works");
  x.Screenshot("owner-logon-after-squatter");
  in.Clear();
  ASSERT_TRUE(remote->UnMountAll());
  EXPECT_TRUE(in.WaitFor(main, WM_NOTIFY_DISK_ALL_UNMOUNTED));
  connection->Release();
  connection = nullptr;
  for (HWND h : {main, dialog}) DestroyWindow(h);
}

}  // namespace
