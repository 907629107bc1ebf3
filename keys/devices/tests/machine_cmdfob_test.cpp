// Cmdfob against the machine's simulated backup key: every slot, the
// first tagged drive taken and an untagged one never opened, the private
// area at its first and last sectors, the INQUIRY fields rewritten, the
// drive's faults, and the hub's key item over the plug-in.
#include <gtest/gtest.h>
#include <stdlib.h>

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

class Cmdfob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vandu-cmdfob-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", root_.c_str(), 1);
    ASSERT_TRUE(vandu::hostcall::EnsureHost());
    plugin_ = LoadLibraryA("Cmdfob.dll");
    ASSERT_NE(plugin_, nullptr);
    auto fill = reinterpret_cast<FILL_MISC>(reinterpret_cast<void*>(GetProcAddress(plugin_, "fill_misc")));
    ASSERT_NE(fill, nullptr);
    std::memset(&ops_, 0, sizeof ops_);
    ASSERT_EQ(fill(&ops_), 0);
  }
  static void TearDownTestSuite() {
    Tool("stop");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string Plug(const std::string& args) {
    static int n = 0;
    const std::string id = "B" + std::to_string(++n);
    plugged_.push_back(id);
    return Tool("plug backupkey --id " + id + " " + args);
  }
  void TearDown() override {
    for (const auto& id : plugged_) Tool("unplug " + id);
  }
  static std::string File(const std::string& name) {
    std::ifstream f(root_ + "/devices/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::vector<std::string> plugged_;
  static inline std::string root_;
  static inline HMODULE plugin_ = nullptr;
  static inline KEY_DEVICE_OPS ops_;
};

TEST_F(Cmdfob, EverySlotAgainstTheDrive) {
  EXPECT_EQ(ops_.get_product_string, nullptr);
  EXPECT_EQ(ops_.open_drive, nullptr);
  EXPECT_EQ(ops_.load_iso_image, nullptr);
  EXPECT_EQ(ops_.get_private_size(nullptr), 102400u);
  EXPECT_EQ(ops_.set_vendor_string(nullptr, "x"), 0);
  EXPECT_EQ(ops_.get_last_error(nullptr), 0);
  // An untagged drive first, then two tagged ones.
  ASSERT_EQ(Plug("--tag Other --password " + std::string(kPassword)), "B1");
  ASSERT_EQ(Plug("--identity First --password " + std::string(kPassword)), "B2");
  ASSERT_EQ(Plug("--identity Second --password other"), "B3");
  const std::string device = DevicePassword(kPassword);
  EXPECT_EQ(ops_.open_device(DevicePassword("other").c_str()), nullptr);  // the first tagged only
  KEY_DEVICE_HANDLE h = ops_.open_device(device.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ops_.get_last_error(h), 0);
  EXPECT_EQ(ops_.verify_password(h, device.c_str()), 1);
  EXPECT_EQ(ops_.verify_password(h, DevicePassword("wrong").c_str()), 0);

  // Sector 0 is the first tagged drive's key sector.
  uint8_t sector[3 * 512], area[keycore::kKeyAreaSize];
  ASSERT_EQ(ops_.read_sectors(h, 0, sector, 1, 0), 1);
  char dev[25];
  uint8_t keyText[16];
  keycore::DeriveKeyPasswords(kPassword, dev, keyText);
  ASSERT_EQ(keycore::OpenKeySector(keyText, sector, area), keycore::SectorCheck::kOk);
  EXPECT_STREQ(reinterpret_cast<char*>(area + keycore::kAreaIdentity), "First");
  // The last private sector and the two behind it, on the disk itself.
  for (int i = 0; i < 3 * 512; ++i) sector[i] = static_cast<uint8_t>(i / 512 + 1);
  ASSERT_EQ(ops_.write_sectors(h, 198, sector, 3, 0), 1);
  const std::string mem = File("B2.mem");
  EXPECT_EQ(mem.substr(198 * 512, 3 * 512), std::string(reinterpret_cast<char*>(sector), 3 * 512));
  uint8_t back[3 * 512] = {};
  ASSERT_EQ(ops_.read_sectors(h, 198, back, 3, 0), 1);
  EXPECT_EQ(std::memcmp(back, sector, sizeof back), 0);
  EXPECT_EQ(ops_.read_sectors(h, 0, back, 0, 0), 1);
  EXPECT_EQ(ops_.read_sectors(h, 1023, back, 2, 0), 0);  // past the disk's end

  // INQUIRY fields: cut to their width or blank-padded.
  EXPECT_EQ(ops_.set_vendor_string(h, "ABCDEFGHIJ"), 1);
  EXPECT_NE(File("B2.state").find("vendor=ABCDEFGH\n"), std::string::npos);
  EXPECT_EQ(ops_.set_vendor_string(h, "Mv."), 1);
  EXPECT_NE(File("B2.state").find("vendor=Mv.\n"), std::string::npos);
  EXPECT_EQ(ops_.set_product_string(h, "BackupKey"), 1);
  EXPECT_NE(File("B2.state").find("product=BackupKey\n"), std::string::npos);
  ops_.set_vendor_string(h, "Mv.KT");

  // The password: any old text, only the new one sent.
  const std::string fresh = DevicePassword("n3w-pass");
  ASSERT_EQ(ops_.change_password(h, "ignored", fresh.c_str()), 1);
  EXPECT_EQ(ops_.verify_password(h, fresh.c_str()), 1);
  EXPECT_EQ(ops_.verify_password(h, device.c_str()), 0);
  EXPECT_EQ(ops_.change_password(h, "", std::string(59, 'x').c_str()), 0);  // does not fit
  ops_.close_device(h);
  EXPECT_EQ(ops_.open_device(device.c_str()), nullptr);
  h = ops_.open_device(fresh.c_str());
  ASSERT_NE(h, nullptr);
  ops_.close_device(h);
}

// A failed write, a check condition and the drive gone fail the call; the
// sector keeps what it held.
TEST_F(Cmdfob, FaultsGiveErrorsAndLoseNothing) {
  ASSERT_EQ(Plug("--password " + std::string(kPassword)), "B4");
  KEY_DEVICE_HANDLE h = ops_.open_device(DevicePassword(kPassword).c_str());
  ASSERT_NE(h, nullptr);
  uint8_t data[512];
  std::memset(data, 0x33, sizeof data);
  const std::string before = File("B4.mem").substr(0, 512);
  for (const char* fault : {"write-fail", "check-condition"}) {
    SCOPED_TRACE(fault);
    ASSERT_EQ(Tool(std::string("fault B4 ") + fault + " 1"), "");
    EXPECT_EQ(ops_.write_sectors(h, 0, data, 1, 0), 0);
    EXPECT_TRUE(File("B4.mem").substr(0, 512) == before);
  }
  ASSERT_EQ(Tool("fault B4 remove 1"), "");
  EXPECT_EQ(ops_.write_sectors(h, 0, data, 1, 0), 0);
  EXPECT_EQ(ops_.verify_password(h, DevicePassword(kPassword).c_str()), 0);
  ops_.close_device(h);
  EXPECT_TRUE(File("B4.mem").substr(0, 512) == before);
}

// The hub's backup key type logs on over the plug-in.
TEST_F(Cmdfob, HubKeyItemOverThePlugin) {
  ASSERT_EQ(Plug("--identity Backup --password " + std::string(kPassword)), "B5");
  HMODULE hub = LoadLibraryA("Tokenhub.dll");
  ASSERT_NE(hub, nullptr);
  auto get = reinterpret_cast<VANDU_GET_MISC>(reinterpret_cast<void*>(GetProcAddress(hub, "VanduGetMisc")));
  static KEYS_INFO* type = nullptr;
  KEY_PLUGIN_ENTRY entries[10];
  ASSERT_EQ(get(VANDU_MISC_ENTRIES, 10, entries), 1);
  entries[7].init(nullptr, [](int, const DEV_BROADCAST_DEVICEINTERFACE_A*) { return 1; },
                  [](void*, KEYS_INFO* t) {
                    type = t;
                    return 1;
                  },
                  [](void*, KEYS_INFO*) { return 1; });
  entries[7].start(nullptr);
  ASSERT_NE(type, nullptr);
  PathList list;
  type->EnumDevices(&list, type);
  ASSERT_EQ(list.paths.size(), 1u);
  USB_KEY* key = type->CreateKey();
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(key->SetKeyDeviceName(list.paths[0].c_str()));
  EXPECT_FALSE(key->Login("wrong password"));
  ASSERT_TRUE(key->Login(kPassword));
  char identity[64] = {};
  ASSERT_TRUE(key->Query_Identity(identity, sizeof identity));
  EXPECT_STREQ(identity, "Backup");
  ASSERT_TRUE(key->Change_Password("n3w-pass"));
  ASSERT_TRUE(key->Login("n3w-pass"));
  key->Release();
  entries[7].stop(nullptr);
}

}  // namespace
