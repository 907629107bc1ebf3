// The service control manager, run in this process on a fresh machine
// root, driving a real service program.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "win32/base.h"
#include "win32/service.h"

#include "scm/manager.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/sync.h"

namespace {

// The quotes belong to the value: the path holds a space, and the ImagePath check below compares
// the stored string with them included.
const char kImage[] = "\"C:\\Program Files\\Vandu\\scm_test_service.exe\"";

// True when the process `pid` ends within `ms`.
bool ProcessGone(DWORD pid, int ms) {
  // A pidfd becomes readable when its process ends, and it works for a process that is not this
  // one's child, which waitpid would not.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  // ESRCH means no such process is left, so it has already ended. Any other failure proves nothing
  // and counts as still there.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, ms);
  ::close(fd);
  // Only 1 means the process ended; 0 is the timeout and -1 a failed poll.
  return rc == 1;
}

// One manager and one machine root serve the whole suite, while each test gets its own scm_
// handle. A service that a test leaves behind is therefore visible to the tests after it, so each
// test deletes what it creates.
class Manager : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test programs that run at the same time out of each other's root.
    root_ = std::filesystem::temp_directory_path() / ("scm-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_);
    ::setenv("VANDU_MACHINE", root_.c_str(), 1);
    ::setenv("VANDU_BIN", (std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests").c_str(), 1);
    // Started last, once the root exists and both variables are set.
    ASSERT_TRUE(vandu::scm::StartManager());
  }
  static void TearDownTestSuite() {
    // The manager runs on this root, so it is stopped before the directory goes. The error_code
    // overload keeps a failed cleanup from throwing.
    vandu::scm::StopManager(2000);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void SetUp() override {
    scm_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr) << GetLastError();
  }
  // Closes whatever scm_ holds at the end, so a test that closes the handle itself must open a new
  // one before it returns.
  void TearDown() override { CloseServiceHandle(scm_); }

  // The name doubles as the display name, which the duplicate checks rely on. Returns null on
  // failure with the reason in GetLastError; otherwise the caller owns the handle, usually handing
  // it to Remove.
  SC_HANDLE Create(const char* name, const char* image = kImage, DWORD start = SERVICE_DEMAND_START,
                   DWORD type = SERVICE_WIN32_OWN_PROCESS) {
    return CreateServiceA(scm_, name, name, SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_NORMAL, image, nullptr,
                          nullptr, nullptr, nullptr, nullptr);
  }

  // Takes over the handle, which needs stop and delete rights. The stop simply fails for a service
  // that is not running, so its result is ignored. Closing comes last because a deletion is
  // completed only when no handle is open.
  static void Remove(SC_HANDLE s) {
    SERVICE_STATUS st{};
    ControlService(s, SERVICE_CONTROL_STOP, &st);
    DeleteService(s);
    CloseServiceHandle(s);
  }

  static inline std::filesystem::path root_;
  SC_HANDLE scm_ = nullptr;
};

TEST_F(Manager, StartControlStopAndDelete) {
  SC_HANDLE s = Create("TestSvc");
  ASSERT_NE(s, nullptr) << GetLastError();

  // The database holds the service as Windows keeps it.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TestSvc", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0, value = 0, size = sizeof value;
  ASSERT_EQ(RegQueryValueExA(key, "Start", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, SERVICE_DEMAND_START);
  char image[300] = {};
  // The size is both input and output: after the Start query it holds 4, the bytes of a DWORD, and
  // must be set back to the buffer's capacity.
  size = sizeof image;
  ASSERT_EQ(RegQueryValueExA(key, "ImagePath", nullptr, &type, reinterpret_cast<LPBYTE>(image), &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_STREQ(image, kImage);
  RegCloseKey(key);

  const char* args[] = {"one", "two"};
  ASSERT_TRUE(StartServiceA(s, 2, args)) << GetLastError();
  SERVICE_STATUS_PROCESS sp{};
  DWORD needed = 0;
  // The start is taken before StartService returns; the first report follows.
  for (int i = 0; i < 200 && sp.dwCurrentState != SERVICE_RUNNING; ++i) {
    // Asks up to 200 times, 10 ms apart, so about two seconds. The zeroed sp does not read as
    // running, so at least one query is made.
    ASSERT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof sp, &needed));
    if (sp.dwCurrentState != SERVICE_RUNNING) ::usleep(10000);
  }
  ASSERT_EQ(sp.dwCurrentState, SERVICE_RUNNING);
  // The test program copies its argc into dwWaitHint, which makes the arguments visible from here:
  // 1 + 2 = 3.
  EXPECT_EQ(sp.dwWaitHint, 3u);  // the service name, then the two arguments
  EXPECT_NE(sp.dwProcessId, 0u);
  const DWORD pid = sp.dwProcessId;

  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));

  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  // The program accepts only stop. Its handler would answer a pause with
  // ERROR_CALL_NOT_IMPLEMENTED, so the error expected here shows that the refusal did not come
  // from the handler.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_PAUSE, &st));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));

  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  // The handler reports SERVICE_STOPPED directly, with no pending state before it, so no polling
  // is needed.
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_TRUE(ProcessGone(pid, 10000));

  // Stopped: controls fail but still report the status.
  st = {};
  // st was cleared first, so the stopped state checked below must have been written by this
  // failing call.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);

  // Deletion waits for the last handle.
  SC_HANDLE other = OpenServiceA(scm_, "testsvc", SERVICE_QUERY_STATUS);
  // The lower-case name finds "TestSvc", as service names ignore case. This second handle is what
  // keeps the service in existence after s is closed.
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(DeleteService(s));
  EXPECT_FALSE(DeleteService(s));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
  CloseServiceHandle(s);
  // Opening by name still works while the service is only marked, because other is open. The new
  // handle also holds up the deletion and has to be closed.
  SC_HANDLE still = OpenServiceA(scm_, "TestSvc", SERVICE_QUERY_STATUS);
  EXPECT_NE(still, nullptr);
  CloseServiceHandle(still);
  CloseServiceHandle(other);
  SC_HANDLE gone = nullptr;
  // The removal may come slightly after the last close, so this retries for about a second. Each
  // successful open is itself a handle that would delay the removal, hence the close before the
  // sleep. If the tries run out, gone keeps its last non-null value and the check below fails.
  for (int i = 0; i < 100 && (gone = OpenServiceA(scm_, "TestSvc", SERVICE_QUERY_STATUS)); ++i) {
    CloseServiceHandle(gone);
    ::usleep(10000);
  }
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
}

TEST_F(Manager, RefusesBadRequests) {
  SC_HANDLE s = Create("Dup");
  ASSERT_NE(s, nullptr);
  // One refused request and its expected error. The lambdas capture nothing, so they convert to
  // plain function pointers and get the manager handle as a parameter.
  struct Case {
    const char* what;
    SC_HANDLE (*call)(SC_HANDLE scm);
    DWORD error;
  };
  const Case cases[] = {
      {"same name",
       [](SC_HANDLE m) {
         // Differs from "Dup" only in case, so it must count as the same name.
         return CreateServiceA(m, "DUP", "x", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                               SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr, nullptr, nullptr, nullptr);
       },
       ERROR_SERVICE_EXISTS},
      {"same display name",
       [](SC_HANDLE m) {
         // The name is new, but the display name matches that of "Dup" except for case.
         return CreateServiceA(m, "Other", "dup", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                               SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr, nullptr, nullptr, nullptr);
       },
       ERROR_DUPLICATE_SERVICE_NAME},
      {"slash in name",
       [](SC_HANDLE m) {
         return CreateServiceA(m, "a\\b", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                               SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr, nullptr, nullptr, nullptr);
       },
       ERROR_INVALID_NAME},
      {"system start of a program",
       [](SC_HANDLE m) {
         // Boot and system start are reserved for drivers; the driver test below uses the same
         // start type successfully.
         return CreateServiceA(m, "Early", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_SYSTEM_START,
                               SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr, nullptr, nullptr, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"unknown type",
       [](SC_HANDLE m) {
         return CreateServiceA(m, "Odd", nullptr, SERVICE_ALL_ACCESS, 0x40, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                               kImage, nullptr, nullptr, nullptr, nullptr, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"missing service", [](SC_HANDLE m) { return OpenServiceA(m, "NoSuch", SERVICE_ALL_ACCESS); },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"remote machine", [](SC_HANDLE) { return OpenSCManagerA("\\\\other", nullptr, SC_MANAGER_CONNECT); },
       RPC_S_SERVER_UNAVAILABLE},
  };
  for (const auto& c : cases) {
    // Clears the error left by the case before, so that a call which sets none cannot pass on a
    // stale code.
    SetLastError(0);
    EXPECT_EQ(c.call(scm_), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // A handle opened for queries only cannot start or delete.
  SC_HANDLE q = OpenServiceA(scm_, "Dup", SERVICE_QUERY_STATUS);
  ASSERT_NE(q, nullptr);
  EXPECT_FALSE(StartServiceA(q, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DeleteService(q));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseServiceHandle(q);
  Remove(s);
}

TEST_F(Manager, ProgramThatDiesOrFailsToStart) {
  // Ends before it takes the start.
  SC_HANDLE crash = Create("Crash", "\"C:\\Program Files\\Vandu\\scm_test_service.exe\" crash");
  ASSERT_NE(crash, nullptr);
  // The program exits while it is being started, so the call may return before or after the
  // manager notices. Both outcomes are accepted, and the final status decides.
  EXPECT_TRUE(StartServiceA(crash, 0, nullptr) || GetLastError() == ERROR_PROCESS_ABORTED);
  SERVICE_STATUS st{};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(QueryServiceStatus(crash, &st));
    if (st.dwCurrentState == SERVICE_STOPPED) break;
    ::usleep(10000);
  }
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  // The program exits with code 7, but the status carries the manager's own error for a process
  // that ended without reporting a stop.
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  Remove(crash);

  SC_HANDLE missing = Create("Missing", "C:\\Program Files\\Vandu\\nothing.exe");
  // Creation succeeds although the file does not exist; the image is looked for only at the start.
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(StartServiceA(missing, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  Remove(missing);

  SC_HANDLE off = Create("Off", kImage, SERVICE_DISABLED);
  ASSERT_NE(off, nullptr);
  EXPECT_FALSE(StartServiceA(off, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DISABLED));
  Remove(off);
}

TEST_F(Manager, StandardUsersOnlyQuery) {
  // The probe program opens the service by this exact name.
  SC_HANDLE s = Create("Probed");
  ASSERT_NE(s, nullptr);
  ::setenv("VANDU_ADMIN", "0", 1);
  std::string line = "scm_test_service probe";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The null environment argument lets the child inherit VANDU_ADMIN=0. The variable is unset
  // right after the call, ahead of the assertion, so that a failure cannot leave it set for later
  // tests.
  BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  ::unsetenv("VANDU_ADMIN");
  ASSERT_TRUE(started) << GetLastError();
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  // The probe returns this code only if full access to both the manager and the service is refused
  // with it, while connecting and querying succeed. Anything else gives 0.
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  Remove(s);
}

TEST_F(Manager, KernelDriverServiceLoadsItsModule) {
  const std::string module = std::string(std::getenv("VANDU_BUILD_DIR")) + "/bin/morvane_com.so";
  if (!std::filesystem::exists(module)) GTEST_SKIP() << "no driver module built";
  SC_HANDLE s = Create("morvane_com", "C:\\WINDOWS\\system32\\drivers\\morvane_com.sys", SERVICE_SYSTEM_START,
                       SERVICE_KERNEL_DRIVER);
  ASSERT_NE(s, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
  SERVICE_STATUS st{};
  // Unlike a program, a driver is expected to be running as soon as StartService returns, so there
  // is no polling.
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(st.dwServiceType, SERVICE_KERNEL_DRIVER);
  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);

  SC_HANDLE missing =
      Create("NoDriver", "system32\\drivers\\NoDriver.sys", SERVICE_DEMAND_START, SERVICE_KERNEL_DRIVER);
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(StartServiceA(missing, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  Remove(missing);
  // The driver was stopped above, so deleting and closing is enough.
  DeleteService(s);
  CloseServiceHandle(s);
}

TEST_F(Manager, DispatcherOutsideTheManagerFails) {
  // The dispatcher finds the end of the table by the null entry. The manager lives in this process
  // but did not start it as a service, so there is nothing to connect to.
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("x"), [](DWORD, LPSTR*) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_EQ(RegisterServiceCtrlHandlerExA(
                "x", [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; }, nullptr),
            nullptr);
}

TEST_F(Manager, AutomaticServicesStartAtBootAndStopWithTheMachine) {
  SC_HANDLE s = Create("AutoSvc", kImage, SERVICE_AUTO_START);
  ASSERT_NE(s, nullptr);
  CloseServiceHandle(s);
  CloseServiceHandle(scm_);
  // Stopping and starting the manager stands for a reboot. The handles are closed first, and the
  // service must survive in the machine root to be started again.
  vandu::scm::StopManager(2000);
  ASSERT_TRUE(vandu::scm::StartManager());
  scm_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm_, nullptr);
  s = OpenServiceA(scm_, "AutoSvc", SERVICE_ALL_ACCESS);
  ASSERT_NE(s, nullptr);
  SERVICE_STATUS_PROCESS sp{};
  DWORD needed = 0;
  // Nobody called StartService here, so the wait is longer: 500 tries of 10 ms, about five
  // seconds.
  for (int i = 0; i < 500 && sp.dwCurrentState != SERVICE_RUNNING; ++i) {
    ASSERT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof sp, &needed));
    if (sp.dwCurrentState != SERVICE_RUNNING) ::usleep(10000);
  }
  ASSERT_EQ(sp.dwCurrentState, SERVICE_RUNNING);

  // Listed among the running services.
  BYTE buf[4096];
  DWORD count = 0, resume = 0;
  ASSERT_TRUE(EnumServicesStatusA(scm_, SERVICE_WIN32, SERVICE_ACTIVE, reinterpret_cast<LPENUM_SERVICE_STATUSA>(buf),
                                  sizeof buf, &needed, &count, &resume));
  // Exactly one holds only because the other tests stop the services they start.
  ASSERT_EQ(count, 1u);
  EXPECT_STREQ(reinterpret_cast<LPENUM_SERVICE_STATUSA>(buf)[0].lpServiceName, "AutoSvc");

  // The machine's stop takes the service down.
  CloseServiceHandle(s);
  CloseServiceHandle(scm_);
  vandu::scm::StopManager(5000);
  // sp was filled before the stop, so it still names the old process.
  EXPECT_TRUE(ProcessGone(sp.dwProcessId, 1000));
  // Brought up again so that the service can be deleted, and so that TearDown and the suite's
  // teardown find a valid handle and a running manager.
  ASSERT_TRUE(vandu::scm::StartManager());
  scm_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm_, nullptr);
  s = OpenServiceA(scm_, "AutoSvc", SERVICE_ALL_ACCESS);
  ASSERT_NE(s, nullptr);
  Remove(s);
}

}  // namespace
