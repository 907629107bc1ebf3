// Starting a program as another account of the machine: the host checks the
// password, the child is the account in the host's process table and in its
// own eyes, a wrong password fails as Windows fails it, and only
// administrators manage accounts. The children are this program run again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "machine/host.h"
#include "win32/accounts.h"
#include "win32/base.h"
#include "win32/codepage.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/sync.h"
#include "vandu/testing/remove_tree.h"

namespace {

// A child: writes who it thinks it is into C:\who_<pid>.txt, then waits to be ended.
int RunChild() {
  char user[64] = {};
  DWORD n = sizeof user;
  if (!GetUserNameA(user, &n)) return 1;
  // A named object: the process speaks to the host before it reports.
  if (!CreateEventA(nullptr, TRUE, FALSE, "Local\\LogonChild")) return 4;
  const std::string path = "C:\\who_" + std::to_string(GetCurrentProcessId()) + ".txt";
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 2;
  DWORD written = 0;
  WriteFile(f, user, n - 1, &written, nullptr);
  CloseHandle(f);
  Sleep(20000);
  return 3;
}

BOOL Start(const char16_t* user, const char16_t* password, PROCESS_INFORMATION* pi);

// Another process guessing: three wrong passwords for the account named in
// VANDU_LOGON_GUESS; 0 when each failed as a wrong logon.
const int g_guesser = [] {
  const char* account = getenv("VANDU_LOGON_GUESS");
  if (!account) return 0;
  std::u16string name(account, account + std::strlen(account));
  for (int i = 0; i < 3; ++i) {
    PROCESS_INFORMATION pi{};
    if (Start(name.c_str(), u"guess", &pi) || GetLastError() != ERROR_LOGON_FAILURE) _exit(1);
  }
  _exit(0);
}();

const int g_child = [] {
  if (getenv("VANDU_LOGON_CHILD")) _exit(RunChild());
  return 0;
}();

const std::string& Root() {
  static const std::string root = [] {
    char t[] = "/tmp/vandu-logon-test-XXXXXX";
    std::string r = mkdtemp(t);
    setenv("VANDU_MACHINE", r.c_str(), 1);
    return r;
  }();
  return root;
}

class LogonMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new vandu::host::InProcessHost(Root());
    // The child program on drive C, started by its Windows path.
    std::string c;
    DWORD e = 0;
    ASSERT_TRUE(vandu::ResolvePath(u"C:\\", &c, &e));
    std::filesystem::copy_file("/proc/self/exe", c + "/logonchild", std::filesystem::copy_options::overwrite_existing);
    setenv("VANDU_LOGON_CHILD", "1", 1);
  }
  static void TearDownTestSuite() {
    delete host_;
    vandu::test::RemoveTree(Root());
  }
  static vandu::host::InProcessHost* host_;
};
vandu::host::InProcessHost* LogonMachine::host_ = nullptr;

BOOL Start(const char16_t* user, const char16_t* password, PROCESS_INFORMATION* pi) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  return CreateProcessWithLogonW(user, nullptr, password, 0, u"C:\\logonchild.exe", nullptr, 0, nullptr, nullptr, &si,
                                 pi);
}

TEST_F(LogonMachine, ChildRunsAsTheCheckedAccountAndWrongPasswordsFail) {
  ASSERT_TRUE(host_->ok());
  ASSERT_TRUE(vandu::SetMachineAccount("alice", "Sesame 1", false));
  ASSERT_TRUE(vandu::SetMachineAccount("boss", "Crown", true));
  const std::string accounts = Root() + "/accounts";
  ASSERT_TRUE(std::filesystem::exists(accounts));
  EXPECT_EQ(std::filesystem::status(accounts).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream f(accounts);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("Sesame"), std::string::npos) << "only the hash is kept";

  // Wrong passwords, unknown accounts, other domains: ERROR_LOGON_FAILURE, nothing started.
  struct Bad {
    const char16_t *user, *password;
  } bad[] = {{u"alice", u"sesame 1"}, {u"alice", u""}, {u"alice", nullptr}, {u"nobody", u"Sesame 1"}};
  for (const Bad& b : bad) {
    PROCESS_INFORMATION pi{};
    SetLastError(0);
    EXPECT_FALSE(Start(b.user, b.password, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOGON_FAILURE));
    EXPECT_EQ(pi.hProcess, nullptr);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  EXPECT_FALSE(CreateProcessWithLogonW(u"alice", u"ELSEWHERE", u"Sesame 1", 0, u"C:\\logonchild.exe", nullptr, 0,
                                       nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOGON_FAILURE));

  // The right password: the child is alice (a standard user) in the host's
  // table and to itself, even though its parent is an administrator; the
  // account's name is matched without regard to case.
  std::string c;
  DWORD e = 0;
  ASSERT_TRUE(vandu::ResolvePath(u"C:\\", &c, &e));
  struct Good {
    const char16_t *user, *password;
    const char* name;
    bool admin;
  } good[] = {{u"ALICE", u"Sesame 1", "alice", false}, {u"boss", u"Crown", "boss", true}};
  for (const Good& g : good) {
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(Start(g.user, g.password, &child)) << GetLastError();
    const std::string who = c + "/who_" + std::to_string(child.dwProcessId) + ".txt";
    std::string seen;
    for (int i = 0; i < 400 && seen.empty(); ++i) {
      std::ifstream w(who);
      std::getline(w, seen);
      if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(seen, g.name) << "the child's own view";
    std::vector<vandu::MachineProcess> table;
    ASSERT_TRUE(vandu::ListMachineProcesses(&table));
    bool found = false;
    for (const auto& p : table)
      if (p.pid == child.dwProcessId) {
        found = true;
        EXPECT_EQ(p.user, g.name);
        EXPECT_EQ(p.admin, g.admin);
        EXPECT_FALSE(p.system);
      }
    EXPECT_TRUE(found) << "the child is in the process table";
    TerminateProcess(child.hProcess, 0);
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 20000), WAIT_OBJECT_0);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }

  // Found at run time, as a program of the system looks for it.
  HMODULE advapi = LoadLibraryA("advapi32.dll");
  ASSERT_NE(advapi, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(advapi, "CreateProcessWithLogonW")),
            reinterpret_cast<void*>(&CreateProcessWithLogonW));
  FreeLibrary(advapi);
}

TEST_F(LogonMachine, OnlyAdministratorsManageAccounts) {
  ASSERT_TRUE(host_->ok());
  // A standard user's attempt, made by the machine tool lowered to one.
  const std::string tool = std::string(VANDU_BIN_DIR) + "/vmachine";
  const std::string root = Root();
  auto run = [&](const std::string& env, const std::string& args) {
    return std::system((env + " VANDU_MACHINE=" + root + " " + tool + " " + args + " >/dev/null 2>&1").c_str());
  };
  EXPECT_NE(run("VANDU_ADMIN=0", "account mallory pw"), 0);
  EXPECT_EQ(run("", "account carol pw2"), 0);
  PROCESS_INFORMATION pi{};
  EXPECT_FALSE(Start(u"mallory", u"pw", &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOGON_FAILURE));
  EXPECT_FALSE(vandu::RemoveMachineAccount("mallory"));
  EXPECT_TRUE(vandu::RemoveMachineAccount("carol"));
  EXPECT_FALSE(Start(u"carol", u"pw2", &pi));
}

// Wrong passwords slow the account down for every process: after a guest
// process's three wrong guesses, the next attempt here waits its turn (at
// least half a second) and the right password still logs on, after which
// the account is free again.
TEST_F(LogonMachine, WrongPasswordsSlowTheAccountDownForEveryProcess) {
  ASSERT_TRUE(host_->ok());
  ASSERT_TRUE(vandu::SetMachineAccount("dave", "Dave pw", false));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ASSERT_EQ(std::system(("VANDU_USER=guest VANDU_ADMIN=0 VANDU_LOGON_GUESS=DAVE '" + self + "'").c_str()), 0);
  using Clock = std::chrono::steady_clock;
  PROCESS_INFORMATION pi{};
  auto t0 = Clock::now();
  EXPECT_FALSE(Start(u"dave", u"guess", &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOGON_FAILURE));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(500)) << "the fourth wrong guess waited";
  // Another account is not held up by dave's.
  ASSERT_TRUE(vandu::SetMachineAccount("erin", "Erin pw", false));
  for (const char16_t* user : {u"dave", u"erin"}) {
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(Start(user, user[0] == u'd' ? u"Dave pw" : u"Erin pw", &child)) << GetLastError();
    TerminateProcess(child.hProcess, 0);
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 20000), WAIT_OBJECT_0);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
  }
  // The right password cleared dave's count: three more wrong guesses from
  // the other process are not held up, and the next one is again.
  t0 = Clock::now();
  ASSERT_EQ(std::system(("VANDU_USER=guest VANDU_ADMIN=0 VANDU_LOGON_GUESS=dave '" + self + "'").c_str()), 0);
  const auto three = Clock::now() - t0;
  t0 = Clock::now();
  EXPECT_FALSE(Start(u"dave", u"guess", &pi));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(500));
  // Without the clearing they would wait 1 + 2 + 4 seconds.
  EXPECT_LT(three, std::chrono::seconds(5)) << "the right password cleared the count";
}

}  // namespace
