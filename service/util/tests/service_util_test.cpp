// The service's shared helpers: texts, volume paths, the out-of-memory stop,
// compression of paths that do not exist, and the drive-change broadcast.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ServiceUtil.h"
#include "win32/setupapi.h"
#include "win32/shellapi.h"

namespace {

const std::string g_root = [] {
  auto p = std::filesystem::temp_directory_path() / ("svcutil-" + std::to_string(::getpid()));
  std::filesystem::create_directories(p);
  ::setenv("VANDU_MACHINE", p.c_str(), 1);
  return p.string();
}();

TEST(ServiceUtil, AnsiTextsWidenFromTheChineseCodePage) {
  WCHAR out[16];
  EXPECT_EQ(AnsiToWide(out, "C:\\\xD6\xD0\xCE\xC4", 16), out);  // "C:\中文" in GBK
  EXPECT_EQ(std::u16string(out), u"C:\\中文");
  out[0] = u'x';
  AnsiToWide(out, "too long for three", 3);
  EXPECT_EQ(out[0], 0) << "a text that does not fit leaves the empty text";

  alignas(WCHAR) char buffer[64] = "D:\\\xB1\xA3\xCF\xD5\xCF\xE4\\IMAGE";  // "D:\保险箱\IMAGE"
  AnsiToWideInPlace(buffer);
  EXPECT_EQ(std::u16string(reinterpret_cast<const WCHAR*>(buffer)), u"D:\\保险箱\\IMAGE");
  alignas(WCHAR) char empty[4] = {0, 'x', 'y', 0};
  AnsiToWideInPlace(empty);
  EXPECT_EQ(reinterpret_cast<const WCHAR*>(empty)[0], 0);

  char upper[32];
  UpperCaseCopy(upper, "\\Device\\floppy0 a:");
  EXPECT_STREQ(upper, "\\DEVICE\\FLOPPY0 A:");
}

TEST(ServiceUtil, VolumePathsNameTheFloppiesAndTellDevices) {
  struct Case {
    const char* in;
    const char* out;
    BOOL device;
  } cases[] = {
      {"Floppy (A:)", "\\Device\\Floppy0", TRUE},
      {"Floppy (B:)", "\\Device\\Floppy1", TRUE},
      {"floppy (a:)", "floppy (a:)", FALSE},  // the names are compared with their case
      {"\\device\\Harddisk0\\Partition1", "\\device\\Harddisk0\\Partition1", TRUE},
      {"\\Devic", "\\Devic", FALSE},
      {"C:\\Vandu\\IMAGE1", "C:\\Vandu\\IMAGE1", FALSE},
  };
  for (const Case& c : cases) {
    char in[64], out[64];
    std::strcpy(in, c.in);
    BOOL device = -1;
    ResolveVolumePath(out, in, &device);
    EXPECT_STREQ(out, c.out) << c.in;
    EXPECT_STREQ(in, c.out) << c.in;
    EXPECT_EQ(device, c.device) << c.in;
  }
}

TEST(ServiceUtil, OutOfMemoryStopsTheProcessWithCodeOne) {
  void* p = AllocOrStop(64);
  ASSERT_NE(p, nullptr);
  std::free(p);
  EXPECT_EXIT(StopOutOfMemory("IDS_OUTOFMEMORY"), ::testing::ExitedWithCode(1), "");
}

TEST(ServiceUtil, CompressionOfAPathThatDoesNotExistIsNothingToClear) {
  EXPECT_TRUE(ClearCompressAttribute("C:\\no such folder\\IMAGE"));
  EXPECT_TRUE(ClearDirCompressAttribute("C:\\no such folder"));
}

constexpr UINT kShellMessage = WM_USER + 5;
struct Heard {
  UINT message;
  WPARAM wParam;
  DWORD mask;
  std::string path;
};
std::vector<Heard> g_heard;

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_DEVICECHANGE) {
    auto* v = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(l);
    EXPECT_EQ(v->dbcv_size, 20u);
    EXPECT_EQ(v->dbcv_devicetype, DWORD(DBT_DEVTYP_VOLUME));
    EXPECT_EQ(v->dbcv_flags, 0);
    g_heard.push_back({m, w, v->dbcv_unitmask, {}});
    return TRUE;
  }
  if (m == kShellMessage) {
    g_heard.push_back({m, static_cast<WPARAM>(l), 0, reinterpret_cast<SHCHANGENOTIFYRECORD*>(w)->item1});
    return 0;
  }
  return DefWindowProcA(h, m, w, l);
}

TEST(ServiceUtil, BroadcastTellsTheShellDriveByDriveThenEveryWindowOnce) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "ServiceUtilTest";
  RegisterClassA(&wc);
  HWND top =
      CreateWindowExA(0, "ServiceUtilTest", "top", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ULONG shell =
      SHChangeNotifyRegister(top, SHCNRF_ShellLevel, SHCNE_DRIVEADD | SHCNE_DRIVEREMOVED, kShellMessage, 0, nullptr);
  ASSERT_NE(shell, 0u);
  struct Case {
    DWORD event;
    int drive;
    DWORD mask;
    std::vector<std::string> paths;
    LONG shellEvent;
    DWORD unitMask;
  } cases[] = {
      {DBT_DEVICEREMOVECOMPLETE, 9, (1u << 3) | (1u << 5), {"D:\\", "F:\\"}, SHCNE_DRIVEREMOVED, (1u << 3) | (1u << 5)},
      {DBT_DEVICEARRIVAL, 4, 0, {"E:\\"}, SHCNE_DRIVEADD, 1u << 4},
  };
  for (const Case& c : cases) {
    g_heard.clear();
    BroadcastVolumeChange(c.event, c.drive, c.mask);
    ASSERT_EQ(g_heard.size(), c.paths.size() + 1) << c.event;
    for (size_t i = 0; i < c.paths.size(); ++i) {
      EXPECT_EQ(g_heard[i].message, kShellMessage);
      EXPECT_EQ(g_heard[i].path, c.paths[i]);
      EXPECT_EQ(g_heard[i].wParam, WPARAM(c.shellEvent));
    }
    EXPECT_EQ(g_heard.back().message, UINT(WM_DEVICECHANGE));
    EXPECT_EQ(g_heard.back().wParam, WPARAM(c.event));
    EXPECT_EQ(g_heard.back().mask, c.unitMask);
  }
  SHChangeNotifyDeregister(shell);
  DestroyWindow(top);
}

}  // namespace
