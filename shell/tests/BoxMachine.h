// A machine served by the test process itself, with the virtual-disk driver
// loaded and safe boxes made and opened on chosen letters, for the shell
// extensions' tests.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <windows.h>
// after the user-mode headers, whose definitions it shares
#include "VDiskControl.h"
#include "VolumeCreate.h"
#include "crypto/rand_pool.h"
#include "nt/devserver.h"
#include "nt/iomgr.h"
#include "vandu/testing/program_folder.h"
#include "vandu/testing/remove_tree.h"

namespace shelltest {

// One machine for the whole test program (a process keeps the machine it
// first used); the driver, once started, runs until the end.
class BoxMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vandu-shell-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", root_.c_str(), 1);
    vandu::test::UseOwnProgramFolder(root_);
    ASSERT_TRUE(vandu::EnsureMachineLayout());
    ASSERT_EQ(rand_pool_init(), 0);
  }
  static void TearDownTestSuite() {
    if (driver_) {
      vandu::nt::StopDeviceServer();
      vandu::nt::UnloadDriver("VexDisk");
      vandu::nt::UnloadDriver("mountmgr");
      driver_ = false;
    }
    vandu::test::RemoveTree(root_);
  }
  void TearDown() override {
    for (int d = 0; d < 26; ++d)
      if (mounted_ & (1u << d)) Close(d);
  }
  static void StartDriver() {
    if (driver_) return;
    ASSERT_EQ(vandu::nt::LoadDriver("mountmgr"), STATUS_SUCCESS);
    ASSERT_EQ(vandu::nt::LoadDriver("VexDisk"), STATUS_SUCCESS);
    ASSERT_TRUE(vandu::nt::StartDeviceServer());
    driver_ = true;
  }
  // Makes a 2 MiB box with a FAT file system and opens it on drive `drive`.
  void Open(int drive, const char* image) {
    std::filesystem::create_directories(root_ + "/drives/C/Vandu");
    std::string path = std::string("C:\\Vandu\\") + image;
    DeleteFileA(path.c_str());
    ASSERT_EQ(
        CreateVolume(path.c_str(), 2u << 20, "boxkey", 1, PRF_HMAC_SHA1, 1, TRUE, VOLUME_RESERVED_AREA, nullptr, 0),
        CREATE_VOLUME_OK);
    HANDLE control = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    VDISK_MOUNT_RECORD r{};
    std::u16string w = vandu::GbkToWide(path);
    std::memcpy(r.wszVolume, w.c_str(), w.size() * 2);
    std::strcpy(r.szPassword, "boxkey");
    r.nDosDriveNo = drive;
    r.bMountManager = 1;
    r.nReservedSize = VOLUME_RESERVED_AREA;
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(control, VDISK_MOUNT, &r, sizeof r, &r, sizeof r, &got, nullptr));
    CloseHandle(control);
    ASSERT_EQ(r.nResult, 0);
    mounted_ |= 1u << drive;
  }
  void Close(int drive) {
    HANDLE control = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    VDISK_UNMOUNT_RECORD u{drive, 1, 0};
    DWORD got = 0;
    DeviceIoControl(control, VDISK_UNMOUNT, &u, sizeof u, &u, sizeof u, &got, nullptr);
    CloseHandle(control);
    mounted_ &= ~(1u << drive);
  }
  static inline std::string root_;
  static inline bool driver_ = false;
  uint32_t mounted_ = 0;
};

}  // namespace shelltest
