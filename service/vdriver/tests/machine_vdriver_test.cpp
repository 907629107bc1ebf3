// The driver client on a machine: this process is the machine's host (the
// mount manager and VexDisk loaded, their devices served); VIRTUAL_DRIVER
// reaches them through "\\.\VexDisk" like the service does. The volume holds
// a FAT file system made by mkfs.fat, checked through "\\.\E:" by fsck.fat
// and mtools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ServiceUtil.h"
#include "VirtualDriver.h"
// after the user-mode headers, whose definitions it shares
#include "VDiskControl.h"
#include "VolumeHeader.h"
#include "crypto/rand_pool.h"
#include "crypto/sector.h"
#include "nt/devserver.h"
#include "nt/iomgr.h"
#include "win32/hostcall.h"
#include "vandu/testing/outside_run.h"
#include "vandu/testing/remove_tree.h"

namespace {

using fmt_test::Output;
using fmt_test::Shell;

std::string g_root;
constexpr int kE = 4;
constexpr size_t kDataBytes = 4u << 20;
const char* kKeyText = "QhTzWbNcRmYdKpLs";  // a data-key text as the key item makes them
const char* kMarker = "PLAINTEXT-MARKER-0123456789";

class MachineEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/vandu-vdriver-XXXXXX";
    g_root = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", g_root.c_str(), 1);
    ASSERT_TRUE(vandu::EnsureMachineLayout());
    ASSERT_EQ(rand_pool_init(), 0);
    ASSERT_EQ(vandu::nt::LoadDriver("mountmgr"), STATUS_SUCCESS);
    ASSERT_EQ(vandu::nt::LoadDriver("VexDisk"), STATUS_SUCCESS);
    ASSERT_TRUE(vandu::nt::StartDeviceServer());
  }
  void TearDown() override {
    vandu::nt::StopDeviceServer();
    vandu::nt::UnloadDriver("VexDisk");
    vandu::nt::UnloadDriver("mountmgr");
    vandu::test::RemoveTree(g_root);
  }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new MachineEnv);

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
void WriteAll(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
}

// A box image: header under the key text, key block and zero sector, then
// the FAT file system encrypted from sector 3 on.
std::string MakeBox(const std::string& name) {
  std::string fat = g_root + "/fat.img", hello = g_root + "/hello.txt";
  std::filesystem::remove(fat);
  std::ofstream(hello) << kMarker << "\n";
  EXPECT_EQ(Shell("mkfs.fat -C -n VANDUBOX " + fat + " " + std::to_string(kDataBytes / 1024)), 0);
  EXPECT_EQ(Shell("mcopy -i " + fat + " " + hello + " ::HELLO.TXT"), 0);
  std::vector<uint8_t> plain = ReadAll(fat);
  EXPECT_EQ(plain.size(), kDataBytes);
  std::vector<uint8_t> image(1536 + kDataBytes);
  CRYPTO_CONTEXT* ctx = nullptr;
  EXPECT_EQ(create_volume_header(image.data(), 1, kKeyText, nullptr, PRF_HMAC_SHA1, nullptr, 0, &ctx, 0), 0);
  std::memcpy(image.data() + 1536, plain.data(), kDataBytes);
  encrypt_sectors(image.data() + 1536, 3, kDataBytes / 512, ctx->key_schedules, ctx->iv_seed, 1);
  crypto_context_free(ctx);
  std::filesystem::create_directories(g_root + "/drives/C/Vandu");
  std::string host = g_root + "/drives/C/Vandu/" + name;
  WriteAll(host, image);
  return host;
}

// The raw plaintext of the volume through "\\.\E:".
bool VolumeIo(bool write, std::vector<uint8_t>& data) {
  HANDLE h = CreateFileA("\\\\.\\E:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  if (!write) data.assign(kDataBytes, 0);
  bool ok = true;
  constexpr DWORD kChunk = 256 * 1024;
  for (size_t off = 0; ok && off < kDataBytes; off += kChunk) {
    OVERLAPPED ov{};
    ov.Offset = DWORD(off);
    DWORD n = 0;
    BOOL r = write ? WriteFile(h, data.data() + off, kChunk, &n, &ov) : ReadFile(h, data.data() + off, kChunk, &n, &ov);
    if (!r && GetLastError() == ERROR_IO_PENDING) r = GetOverlappedResult(h, &ov, &n, TRUE);
    ok = r && n == kChunk;
  }
  CloseHandle(h);
  return ok;
}

TEST(VirtualDriver, MountsABoxWhoseFatFileSystemIsReadAndWrittenThroughTheDrive) {
  std::string host = MakeBox("IMAGE1");
  struct stat before;
  ASSERT_EQ(stat(host.c_str(), &before), 0);
  VIRTUAL_DRIVER driver;
  ASSERT_EQ(driver.OpenDriver(), 1);
  EXPECT_TRUE(driver.IsPasswordCacheEmpty());
  EXPECT_EQ(VIRTUAL_DRIVER::GetFirstFreeDrive(), 3);

  const VDISK_MOUNT_OPTIONS rw{FALSE, TRUE};
  EXPECT_EQ(driver.MountVolume(nullptr, TRUE, kE, "C:\\Vandu\\IMAGE1", "wrongkey", FALSE, FALSE, rw, 1024, FALSE), -1);
  EXPECT_EQ(driver.MountVolume(nullptr, TRUE, kE, "C:\\Vandu\\IMAGE1", kKeyText, TRUE, FALSE, rw, 1024, FALSE), 1);
  EXPECT_TRUE(driver.IsDriveMounted(kE));
  EXPECT_TRUE(GetLogicalDrives() & (1u << kE));
  EXPECT_EQ(GetDriveTypeA("E:\\"), UINT(DRIVE_REMOVABLE));
  int drive = -1;
  uint64_t size = 0;
  EXPECT_TRUE(driver.IsMountedVolumeByPath("C:\\Vandu\\IMAGE1", &drive, &size));
  EXPECT_EQ(drive, kE);
  EXPECT_EQ(size, kDataBytes);
  EXPECT_EQ(driver.MountVolume(nullptr, TRUE, 5, "C:\\Vandu\\IMAGE1", kKeyText, FALSE, FALSE, rw, 1024, TRUE), -1)
      << "an image already mounted is not mounted again";
  EXPECT_FALSE(driver.IsPasswordCacheEmpty());
  EXPECT_EQ(Output(std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/vdisk_peer"),
            "drives 00000014 type 2 oem mkfs.fat\n")
      << "another process sees the drive and reads its sectors";

  std::vector<uint8_t> plain;
  ASSERT_TRUE(VolumeIo(false, plain));
  std::string dump = g_root + "/dump.img";
  WriteAll(dump, plain);
  EXPECT_EQ(Shell("fsck.fat -n " + dump), 0);
  EXPECT_NE(Output("mdir -i " + dump + " ::").find("HELLO"), std::string::npos);

  // A second file, written back through the drive, survives an unmount.
  std::string second = g_root + "/second.txt";
  std::ofstream(second) << "second file\n";
  ASSERT_EQ(Shell("mcopy -i " + dump + " " + second + " ::SECOND.TXT"), 0);
  plain = ReadAll(dump);
  ASSERT_TRUE(VolumeIo(true, plain));
  int result = -1;
  EXPECT_TRUE(driver.DismountVolume(kE, FALSE, &result));
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(GetLogicalDrives() & (1u << kE));

  std::vector<uint8_t> image = ReadAll(host);
  EXPECT_EQ(std::search(image.begin(), image.end(), kMarker, kMarker + strlen(kMarker)), image.end())
      << "the image holds no plaintext";
  struct stat after;
  ASSERT_EQ(stat(host.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "the image gets its times back";

  // The cached key text opens it with an empty password.
  EXPECT_EQ(driver.MountVolume(nullptr, TRUE, kE, "C:\\Vandu\\IMAGE1", "", FALSE, FALSE, rw, 1024, FALSE), 1);
  ASSERT_TRUE(VolumeIo(false, plain));
  WriteAll(dump, plain);
  EXPECT_EQ(Shell("fsck.fat -n " + dump), 0);
  std::string listing = Output("mdir -i " + dump + " ::");
  EXPECT_NE(listing.find("HELLO"), std::string::npos);
  EXPECT_NE(listing.find("SECOND"), std::string::npos);
  EXPECT_EQ(Output("mtype -i " + dump + " ::SECOND.TXT"), "second file\n");

  DWORD gone = 0;
  driver.DismountAll(nullptr, TRUE, &gone);
  EXPECT_EQ(gone, 1u << kE);
  // Only the wipe request empties the cache: an unmount-all keeps it.
  EXPECT_FALSE(driver.IsPasswordCacheEmpty());
  EXPECT_EQ(driver.MountVolume(nullptr, TRUE, kE, "C:\\Vandu\\IMAGE1", "", FALSE, FALSE, rw, 1024, FALSE), 1);
  EXPECT_TRUE(driver.DismountVolume(kE, FALSE, &result));
  DWORD untouched = 0xABCD;
  driver.DismountAll(nullptr, TRUE, &untouched);
  EXPECT_EQ(untouched, 0xABCDu) << "nothing mounted: no output";

  // The wipe empties the cache: an empty password then mounts nothing.
  HANDLE control = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  DWORD got = 0;
  EXPECT_TRUE(DeviceIoControl(control, VDISK_WIPE_CACHE, nullptr, 0, nullptr, 0, &got, nullptr));
  CloseHandle(control);
  EXPECT_TRUE(driver.IsPasswordCacheEmpty());
  EXPECT_EQ(driver.MountVolume(nullptr, TRUE, kE, "C:\\Vandu\\IMAGE1", "", FALSE, FALSE, rw, 1024, FALSE), 0);
  EXPECT_FALSE(driver.IsDriveMounted(kE));
}

TEST(VirtualDriver, EveryCipherSetWithBothPrfsMountsAndReadsBack) {
  std::filesystem::create_directories(g_root + "/drives/C/Vandu");
  std::string host = g_root + "/drives/C/Vandu/SETS";
  std::vector<uint8_t> plain(20 * 1024);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  VIRTUAL_DRIVER driver;
  ASSERT_EQ(driver.OpenDriver(), 1);
  HANDLE control = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  for (int32_t prf : {PRF_HMAC_SHA1, PRF_HMAC_RIPEMD160}) {
    for (int32_t set = 1; set <= 13; ++set) {
      SCOPED_TRACE(testing::Message() << "set " << set << " prf " << prf);
      std::vector<uint8_t> image(1536 + plain.size());
      CRYPTO_CONTEXT* ctx = nullptr;
      ASSERT_EQ(create_volume_header(image.data(), set, kKeyText, nullptr, prf, nullptr, 0, &ctx, 0), 0);
      std::memcpy(image.data() + 1536, plain.data(), plain.size());
      encrypt_sectors(image.data() + 1536, 3, plain.size() / 512, ctx->key_schedules, ctx->iv_seed, set);
      crypto_context_free(ctx);
      WriteAll(host, image);
      ASSERT_EQ(
          driver.MountVolume(nullptr, TRUE, kE, "C:\\Vandu\\SETS", kKeyText, FALSE, FALSE, {FALSE, FALSE}, 1024, FALSE),
          1);
      VDISK_VOLUME_PROPERTIES_RECORD p{};
      p.driveNo = kE;
      DWORD got = 0;
      ASSERT_TRUE(DeviceIoControl(control, VDISK_VOLUME_PROPERTIES, &p, sizeof p, &p, sizeof p, &got, nullptr));
      EXPECT_EQ(p.cipherSet, set);
      EXPECT_EQ(p.pkcs5, prf);
      HANDLE v = CreateFileA("\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
      ASSERT_NE(v, INVALID_HANDLE_VALUE);
      std::vector<uint8_t> back(plain.size());
      DWORD n = 0;
      EXPECT_TRUE(ReadFile(v, back.data(), DWORD(back.size()), &n, nullptr));
      EXPECT_EQ(back, plain);
      CloseHandle(v);
      int result = -1;
      for (int i = 0; i < 100 && !driver.DismountVolume(kE, FALSE, &result) && result == VDISK_ERR_FILES_OPEN; ++i)
        Sleep(10);
      ASSERT_EQ(result, 0);
    }
  }
  CloseHandle(control);
}

// A hidden volume: its header lies 1,536 bytes before the end behind the
// reserved area, its data right before that header.
TEST(VirtualDriver, HiddenHeaderOpensTheHiddenVolume) {
  constexpr size_t kTotal = 256 * 1024, kHidden = 64 * 1024, kTail = 1024 + 1536;
  std::vector<uint8_t> image(kTotal, 0x3C);
  CRYPTO_CONTEXT* outer = nullptr;
  CRYPTO_CONTEXT* inner = nullptr;
  ASSERT_EQ(create_volume_header(image.data(), 1, "outerKey", nullptr, PRF_HMAC_SHA1, nullptr, 0, &outer, 0), 0);
  ASSERT_EQ(create_volume_header(image.data() + kTotal - kTail, 4, "innerKey", nullptr, PRF_HMAC_SHA1, nullptr, 0,
                                 &inner, kHidden),
            0);
  std::vector<uint8_t> plain(kHidden);
  for (size_t i = 0; i < kHidden; ++i) plain[i] = static_cast<uint8_t>(i ^ (i >> 8));
  const size_t start = kTotal - kHidden - kTail;
  std::memcpy(image.data() + start, plain.data(), kHidden);
  encrypt_sectors(image.data() + start, start / 512, kHidden / 512, inner->key_schedules, inner->iv_seed, 4);
  crypto_context_free(outer);
  crypto_context_free(inner);
  std::filesystem::create_directories(g_root + "/drives/C/Vandu");
  WriteAll(g_root + "/drives/C/Vandu/HIDDEN", image);

  VIRTUAL_DRIVER driver;
  ASSERT_EQ(driver.OpenDriver(), 1);
  HANDLE control = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  VDISK_DRIVE_LIST list{};
  DWORD got = 0;
  ASSERT_EQ(
      driver.MountVolume(nullptr, TRUE, kE, "C:\\Vandu\\HIDDEN", "innerKey", FALSE, FALSE, {FALSE, FALSE}, 1024, FALSE),
      1);
  ASSERT_TRUE(DeviceIoControl(control, VDISK_MOUNT_LIST, nullptr, 0, &list, sizeof list, &got, nullptr));
  EXPECT_EQ(list.hiddenVolume[kE], 1);
  EXPECT_EQ(list.cipherSet[kE], 4);
  EXPECT_EQ(uint64_t(list.diskLength[kE]), kHidden);
  HANDLE v =
      CreateFileA("\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(v, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> back(kHidden);
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(v, back.data(), DWORD(kHidden), &n, nullptr));
  EXPECT_EQ(back, plain);
  CloseHandle(v);
  DWORD gone = 0;
  driver.DismountAll(nullptr, TRUE, &gone);
  EXPECT_EQ(gone, 1u << kE);

  ASSERT_EQ(
      driver.MountVolume(nullptr, TRUE, kE, "C:\\Vandu\\HIDDEN", "outerKey", FALSE, FALSE, {FALSE, FALSE}, 1024, FALSE),
      1);
  ASSERT_TRUE(DeviceIoControl(control, VDISK_MOUNT_LIST, nullptr, 0, &list, sizeof list, &got, nullptr));
  EXPECT_EQ(list.hiddenVolume[kE], 0);
  EXPECT_EQ(uint64_t(list.diskLength[kE]), kTotal - 1536);
  driver.DismountAll(nullptr, TRUE, &gone);
  CloseHandle(control);
}

TEST(VirtualDriver, RefusesTakenLettersAndUnmountsOnlyWhatIsMounted) {
  MakeBox("IMAGE2");
  VIRTUAL_DRIVER driver;
  ASSERT_EQ(driver.OpenDriver(), 1);
  const VDISK_MOUNT_OPTIONS rw{FALSE, FALSE};
  EXPECT_EQ(driver.MountVolume(nullptr, TRUE, 2, "C:\\Vandu\\IMAGE2", kKeyText, FALSE, FALSE, rw, 1024, FALSE), -1);
  EXPECT_EQ(driver.MountVolume(nullptr, TRUE, 26, "C:\\Vandu\\IMAGE2", kKeyText, FALSE, FALSE, rw, 1024, FALSE), -1);
  int result = -1;
  EXPECT_FALSE(driver.DismountVolume(kE, FALSE, &result));
  EXPECT_EQ(result, VDISK_ERR_NOT_MOUNTED);
  EXPECT_EQ(driver.MountVolume(nullptr, TRUE, kE, "C:\\Vandu\\IMAGE2", kKeyText, FALSE, TRUE, rw, 1024, FALSE), 2);
  EXPECT_EQ(GetDriveTypeA("E:\\"), UINT(DRIVE_FIXED));
  EXPECT_TRUE(driver.DismountVolume(kE, FALSE, &result));
}

// The machine's Windows version, "major.minor"; nullptr removes it.
void SetWindowsVersion(const char* version) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (version)
    EXPECT_EQ(RegSetValueExA(key, "CurrentVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                             DWORD(std::strlen(version) + 1)),
              ERROR_SUCCESS);
  else
    RegDeleteValueA(key, "CurrentVersion");
  RegCloseKey(key);
}

// The client reads the Windows version: on Windows 2000 (5.0) a box is
// mounted without telling the mount manager (the drive is its link alone),
// on XP (5.1) and 7 (6.1) the mount manager holds its point. Either way the
// letter is a drive while the box is open and free once it is closed.
// Below version 5 the client stops the process with exit code 1.
TEST(VirtualDriver, WindowsVersionDecidesTheMountManagerAndStopsBelowVersion5) {
  MakeBox("IMAGE4");
  const struct {
    const char* version;
    bool announced;
  } cases[] = {{"5.0", false}, {"5.1", true}, {"6.1", true}};
  const VDISK_MOUNT_OPTIONS rw{FALSE, FALSE};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    SetWindowsVersion(c.version);
    VIRTUAL_DRIVER driver;
    ASSERT_EQ(driver.OpenDriver(), 1);
    ASSERT_EQ(driver.MountVolume(nullptr, TRUE, kE, "C:\\Vandu\\IMAGE4", kKeyText, FALSE, FALSE, rw, 1024, FALSE), 1);
    EXPECT_TRUE(driver.IsDriveMounted(kE));
    EXPECT_TRUE(GetLogicalDrives() >> kE & 1);
    EXPECT_EQ(std::filesystem::exists(g_root + "/mount-points/E"), c.announced);
    int result = -1;
    EXPECT_TRUE(driver.DismountVolume(kE, FALSE, &result));
    EXPECT_FALSE(GetLogicalDrives() >> kE & 1);
    EXPECT_FALSE(std::filesystem::exists(g_root + "/mount-points/E"));
  }
  for (const char* old : {"4.0", "3.51"})
    EXPECT_EXIT(
        {
          SetWindowsVersion(old);
          VIRTUAL_DRIVER driver;
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "")
        << old;
  SetWindowsVersion(nullptr);
}

// Driver devices open in the form the Windows version uses: "\\.\Global\NAME"
// on Windows XP (5.1), "\\.\NAME" on Windows 7 (6.1).
TEST(ServiceUtil, OpenDriverDeviceOnBothWindowsVersions) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const char* version : {"5.1", "6.1"}) {
    ASSERT_EQ(RegSetValueExA(key, "CurrentVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(GetVersion() & 0xFFFF, DWORD(version[0] - '0') | DWORD(version[2] - '0') << 8);
    HANDLE h = nullptr;
    EXPECT_TRUE(OpenDriverDevice("VexDisk", &h)) << version;
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint32_t in = 0, out = 0;
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(h, VDISK_DRIVER_VERSION, &in, 4, &out, 4, &got, nullptr));
    EXPECT_EQ(out, VDISK_INTERFACE_VERSION);
    CloseHandle(h);
    EXPECT_TRUE(OpenDriverDevice("VexDisk", nullptr)) << "a presence test";
    h = nullptr;
    EXPECT_FALSE(OpenDriverDevice("morvane_netguard", &h)) << "not loaded here";
    EXPECT_EQ(h, nullptr);
  }
  RegDeleteValueA(key, "CurrentVersion");
  RegCloseKey(key);
}

// Last of the tests: from here on a machine host runs beside this process.
// Another program's top-level window hears the drive arrive when a box is
// opened and go when every box is closed; quiet operations say nothing.
TEST(DriveChangeBroadcast, AnotherProgramsWindowHearsDrivesArriveAndGo) {
  MakeBox("IMAGE3");
  VIRTUAL_DRIVER driver;
  ASSERT_EQ(driver.OpenDriver(), 1);
  // Broadcasts between programs go through the machine host (opened after
  // the driver: device opens then go to the host's drivers).
  ASSERT_TRUE(vandu::hostcall::EnsureHost());
  const std::string log = g_root + "/probe.log";
  std::filesystem::remove(log);
  ASSERT_EQ(
      std::system((std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/vdriver_window_probe " + log + " &").c_str()),
      0);
  auto lines = [&] {
    std::vector<std::string> out;
    std::ifstream f(log);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  };
  // Once its window listens, a plain broadcast (DBT_DEVNODES_CHANGED) reaches it.
  bool heard = false;
  for (int i = 0; i < 150 && !heard; ++i) {
    DWORD_PTR r = 0;
    SendMessageTimeoutA(HWND_BROADCAST, WM_DEVICECHANGE, 0x0007, 0, SMTO_NORMAL, 500, &r);
    heard = !lines().empty();
    if (!heard) Sleep(100);
  }
  ASSERT_TRUE(heard) << "the probe's window never heard a broadcast";
  const size_t ready = lines().size();

  const VDISK_MOUNT_OPTIONS rw{FALSE, FALSE};
  ASSERT_EQ(driver.MountVolume(nullptr, TRUE, kE, "C:\\Vandu\\IMAGE3", kKeyText, FALSE, FALSE, rw, 1024, FALSE), 1);
  DWORD gone = 0;
  driver.DismountAll(nullptr, TRUE, &gone);
  ASSERT_EQ(gone, 1u << kE);
  ASSERT_EQ(driver.MountVolume(nullptr, FALSE, kE, "C:\\Vandu\\IMAGE3", kKeyText, FALSE, FALSE, rw, 1024, FALSE), 1);
  driver.DismountAll(nullptr, FALSE, &gone);
  EXPECT_EQ(gone, 1u << kE);
  driver.DismountAll(nullptr, FALSE, &gone);  // nothing mounted: nothing to tell
  // The broadcasts return once the window has handled them.
  std::vector<std::string> seen = lines();
  std::ofstream(log + ".stop") << "";
  seen.erase(seen.begin(), seen.begin() + long(ready));
  while (!seen.empty() && seen.front() == "7 0 0") seen.erase(seen.begin());  // late readiness probes
  EXPECT_EQ(seen, (std::vector<std::string>{"8000 2 10", "8004 2 10"}));
  EXPECT_TRUE(vandu::hostcall::StopHost());
}

}  // namespace
