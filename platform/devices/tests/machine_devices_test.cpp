// The device manager on a booted machine: devices plugged and pulled with
// the machine tool, seen through SetupAPI and the configuration manager,
// their notifications, SCSI pass-through and storage queries, share modes,
// injected faults and removal through the device installer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "vandu/testing/fresh_machine.h"
#include "vandu/testing/machine_tool.h"
#include "vandu/testing/scsi_pass_through.h"
#include "crypto/rand_pool.h"
#include "rand_pool_internal.h"
#include "win32/hostcall.h"
#include "win32/setupapi.h"
#include "win32/statistics.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Interfaces(const GUID& g) {
  std::vector<std::string> out;
  HDEVINFO set = SetupDiGetClassDevsA(&g, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_NE(set, INVALID_HANDLE_VALUE_DEVINFO);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &g, i, &data); ++i) {
    DWORD need = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<char> b(need);
    auto* d = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(b.data());
    d->cbSize = sizeof *d;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, d, need - 1, nullptr, nullptr));
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, d, need, nullptr, nullptr));
    out.emplace_back(d->DevicePath);
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

// Window notifications are delivered here in place of a window.
struct Delivered {
  UINT msg;
  WPARAM type;
  GUID cls;
  std::string name;
};
std::mutex g_mutex;
std::vector<Delivered> g_delivered;
LONG_PTR Sink(HWND, UINT msg, UINT_PTR wParam, LONG_PTR lParam) {
  auto* r = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
  std::lock_guard lock(g_mutex);
  g_delivered.push_back({msg, wParam, r->dbcc_classguid, r->dbcc_name});
  EXPECT_EQ(r->dbcc_size, offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) + std::strlen(r->dbcc_name) + 1);
  return 1;
}
bool WaitFor(size_t n) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(g_mutex);
      if (g_delivered.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class Devices : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new vandu::test::BootedMachine("vandu-devices");
    ASSERT_TRUE(machine_->booted);
  }
  static void TearDownTestSuite() { delete machine_; }
  static vandu::test::BootedMachine* machine_;
};
vandu::test::BootedMachine* Devices::machine_;

TEST_F(Devices, PlugEnumerateQueryAndPull) {
  vandu::SetDeviceMessageSink(Sink);
  DEV_BROADCAST_DEVICEINTERFACE_A filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = GUID_DEVINTERFACE_DISK;
  HDEVNOTIFY n = RegisterDeviceNotificationA(reinterpret_cast<HANDLE>(0x1234), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(n, nullptr) << GetLastError();
  // A bad filter is refused.
  DEV_BROADCAST_DEVICEINTERFACE_A bad = filter;
  bad.dbcc_devicetype = DBT_DEVTYP_VOLUME;
  EXPECT_EQ(RegisterDeviceNotificationA(reinterpret_cast<HANDLE>(0x1234), &bad, 0), nullptr);

  int status = 0;
  EXPECT_EQ(Tool("plug ramkey --password pw --id DISK1 --serial S1", &status), "DISK1");
  ASSERT_EQ(status, 0);
  EXPECT_NE(Tool("plug nosuchkind", &status).find("no device kind"), std::string::npos);
  EXPECT_EQ(status, 1);
  // A key password has at most 8 characters, as the console takes it.
  for (const char* kind : {"ramkey", "chipsbank", "alcor", "pellar-usb", "sorrel", "jxkey", "kvdrmkey", "backupkey"}) {
    EXPECT_NE(Tool(std::string("plug ") + kind + " --password 123456789", &status).find("at most 8"), std::string::npos)
        << kind;
    EXPECT_EQ(status, 1) << kind;
  }

  auto paths = Interfaces(GUID_DEVINTERFACE_DISK);
  ASSERT_EQ(paths.size(), 1u);
  const std::string path = paths[0];
  EXPECT_EQ(path,
            "\\\\?\\usbstor#disk&ven_kt.mrv&prod_flashkey-2.4&rev_1.00#s1&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  ASSERT_TRUE(WaitFor(1));
  {
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_delivered[0].msg, static_cast<UINT>(WM_DEVICECHANGE));
    EXPECT_EQ(g_delivered[0].type, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
    EXPECT_TRUE(g_delivered[0].cls == GUID_DEVINTERFACE_DISK);
    EXPECT_EQ(g_delivered[0].name, path);
  }
  EXPECT_TRUE(Interfaces(GUID_DEVINTERFACE_HID).empty());

  // ---- device nodes: ids, parent and child ----
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  std::vector<std::string> ids;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    char id[MAX_DEVICE_ID_LEN];
    ASSERT_TRUE(SetupDiGetDeviceInstanceIdA(set, &info, id, sizeof id, nullptr));
    ids.push_back(id);
    if (i == 1) {
      DWORD need = 0;
      EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, nullptr, nullptr, 0, &need));
      std::vector<char> b(need);
      ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_HARDWAREID, nullptr,
                                                    reinterpret_cast<PBYTE>(b.data()), need, nullptr));
      EXPECT_STREQ(b.data(), "USBSTOR\\DiskKT.Mrvflashkey-2.41.00");
      EXPECT_EQ(b[need - 1], 0);
      EXPECT_EQ(b[need - 2], 0);  // a multi-string ends in two NULs
      DEVINST parent = 0, child = 0;
      ASSERT_EQ(CM_Get_Parent(&parent, info.DevInst, 0), static_cast<CONFIGRET>(CR_SUCCESS));
      ASSERT_EQ(CM_Get_Child(&child, parent, 0), static_cast<CONFIGRET>(CR_SUCCESS));
      EXPECT_EQ(child, info.DevInst);
      char pid[MAX_DEVICE_ID_LEN] = {};
      ULONG size = 0;
      ASSERT_EQ(CM_Get_Device_ID_Size(&size, parent, 0), static_cast<CONFIGRET>(CR_SUCCESS));
      EXPECT_EQ(CM_Get_Device_IDA(parent, pid, size - 1, 0), static_cast<CONFIGRET>(CR_BUFFER_SMALL));
      ASSERT_EQ(CM_Get_Device_IDA(parent, pid, sizeof pid, 0), static_cast<CONFIGRET>(CR_SUCCESS));
      EXPECT_STREQ(pid, "USB\\VID_0204&PID_6025\\S1");
      EXPECT_EQ(CM_Get_Parent(&child, parent, 0), static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
      EXPECT_EQ(CM_Get_Sibling(&child, info.DevInst, 0), static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  // The disk's volume is its child.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "USB\\VID_0204&PID_6025\\S1", "USBSTOR\\Disk&Ven_KT.Mrv&Prod_flashkey-2.4&Rev_1.00\\S1&0",
                     "STORAGE\\Volume\\_??_USBSTOR#Disk&Ven_KT.Mrv&Prod_flashkey-2.4&Rev_1.00#S1&0"}));

  // ---- the disk: INQUIRY, storage queries, share modes ----
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  // The first open shares no writing: a second that writes is refused.
  EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  vandu::test::ScsiReply inq = vandu::test::ScsiPassThrough(h, {0x12, 0, 0, 0, 36, 0}, true, std::vector<UCHAR>(36), 3);
  ASSERT_TRUE(inq.Sent());
  EXPECT_EQ(inq.status, 0);
  ASSERT_EQ(inq.data.size(), 36u);
  EXPECT_EQ(std::string(inq.data.begin() + 8, inq.data.end()), "KT.Mrv  flashkey-2.4    1.00");
  EXPECT_EQ(inq.data[1], 0x80);  // removable

  STORAGE_DEVICE_NUMBER number{};
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &got, nullptr));
  EXPECT_EQ(number.DeviceType, static_cast<DWORD>(FILE_DEVICE_DISK));
  EXPECT_GE(number.DeviceNumber, 1u);
  STORAGE_PROPERTY_QUERY query{StorageDeviceProperty, PropertyStandardQuery, {0}};
  char desc[256] = {};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, desc, sizeof desc, &got, nullptr));
  auto* d = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(desc);
  EXPECT_TRUE(d->RemovableMedia);
  EXPECT_EQ(d->BusType, static_cast<DWORD>(BusTypeUsb));
  EXPECT_STREQ(desc + d->VendorIdOffset, "KT.Mrv  ");
  EXPECT_STREQ(desc + d->SerialNumberOffset, "S1");

  // ---- its volume: a removable drive, the letter opens the disk, MountedDevices ----
  const std::string listing = Tool("devices");
  const size_t colon = listing.find(':', listing.find("DISK1"));
  ASSERT_NE(colon, std::string::npos) << listing;
  const char letter = listing[colon - 1];
  const std::string rootPath = std::string(1, letter) + ":\\";
  EXPECT_EQ(GetDriveTypeA(rootPath.c_str()), static_cast<UINT>(DRIVE_REMOVABLE));
  HANDLE volume = CreateFileA((std::string("\\\\.\\") + letter + ":").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  STORAGE_DEVICE_NUMBER viaLetter{};
  ASSERT_TRUE(DeviceIoControl(volume, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &viaLetter, sizeof viaLetter, &got,
                              nullptr));
  EXPECT_EQ(viaLetter.DeviceNumber, number.DeviceNumber);
  CloseHandle(volume);
  HKEY mounted;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\MountedDevices", 0, KEY_READ, &mounted), ERROR_SUCCESS);
  char16_t value[300] = {};
  DWORD type = 0, size = sizeof value;
  ASSERT_EQ(RegQueryValueExA(mounted, (std::string("\\DosDevices\\") + letter + ":").c_str(), nullptr, &type,
                             reinterpret_cast<BYTE*>(value), &size),
            ERROR_SUCCESS);
  RegCloseKey(mounted);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  const std::string target = "\\??\\" + path.substr(4);
  EXPECT_EQ(std::u16string(value, size / 2), std::u16string(target.begin(), target.end()));
  const std::string file = rootPath + "kept.txt";
  HANDLE f = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  CloseHandle(f);

  // ---- pass-through table: commands and injected faults ----
  struct Case {
    const char* fault;
    std::vector<UCHAR> cdb;
    bool in;
    size_t length;
    UCHAR status;
    size_t returned;
    UCHAR senseKey;
  };
  const Case cases[] = {
      {nullptr, {0x00, 0, 0, 0, 0, 0}, true, 0, 0, 0, 0},                      // TEST UNIT READY
      {nullptr, {0x12, 0, 0, 0, 8, 0}, true, 36, 0, 8, 0},                     // allocation length honoured
      {nullptr, {0x5A, 0, 0, 0, 0, 0}, true, 16, 2, 0, 0x05},                  // unknown command
      {nullptr, {0xF0, 0x03, 0, 0, 0, 0, 0, 1, 0, 0}, true, 512, 2, 0, 0x07},  // private area locked
      {"short-inquiry", {0x12, 0, 0, 0, 36, 0}, true, 36, 0, 5, 0},
      {"check-condition", {0x12, 0, 0, 0, 36, 0}, true, 36, 2, 0, 0x04},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault ? c.fault : "command " + std::to_string(c.cdb[0]));
    if (c.fault) {
      ASSERT_EQ(Tool(std::string("fault DISK1 ") + c.fault), "");
    }
    vandu::test::ScsiReply r = vandu::test::ScsiPassThrough(h, c.cdb, c.in, std::vector<UCHAR>(c.length), 3);
    EXPECT_TRUE(r.Sent());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.transferred, c.returned);
    EXPECT_EQ(r.data.size(), c.returned);
    if (c.status == 2) {
      ASSERT_GE(r.sense.size(), 14u);
      EXPECT_EQ(r.sense[2], c.senseKey);
    }
  }
  // A header of the wrong length is refused outright.
  SCSI_PASS_THROUGH wrong{};
  wrong.Length = 44;
  wrong.CdbLength = 6;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, &wrong, sizeof wrong, &wrong, sizeof wrong, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // ---- pulled out: the open handle fails, the interface is gone ----
  ASSERT_EQ(Tool("unplug DISK1"), "");
  EXPECT_EQ(vandu::test::ScsiPassThrough(h, {0x00, 0, 0, 0, 0, 0}, true, {}, 3).error,
            static_cast<DWORD>(ERROR_DEV_NOT_EXIST));
  CloseHandle(h);
  EXPECT_TRUE(Interfaces(GUID_DEVINTERFACE_DISK).empty());
  ASSERT_TRUE(WaitFor(2));
  {
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_delivered[1].type, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
    EXPECT_EQ(g_delivered[1].name, path);
  }
  EXPECT_NE(Tool("devices").find("DISK1  ramkey  unplugged"), std::string::npos);
  EXPECT_EQ(GetDriveTypeA(rootPath.c_str()), static_cast<UINT>(DRIVE_NO_ROOT_DIR));

  // ---- back in, then removed through the device installer ----
  ASSERT_EQ(Tool("plug DISK1"), "DISK1");
  ASSERT_EQ(Interfaces(GUID_DEVINTERFACE_DISK), std::vector<std::string>{path});
  EXPECT_NE(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);  // the same letter, the same files
  set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
  SP_REMOVEDEVICE_PARAMS params{};
  params.ClassInstallHeader.cbSize = sizeof params.ClassInstallHeader;
  params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
  params.Scope = DI_REMOVEDEVICE_GLOBAL;
  EXPECT_FALSE(SetupDiCallClassInstaller(DIF_REMOVE, set, &info));  // no parameters set yet
  ASSERT_TRUE(SetupDiSetClassInstallParamsA(set, &info, &params.ClassInstallHeader, sizeof params));
  ASSERT_TRUE(SetupDiCallClassInstaller(DIF_REMOVE, set, &info)) << GetLastError();
  SP_DEVINSTALL_PARAMS_A install{};
  install.cbSize = sizeof install;
  ASSERT_TRUE(SetupDiGetDeviceInstallParamsA(set, &info, &install));
  EXPECT_EQ(install.Flags & (DI_NEEDREBOOT | DI_NEEDRESTART), 0u);
  SetupDiDestroyDeviceInfoList(set);
  EXPECT_TRUE(Interfaces(GUID_DEVINTERFACE_DISK).empty());
  ASSERT_TRUE(WaitFor(4));
  EXPECT_TRUE(UnregisterDeviceNotification(n));
  EXPECT_FALSE(UnregisterDeviceNotification(n));
}

// The command-protocol key's USB form through its stand-in driver.
HANDLE OpenDrive(int number, DWORD access) {
  const std::string name = "\\\\.\\PhysicalDrive" + std::to_string(number);
  return CreateFileA(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

TEST_F(Devices, PhysicalDrivesAndTheSystemDiskCounters) {
  // Disk 0: performance counters only, its sectors out of reach.
  EXPECT_EQ(OpenDrive(0, GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  HANDLE system = OpenDrive(0, 0);
  ASSERT_NE(system, INVALID_HANDLE_VALUE);
  DISK_PERFORMANCE first{}, second{};
  DWORD got = 0;
  EXPECT_FALSE(
      DeviceIoControl(system, IOCTL_DISK_PERFORMANCE, nullptr, 0, &first, DISK_PERFORMANCE_BYTES - 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(
      DeviceIoControl(system, IOCTL_DISK_PERFORMANCE, nullptr, 0, &first, DISK_PERFORMANCE_BYTES, &got, nullptr));
  EXPECT_EQ(got, static_cast<DWORD>(DISK_PERFORMANCE_BYTES));
  EXPECT_EQ(std::u16string(first.StorageManagerName, 8), u"PhysDisk");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(DeviceIoControl(system, IOCTL_DISK_PERFORMANCE, nullptr, 0, &second, sizeof second, &got, nullptr));
  EXPECT_GT(second.QueryTime.QuadPart, first.QueryTime.QuadPart);
  EXPECT_GE(second.BytesRead.QuadPart, first.BytesRead.QuadPart);
  EXPECT_GE(second.WriteCount, first.WriteCount);
  EXPECT_FALSE(
      DeviceIoControl(system, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &first, sizeof first, &got, nullptr));
  CloseHandle(system);

  // A storage device is the physical drive of its device number while plugged in.
  ASSERT_EQ(Tool("plug ramkey --password pw --id PD1 --serial P1"), "PD1");
  int found = 0;
  for (int n = 1; n < 16 && !found; ++n) {
    HANDLE h = OpenDrive(n, 0);
    if (h == INVALID_HANDLE_VALUE) continue;
    STORAGE_DEVICE_NUMBER number{};
    if (DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &got, nullptr) &&
        number.DeviceNumber == static_cast<DWORD>(n))
      found = n;
    CloseHandle(h);
  }
  ASSERT_NE(found, 0);
  ASSERT_EQ(Tool("unplug PD1"), "");
  EXPECT_EQ(OpenDrive(found, 0), INVALID_HANDLE_VALUE);
}

TEST_F(Devices, EntropyPoolPollsTheMachinesDrivesAndNetworkStatistics) {
  ASSERT_EQ(rand_pool_init(), 0);
  const auto before = rand_pool_detail::stats();
  uint8_t bytes[64];
  ASSERT_EQ(rand_get_bytes(bytes, sizeof bytes, 1), 0);
  const auto after = rand_pool_detail::stats();
  EXPECT_EQ(after.disk_polls, before.disk_polls + 1);  // disk 0; no storage device is plugged in
  LPBYTE block = nullptr;
  if (NetStatisticsGet(nullptr, SERVICE_WORKSTATION, 0, 0, &block) == NERR_Success) {
    NetApiBufferFree(block);
    EXPECT_EQ(after.net_statistics, before.net_statistics + 1);  // through netapi32.dll
  }
  rand_pool_stop();
}

TEST_F(Devices, CommandKeyOverItsUsbDriver) {
  ASSERT_EQ(Tool("plug pellar-usb --password pw1 --identity ID-7 --id CMD1 --serial C1"), "CMD1");
  const GUID cls = {0x25C8BE3E, 0x184F, 0x4E06, {0x9A, 0x4E, 0x5D, 0x03, 0x6F, 0xD1, 0x0C, 0x8C}};
  auto paths = Interfaces(cls);
  ASSERT_EQ(paths.size(), 1u);
  HANDLE h = CreateFileA(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  UCHAR version[8] = {0xC0, 0x18, 0, 0, 0, 0, 2, 0}, answer[2] = {};
  DWORD got = 0;
  ASSERT_TRUE(DeviceIoControl(h, 0x80002010, version, 8, answer, 2, &got, nullptr));
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(answer[0], 2);
  EXPECT_EQ(answer[1], 1);
  auto exchange = [&](uint8_t code, const char* text, uint32_t number) {
    UCHAR arm[8] = {1, 0x25, 0, 0, 64, 0, 0, 0};
    EXPECT_TRUE(DeviceIoControl(h, 0x80002010, arm, 8, nullptr, 0, &got, nullptr));
    UCHAR q[64] = {}, a[64] = {};
    std::memcpy(q, &number, 4);
    q[4] = code;
    if (text) std::strcpy(reinterpret_cast<char*>(q + 5), text);
    EXPECT_TRUE(WriteFile(h, q, 64, &got, nullptr));
    EXPECT_TRUE(ReadFile(h, a, 64, &got, nullptr));
    EXPECT_EQ(got, 64u);
    uint32_t v;
    std::memcpy(&v, a, 4);
    return std::make_pair(v, std::string(reinterpret_cast<char*>(a + 5)));
  };
  EXPECT_EQ(exchange(4, "wrong", 0).first, 0u);
  // The factory made the key under the password as clients send it: blank-padded to 8.
  EXPECT_EQ(exchange(4, "pw1", 0).first, 0u);
  const uint32_t logon = exchange(4, "pw1     ", 0).first;
  EXPECT_NE(logon, 0u);
  EXPECT_EQ(exchange(2, nullptr, logon).second, "ID-7");
  EXPECT_EQ(exchange(7, "pw1     ", 0).first, 0u);  // a command needing the logon number, without it
  EXPECT_EQ(exchange(7, "pw1     ", logon).first, 1u);
  // A write that was not armed is refused.
  UCHAR q[64] = {};
  EXPECT_FALSE(WriteFile(h, q, 64, &got, nullptr));
  CloseHandle(h);
  EXPECT_EQ(Tool("unplug CMD1"), "");
}

// A HID key: attributes through hid.dll as programs bind it, feature
// reports of the device's length only, share modes.
TEST_F(Devices, HidKeyAttributesReportsAndSharing) {
  ASSERT_EQ(Tool("plug hidkey --id H1 --serial HS1 --vid 0x1BC0 --pid 0x1001 --report 9"), "H1");
  auto paths = Interfaces(GUID_DEVINTERFACE_HID);
  ASSERT_EQ(paths.size(), 1u);
  GUID g{};
  HidD_GetHidGuid(&g);
  EXPECT_TRUE(g == GUID_DEVINTERFACE_HID);
  HANDLE h = CreateFileA(paths[0].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Opened without sharing: a second open is refused.
  EXPECT_EQ(CreateFileA(paths[0].c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                        nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  HMODULE hid = LoadLibraryA("hid.dll");
  ASSERT_NE(hid, nullptr);
  typedef BOOLEAN (*GetAttributes)(HANDLE, PHIDD_ATTRIBUTES);
  auto get = reinterpret_cast<GetAttributes>(reinterpret_cast<void*>(GetProcAddress(hid, "HidD_GetAttributes")));
  ASSERT_NE(get, nullptr);
  HIDD_ATTRIBUTES a{};
  a.Size = sizeof a;
  ASSERT_TRUE(get(h, &a));
  EXPECT_EQ(a.VendorID, 0x1BC0);
  EXPECT_EQ(a.ProductID, 0x1001);
  FreeLibrary(hid);
  char16_t serial[16] = {};
  ASSERT_TRUE(HidD_GetSerialNumberString(h, serial, sizeof serial));
  EXPECT_EQ(std::u16string(serial), u"HS1");

  UCHAR set[9] = {2, 1, 2, 3, 4, 5, 6, 7, 8}, got[9] = {2};
  ASSERT_TRUE(HidD_SetFeature(h, set, sizeof set));
  ASSERT_TRUE(HidD_GetFeature(h, got, sizeof got));
  EXPECT_EQ(std::memcmp(set, got, 9), 0);
  struct Case {
    const char* fault;
    ULONG length;
    bool ok;
  };
  for (const Case& c :
       {Case{nullptr, 8, false}, Case{nullptr, 10, false}, Case{"bad-report", 9, false}, Case{nullptr, 9, true}}) {
    if (c.fault) {
      ASSERT_EQ(Tool(std::string("fault H1 ") + c.fault), "");
    }
    UCHAR r[16] = {2};
    EXPECT_EQ(HidD_GetFeature(h, r, c.length) != 0, c.ok) << c.length << (c.fault ? c.fault : "");
  }
  CloseHandle(h);
  EXPECT_EQ(Tool("unplug H1"), "");
}

}  // namespace
