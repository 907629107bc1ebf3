// A fresh machine root, booted and used as programs use it (the drive table,
// the registry, the debug log, a named object, a file in C:\WINDOWS\Temp,
// an account, a plugged key with its volume): every folder under it is
// 0700 and every file and socket 0600 or tighter, so no other Linux user
// reads or lists anything inside.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <windows.h>

#include "win32/hostcall.h"
#include "win32/machine.h"

namespace {

namespace fs = std::filesystem;

const std::string g_root = [] {
  char t[] = "/tmp/vandu-modes-test-XXXXXX";
  std::string r = mkdtemp(t);
  r += "/machine";  // made by the machine itself
  setenv("VANDU_MACHINE", r.c_str(), 1);
  return r;
}();

int RunTool(const std::string& args) {
  const char* b = getenv("VANDU_BUILD_DIR");
  const std::string cmd = std::string(b ? b : ".") + "/bin/vmachine " + args + " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MachineRoot, EverythingUnderAFreshRootIsTheOwnersAlone) {
  ASSERT_EQ(RunTool("boot"), 0);
  ASSERT_EQ(RunTool("account modes-user Pa55word"), 0);
  ASSERT_EQ(RunTool("plug chipsbank --id M1 --password K3y-pass --identity MODES"), 0);
  OutputDebugStringA("a line in the debug log");
  EXPECT_NE(GetLogicalDrives(), 0u);
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ModesTest", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      ERROR_SUCCESS);
  RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("1"), 2);
  RegCloseKey(key);
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "ModesTestEvent");
  ASSERT_NE(event, nullptr);
  HANDLE f = CreateFileA("C:\\WINDOWS\\Temp\\modes.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  CloseHandle(f);
  ASSERT_TRUE(CreateDirectoryA("C:\\WINDOWS\\Temp\\sub", nullptr));

  int seen = 0;
  std::string open;
  auto check = [&](const fs::path& p) {
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
    ++seen;
    if (S_ISLNK(st.st_mode)) return;  // a link's own mode means nothing
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
      open += "\n  " + std::string(mode) + " " + p.string().substr(g_root.size());
    }
  };
  check(g_root);
  for (auto it = fs::recursive_directory_iterator(g_root); it != fs::recursive_directory_iterator(); ++it)
    check(it->path());
  CloseHandle(event);
  EXPECT_EQ(RunTool("stop"), 0);
  EXPECT_GT(seen, 30);  // the Windows folders, the drive table, the registry, the device's files
  EXPECT_TRUE(open.empty()) << "open to others:" << open;
  std::error_code ec;
  fs::remove_all(fs::path(g_root).parent_path(), ec);
}

}  // namespace
