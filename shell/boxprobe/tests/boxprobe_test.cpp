// IsSafeBox loaded by file name as its callers do, against the driver served
// by this process as the machine's host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <windows.h>
// after the user-mode headers, whose definitions it shares
#include "VDiskControl.h"
#include "VolumeHeader.h"
#include "crypto/rand_pool.h"
#include "nt/devserver.h"
#include "nt/iomgr.h"
#include "vandu/testing/remove_tree.h"

namespace {

using IsSafeBoxFn = int (*)(int);

// Runs the loaded library through four states of one machine: driver absent, driver loaded with
// nothing mounted, one volume mounted, and that volume unmounted. SetUp gives the process its own
// machine root and fetches the exported function once. The test then changes the driver's state
// around that same function pointer, so a remembered answer would fail it.
class Boxprobe : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vandu-boxprobe-XXXXXX";
    root_ = mkdtemp(tmpl);
    // The root has to be in the environment before the layout is made, since that call is given no
    // path.
    setenv("VANDU_MACHINE", root_.c_str(), 1);
    ASSERT_TRUE(vandu::EnsureMachineLayout());
    module_ = LoadLibraryA("Boxprobe.dll");
    ASSERT_NE(module_, nullptr);
    isSafeBox_ = reinterpret_cast<IsSafeBoxFn>(GetProcAddress(module_, "IsSafeBox"));
    ASSERT_NE(isSafeBox_, nullptr);
  }
  void TearDown() override {
    FreeLibrary(module_);
    vandu::test::RemoveTree(root_);
  }
  std::string root_;
  HMODULE module_ = nullptr;
  IsSafeBoxFn isSafeBox_ = nullptr;
};

TEST_F(Boxprobe, AnswersFromTheDriversListAtEachCall) {
  // With no VexDisk device to open, the library's CreateFileA fails and it answers 0 rather than
  // an error.
  for (int d = 0; d < 32; ++d) EXPECT_EQ(isSafeBox_(d), 0) << "driver not loaded";

  ASSERT_EQ(rand_pool_init(), 0);
  ASSERT_EQ(vandu::nt::LoadDriver("mountmgr"), STATUS_SUCCESS);
  ASSERT_EQ(vandu::nt::LoadDriver("VexDisk"), STATUS_SUCCESS);
  ASSERT_TRUE(vandu::nt::StartDeviceServer());
  for (int d = 0; d < 32; ++d) EXPECT_EQ(isSafeBox_(d), 0) << "nothing mounted";

  // 1536 + 32768 = 34304 bytes, zeroed before the header is written at the front.
  std::vector<uint8_t> image(1536 + 32 * 1024);
  CRYPTO_CONTEXT* ctx = nullptr;
  ASSERT_EQ(create_volume_header(image.data(), 1, "boxkey", nullptr, PRF_HMAC_SHA1, nullptr, 0, &ctx, 0), 0);
  crypto_context_free(ctx);
  std::filesystem::create_directories(root_ + "/drives/C/Vandu");
  std::ofstream(root_ + "/drives/C/Vandu/IMAGE1", std::ios::binary)
      .write(reinterpret_cast<char*>(image.data()), long(image.size()));
  HANDLE control = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(control, INVALID_HANDLE_VALUE);
  VDISK_MOUNT_RECORD r{};
  std::u16string path = u"C:\\Vandu\\IMAGE1";
  // Copies the characters without a terminator; the record was zeroed above, so the path still
  // ends in a null.
  std::memcpy(r.wszVolume, path.c_str(), path.size() * 2);
  // Must be the password the header was created with.
  std::strcpy(r.szPassword, "boxkey");
  // Drives count from A = 0, so 4 is E: and only bit 4 of the driver's list may be set.
  r.nDosDriveNo = 4;
  r.bMountManager = 1;
  r.nReservedSize = 1024;
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(control, VDISK_MOUNT, &r, sizeof r, &r, sizeof r, &got, nullptr));
  ASSERT_EQ(r.nResult, 0);
  for (int d = 0; d < 32; ++d) EXPECT_EQ(isSafeBox_(d), d == 4 ? 1 : 0) << d;
  // 36 & 31 = 4, the mounted drive.
  EXPECT_EQ(isSafeBox_(36), 1) << "the low five bits choose the drive";

  VDISK_UNMOUNT_RECORD u{4, 1, 0};
  ASSERT_TRUE(DeviceIoControl(control, VDISK_UNMOUNT, &u, sizeof u, &u, sizeof u, &got, nullptr));
  EXPECT_EQ(u.nReturnCode, 0);
  CloseHandle(control);
  EXPECT_EQ(isSafeBox_(4), 0) << "closed again, without reloading the library";
  // The server stops before the drivers go, and they are unloaded in the reverse of their loading
  // order.
  vandu::nt::StopDeviceServer();
  vandu::nt::UnloadDriver("VexDisk");
  vandu::nt::UnloadDriver("mountmgr");
}

}  // namespace
