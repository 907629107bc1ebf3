// Device access from processes: CreateFile of "\\.\NAME\rest",
// DeviceIoControl, ReadFile/WriteFile, overlapped requests, CancelIo,
// closing under a pending request, and a process that dies with requests
// pending. This process hosts the test driver; it is also a client, and
// spawns itself as a short-lived client process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <windows.h>

#include "nt/devserver.h"
#include "nt/iomgr.h"

extern char** environ;

namespace {

constexpr DWORD kEcho = CTL_CODE(0x8000, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kOverflow = CTL_CODE(0x8000, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kPend = CTL_CODE(0x8000, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kName = CTL_CODE(0x8000, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kLog = CTL_CODE(0x8000, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS);

HANDLE Open(const char* path, DWORD flags = 0) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     flags, nullptr);
}

// Child mode: open the device, leave a request pending and die.
[[noreturn]] void ChildMain() {
  HANDLE h = Open("\\\\.\\NtTestDev\\dying", FILE_FLAG_OVERLAPPED);
  if (h == INVALID_HANDLE_VALUE) _exit(2);
  static OVERLAPPED ov{};
  DeviceIoControl(h, kPend, nullptr, 0, nullptr, 0, nullptr, &ov);
  DWORD n = 0;
  char b[4];
  DeviceIoControl(h, kEcho, const_cast<char*>("ok"), 2, b, 2, &n, nullptr);  // behind the pend on one connection
  ::kill(::getpid(), SIGKILL);
  _exit(3);
}

std::string g_root;

class Host : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv("NT_DEVICE_TEST_CHILD")) ChildMain();
    char tmpl[] = "/tmp/vandu-device-XXXXXX";
    g_root = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", g_root.c_str(), 1);
    ASSERT_EQ(vandu::nt::LoadDriver(std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/nt_testdev.so"),
              STATUS_SUCCESS);
    ASSERT_TRUE(vandu::nt::StartDeviceServer());
  }
  void TearDown() override {
    vandu::nt::StopDeviceServer();
    std::filesystem::remove_all(g_root);
  }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Host);

// The driver's log since the last call, only the entries of file `name`
// (entries are "<event>:<name> ").
std::string DriverLog(HANDLE h, const std::string& name) {
  char buf[4096];
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, kLog, nullptr, 0, buf, sizeof buf, &n, nullptr));
  std::string all(buf, n), mine, suffix = ":" + name;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find(' ', at);
    std::string entry = all.substr(at, end - at);
    if (entry.size() > suffix.size() && entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0)
      mine += entry.substr(0, entry.size() - suffix.size()) + " ";
    at = end + 1;
  }
  return mine;
}

// Collects the file's log entries until `last` has come (up to 5 s): the
// host closes a file once its last request has completed, a moment after
// the caller saw that completion.
std::string LogUntil(HANDLE watch, const std::string& name, const std::string& last, std::string log = {}) {
  for (int i = 0; i < 500; ++i) {
    log += DriverLog(watch, name);
    if (log.find(last) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return log;
}

TEST(DeviceAccess, OpenNamesAndSynchronousRequests) {
  HANDLE missing = Open("\\\\.\\NoSuchDevice");
  EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  HANDLE h = Open("\\\\.\\NtTestDev\\box\\7");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char16_t name[32] = {};
  DWORD n = 0;
  ASSERT_TRUE(DeviceIoControl(h, kName, nullptr, 0, name, sizeof name, &n, nullptr));
  EXPECT_EQ(std::u16string(name, n / 2), u"\\box\\7");

  char out[8] = {};
  EXPECT_TRUE(DeviceIoControl(h, kEcho, const_cast<char*>("abcdef"), 6, out, 4, &n, nullptr));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(out), "abcd");

  // A warning status fails the call with the data delivered.
  std::memset(out, 0, sizeof out);
  EXPECT_FALSE(DeviceIoControl(h, kOverflow, nullptr, 0, out, 5, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::string(out), "xxxxx");

  EXPECT_FALSE(DeviceIoControl(h, 0x12345678, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));

  char data[6] = {};
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(h, data, 5, &got, nullptr));
  EXPECT_EQ(std::string(data), "abcde");
  EXPECT_TRUE(WriteFile(h, "12345678", 8, &got, nullptr));
  EXPECT_EQ(got, 4u);
  // The handle's position moved by 5, then by the 4 bytes written.
  EXPECT_TRUE(ReadFile(h, data, 5, &got, nullptr));
  EXPECT_EQ(std::string(data), "jklmn");
  LARGE_INTEGER to{}, now{};
  to.QuadPart = 2;
  EXPECT_TRUE(SetFilePointerEx(h, to, &now, FILE_BEGIN));
  EXPECT_EQ(now.QuadPart, 2);
  EXPECT_TRUE(ReadFile(h, data, 5, &got, nullptr));
  EXPECT_EQ(std::string(data), "cdefg");
  EXPECT_FALSE(SetFilePointerEx(h, to, &now, FILE_END));
  EXPECT_TRUE(CloseHandle(h));
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST(DeviceAccess, OverlappedRequestsAndCancelIo) {
  const size_t before = OpenDescriptors();
  HANDLE h = Open("\\\\.\\NtTestDev\\ov", FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, nullptr, 0, &n, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // reset at the start
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  // CancelIo from another thread leaves this thread's request alone.
  std::thread([&] { CancelIo(h); }).join();
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_TRUE(CancelIo(h));
  // Nobody waits in GetOverlappedResult: the event alone reports the end.
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));

  // An overlapped request that completes at once still reports through the OVERLAPPED.
  char out[4] = {};
  EXPECT_FALSE(DeviceIoControl(h, kEcho, const_cast<char*>("xyz"), 3, out, 3, &n, &ov));
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::string(out), "xyz");
  CloseHandle(ov.hEvent);
  EXPECT_EQ(DriverLog(h, "\\ov"), "create pend cancel ");
  CloseHandle(h);
  // Both ends of the handle's connection go away (this process is also the host).
  size_t now = OpenDescriptors();
  for (int i = 0; i < 200 && now > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = OpenDescriptors();
  }
  EXPECT_LE(now, before);
}

TEST(DeviceAccess, CloseWhileAnotherThreadWaits) {
  HANDLE watch = Open("\\\\.\\NtTestDev");
  HANDLE h = Open("\\\\.\\NtTestDev\\closing");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BOOL ok = TRUE;
  DWORD error = 0;
  std::thread t([&] {
    DWORD n;
    ok = DeviceIoControl(h, kPend, nullptr, 0, nullptr, 0, &n, nullptr);
    error = GetLastError();
  });
  std::string log = LogUntil(watch, "\\closing", "pend");
  EXPECT_TRUE(CloseHandle(h));
  t.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(LogUntil(watch, "\\closing", "close", log), "create pend cleanup cancel close ");
  CloseHandle(watch);
}

TEST(DeviceAccess, DyingProcessHasItsRequestsCancelledAndFilesClosed) {
  HANDLE watch = Open("\\\\.\\NtTestDev");
  std::string exe = "/proc/self/exe";
  char* argv[] = {exe.data(), nullptr};
  std::string mode = "NT_DEVICE_TEST_CHILD=1";
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(mode.data());
  env.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(LogUntil(watch, "\\dying", "close"), "create pend cleanup cancel close ");
  CloseHandle(watch);
}

}  // namespace
