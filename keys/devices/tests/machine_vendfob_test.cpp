// keyAssist.dll's stand-in on its own, then Vendfob over it, against the
// machine's simulated KvDrm drive: every slot, the 15-character password,
// the hidden area at its first and last sectors, the drive's faults, the
// hub's key item.
#include "PluginMachine.h"

namespace {

using namespace plugintest;

class Vendor : public PluginMachine {
 protected:
  static void SetUpTestSuite() {
    assist_ = LoadLibraryA("keyAssist.dll");
    ASSERT_NE(assist_, nullptr);
    StartMachine("Vendfob.dll");
  }
  void SetUp() override {
    PlugNew("kvdrmkey", std::string("--identity KvKey --rootkey RootOfKv --password ") + kPassword);
  }
  template <class F>
  static F Fn(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(assist_, name)));
  }
  static inline HMODULE assist_ = nullptr;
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
  for (const char* other : {"GetDriveLetter", "GetCDRomDriveLetter", "SetPVNameInfo", "GetLibVersion", "DiskPartition",
                            "GetFormatProgress", "LoadISO"})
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
  for (unsigned s : {0u, 200u, 400u, 1600u}) {
    ASSERT_EQ(ops_.read_sectors(h, s, sector, 1, 0), 1);
    ASSERT_EQ(keycore::OpenKeySector(KeyText(kPassword).data(), sector, area), keycore::SectorCheck::kOk) << s;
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
  HubType disk(0), watched(1);
  ASSERT_TRUE(disk.type && watched.type);
  HubType::arrivals = 0;
  ASSERT_EQ(watched.type->StartDemon(), 1);
  PathList wake;
  disk.type->OnDeviceChange(&wake, disk.type);
  EXPECT_TRUE(wake.paths.empty());
  for (int i = 0; i < 100 && HubType::arrivals == 0; ++i) Sleep(20);
  EXPECT_EQ(HubType::arrivals, 1);
  watched.type->StopDemon();
  CloseHandle(watched.type->hDemonStop);
  CloseHandle(watched.type->hDemonDone);
  watched.type->hDemonStop = watched.type->hDemonDone = nullptr;
  const auto paths = watched.Paths();
  ASSERT_EQ(paths.size(), 1u);
  HubItemRoad(watched.type, paths[0], "KvKey");
}

}  // namespace
