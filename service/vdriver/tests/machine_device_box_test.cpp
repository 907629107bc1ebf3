// A box on a USB flash disk's sectors, on a booted machine: the disk's
// volume locked and dismounted, the box written over its sectors through
// the disk, opened by the driver client on "\Device\HarddiskN\Partition1"
// as the service opens a box on a device, its files written and read
// through its drive, closed and opened again; a path that names no device
// is refused clearly, and a disk pulled out under an open box fails its I/O
// without taking anything down.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "VirtualDriver.h"
#include "win32/setupapi.h"
// after the user-mode headers, whose definitions it shares
#include "VDiskControl.h"
#include "VolumeHeader.h"
#include "crypto/rand_pool.h"
#include "crypto/sector.h"
#include "vandu/testing/outside_run.h"
#include "vandu/testing/fresh_machine.h"
#include "vandu/testing/machine_tool.h"
#include "vandu/testing/wait.h"

namespace {

using fmt_test::Shell;

constexpr uint64_t kDiskBytes = 64ull << 20;  // the simulated flash disk's size
constexpr DWORD kLockVolume = 0x00090018, kDismountVolume = 0x00090020;
constexpr DWORD kDeviceNumber = 0x002D1080;  // IOCTL_STORAGE_GET_DEVICE_NUMBER
const char* kKeyText = "QhTzWbNcRmYdKpLs";
const char* kMarker = "PLAINTEXT-ON-THE-FLASH-DISK";

char LetterOf(const std::string& id) {
  const std::string list = Tool("devices");
  size_t at = list.find(id + "  ");
  size_t colon = at == std::string::npos ? at : list.find(':', at);
  return colon != std::string::npos && colon < list.find('\n', at) ? list[colon - 1] : 0;
}

// A box filling the disk: header, key block, zero sector, then a FAT file
// system made by mkfs.fat, encrypted from sector 3 on.
std::vector<char> MakeBox(const std::string& root) {
  const std::string fat = root + "/box-plain.img";
  const uint64_t data = kDiskBytes - 1536;
  EXPECT_EQ(Shell("truncate -s " + std::to_string(data) + " " + fat + " && mkfs.fat -n DISKBOX " + fat), 0);
  std::ifstream in(fat, std::ios::binary);
  std::vector<char> plain((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(plain.size(), data);
  std::vector<char> image(kDiskBytes);
  CRYPTO_CONTEXT* ctx = nullptr;
  EXPECT_EQ(create_volume_header(reinterpret_cast<uint8_t*>(image.data()), 1, kKeyText, nullptr, PRF_HMAC_SHA1, nullptr,
                                 0, &ctx, 0),
            0);
  std::memcpy(image.data() + 1536, plain.data(), data);
  encrypt_sectors(reinterpret_cast<uint8_t*>(image.data()) + 1536, 3, data / 512, ctx->key_schedules, ctx->iv_seed, 1);
  crypto_context_free(ctx);
  return image;
}

HANDLE OpenDisk(char letter) {
  const std::string name = std::string("\\\\.\\") + letter + ":";
  return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

bool WriteAt(HANDLE h, const std::vector<char>& data) {
  constexpr DWORD kChunk = 1 << 20;
  for (uint64_t off = 0; off < data.size(); off += kChunk) {
    OVERLAPPED ov{};
    ov.Offset = DWORD(off);
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, kChunk, &n, &ov) || n != kChunk) return false;
  }
  return FlushFileBuffers(h);
}

bool PutFile(const std::string& path, const std::string& text) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  bool ok = WriteFile(f, text.data(), DWORD(text.size()), &n, nullptr) && n == text.size() && FlushFileBuffers(f);
  CloseHandle(f);
  return ok;
}
std::string GetFile(const std::string& path) {
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "<missing>";
  std::string out(1 << 16, '\0');
  DWORD n = 0;
  if (!ReadFile(f, out.data(), DWORD(out.size()), &n, nullptr)) n = 0;
  CloseHandle(f);
  out.resize(n);
  return out;
}

bool StartDriver(const char* name) {
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return false;
  const std::string path = std::string("C:\\WINDOWS\\system32\\drivers\\") + name + ".sys";
  SC_HANDLE s = CreateServiceA(scm, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                               SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  bool ok = s && StartServiceA(s, 0, nullptr);
  if (s) CloseServiceHandle(s);
  CloseServiceHandle(scm);
  return ok;
}

TEST(DeviceBox, ABoxOnAFlashDiskOpensWritesAndSurvivesItsDisk) {
  vandu::test::BootedMachine machine("vandu-devicebox");
  ASSERT_TRUE(machine.booted);
  ASSERT_EQ(rand_pool_init(), 0);
  ASSERT_TRUE(StartDriver("VexDisk")) << GetLastError();
  ASSERT_EQ(Tool("plug usbdisk --id UD1"), "UD1");
  const char disk = LetterOf("UD1");
  ASSERT_NE(disk, 0);

  // The box goes onto the disk's sectors once its volume is off them.
  HANDLE h = OpenDisk(disk);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  STORAGE_DEVICE_NUMBER number{};
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, kDeviceNumber, nullptr, 0, &number, sizeof number, &got, nullptr));
  ASSERT_TRUE(DeviceIoControl(h, kLockVolume, nullptr, 0, nullptr, 0, &got, nullptr));
  ASSERT_TRUE(DeviceIoControl(h, kDismountVolume, nullptr, 0, nullptr, 0, &got, nullptr));
  ASSERT_TRUE(WriteAt(h, MakeBox(machine.root)));
  CloseHandle(h);
  const std::string partition = "\\Device\\Harddisk" + std::to_string(number.DeviceNumber) + "\\Partition1";

  VIRTUAL_DRIVER driver;
  ASSERT_EQ(driver.OpenDriver(), 1);
  const int drive = VIRTUAL_DRIVER::GetFirstFreeDrive();
  ASSERT_GT(drive, disk - 'A');
  const std::string root = std::string(1, char('A' + drive)) + ":\\";
  const VDISK_MOUNT_OPTIONS rw{FALSE, TRUE};

  // Names that are no device of this machine are refused as not found;
  // nothing is left behind.
  HANDLE control = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  for (const char16_t* bad : {u"\\Device\\Harddisk9\\Partition1", u"\\Device\\Floppy0"}) {
    VDISK_MOUNT_RECORD rec{};
    std::u16string path(bad);
    std::memcpy(rec.wszVolume, path.data(), path.size() * 2);
    std::strcpy(rec.szPassword, kKeyText);
    rec.nPasswordLen = int32_t(std::strlen(kKeyText));
    rec.nDosDriveNo = drive;
    rec.bMountManager = 1;
    rec.nReservedSize = 1024;
    EXPECT_FALSE(DeviceIoControl(control, VDISK_MOUNT, &rec, sizeof rec, &rec, sizeof rec, &got, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(driver.MountVolume(nullptr, TRUE, drive, std::string(path.begin(), path.end()).c_str(), kKeyText, FALSE,
                                 FALSE, rw, 1024, FALSE),
              -1);
    EXPECT_FALSE(driver.IsDriveMounted(drive));
  }
  CloseHandle(control);
  EXPECT_EQ(driver.MountVolume(nullptr, TRUE, drive, partition.c_str(), "wrongkey", FALSE, FALSE, rw, 1024, FALSE), -1);

  ASSERT_EQ(driver.MountVolume(nullptr, TRUE, drive, partition.c_str(), kKeyText, FALSE, FALSE, rw, 1024, FALSE), 1);
  int shown = -1;
  uint64_t size = 0;
  EXPECT_TRUE(driver.IsMountedVolumeByPath(partition.c_str(), &shown, &size));
  EXPECT_EQ(size, kDiskBytes - 1536);
  const std::string text = std::string(kMarker) + "\n" + std::string(20000, 'x');
  ASSERT_TRUE(vandu::test::WaitUntil([&] { return PutFile(root + "NOTE.TXT", text); }))
      << "the box's drive takes files";
  EXPECT_EQ(GetFile(root + "NOTE.TXT"), text);
  int result = -1;
  ASSERT_TRUE(driver.DismountVolume(drive, FALSE, &result));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(GetFile(root + "NOTE.TXT"), "<missing>");

  // The disk holds ciphertext only; the box opens again with the file.
  const std::string raw = machine.root + "/devices/UD1.disk";
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes.size(), kDiskBytes);
  EXPECT_EQ(bytes.find(kMarker), std::string::npos) << "no plaintext on the disk";
  ASSERT_EQ(driver.MountVolume(nullptr, TRUE, drive, partition.c_str(), kKeyText, FALSE, FALSE, rw, 1024, FALSE), 1);
  EXPECT_TRUE(vandu::test::WaitUntil([&] { return GetFile(root + "NOTE.TXT") == text; })) << "the file is back";

  // Pulled out under the open box: its I/O fails, the machine goes on.
  ASSERT_EQ(Tool("unplug UD1"), "");
  EXPECT_FALSE(PutFile(root + "LATE.TXT", std::string(200000, 'y'))) << "no write reaches a disk that is gone";
  EXPECT_TRUE(driver.DismountVolume(drive, TRUE, &result));
  EXPECT_FALSE(driver.IsDriveMounted(drive));
  EXPECT_NE(Tool("devices").find("UD1  usbdisk  unplugged"), std::string::npos) << "the host still answers";
}

}  // namespace
