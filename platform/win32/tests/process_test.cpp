// Processes started through CreateProcess, WinExec and ShellExecute. The
// child is this test program itself (the program folder is the tests
// folder), run with --gtest_filter=Child.* and told what to do through
// PROC_TEST_CHILD.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "win32/base.h"
#include "win32/codepage.h"
#include "win32/files.h"
#include "win32/process.h"
#include "win32/sync.h"

namespace {

// A file that cannot be opened gives an empty string, not an error. The polling loop in
// WinExecAndShellExecuteStartPrograms relies on this, as it reads the report before the child has
// written one. Binary mode keeps the GBK bytes as they are.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// --- The child's side -----------------------------------------------------------------

TEST(Child, Run) {
  const char* mode = std::getenv("PROC_TEST_CHILD");
  if (!mode) GTEST_SKIP() << "runs only as the child the Process tests start";
  if (std::strcmp(mode, "sleep") == 0) {
    // pause() returns after a handled signal, so the loop keeps the child alive until
    // TerminateProcess ends it.
    for (;;) ::pause();
  }
  // "report": what this process sees, one item a line; exit code 7.
  std::string out;
  out += GetCommandLineA();
  out += "\n";
  char dir[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, dir);
  out += dir;
  out += "\n";
  char user[64];
  DWORD size = sizeof user;
  GetUserNameA(user, &size);
  out += std::string(user) + (vandu::CurrentIdentity().admin ? " admin" : " user") + "\n";
  // The arguments main gets, after the program and the test filter.
  std::string host = ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  // Each argument in /proc/self/cmdline ends with a NUL, and the step goes to the byte after it.
  // For "a\0bc\0" i is 0, then 2, then 5, which is the size and ends the loop.
  for (size_t i = 0; i < host.size(); i = host.find('\0', i) + 1) args.emplace_back(host.c_str() + i);
  // The bar after each argument shows where it ends, so "two words" as one argument reads
  // differently from two arguments.
  for (size_t i = 2; i < args.size(); ++i) out += args[i] + "|";
  out += "\n";
  // Whether the parent's open descriptor came along.
  if (const char* fd = std::getenv("PROC_TEST_FD")) {
    std::error_code ec;
    // With an error code, read_symlink gives an empty path when the descriptor does not exist
    // here. The file name then differs from "held.txt" and the report says "closed".
    auto target = std::filesystem::read_symlink(std::string("/proc/self/fd/") + fd, ec);
    out += target.filename() == "held.txt" ? "inherited\n" : "closed\n";
  }
  // The temporary stream is closed at the end of this statement, so the report is complete before
  // _exit, which runs no destructors.
  std::ofstream(std::getenv("PROC_TEST_OUT"), std::ios::binary) << out;
  // _exit does not flush stdio, so buffered output is pushed out here. Leaving by _exit also keeps
  // gtest from returning its own result, so code 7 means the child got this far.
  std::fflush(nullptr);
  ::_exit(7);
}

// --- The parent's side ----------------------------------------------------------------

class Process : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The settings go into the environment because
  // the children read theirs from there too. The process id in the folder name keeps runs at the
  // same time apart. VANDU_BUILD_DIR must be set, as its value goes straight into a std::string.
  static void SetUpTestSuite() {
    root_ = std::filesystem::temp_directory_path() / ("proc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    ::setenv("VANDU_MACHINE", root_.c_str(), 1);
    ::setenv("VANDU_BIN", (std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests").c_str(), 1);
    ::setenv("PROC_TEST_OUT", (root_ / "report.txt").c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The error code overload does not throw, so a failed cleanup cannot fail the suite.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static std::string Report() { return ReadFile(root_ / "report.txt"); }

  static inline std::filesystem::path root_;
};

// The identity and descriptor variables are set just for the start of the child and unset right
// after it, so later tests and their children run under the default identity again.
TEST_F(Process, ChildSeesItsCommandLineFolderAndIdentity) {
  ::setenv("PROC_TEST_CHILD", "report", 1);
  ::setenv("VANDU_USER", "alice", 1);
  ::setenv("VANDU_ADMIN", "0", 1);
  // A descriptor of the parent without close-on-exec: not a handle the child gets.
  int held = ::open((root_ / "held.txt").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(held, 0);
  ::setenv("PROC_TEST_FD", std::to_string(held).c_str(), 1);
  // Named without folder and extension: found in the program folder.
  // ANSI text is GBK: a Chinese argument keeps its bytes on the way.
  std::string line =
      R"(win32_process_test --gtest_filter=Child.Run "two words" tail\ q\"uote )" + vandu::Utf8ToGbk("\"保险 箱\"");
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessA takes a writable command line, hence line.data() and not a literal.
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, "C:\\WINDOWS", &si, &pi))
      << GetLastError();
  ::unsetenv("VANDU_USER");
  ::unsetenv("VANDU_ADMIN");
  ::unsetenv("PROC_TEST_FD");
  ::close(held);
  EXPECT_NE(pi.dwProcessId, 0u);
  EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);
  // The limit of 20 seconds turns a hanging child into a failed test. The thread handle is then
  // checked with no wait at all, since it must be signalled once the process has ended.
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  EXPECT_EQ(Report(), line + "\nC:\\WINDOWS\nalice user\ntwo words|tail\\|q\"uote|" + vandu::Utf8ToGbk("保险 箱") +
                          "|\nclosed\n");
}

TEST_F(Process, TerminateSetsTheExitCode) {
  ::setenv("PROC_TEST_CHILD", "sleep", 1);
  std::string line = "\"C:\\Program Files\\Vandu\\win32_process_test.exe\" --gtest_filter=Child.Run";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 50), WAIT_TIMEOUT);
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 42));
  // The exit code is read only after this wait, because TerminateProcess may return before the
  // process is gone.
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(TerminateProcess(pi.hProcess, 1));  // ended already: nothing changes
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST_F(Process, StartFailures) {
  struct Case {
    const char* app;
    const char* line;
    const char* dir;
    DWORD error;
  };
  const Case cases[] = {
      {nullptr, "no_such_program -x", nullptr, ERROR_FILE_NOT_FOUND},
      {"C:\\Program Files\\Vandu\\nothing.exe", nullptr, nullptr, ERROR_FILE_NOT_FOUND},
      {nullptr, "C:\\no\\such\\folder\\x.exe", nullptr, ERROR_PATH_NOT_FOUND},
      {nullptr, "win32_process_test", "C:\\no such folder", ERROR_DIRECTORY},
      {nullptr, nullptr, nullptr, ERROR_INVALID_PARAMETER},
  };
  // Each case gets its own writable copy of the command line. A null line must stay null, or the
  // cases for a missing line would test an empty one.
  for (const auto& c : cases) {
    std::string line = c.line ? c.line : "";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Cleared so that the error of the case before cannot pass for this one's.
    SetLastError(0);
    EXPECT_FALSE(
        CreateProcessA(c.app, c.line ? line.data() : nullptr, nullptr, nullptr, FALSE, 0, nullptr, c.dir, &si, &pi))
        << (c.line ? c.line : c.app);
    EXPECT_EQ(GetLastError(), c.error) << (c.line ? c.line : c.app);
  }
  // WinExec reports failure through its return value, where success is above 31.
  EXPECT_EQ(WinExec("no_such_program", SW_SHOW), static_cast<UINT>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, "open", "C:\\nothing.exe", nullptr, nullptr, SW_SHOW)),
            SE_ERR_FNF);
  // A file that is no program has no association.
  std::ofstream(root_ / "drives" / "C" / "note.txt") << "x";
  EXPECT_EQ(reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, "open", "C:\\note.txt", nullptr, nullptr, SW_SHOW)),
            SE_ERR_NOASSOC);
}

TEST_F(Process, WinExecAndShellExecuteStartPrograms) {
  ::setenv("PROC_TEST_CHILD", "report", 1);
  for (int i = 0; i < 2; ++i) {
    // Without this the second round would find the first round's report and stop polling at once.
    std::filesystem::remove(root_ / "report.txt");
    if (i == 0) {
      // Unquoted, the path is tried at each blank.
      EXPECT_GT(
          WinExec("C:\\Program Files\\Vandu\\win32_process_test.exe --gtest_filter=Child.Run -B E \"my box\"", SW_SHOW),
          31u);
    } else {
      EXPECT_GT(
          reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, "open", "C:\\Program Files\\Vandu\\win32_process_test.exe",
                                                   "--gtest_filter=Child.Run -R E", "C:\\", SW_SHOWNORMAL)),
          32);
    }
    // Neither call waits: the report shows up when the child is done.
    for (int t = 0; t < 2000 && Report().find("admin\n") == std::string::npos; ++t) ::usleep(5000);
    // The loop above gives up after 2000 × 5 ms, about 10 seconds; the comparisons below then fail
    // on whatever was read.
    std::string r = Report();
    // The first line is the command line the child saw. WinExec hands its string on unchanged,
    // while ShellExecute puts the file in quotes and adds the parameters after a blank.
    if (i == 0) {
      EXPECT_EQ(r.substr(0, r.find('\n')),
                "C:\\Program Files\\Vandu\\win32_process_test.exe --gtest_filter=Child.Run -B E \"my box\"");
    } else {
      EXPECT_EQ(r.substr(0, r.find('\n')),
                "\"C:\\Program Files\\Vandu\\win32_process_test.exe\" --gtest_filter=Child.Run -R E");
      EXPECT_NE(r.find("\nC:\\\n"), std::string::npos) << r;
    }
  }
}

}  // namespace
