// Time conversions, locked memory, the wipe and the debug log.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "win32/base.h"
#include "win32/debug.h"
#include "win32/machine.h"
#include "win32/memory.h"
#include "win32/sync.h"
#include "win32/time.h"

namespace {

// A fresh machine root for the debug log, set before anything reads it.
const std::string g_root = [] {
  // mkdtemp writes the unique name into this array, so it has to be a writable copy and not a
  // string literal.
  char t[] = "/tmp/vandu-time-test-XXXXXX";
  std::string r = mkdtemp(t);
  setenv("VANDU_MACHINE", r.c_str(), 1);
  return r;
}();

// Joins the halves into one count of 100 ns ticks. The high half is widened first, so that the
// shift by 32 keeps its bits.
ULONGLONG Ft(const FILETIME& f) { return (ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

TEST(Time, SystemTimeFileTimeVectors) {
  // 100 ns ticks since 1601; 1970-01-01 is 116444736000000000 (Unix epoch).
  struct Case {
    // The fields run year, month, day of week, day, so {2000, 2, 2, 29} is Tuesday 29 February
    // 2000. The last row is the final second of signed 32-bit Unix time plus 999 ms, which are
    // 9990000 ticks.
    SYSTEMTIME st;
    ULONGLONG ft;
  } cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ull},
      {{2000, 2, 2, 29, 0, 0, 0, 0}, 116444736000000000ull + 951782400ull * 10000000},
      {{2038, 1, 2, 19, 3, 14, 7, 999}, 116444736000000000ull + 2147483647ull * 10000000 + 9990000},
  };
  for (auto& c : cases) {
    FILETIME f{};
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &f));
    EXPECT_EQ(Ft(f), c.ft);
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&f, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wDayOfWeek, c.st.wDayOfWeek);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
  }
  // In turn: 29 February in a common year, a date before the 1601 epoch, month 13 and hour 24.
  SYSTEMTIME bad[] = {{2001, 2, 0, 29, 0, 0, 0, 0},
                      {1600, 12, 0, 31, 0, 0, 0, 0},
                      {2020, 13, 0, 1, 0, 0, 0, 0},
                      {2020, 1, 0, 1, 24, 0, 0, 0}};
  for (auto& st : bad) {
    FILETIME f;
    EXPECT_FALSE(SystemTimeToFileTime(&st, &f));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST(Time, LocalConversionsFollowTheZone) {
  setenv("TZ", "CST-8", 1);  // China Standard Time, no daylight saving
  tzset();
  FILETIME utc{}, local{}, back{};
  GetSystemTimeAsFileTime(&utc);
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  // POSIX zone offsets count westwards, so "CST-8" lies eight hours ahead of UTC.
  EXPECT_EQ(Ft(local) - Ft(utc), 8ull * 3600 * 10000000);
  ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
  EXPECT_EQ(Ft(back), Ft(utc));
  // Both read within one hour of the clock (again when an hour began between them).
  SYSTEMTIME st{}, lt{}, after{};
  do {
    GetSystemTime(&st);
    GetLocalTime(&lt);
    GetSystemTime(&after);
  } while (after.wHour != st.wHour);
  // Adding 24 covers a local time past midnight: 20:00 UTC is 04:00 local, and (4 + 24 - 20) % 24
  // = 8.
  EXPECT_EQ((lt.wHour + 24 - st.wHour) % 24, 8);
  unsetenv("TZ");
  tzset();
}

TEST(Time, CountersMoveForward) {
  LARGE_INTEGER f, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_GT(f.QuadPart, 0);
  QueryPerformanceCounter(&a);
  ULONGLONG t0 = GetTickCount64();
  Sleep(15);
  QueryPerformanceCounter(&b);
  // The frequency is in counts per second, so this is the number of counts in 15 ms.
  EXPECT_GE(b.QuadPart - a.QuadPart, f.QuadPart * 15 / 1000);
  EXPECT_GE(GetTickCount64() - t0, 14u);
  // GetTickCount is the low half of GetTickCount64 (the tick may move between calls).
  const DWORD before = GetTickCount();
  const DWORD low = static_cast<DWORD>(GetTickCount64());
  const DWORD after = GetTickCount();
  // Unsigned differences stay right across a wrap: before 0xFFFFFFFF, low 0 and after 1 give 1 <=
  // 2.
  EXPECT_LE(low - before, after - before);
}

TEST(Memory, WipeAndLock) {
  std::vector<unsigned char> buf(10000, 0x5A);
  SecureWipe(buf.data(), buf.size());
  // The set reduces the buffer to its distinct values, so a lone 0 means that no byte was missed.
  EXPECT_EQ(std::set<unsigned char>(buf.begin(), buf.end()), std::set<unsigned char>{0});
  EXPECT_FALSE(VirtualUnlock(buf.data(), buf.size()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  if (VirtualLock(buf.data(), buf.size())) {
    EXPECT_TRUE(VirtualUnlock(buf.data(), buf.size()));
  } else {
    EXPECT_EQ(GetLastError(), 1453u);  // the lock quota of this host is too small
  }
  EXPECT_FALSE(VirtualLock(nullptr, 10));
}

// A child that crashes with cores allowed, holding a marker in memory, as
// root or as another uid; whether it writes a core in its folder, and
// whether the core holds the marker.
struct Crash {
  bool core = false;
  bool marker = false;
};
constexpr uid_t kRoot = 0, kOther = 65534;
// Forks a child that crashes in a folder of its own, then searches that folder from the parent.
// The folder name carries the uid and the mode, so one run does not find the core of another. Exit
// codes 2 to 6 tell which step stopped the child before the signal could.
Crash CrashChild(bool keepPrivate, uid_t uid) {
  const std::string dir = g_root + "/crash-" + std::to_string(uid) + (keepPrivate ? "-private" : "-plain");
  std::filesystem::create_directories(dir);
  // The umask can narrow the mode a folder is created with, and a child under another uid must be
  // able to write here.
  chmod(dir.c_str(), 0777);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child leaves through _exit, which skips the destructors of globals; otherwise
    // g_removeRoot would delete the folder the parent still uses.
    if (chdir(dir.c_str()) != 0) _exit(2);
    // The group changes first, because after setuid to an ordinary user the process may no longer
    // change it.
    if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(6);
    // This has to follow setuid, as Linux resets the flag when the uid changes.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);  // as a program started under that uid is
    const rlimit any{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &any);
    if (keepPrivate && !vandu::KeepMemoryPrivate()) _exit(3);
    // Checked in both modes: memory must be private exactly when that was asked for.
    if (keepPrivate != vandu::MemoryIsPrivate()) _exit(4);
    // Volatile writes cannot be optimised away, so the marker really is in memory when the signal
    // comes.
    [[maybe_unused]] static volatile char marker[64];
    const char text[] = "core-marker-7f3a9c-password";
    for (size_t i = 0; i < sizeof text; ++i) marker[i] = text[i];
    kill(getpid(), SIGQUIT);  // dumps core by default; no sanitizer catches it
    _exit(5);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "uid " << uid << " exit " << WEXITSTATUS(status);
  Crash c;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // The kernel can add a suffix such as the process number, so only the start of the name is
    // compared.
    if (!e.path().filename().string().starts_with("core")) continue;
    c.core = true;
    std::ifstream f(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    c.marker = c.marker || bytes.find("core-marker-7f3a9c") != std::string::npos;
  }
  return c;
}

TEST(Memory, PrivateProcessLeavesNoCore) {
  // A pattern starting with '|' pipes cores to a program, and one with a '/' sends them to another
  // path. Only a bare name lands in the child's folder, where CrashChild looks.
  std::ifstream pattern("/proc/sys/kernel/core_pattern");
  std::string p;
  std::getline(pattern, p);
  if (p.empty() || p[0] == '|' || p[0] == '/' || p.find('/') != std::string::npos || !p.starts_with("core"))
    GTEST_SKIP() << "cores of this host do not land in the crashing process's folder: " << p;
  if (geteuid() != kRoot) GTEST_SKIP() << "the two ways need a test run as root";
  for (uid_t uid : {kRoot, kOther}) {
    // The plain crash is the control: unless it leaves a core with the marker, a missing core in
    // the private run would prove nothing.
    const Crash plain = CrashChild(false, uid);
    ASSERT_TRUE(plain.core && plain.marker) << "uid " << uid << ": the host wrote no core of an ordinary crash";
    const Crash kept = CrashChild(true, uid);
    EXPECT_FALSE(kept.core) << "uid " << uid;
    EXPECT_FALSE(kept.marker) << "uid " << uid;
  }
}

TEST(DebugLog, OneWholeLinePerCallFromManyThreads) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        OutputDebugStringA(("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n").c_str());
    });
  // Joining first puts the two lines below after the 800 from the threads, at indexes 800 and 801.
  for (auto& t : ts) t.join();
  OutputDebugStringW(u"\u4e2d\u6587 wide");
  OutputDebugStringA("\xd6\xd0\xce\xc4 ansi");  // GBK
  std::ifstream in(vandu::MachinePath("debug.log"));
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 802u);
  // The threads' lines may mix in any order, so only the start of each is checked, together with
  // the total of 4 * 200 + 2.
  for (size_t i = 0; i < 800; ++i) EXPECT_EQ(lines[i].rfind("thread ", 0), 0u) << lines[i];
  // The UTF-16 and the GBK text hold the same two characters, and both must reach the log as the
  // same UTF-8 bytes.
  EXPECT_EQ(lines[800], "\xe4\xb8\xad\xe6\x96\x87 wide");
  EXPECT_EQ(lines[801], "\xe4\xb8\xad\xe6\x96\x87 ansi");
}

TEST(SleepScale, ScalesSleepOnly) {
  // The scale is read once per process: without it set, run this test again
  // in a child that has it.
  if (!getenv("VANDU_SLEEP_SCALE")) {
    // Starts this same executable through /proc. The filter keeps the child to this one test, and
    // the variable sends it past this branch, so it does not start a further child.
    std::string cmd = "VANDU_SLEEP_SCALE=0.001 /proc/" + std::to_string(getpid()) +
                      "/exe --gtest_filter=SleepScale.ScalesSleepOnly >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return;
  }
  // At a scale of 0.001 the two 30-second sleeps take about 60 ms. The bound of 10 s leaves room
  // for a slow host and is still far below the unscaled 60 s.
  ULONGLONG t0 = GetTickCount64();
  Sleep(30000);
  EXPECT_EQ(SleepEx(30000, TRUE), 0u);
  ULONGLONG t1 = GetTickCount64();
  EXPECT_LT(t1 - t0, 10000u);
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 100), WAIT_TIMEOUT);
  EXPECT_GE(GetTickCount64() - t1, 95u) << "wait time-outs are not scaled";
  CloseHandle(ev);
}

// Globals are destroyed in reverse order of definition, so g_root, defined earlier, still holds
// its path when this destructor runs.
struct RemoveRoot {
  ~RemoveRoot() { std::filesystem::remove_all(g_root); }
} g_removeRoot;

}  // namespace
