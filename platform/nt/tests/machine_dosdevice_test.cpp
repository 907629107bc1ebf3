// DefineDosDevice on a machine whose host runs in this test process with
// the test driver loaded: names defined, followed by CreateFile of
// "\\.\NAME", replaced and removed; a child process defines a name the
// parent then opens.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <windows.h>

#include "machine/host.h"
#include "nt/iomgr.h"
#include "vandu/testing/remove_tree.h"

// These tests define names through DefineDosDevice and then check where they lead by opening them.
// Reach opens a name and asks the test driver which file name it received, so "\probe" coming back
// shows that the link led to the test device. The Machine environment starts one host and loads
// the driver before the first test, so defined names are state shared between tests, and a test
// that defines a name also removes it. The binary also serves as its own child process: with
// DOSDEVICE_TEST_CHILD set it defines one name and exits during static initialisation.
extern char** environ;

namespace {

// Must stay equal to kName in testdev.cpp, since the two files share no header for it.
constexpr DWORD kName = CTL_CODE(0x8000, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Removes a name if its current target equals the given native path as a whole, not just a leading
// part of it.
constexpr DWORD kRawExact = DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE;

// Runs during static initialisation, before main, so a child exits here without running tests or
// starting a host of its own. The exit code carries the result: 0 if the name was defined, 1 if
// not.
const int g_child = [] {
  if (std::getenv("DOSDEVICE_TEST_CHILD"))
    _exit(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "DdChild", "\\Device\\NtTestDev") ? 0 : 1);
  return 0;
}();

std::string g_root;
std::unique_ptr<vandu::host::InProcessHost> g_host;

class Machine : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/vandu-dosdevice-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    g_root = mkdtemp(tmpl);
    // Set in the environment and not just passed to the host, so the child spawned later inherits
    // it.
    setenv("VANDU_MACHINE", g_root.c_str(), 1);
    g_host = std::make_unique<vandu::host::InProcessHost>(g_root);
    ASSERT_TRUE(g_host->ok());
    // VANDU_BUILD_DIR must be set, because a std::string cannot be built from a null pointer.
    ASSERT_EQ(vandu::nt::LoadDriver(std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/nt_testdev.so"),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    // The host goes before the directory it was given as its root.
    g_host.reset();
    vandu::test::RemoveTree(g_root);
  }
};
// googletest takes ownership of the pointer and deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Machine);

// The file name the test driver saw for "\\.\<name>\probe", or "-" when the
// open failed (the error is then in `error`).
std::string Reach(const std::string& name, DWORD* error = nullptr) {
  HANDLE h = CreateFileA(("\\\\.\\" + name + "\\probe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read before any other call can change the last error; on a successful open `error` keeps its
    // old value.
    if (error) *error = GetLastError();
    return "-";
  }
  char16_t buf[32] = {};
  DWORD n = 0;
  std::string seen;
  // n counts bytes and the driver sends no terminator: "\probe" gives n = 12, so six characters
  // are taken. If the request fails the result is empty, which differs from both "-" and "\probe".
  if (DeviceIoControl(h, kName, nullptr, 0, buf, sizeof buf, &n, nullptr))
    for (DWORD i = 0; i < n / 2; ++i) seen += static_cast<char>(buf[i]);
  CloseHandle(h);
  return seen;
}

TEST(DefineDosDevice, RemovalTakesOnlyTheDefinitionItMatches) {
  struct Case {
    DWORD defineFlags;
    const char* defineTarget;
    DWORD removeFlags;
    const char* removeTarget;
    // False means the removal must fail with ERROR_FILE_NOT_FOUND and the name must still work.
    bool removed;
  };
  // The rows show that matching ignores case, that a leading part such as "\Device\NtTest" matches
  // once the exact flag is dropped, and that a null or empty target matches whatever is defined.
  // In the Win32 rows the stored text is compared, not the device it leads to, so
  // "\Device\NtTestDev" does not match there.
  const Case cases[] = {
      {DDD_RAW_TARGET_PATH, "\\Device\\NtTestDev", kRawExact, "\\Device\\NtTestDev", true},
      {DDD_RAW_TARGET_PATH, "\\Device\\NtTestDev", kRawExact, "\\DEVICE\\nttestdev", true},
      {DDD_RAW_TARGET_PATH, "\\Device\\NtTestDev", kRawExact, "\\Device\\NtTest", false},
      {DDD_RAW_TARGET_PATH, "\\Device\\NtTestDev", kRawExact, "\\Device\\NtTestDevice", false},
      {DDD_RAW_TARGET_PATH, "\\Device\\NtTestDev", kRawExact & ~DDD_EXACT_MATCH_ON_REMOVE, "\\Device\\NtTest", true},
      {DDD_RAW_TARGET_PATH, "\\Device\\NtTestDev", DDD_REMOVE_DEFINITION, nullptr, true},
      {DDD_RAW_TARGET_PATH, "\\Device\\NtTestDev", DDD_REMOVE_DEFINITION, "", true},
      // A Win32 target: the link points to "\??\NtTestDev", the driver's own link.
      {0, "NtTestDev", kRawExact, "\\Device\\NtTestDev", false},
      {0, "NtTestDev", DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, "NtTestDev", true},
      {0, "NtTestDev", kRawExact, "\\??\\NtTestDev", true},
      {0, "NtTestDev", kRawExact, "\\DosDevices\\NtTestDev", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.defineTarget) + " removed by " + (c.removeTarget ? c.removeTarget : "(null)") +
                 " flags " + std::to_string(c.removeFlags));
    // Every row reuses this name, so a row must end with it undefined.
    ASSERT_TRUE(DefineDosDeviceA(c.defineFlags, "DdTest", c.defineTarget)) << GetLastError();
    EXPECT_EQ(Reach("DdTest"), "\\probe");
    BOOL ok = DefineDosDeviceA(c.removeFlags, "DdTest", c.removeTarget);
    // Saved at once, because the calls below may change the last error.
    DWORD error = GetLastError();
    EXPECT_EQ(ok, c.removed ? TRUE : FALSE);
    if (c.removed) {
      EXPECT_EQ(Reach("DdTest", &error), "-");
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    } else {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
      EXPECT_EQ(Reach("DdTest"), "\\probe");  // left in place
      EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "DdTest", nullptr));
    }
  }
  // The driver's own link is untouched by all of this.
  EXPECT_EQ(Reach("NtTestDev"), "\\probe");
}

TEST(DefineDosDevice, DefiningAgainReplacesTheTarget) {
  // The target is not checked when the name is defined: this succeeds although opening the name
  // fails.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"DdTwice", u"\\Device\\Nothing"));
  DWORD error = 0;
  EXPECT_EQ(Reach("DdTwice", &error), "-");
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The different case still addresses the same name, so this replaces the target set above.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"ddtwice", u"\\Device\\NtTestDev"));
  EXPECT_EQ(Reach("DDTWICE"), "\\probe");
  // Only one definition is kept: the first target is gone.
  EXPECT_FALSE(DefineDosDeviceA(kRawExact, "DdTwice", "\\Device\\Nothing"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(DefineDosDeviceA(kRawExact, "DdTwice", "\\Device\\NtTestDev"));
  // With no target to match, this would remove anything left under the name; its failure shows
  // that no earlier definition came back.
  EXPECT_FALSE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "DdTwice", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(DefineDosDevice, RefusedCalls) {
  struct Case {
    DWORD flags;
    const char* name;
    const char* target;
    DWORD error;
  };
  // The first two rows are well-formed removals of a name that does not exist; the rest are
  // malformed definitions. The exact-match flag is refused without the remove flag, as is the
  // extra bit 0x100. "DdColon:" is refused for its colon, though the drive-style "q:" is accepted
  // in the next test.
  const Case cases[] = {
      {kRawExact, "DdNeverDefined", "\\Device\\NtTestDev", ERROR_FILE_NOT_FOUND},
      {DDD_REMOVE_DEFINITION, "DdNeverDefined", nullptr, ERROR_FILE_NOT_FOUND},
      {DDD_RAW_TARGET_PATH, "DdNoTarget", nullptr, ERROR_INVALID_PARAMETER},
      {DDD_RAW_TARGET_PATH, "DdNoTarget", "", ERROR_INVALID_PARAMETER},
      {DDD_RAW_TARGET_PATH, "", "\\Device\\NtTestDev", ERROR_INVALID_PARAMETER},
      {DDD_RAW_TARGET_PATH, nullptr, "\\Device\\NtTestDev", ERROR_INVALID_PARAMETER},
      {DDD_RAW_TARGET_PATH, "DdColon:", "\\Device\\NtTestDev", ERROR_INVALID_PARAMETER},
      {DDD_RAW_TARGET_PATH, "Dd\\Sub", "\\Device\\NtTestDev", ERROR_INVALID_PARAMETER},
      {DDD_RAW_TARGET_PATH | DDD_EXACT_MATCH_ON_REMOVE, "DdTest", "\\Device\\NtTestDev", ERROR_INVALID_PARAMETER},
      {DDD_RAW_TARGET_PATH | 0x100, "DdTest", "\\Device\\NtTestDev", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " flags " + std::to_string(c.flags));
    // Several rows in a row expect the same error, so a value left by the previous row could
    // otherwise pass for this one.
    SetLastError(0);
    EXPECT_FALSE(DefineDosDeviceA(c.flags, c.name, c.target));
    EXPECT_EQ(GetLastError(), c.error);
  }
  // Nothing was defined by the refused definitions.
  DWORD error = 0;
  EXPECT_EQ(Reach("DdNoTarget", &error), "-");
  EXPECT_EQ(Reach("DdTest", &error), "-");
}

TEST(DefineDosDevice, DriveLetterNameLeavesTheDriveTableAlone) {
  const DWORD drives = GetLogicalDrives();
  // Bit 0 is A:, so bit 16 is Q:, which must be free for this test.
  ASSERT_FALSE(drives & (1u << 16));
  ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_NO_BROADCAST_SYSTEM, "q:", "\\Device\\NtTestDev"));
  EXPECT_EQ(Reach("Q:"), "\\probe");
  EXPECT_EQ(GetLogicalDrives(), drives);
  EXPECT_TRUE(DefineDosDeviceA(kRawExact, "Q:", "\\Device\\NtTestDev"));
  EXPECT_EQ(GetLogicalDrives(), drives);
}

TEST(DefineDosDevice, ADefinitionOutlivesTheProcessThatMadeIt) {
  // The spawned process still has this executable when the path is resolved, so the same binary
  // starts again.
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  setenv("DOSDEVICE_TEST_CHILD", "1", 1);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ);
  // Cleared before the assertion below can return, so the variable does not reach later children.
  unsetenv("DOSDEVICE_TEST_CHILD");
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child has been reaped by now, so the open below cannot depend on it still running.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Reach("DdChild"), "\\probe");
  EXPECT_TRUE(DefineDosDeviceA(kRawExact, "DdChild", "\\Device\\NtTestDev"));
}

}  // namespace
