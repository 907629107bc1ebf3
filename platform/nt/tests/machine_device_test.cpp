// Device access from processes: CreateFile of "\\.\NAME\rest",
// DeviceIoControl, ReadFile/WriteFile, overlapped requests, CancelIo,
// closing under a pending request, a process that dies with requests
// pending, and large requests through buffers shared with the host. This
// process hosts the test driver; it is also a client, and spawns itself as
// a short-lived client process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "device_wire.h"
#include "nt/devserver.h"
#include "nt/iomgr.h"
#include "vandu/testing/remove_tree.h"

extern char** environ;

namespace {

constexpr DWORD kEcho = CTL_CODE(0x8000, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kOverflow = CTL_CODE(0x8000, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kPend = CTL_CODE(0x8000, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kName = CTL_CODE(0x8000, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kLog = CTL_CODE(0x8000, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kWriteHash = CTL_CODE(0x8000, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS);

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
    vandu::test::RemoveTree(g_root);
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
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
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

// Without FILE_FLAG_OVERLAPPED an OVERLAPPED gives the offset only: the call
// returns when the request has ended, and the handle's position follows it.
TEST(DeviceAccess, OverlappedRecordsOnASynchronousHandle) {
  HANDLE h = Open("\\\\.\\NtTestDisk");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (DWORD size : {DWORD(4096), DWORD(3u << 20)}) {  // the large one goes as pieces
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 / 512 + size);
    OVERLAPPED ov{};
    ov.Offset = 1024;
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, data.data(), size, &n, &ov));
    EXPECT_EQ(n, size);
    EXPECT_EQ(ov.InternalHigh, size);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 1024 + size);
    std::string back(size, '#');
    ResetEvent(ov.hEvent);
    n = 0;
    EXPECT_TRUE(ReadFile(h, back.data(), size, &n, &ov));
    EXPECT_EQ(n, size);
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &n, FALSE));
    CloseHandle(ov.hEvent);
  }
  CloseHandle(h);
  h = Open("\\\\.\\NtTestDev\\sync");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  char out[4] = {};
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, kEcho, const_cast<char*>("abc"), 3, out, 3, &n, &ov));
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::string(out), "abc");
  CloseHandle(h);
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

// What the test driver reads at `offset`.
std::string Pattern(int64_t offset, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (offset + static_cast<int64_t>(i)) % 26);
  return s;
}

uint64_t Fnv(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

void WaitForDescriptors(size_t before) {
  size_t now = OpenDescriptors();
  for (int i = 0; i < 200 && now > before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = OpenDescriptors();
  }
  EXPECT_LE(now, before);
}

// Large requests move their data through buffers shared with the host:
// reads and writes in place, buffered control requests through the I/O
// manager's copy. Sizes from the smallest that uses one to more than the
// first buffer made holds.
TEST(DeviceAccess, LargeRequestsAndTheirData) {
  const size_t before = OpenDescriptors();
  HANDLE h = Open("\\\\.\\NtTestDev\\large");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (size_t n : {size_t{8192}, size_t{100000}, size_t{1} << 20, size_t{3} << 20, size_t{9000}}) {
    SCOPED_TRACE(n);
    LARGE_INTEGER to{};
    to.QuadPart = 7;
    ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    std::string got(n + 1, '#');
    DWORD done = 0;
    ASSERT_TRUE(ReadFile(h, got.data(), static_cast<DWORD>(n), &done, nullptr));
    EXPECT_EQ(done, n);
    EXPECT_EQ(got.substr(0, n), Pattern(7, n));
    EXPECT_EQ(got[n], '#');  // nothing past the length
    std::string data = Pattern(static_cast<int64_t>(n), n);
    data[n / 3] = '!';
    ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(n), &done, nullptr));
    EXPECT_EQ(done, n / 2);
    uint64_t hash = 0;
    ASSERT_TRUE(DeviceIoControl(h, kWriteHash, nullptr, 0, &hash, sizeof hash, &done, nullptr));
    EXPECT_EQ(hash, Fnv(data));
    // Position: 7 + n read, then n / 2 written.
    LARGE_INTEGER at{};
    ASSERT_TRUE(SetFilePointerEx(h, LARGE_INTEGER{}, &at, FILE_CURRENT));
    EXPECT_EQ(at.QuadPart, static_cast<LONGLONG>(7 + n + n / 2));
  }
  // Control requests: input larger than output, output larger than input.
  std::string in = Pattern(3, 70000), out(70000, '#');
  DWORD n = 0;
  EXPECT_TRUE(DeviceIoControl(h, kEcho, in.data(), 70000, out.data(), 20000, &n, nullptr));
  EXPECT_EQ(n, 20000u);
  EXPECT_EQ(out.substr(0, 20000), in.substr(0, 20000));
  EXPECT_EQ(out[20000], '#');
  std::string big(200000, '#');
  EXPECT_TRUE(DeviceIoControl(h, kEcho, in.data(), 9000, big.data(), 200000, &n, nullptr));
  EXPECT_EQ(n, 9000u);
  EXPECT_EQ(big.substr(0, 9000), in.substr(0, 9000));
  EXPECT_EQ(big[9000], '#');
  // A warning status still delivers the data.
  EXPECT_FALSE(DeviceIoControl(h, kOverflow, nullptr, 0, big.data(), 50000, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(n, 50000u);
  EXPECT_EQ(big.substr(0, 50000), std::string(50000, 'x'));
  EXPECT_EQ(big[50000], '#');
  // An error delivers none.
  EXPECT_FALSE(DeviceIoControl(h, 0x12345678, in.data(), 70000, big.data(), 200000, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  EXPECT_EQ(big[50000], '#');
  EXPECT_TRUE(CloseHandle(h));
  WaitForDescriptors(before);
}

// More large requests in flight than there are shared buffers: the rest go
// through the socket; pending ones hold theirs until cancelled, and the
// buffers serve again afterwards.
TEST(DeviceAccess, ManyLargeRequestsInFlight) {
  const size_t before = OpenDescriptors();
  HANDLE h = Open("\\\\.\\NtTestDev\\many", FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  constexpr int kPending = static_cast<int>(vandu::devwire::kMaxBuffers) + 3;
  std::vector<OVERLAPPED> pend(kPending);
  std::vector<std::string> pendOut(kPending, std::string(16384, '#'));
  DWORD n = 0;
  for (int i = 0; i < kPending; ++i) {
    EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, pendOut[i].data(), 16384, &n, &pend[i]));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  constexpr int kReads = 12;
  std::vector<OVERLAPPED> ov(kReads);
  std::vector<std::string> got(kReads);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kReads; ++i) {
      size_t size = 20000 + 1000 * static_cast<size_t>(i);
      got[i].assign(size, '#');
      ov[i].Offset = static_cast<DWORD>(i * 5);
      BOOL ok = ReadFile(h, got[i].data(), static_cast<DWORD>(size), &n, &ov[i]);
      EXPECT_TRUE(!ok && GetLastError() == ERROR_IO_PENDING);
    }
    for (int i = 0; i < kReads; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(GetOverlappedResult(h, &ov[i], &n, TRUE));
      EXPECT_EQ(n, got[i].size());
      EXPECT_EQ(got[i], Pattern(i * 5, got[i].size()));
    }
    if (round == 0) {
      EXPECT_TRUE(CancelIo(h));
      for (int i = 0; i < kPending; ++i) {
        EXPECT_FALSE(GetOverlappedResult(h, &pend[i], &n, TRUE));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
        EXPECT_EQ(pendOut[i], std::string(16384, '#'));
      }
    }
  }
  EXPECT_TRUE(CloseHandle(h));
  WaitForDescriptors(before);
}

// Large reads and writes of a disk: more in flight at once on one handle
// than there are shared buffers; reads whose driver reports parts of them
// final before they complete; failures, cancelling and closing. Writes that
// lie inside the disk go to it in pieces, whose ends make the request's.
TEST(DeviceAccess, LargeDiskRequestsInFlightAndTheirEnds) {
  constexpr size_t kMiB = 1 << 20;
  const size_t before = OpenDescriptors();
  HANDLE h = Open("\\\\.\\NtTestDisk", FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string disk(8 * kMiB, '\0');  // what the test disk should hold
  struct Range {
    size_t at, n;
  };
  auto overlapped = [](size_t at) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return ov;
  };
  // Where it is read back, the disk holds what `disk` says, whatever an
  // earlier test or round left there: zeros around the part that waits.
  for (const Range& r : {Range{0, 6 * kMiB}, Range{6 * kMiB + kMiB / 2, kMiB / 2}}) {
    OVERLAPPED o = overlapped(r.at);
    DWORD n = 0;
    BOOL ok = WriteFile(h, disk.data(), static_cast<DWORD>(r.n), &n, &o);
    ASSERT_TRUE(ok || (GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(h, &o, &n, TRUE)));
    ASSERT_EQ(n, r.n);
    CloseHandle(o.hEvent);
  }
  // The last one ends past where the disk's reads end early.
  std::vector<Range> writes;
  for (size_t k = 0; k < 11; ++k) writes.push_back({k * (kMiB / 2 + 512), kMiB / 2 + 512});
  writes.push_back({6 * kMiB + kMiB / 2, kMiB + 512});
  ASSERT_GT(writes.size(), vandu::devwire::kMaxBuffers);
  std::vector<OVERLAPPED> ov;
  std::vector<std::string> data;
  for (const Range& r : writes) {
    std::string d(r.n, '\0');
    for (size_t i = 0; i < r.n; ++i) d[i] = static_cast<char>((r.at + i) * 7 / 512 + data.size());
    disk.replace(r.at, r.n, d);
    data.push_back(std::move(d));
    ov.push_back(overlapped(r.at));
  }
  for (size_t k = 0; k < ov.size(); ++k) {
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(h, data[k].data(), static_cast<DWORD>(data[k].size()), &n, &ov[k]));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  for (size_t k = 0; k < ov.size(); ++k) {
    DWORD n = 0;
    EXPECT_EQ(WaitForSingleObject(ov[k].hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(h, &ov[k], &n, TRUE));
    EXPECT_EQ(n, writes[k].n);
    CloseHandle(ov[k].hEvent);
  }
  // Read back at other cuts, at once; the last one ends early.
  const Range reads[] = {{0, 3 * kMiB}, {3 * kMiB, 3 * kMiB}, {6 * kMiB + kMiB / 2, kMiB + 512}};
  // One at a time (progress reports reach the client only then).
  for (const Range& r : reads) {
    SCOPED_TRACE(r.at);
    std::string back(r.n, '#');
    OVERLAPPED o = overlapped(r.at);
    DWORD n = 0;
    BOOL ok = ReadFile(h, back.data(), static_cast<DWORD>(r.n), &n, &o);
    EXPECT_TRUE(ok || (GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(h, &o, &n, TRUE)));
    const size_t expect = std::min(r.n, 7 * kMiB - r.at);
    EXPECT_EQ(n, expect);
    EXPECT_TRUE(back.compare(0, expect, disk, r.at, expect) == 0);
    CloseHandle(o.hEvent);
  }
  ov.clear();
  std::vector<std::string> got;
  for (const Range& r : reads) {
    got.emplace_back(r.n, '#');
    ov.push_back(overlapped(r.at));
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h, got.back().data(), static_cast<DWORD>(r.n), &n, &ov.back()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  for (size_t k = 0; k < ov.size(); ++k) {
    SCOPED_TRACE(k);
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(h, &ov[k], &n, TRUE));
    const size_t expect = k == 2 ? kMiB / 2 : reads[k].n;
    EXPECT_EQ(n, expect);
    EXPECT_TRUE(got[k].compare(0, expect, disk, reads[k].at, expect) == 0);
    CloseHandle(ov[k].hEvent);
  }
  // Past the end; waiting until cancelled, or until the handle is closed.
  struct Case {
    bool write;
    size_t at;
    bool close;  // else CancelIo
    DWORD error;
  } cases[] = {
      {false, 7 * kMiB + kMiB / 2, false, ERROR_INVALID_PARAMETER},  // past the end
      {true, 7 * kMiB + kMiB / 2, false, ERROR_INVALID_PARAMETER},
      {false, 7 * kMiB, false, ERROR_IO_DEVICE},  // a bad sector (a write's second piece)
      {true, 7 * kMiB, false, ERROR_IO_DEVICE},
      {false, 5 * kMiB + kMiB / 2, false, ERROR_OPERATION_ABORTED},  // a write's first piece is done
      {true, 5 * kMiB + kMiB / 2, true, ERROR_OPERATION_ABORTED},
  };
  std::string buf(kMiB, '#');
  // Synchronous ones too: the position does not move.
  for (bool write : {false, true}) {
    SCOPED_TRACE(write);
    LARGE_INTEGER to{}, at{};
    to.QuadPart = 7 * kMiB;
    ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
    DWORD n = 1;
    EXPECT_FALSE(write ? WriteFile(h, buf.data(), kMiB, &n, nullptr) : ReadFile(h, buf.data(), kMiB, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    EXPECT_EQ(n, 0u);
    ASSERT_TRUE(SetFilePointerEx(h, LARGE_INTEGER{}, &at, FILE_CURRENT));
    EXPECT_EQ(at.QuadPart, to.QuadPart);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at + c.write);
    OVERLAPPED o = overlapped(c.at);
    DWORD n = 0;
    if (c.write) buf.assign(kMiB, '#');
    BOOL ok = c.write ? WriteFile(h, buf.data(), kMiB, &n, &o) : ReadFile(h, buf.data(), kMiB, &n, &o);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    if (c.error == ERROR_OPERATION_ABORTED) {
      EXPECT_EQ(WaitForSingleObject(o.hEvent, 200), static_cast<DWORD>(WAIT_TIMEOUT));
      if (c.close)
        EXPECT_TRUE(CloseHandle(h));
      else
        EXPECT_TRUE(CancelIo(h));
    }
    EXPECT_EQ(WaitForSingleObject(o.hEvent, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(h, &o, &n, TRUE));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(n, 0u);
    CloseHandle(o.hEvent);
  }
  // The piece of the closed write before the one that waited was written.
  h = Open("\\\\.\\NtTestDisk");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LARGE_INTEGER to{};
  to.QuadPart = 5 * kMiB + kMiB / 2;
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  std::string back(kMiB / 2, '\0');
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(h, back.data(), kMiB / 2, &n, nullptr));
  EXPECT_EQ(n, kMiB / 2);
  EXPECT_TRUE(back == std::string(kMiB / 2, '#'));
  EXPECT_TRUE(CloseHandle(h));
  WaitForDescriptors(before);
}

// Copies between shared buffers and callers' go 64 bytes at a time when the
// destination lies less than 64 bytes past the source modulo 4 KiB.
TEST(DeviceWire, CopyDataAtEveryDistance) {
  // In whole pages, as aligned_alloc takes.
  constexpr size_t kRoom = (80000 + 2 * 4096 + 64 + 4095) / 4096 * 4096;
  auto* from = static_cast<char*>(std::aligned_alloc(4096, kRoom));
  auto* to = static_cast<char*>(std::aligned_alloc(4096, kRoom));
  ASSERT_TRUE(from && to);
  for (size_t i = 0; i < kRoom; ++i) from[i] = static_cast<char>(i * 131 / 7);
  for (size_t distance : {0, 1, 15, 16, 17, 63, 64, 4095, 4096 + 16})
    for (size_t n : {0, 1, 63, 64, 65, 4095, 4096, 4097, 70001}) {
      SCOPED_TRACE(testing::Message() << "distance " << distance << ", " << n << " bytes");
      std::memset(to, '#', kRoom);
      const char* src = from + 4096 + 8;  // both 8 bytes into a page, then apart by `distance`
      char* dst = to + 8 + distance;
      vandu::devwire::CopyData(dst, src, n);
      EXPECT_EQ(std::memcmp(dst, src, n), 0);
      EXPECT_EQ(std::string(to, dst), std::string(dst - to, '#'));
      EXPECT_EQ(std::string(dst + n, to + kRoom), std::string(to + kRoom - dst - n, '#'));
    }
  std::free(from);
  std::free(to);
}

// Large reads and writes of a disk from callers' buffers at any place in
// their pages, against the page-aligned shared ones: one stream (reads come
// in reported parts, writes in pieces) and four at once on one handle, data
// byte for byte.
TEST(DeviceAccess, LargeDiskRequestsFromBuffersAtAnyAlignment) {
  constexpr size_t kLength = (1 << 20) + 512, kRegion = (1 << 20) + 4096;
  const size_t skews[] = {1, 16, 63, 64, 4080, 4095};  // bytes past a page start
  HANDLE h = Open("\\\\.\\NtTestDisk", FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // In whole pages, as aligned_alloc takes.
  constexpr size_t kRoom = (2 * (kLength + 8192) + 4095) / 4096 * 4096;
  auto* room = static_cast<char*>(std::aligned_alloc(4096, kRoom));
  ASSERT_NE(room, nullptr);
  auto request = [&](bool write, char* buf, size_t at) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at);
    DWORD n = 0;
    BOOL ok = write ? WriteFile(h, buf, kLength, &n, &ov) : ReadFile(h, buf, kLength, &n, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &n, TRUE);
    return ok && n == kLength;
  };
  // One stream: each skew writes from one place and reads back into another.
  for (size_t k = 0; k < std::size(skews); ++k) {
    SCOPED_TRACE(skews[k]);
    char* out = room + skews[k];
    char* in = room + (kLength / 4096 + 2) * 4096 + skews[(k + 1) % std::size(skews)];
    for (size_t i = 0; i < kLength; ++i) out[i] = static_cast<char>(i * 7 / 3 + k);
    std::memset(in - 1, '#', kLength + 2);
    ASSERT_TRUE(request(true, out, k % 4 * kRegion));
    ASSERT_TRUE(request(false, in, k % 4 * kRegion));
    EXPECT_EQ(std::memcmp(in, out, kLength), 0);
    EXPECT_EQ(in[-1], '#');
    EXPECT_EQ(in[kLength], '#');
  }
  std::free(room);
  // Four streams, each over its own region with buffers of its own skew.
  std::vector<std::thread> streams;
  std::vector<int> mismatches(4, -1);
  for (int t = 0; t < 4; ++t)
    streams.emplace_back([&, t] {
      std::vector<char> out(kLength + 4096), in(kLength + 4096 + 2);
      char* o = out.data() + skews[t];
      char* b = in.data() + 1 + skews[t + 1];
      int bad = 0;
      for (int round = 0; round < 8; ++round) {
        for (size_t i = 0; i < kLength; ++i) o[i] = static_cast<char>(i * 5 + t * 31 + round);
        std::memset(b - 1, '#', kLength + 2);
        const size_t at = static_cast<size_t>(t) * kRegion;
        if (!request(true, o, at) || !request(false, b, at) || std::memcmp(b, o, kLength) != 0 || b[-1] != '#' ||
            b[kLength] != '#')
          bad++;
      }
      mismatches[t] = bad;
    });
  for (auto& s : streams) s.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  EXPECT_TRUE(CloseHandle(h));
}

// The socket of the device handle opened by `open`.
int NewSocket(const std::function<void()>& open) {
  auto sockets = [] {
    std::set<int> s;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:"))
        s.insert(std::stoi(e.path().filename().string()));
    }
    return s;
  };
  const std::set<int> before = sockets();
  open();
  for (int fd : sockets())
    if (!before.count(fd)) return fd;
  return -1;
}

// A large read waited for by a thread other than the one that issued it
// (that thread copies its data out itself): it ends when its issuer cancels
// it, and when the connection breaks under it; nothing reaches the buffer.
TEST(DeviceAccess, WaitedReadEndsWithCancelAndWithTheConnection) {
  constexpr DWORD kMiB = 1 << 20;
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "connection broken");
    HANDLE h = INVALID_HANDLE_VALUE;
    const int fd = NewSocket([&] { h = Open("\\\\.\\NtTestDisk", FILE_FLAG_OVERLAPPED); });
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_GE(fd, 0);
    std::string buf(kMiB, '#');
    OVERLAPPED ov{};
    ov.Offset = 6 << 20;  // waits until cancelled
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h, buf.data(), kMiB, &n, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    BOOL ok = TRUE;
    DWORD error = 0, got = 1;
    std::thread waiter([&] {
      ok = GetOverlappedResult(h, &ov, &got, TRUE);
      error = GetLastError();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (cancel)
      EXPECT_TRUE(CancelIo(h));
    else
      ::shutdown(fd, SHUT_RDWR);
    waiter.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(buf == std::string(kMiB, '#'));
    // A cancelled read leaves the handle as it was; a broken one fails what follows.
    ov = OVERLAPPED{};
    BOOL next = ReadFile(h, buf.data(), kMiB, &n, &ov);
    if (!next && GetLastError() == ERROR_IO_PENDING) next = GetOverlappedResult(h, &ov, &n, TRUE);
    EXPECT_EQ(next, cancel);
    if (!cancel) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_TRUE(CloseHandle(h));
  }
}

// A raw connection to the device server: requests that name shared
// buffers the host did not map, or could not map safely, are refused.
class RawConnection {
 public:
  RawConnection() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", g_root.c_str(), vandu::devwire::SocketName().c_str());
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  bool Send(vandu::devwire::Request q, const void* payload = nullptr, int passFd = -1) {
    q.id = ++id_;
    iovec iov[2] = {{&q, sizeof q}, {const_cast<void*>(payload), q.size}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = q.size ? 2 : 1;
    vandu::devwire::FdControl control;
    vandu::devwire::AttachFd(m, control, passFd);
    return ::sendmsg(fd_, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof q + q.size);
  }
  // The next completion; its socket data is skipped.
  vandu::devwire::Completion Next() {
    vandu::devwire::Completion c{};
    c.status = -1;
    if (!ReadAll(&c, sizeof c)) return c;
    std::vector<char> skip(c.size);
    if (c.size && !ReadAll(skip.data(), c.size)) c.status = -1;
    return c;
  }
  uint64_t lastId() const { return id_; }

 private:
  bool ReadAll(void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n) {
      ssize_t r = ::recv(fd_, b, n, 0);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  uint64_t id_ = 0;
};

// A memfd of `size` bytes, sealed against shrinking when asked.
int SharedFile(size_t size, bool sealed) {
  int fd = ::memfd_create("device-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return -1;
  if (sealed && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) return -1;
  return fd;
}

TEST(DeviceAccess, HostRefusesSharedBuffersItCannotTrust) {
  using vandu::devwire::Request;
  const size_t before = OpenDescriptors();
  {
    RawConnection c;
    ASSERT_TRUE(c.ok());
    std::u16string path = u"\\??\\NtTestDev\\raw";
    Request open{};
    open.op = vandu::devwire::kOpen;
    open.size = static_cast<uint32_t>(path.size() * 2);
    open.code = GENERIC_READ | GENERIC_WRITE;
    open.outLength = FILE_SHARE_READ | FILE_SHARE_WRITE;
    ASSERT_TRUE(c.Send(open, path.data()));
    ASSERT_EQ(c.Next().status, 0);

    constexpr size_t kSize = 65536;
    auto map = [&](uint32_t slot, int fd, size_t announced) {
      Request q{};
      q.op = vandu::devwire::kMapBuffer;
      q.code = slot;
      q.offset = static_cast<int64_t>(announced);
      EXPECT_TRUE(c.Send(q, nullptr, fd));
      if (fd >= 0) ::close(fd);
    };
    map(0, SharedFile(kSize, false), kSize);     // may shrink under the host
    map(1, SharedFile(kSize, true), 2 * kSize);  // smaller than announced
    int good = SharedFile(kSize, true);
    void* view = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, good, 0);
    ASSERT_NE(view, MAP_FAILED);
    map(2, ::dup(good), kSize);
    map(99, ::dup(good), kSize);  // no such slot
    ::close(good);

    struct Case {
      uint32_t buffer, outLength, inLength, payload;
      int32_t status;
    } cases[] = {
        {4, 100, 0, 0, static_cast<int32_t>(STATUS_INVALID_PARAMETER)},  // never mapped
        {1, 100, 0, 0, static_cast<int32_t>(STATUS_INVALID_PARAMETER)},  // unsealed
        {2, 100, 0, 0, static_cast<int32_t>(STATUS_INVALID_PARAMETER)},  // short
        {3, kSize + 1, 0, 0, static_cast<int32_t>(STATUS_INVALID_PARAMETER)},
        {3, 100, kSize + 1, 0, static_cast<int32_t>(STATUS_INVALID_PARAMETER)},
        {3, 100, 0, 4, static_cast<int32_t>(STATUS_INVALID_PARAMETER)},  // data both ways
        {9, 100, 0, 0, static_cast<int32_t>(STATUS_INVALID_PARAMETER)},
        {0, vandu::devwire::kMaxPayload + 1, 0, 0, static_cast<int32_t>(STATUS_INVALID_PARAMETER)},  // too long
        {3, kSize, 0, 0, 0},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.buffer);
      Request q{};
      q.op = vandu::devwire::kRead;
      q.buffer = k.buffer;
      q.outLength = k.outLength;
      q.inLength = k.inLength;
      q.size = k.payload;
      q.offset = 11;
      ASSERT_TRUE(c.Send(q, "abcd"));
      vandu::devwire::Completion r = c.Next();
      EXPECT_EQ(r.id, c.lastId());
      EXPECT_EQ(r.status, k.status);
      EXPECT_EQ(r.size, 0u);
      EXPECT_EQ(r.shared, k.status == 0 ? kSize : 0u);
    }
    EXPECT_EQ(std::string(static_cast<char*>(view), kSize), Pattern(11, kSize));
    ::munmap(view, kSize);
  }
  WaitForDescriptors(before);
}

}  // namespace
