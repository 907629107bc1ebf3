// The service program on a booted machine: installed with "-i", started
// through the manager, seen through the named signals from this process,
// a second copy refused, stopped, removed with "-d".
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "win32/base.h"
#include "win32/hostcall.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/service.h"
#include "win32/sync.h"
#include "vandu/testing/program_folder.h"

namespace {

const char kProgram[] = "C:\\Program Files\\Vandu\\VanduService.exe";

bool ProcessGone(DWORD pid, int ms) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, ms);
  ::close(fd);
  return rc == 1;
}

// Runs the service program with a switch; its exit code and what it printed.
struct Outcome {
  DWORD exitCode = 0;
  std::string output;
};
Outcome RunService(const char* args) {
  std::string cmd = std::string(std::getenv("VANDU_BUILD_DIR")) + "/bin/VanduService " + args;
  Outcome r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int status = ::pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 0xFFFF;
  return r;
}

// Runs it as a program of the machine, without arguments; its exit code.
DWORD StartCopy() {
  std::string line = std::string("\"") + kProgram + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0xFFFF;
  DWORD code = 0xFFFF;
  if (WaitForSingleObject(pi.hProcess, 20000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

using ExistFn = int (*)(int);
using SignalFn = int (*)(int, int*);

class ServiceProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("svc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    ::setenv("VANDU_MACHINE", root_.c_str(), 1);
    vandu::test::UseOwnProgramFolder(root_);
    ::setenv("VANDU_SLEEP_SCALE", "0.01", 1);  // the service's fixed pauses
    ASSERT_TRUE(vandu::hostcall::EnsureHost());
    HMODULE lib = LoadLibraryA("Signalpost.dll");
    ASSERT_NE(lib, nullptr);
    isApplicationExist_ = reinterpret_cast<ExistFn>(reinterpret_cast<void*>(GetProcAddress(lib, "IsApplicationExist")));
    invokeApplication_ = reinterpret_cast<ExistFn>(reinterpret_cast<void*>(GetProcAddress(lib, "InvokeAppication")));
    isSignalOK_ = reinterpret_cast<SignalFn>(reinterpret_cast<void*>(GetProcAddress(lib, "IsSignalOK")));
    ASSERT_TRUE(isApplicationExist_ && invokeApplication_ && isSignalOK_);
  }
  void TearDown() override {
    vandu::hostcall::StopHost();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path root_;
  ExistFn isApplicationExist_ = nullptr, invokeApplication_ = nullptr;
  SignalFn isSignalOK_ = nullptr;
};

TEST_F(ServiceProgram, InstallStartSignalStopRemove) {
  // Outside the manager: the dispatcher fails, the process takes itself down.
  EXPECT_EQ(StartCopy(), 0u);
  EXPECT_FALSE(isApplicationExist_(2));

  Outcome usage = RunService("-I");
  EXPECT_EQ(usage.exitCode, 0u);
  EXPECT_EQ(
      usage.output,
      "argv[1]:-I\n\n\nUnknown Switch Usage\n\nFor Install use Gatewatcher -i\n\nFor UnInstall use Gatewatcher -d\n");

  Outcome install = RunService("-i");
  EXPECT_EQ(install.exitCode, 0u);
  EXPECT_EQ(install.output, "argv[1]:-i\n\n\nService Installed Sucessfully\n");
  EXPECT_EQ(RunService("-i").output, "argv[1]:-i\n\n\nError Installing Service\n");

  // Registered as the program's own quoted path, on demand, as LocalSystem.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\VanduService", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  char text[400] = {};
  DWORD type = 0, size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(key, "ImagePath", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size), ERROR_SUCCESS);
  EXPECT_EQ(std::string(text), std::string("\"") + kProgram + "\"");
  size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(key, "DisplayName", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size), ERROR_SUCCESS);
  EXPECT_STREQ(text, "Morvane Vandu Service");
  DWORD value = 0;
  size = sizeof value;
  ASSERT_EQ(RegQueryValueExA(key, "Start", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, SERVICE_DEMAND_START);
  RegCloseKey(key);

  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = OpenServiceA(scm, "VanduService", SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(StartServiceA(svc, 0, nullptr)) << GetLastError();
  SERVICE_STATUS_PROCESS sp{};
  DWORD needed = 0;
  for (int i = 0; i < 500 && sp.dwCurrentState != SERVICE_RUNNING; ++i) {
    ASSERT_TRUE(QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof sp, &needed));
    if (sp.dwCurrentState != SERVICE_RUNNING) ::usleep(10000);
  }
  ASSERT_EQ(sp.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(sp.dwServiceType, 0x30u);
  EXPECT_EQ(sp.dwControlsAccepted, SERVICE_ACCEPT_STOP);
  const DWORD pid = sp.dwProcessId;
  ASSERT_NE(pid, 0u);

  // Seen from this process: the service runs, no key, no console.
  EXPECT_TRUE(isApplicationExist_(2));
  int state = 5;
  EXPECT_TRUE(isSignalOK_(1, &state));
  EXPECT_EQ(state, 0);
  EXPECT_FALSE(isApplicationExist_(1));
  EXPECT_FALSE(invokeApplication_(1));
  // Its events are open to every user: this one may set it.
  EXPECT_TRUE(invokeApplication_(2));
  // The key manager traced the cleared key signal.
  std::ifstream log(root_ / "debug.log");
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find(">,(****)CKeyService::SetOccupied FALSE.\n"), std::string::npos) << all;

  // The machine tool lists it.
  std::string tool = std::string(std::getenv("VANDU_BUILD_DIR")) + "/bin/vmachine services";
  std::string listing;
  if (FILE* p = ::popen(tool.c_str(), "r")) {
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) listing.append(buf, n);
    ::pclose(p);
  }
  EXPECT_NE(listing.find("VanduService         process  RUNNING        Morvane Vandu Service"), std::string::npos)
      << listing;

  // A second copy ends during its start-up, whatever its switch.
  EXPECT_EQ(StartCopy(), 1u);
  Outcome second = RunService("-i");
  EXPECT_EQ(second.exitCode, 1u);
  EXPECT_EQ(second.output, "");
  EXPECT_FALSE(ProcessGone(pid, 0));

  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_TRUE(ProcessGone(pid, 20000));
  // The service's events went with its last handle.
  EXPECT_FALSE(isApplicationExist_(2));
  EXPECT_FALSE(isSignalOK_(1, &state));

  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  Outcome remove = RunService("-d");
  EXPECT_EQ(remove.exitCode, 0u);
  EXPECT_EQ(remove.output, "argv[1]:-d\n\n\nService UnInstalled Sucessfully\n");
  scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE gone = nullptr;
  for (int i = 0; i < 100 && (gone = OpenServiceA(scm, "VanduService", SERVICE_QUERY_STATUS)); ++i) {
    CloseServiceHandle(gone);
    ::usleep(10000);
  }
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  EXPECT_EQ(RunService("-d").output, "argv[1]:-d\n\n\nError UnInstalling Service\n");
  CloseServiceHandle(scm);
}

}  // namespace
