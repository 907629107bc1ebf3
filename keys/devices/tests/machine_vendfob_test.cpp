// keyAssist.dll's stand-in on its own, then Vendfob over it, against the
// machine's simulated KvDrm drive: every slot, the 15-character password,
// the hidden area at its first and last sectors, the drive's faults, the
// hub's key item.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <windows.h>

#include "KeyDeviceOps.h"
#include "KeyPlugin.h"
#include "MachineTool.h"
#include "PathList.h"
#include "UsbKey.h"
#include "keycore/KeySector.h"
#include "win32/hostcall.h"

namespace {

namespace fs = std::filesystem;
constexpr char kPassword[] = "K3y-pass";

std::string DevicePassword(const char* password) {
  char device[25];
  uint8_t keyText[16];
  keycore::DeriveKeyPasswords(password, device, keyText);
  return device;
}

class Vendor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vandu-vendfob-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", root_.c_str(), 1);
    ASSERT_TRUE(vandu::hostcall::EnsureHost());
    assist_ = LoadLibraryA("keyAssist.dll");
    ASSERT_NE(assist_, nullptr);
    plugin_ = LoadLibraryA("Vendfob.dll");
    ASSERT_NE(plugin_, nullptr);
    auto fill = reinterpret_cast<FILL_MISC>(reinterpret_cast<void*>(GetProcAddress(plugin_, "fill_misc")));
    ASSERT_NE(fill, nullptr);
    std::memset(&ops_, 0xAB, sizeof ops_);
    ASSERT_EQ(fill(&ops_), 0);
  }
  static void TearDownTestSuite() {
    Tool("stop");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    static int n = 0;
    id_ = "V" + std::to_string(++n);
    ASSERT_EQ(Tool("plug kvdrmkey --id " + id_ + " --identity KvKey --rootkey RootOfKv --password " + kPassword), id_);
  }
  void TearDown() override { Tool("unplug " + id_); }
  std::string Memory() {
    std::ifstream f(root_ + "/devices/" + id_ + ".mem", std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  template <class F>
  static F Fn(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(assist_, name)));
  }
  std::string id_;
  static inline std::string root_;
  static inline HMODULE assist_ = nullptr, plugin_ = nullptr;
  static inline KEY_DEVICE_OPS ops_;
};

// The library as Vendfob relies on it.
TEST_F(Vendor, StandInLibrary) {
  auto open = Fn<void* (*)()>("OpenUSBDisk");
  auto select = Fn<int (*)(void*, int, const char*)>("SetCurrentDrive");
  auto names = Fn<int (*)(void*, char*, char*)>("GetPVNameInfo");
  auto check = Fn<int (*)(void*, const char*)>("CheckAuthorizeKey");
  auto change = Fn<int (*)(void*, const char*, const char*)>("ChangeAuthorizeKey");
  auto read = Fn<int (*)(void*, uint32_t, uint16_t, void*)>("ReadHiddenArea");
  auto write = Fn<int (*)(void*, uint32_t, uint16_t, const void*)>("WriteHiddenArea");
  auto close = Fn<void (*)(void*)>("CloseUSBDisk");
  auto error = Fn<uint32_t (*)()>("GetTheLastError");
  auto count = Fn<int (*)()>("GetNumberOfDrive");
  ASSERT_TRUE(open && select && names && check && change && read && write && close && error && count);
  for (const char* other : {"GetDriveLetter", "GetCDRomDriveLetter", "SetPVNameInfo", "GetLibVersion",
                            "DiskPartition", "GetFormatProgress", "LoadISO"})
    EXPECT_NE(GetProcAddress(assist_, other), nullptr) << other;
  EXPECT_EQ(count(), 1);

  const std::string pw = DevicePassword(kPassword).substr(0, 15);
  void* d = open();
  ASSERT_NE(d, nullptr);
  uint8_t sector[512];
  EXPECT_EQ(read(d, 0, 1, sector), 0);  // locked
  EXPECT_EQ(error(), 5u);
  EXPECT_EQ(select(d, 1, "wrong"), 0);
  EXPECT_EQ(error(), 3u);
  EXPECT_EQ(select(d, 2, pw.c_str()), 0);  // no second drive
  EXPECT_EQ(error(), 1u);
  ASSERT_EQ(select(d, 1, pw.c_str()), 1);
  char vendor[100] = {}, product[100] = {};
  ASSERT_EQ(names(d, vendor, product), 1);
  EXPECT_STREQ(vendor, "KT.Mrv");
  EXPECT_STREQ(product, "KvDrmKey-2.3");
  EXPECT_EQ(check(d, pw.c_str()), 1);
  EXPECT_EQ(check(d, "nope"), 0);
  EXPECT_EQ(check(d, (pw + "x").c_str()), 0);  // 16 characters do not fit
  EXPECT_EQ(error(), 2u);
  // The hidden area's first and last sectors.
  for (uint32_t s : {0u, 2047u}) {
    std::memset(sector, static_cast<int>(s & 0xFF) + 1, sizeof sector);
    ASSERT_EQ(write(d, s, 1, sector), 1);
    EXPECT_EQ(Memory().substr(s * 512, 512), std::string(reinterpret_cast<char*>(sector), 512));
    uint8_t back[512] = {};
    ASSERT_EQ(read(d, s, 1, back), 1);
    EXPECT_EQ(std::memcmp(back, sector, 512), 0);
  }
  EXPECT_EQ(read(d, 2048, 1, sector), 0);
  EXPECT_EQ(error(), 4u);
  EXPECT_EQ(change(d, "nope", "next"), 0);
  ASSERT_EQ(change(d, pw.c_str(), "next"), 1);
  EXPECT_EQ(check(d, "next"), 1);
  close(d);
  d = open();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(select(d, 1, pw.c_str()), 0);
  EXPECT_EQ(select(d, 1, "next"), 1);
  close(d);
  Tool("unplug " + id_);
  EXPECT_EQ(open(), nullptr);
  EXPECT_EQ(error(), 1u);
}

TEST_F(Vendor, EverySlotOfVendfob) {
  for (auto* slot : {reinterpret_cast<void*>(ops_.get_product_string), reinterpret_cast<void*>(ops_.get_vendor_string),
                     reinterpret_cast<void*>(ops_.open_drive), reinterpret_cast<void*>(ops_.get_key_kind),
                     reinterpret_cast<void*>(ops_.load_iso_image), reinterpret_cast<void*>(ops_.write_bytes),
                     reinterpret_cast<void*>(ops_.read_bytes)})
    EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(ops_.get_private_size(nullptr), 0xA00000u);
  EXPECT_EQ(ops_.get_last_error(nullptr), 0);
  ops_.close_device(nullptr);

  const std::string device = DevicePassword(kPassword);  // 24 characters; 15 reach the drive
  EXPECT_EQ(ops_.open_device(DevicePassword("wrong").c_str()), nullptr);
  KEY_DEVICE_HANDLE h = ops_.open_device(device.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ops_.verify_password(h, device.c_str()), 1);
  EXPECT_EQ(ops_.verify_password(h, (device.substr(0, 15) + "different").c_str()), 1);
  EXPECT_EQ(ops_.verify_password(h, "wrong"), 0);
  EXPECT_EQ(ops_.get_last_error(h), 3);
  EXPECT_EQ(ops_.set_product_string(h, "KvDrmKey-2.3"), 1);
  EXPECT_EQ(ops_.set_product_string(h, "Other"), 0);
  EXPECT_EQ(ops_.set_vendor_string(h, "KT.Mrv"), 1);
  EXPECT_EQ(ops_.set_vendor_string(h, "KT.Mr"), 0);

  uint8_t sector[512], area[keycore::kKeyAreaSize];
  char dev[25];
  uint8_t keyText[16];
  keycore::DeriveKeyPasswords(kPassword, dev, keyText);
  for (unsigned s : {0u, 200u, 400u, 1600u}) {
    ASSERT_EQ(ops_.read_sectors(h, s, sector, 1, 0), 1);
    ASSERT_EQ(keycore::OpenKeySector(keyText, sector, area), keycore::SectorCheck::kOk) << s;
  }
  EXPECT_STREQ(reinterpret_cast<char*>(area + keycore::kAreaIdentity), "KvKey");
  std::memset(sector, 0x42, sizeof sector);
  ASSERT_EQ(ops_.write_sectors(h, 2047, sector, 1, 0), 1);
  EXPECT_EQ(Memory().substr(2047 * 512, 512), std::string(512, '\x42'));
  EXPECT_EQ(ops_.read_sectors(h, 0, sector, 256, 0), 0);  // count 0 reaches the library
  EXPECT_EQ(ops_.get_last_error(h), 2);

  const std::string fresh = DevicePassword("n3w-pass");
  EXPECT_EQ(ops_.change_password(h, DevicePassword("wrong").c_str(), fresh.c_str()), 0);
  ASSERT_EQ(ops_.change_password(h, device.c_str(), fresh.c_str()), 1);
  ops_.close_device(h);
  EXPECT_EQ(ops_.open_device(device.c_str()), nullptr);
  h = ops_.open_device(fresh.c_str());
  ASSERT_NE(h, nullptr);

  // Faults: a failed write and a check condition fail the call and keep
  // the sector; the drive gone fails the next call.
  const std::string before = Memory().substr(0, 512);
  std::memset(sector, 0x17, sizeof sector);
  for (const char* fault : {"write-fail", "check-condition"}) {
    ASSERT_EQ(Tool("fault " + id_ + " " + fault + " 1"), "");
    EXPECT_EQ(ops_.write_sectors(h, 0, sector, 1, 0), 0) << fault;
    EXPECT_EQ(ops_.get_last_error(h), 4) << fault;
    EXPECT_TRUE(Memory().substr(0, 512) == before) << fault;
  }
  ASSERT_EQ(Tool("fault " + id_ + " remove 1"), "");
  EXPECT_EQ(ops_.write_sectors(h, 0, sector, 1, 0), 0);
  ops_.close_device(h);
  EXPECT_TRUE(Memory().substr(0, 512) == before);
}

// The hub's KvDrm key type: the disk wakes its watcher, which waits for
// OpenUSBDisk and reports the key; the item logs on over Vendfob.
TEST_F(Vendor, HubKeyItemOverThePlugin) {
  HMODULE hub = LoadLibraryA("Tokenhub.dll");
  ASSERT_NE(hub, nullptr);
  auto get = reinterpret_cast<VANDU_GET_MISC>(reinterpret_cast<void*>(GetProcAddress(hub, "VanduGetMisc")));
  static KEYS_INFO* types[2] = {};
  static std::atomic<int> arrivals{0};
  KEY_PLUGIN_ENTRY entries[10];
  ASSERT_EQ(get(VANDU_MISC_ENTRIES, 10, entries), 1);
  for (int i : {0, 1}) {
    entries[i].init(nullptr,
                    [](int arrived, const DEV_BROADCAST_DEVICEINTERFACE_A*) {
                      if (arrived) ++arrivals;
                      return 1;
                    },
                    [](void*, KEYS_INFO* t) {
                      types[types[0] ? 1 : 0] = t;
                      return 1;
                    },
                    [](void*, KEYS_INFO*) { return 1; });
    entries[i].start(nullptr);
  }
  ASSERT_TRUE(types[0] && types[1]);
  ASSERT_EQ(types[1]->StartDemon(), 1);
  PathList wake;
  types[0]->OnDeviceChange(&wake, types[0]);
  EXPECT_TRUE(wake.paths.empty());
  for (int i = 0; i < 100 && arrivals == 0; ++i) Sleep(20);
  EXPECT_EQ(arrivals, 1);
  types[1]->StopDemon();
  PathList list;
  types[1]->EnumDevices(&list, types[1]);
  ASSERT_EQ(list.paths.size(), 1u);
  USB_KEY* key = types[1]->CreateKey();
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(key->SetKeyDeviceName(list.paths[0].c_str()));
  EXPECT_FALSE(key->Login("wrong password"));
  ASSERT_TRUE(key->Login(kPassword));
  char identity[64] = {};
  ASSERT_TRUE(key->Query_Identity(identity, sizeof identity));
  EXPECT_STREQ(identity, "KvKey");
  ASSERT_TRUE(key->Change_Password("n3w-pass"));
  ASSERT_TRUE(key->Login("n3w-pass"));
  key->Release();
  for (int i : {0, 1}) entries[i].stop(nullptr);
  CloseHandle(types[1]->hDemonStop);
  CloseHandle(types[1]->hDemonDone);
}

}  // namespace
