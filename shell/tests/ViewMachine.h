// A machine for tests of the file view: VexDisk started, the shell
// extensions registered as the installer leaves them, a box that can be
// opened on E:, and the view started on a test display.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>
// after the user-mode headers, whose definitions it shares
#include "VDiskControl.h"
#include "VolumeCreate.h"
#include "crypto/rand_pool.h"
#include "Installed.h"
#include "vandu/testing/program_folder.h"
#include "vandu/ui_session.h"
#include "win32/service.h"

class ViewMachine : public ::testing::Test {
 protected:
  // `name` names the machine's temporary folder.
  explicit ViewMachine(std::string name) : name_(std::move(name)) {}
  void SetUp() override {
    build_ = std::getenv("VANDU_BUILD_DIR");
    std::string tmpl = "/tmp/" + name_ + "-XXXXXX";
    root_ = mkdtemp(tmpl.data());
    setenv("VANDU_MACHINE", root_.c_str(), 1);
    vandu::test::UseOwnProgramFolder(root_);
    scm_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);  // boots the machine
    ASSERT_NE(scm_, nullptr);
    driver_ = CreateServiceA(scm_, "VexDisk", "VexDisk", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                             SERVICE_SYSTEM_START, SERVICE_ERROR_NORMAL, "C:\\WINDOWS\\system32\\drivers\\VexDisk.sys",
                             nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(driver_, nullptr) << GetLastError();
    ASSERT_TRUE(StartServiceA(driver_, 0, nullptr)) << GetLastError();
    // What the installer leaves: both extensions registered, the context
    // menu associated with files and folders.
    ASSERT_EQ(shelltest::CallExport("MorvaneShell.dll", "DllRegisterServer"), S_OK);
    shelltest::InstallMenuHandler();
  }
  void TearDown() override {
    if (box_) {
      HANDLE control = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      VDISK_UNMOUNT_RECORD u{4, 1, 0};
      DWORD got = 0;
      DeviceIoControl(control, VDISK_UNMOUNT, &u, sizeof u, &u, sizeof u, &got, nullptr);
      CloseHandle(control);
    }
    if (view_ > 0) {
      kill(view_, SIGTERM);
      waitpid(view_, nullptr, 0);
    }
    if (driver_) CloseServiceHandle(driver_);
    if (scm_) CloseServiceHandle(scm_);
    EXPECT_EQ(std::system((build_ + "/bin/vmachine stop").c_str()), 0);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void OpenBox() {
    ASSERT_EQ(rand_pool_init(), 0);
    ASSERT_TRUE(CreateDirectoryA("C:\\Vandu", nullptr));
    ASSERT_EQ(CreateVolume("C:\\Vandu\\IMAGE1", 4u << 20, "boxkey", 1, PRF_HMAC_SHA1, 1, TRUE, VOLUME_RESERVED_AREA,
                           nullptr, 0),
              CREATE_VOLUME_OK);
    HANDLE control = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
    VDISK_MOUNT_RECORD r{};
    std::u16string w = u"C:\\Vandu\\IMAGE1";
    std::memcpy(r.wszVolume, w.c_str(), w.size() * 2);
    std::strcpy(r.szPassword, "boxkey");
    r.nDosDriveNo = 4;
    r.bMountManager = 1;
    r.nReservedSize = VOLUME_RESERVED_AREA;
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(control, VDISK_MOUNT, &r, sizeof r, &r, sizeof r, &got, nullptr));
    CloseHandle(control);
    ASSERT_EQ(r.nResult, 0);
    box_ = true;
  }
  void StartView(const vandu::ui::XSession& x, const std::string& folder) {
    std::vector<std::string> argv{build_ + "/bin/shellview"};
    if (!folder.empty()) argv.push_back(folder);
    view_ = x.Start(argv);
  }
  std::string name_, build_, root_;
  SC_HANDLE scm_ = nullptr, driver_ = nullptr;
  bool box_ = false;
  pid_t view_ = -1;
};
