// Hidfob against the machine's simulated Sorrel key: every slot of its
// table, the requests as the key understood them (after unmasking with the
// session value it derived) against a table of the protocol, the key's
// faults, and the hub's key item over the plug-in.
#include "PluginMachine.h"

namespace {

using namespace plugintest;

class Hidfob : public PluginMachine {
 protected:
  static void SetUpTestSuite() { StartMachine("Hidfob.dll"); }
  void SetUp() override {
    PlugNew("sorrel", std::string("--trace 1 --identity SorrelKey --rootkey RootOfSorrel --password ") + kPassword);
  }
};

TEST_F(Hidfob, TableSlots) {
  EXPECT_EQ(ops_.get_product_string, nullptr);
  EXPECT_EQ(ops_.get_vendor_string, nullptr);
  EXPECT_EQ(ops_.open_drive, nullptr);
  EXPECT_EQ(ops_.get_key_kind, nullptr);
  EXPECT_EQ(ops_.load_iso_image, nullptr);
  EXPECT_EQ(ops_.write_bytes, nullptr);
  EXPECT_EQ(ops_.read_bytes, nullptr);
  for (auto* slot : {reinterpret_cast<void*>(ops_.set_product_string), reinterpret_cast<void*>(ops_.set_vendor_string),
                     reinterpret_cast<void*>(ops_.open_device), reinterpret_cast<void*>(ops_.close_device),
                     reinterpret_cast<void*>(ops_.get_private_size), reinterpret_cast<void*>(ops_.change_password),
                     reinterpret_cast<void*>(ops_.verify_password), reinterpret_cast<void*>(ops_.get_last_error),
                     reinterpret_cast<void*>(ops_.read_sectors), reinterpret_cast<void*>(ops_.write_sectors)})
    EXPECT_NE(slot, nullptr);
  EXPECT_EQ(ops_.get_private_size(nullptr), 1024u);
  EXPECT_EQ(ops_.get_last_error(nullptr), 0);
  ops_.close_device(nullptr);
}

// Open, a second open refused as already opened, the zones at their first
// and last bytes, the PIN check and change, close: each with the requests
// the key saw.
TEST_F(Hidfob, EverySlotAgainstTheKey) {
  const std::string device = DevicePassword(kPassword);
  Trace();
  KEY_DEVICE_HANDLE h = ops_.open_device(device.c_str());
  ASSERT_NE(h, nullptr) << Log();
  EXPECT_EQ(Trace(), (std::vector<std::string>{"setup", "0 0 0 8"}));
  EXPECT_EQ(ops_.open_device(device.c_str()), nullptr);
  EXPECT_NE(Log().find("ERROR CODE: SRL_ALREADY_OPENED"), std::string::npos);
  EXPECT_TRUE(Trace().empty());

  EXPECT_EQ(ops_.set_product_string(h, "x"), 1);
  EXPECT_EQ(ops_.set_vendor_string(h, "x"), 1);
  EXPECT_EQ(ops_.get_last_error(h), 0);
  EXPECT_EQ(ops_.get_private_size(h), 1024u);

  // Zone 0 holds the key sector; it opens under the key text.
  uint8_t sector[512];
  ASSERT_EQ(ops_.read_sectors(h, 0, sector, 1, 0), 1);
  {
    uint8_t area[keycore::kKeyAreaSize];
    ASSERT_EQ(keycore::OpenKeySector(KeyText(kPassword).data(), sector, area), keycore::SectorCheck::kOk);
    EXPECT_STREQ(reinterpret_cast<char*>(area + keycore::kAreaIdentity), "SorrelKey");
  }
  std::vector<std::string> reads;
  for (int i = 0; i < 8; ++i)
    reads.push_back("3 " + std::to_string(i / 4) + " " +
                    (i % 4 ? (std::stringstream() << std::hex << i % 4 * 64).str() : std::string("0")) + " 40");
  EXPECT_EQ(Trace(), reads);

  // Zone 1 written with its first and last bytes marked, read back whole;
  // count 0 and 1 act alike.
  uint8_t data[512], back[512];
  for (int i = 0; i < 512; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  data[0] = 0xA1;
  data[511] = 0x5E;
  ASSERT_EQ(ops_.write_sectors(h, 1, data, 0, 0), 1);
  std::vector<std::string> writes{"7 2 0 0"};
  for (const char* w :
       {"4 2 0 40", "4 2 40 40", "4 2 80 40", "4 2 c0 40", "4 3 0 40", "4 3 40 40", "4 3 80 40", "4 3 c0 40"})
    writes.push_back(w);
  EXPECT_EQ(Trace(), writes);
  ASSERT_EQ(ops_.read_sectors(h, 1, back, 1, 0), 1);
  EXPECT_EQ(std::memcmp(data, back, 512), 0);
  Trace();

  // Out of range: refused without a request.
  EXPECT_EQ(ops_.read_sectors(h, 2, back, 1, 0), 0);
  EXPECT_EQ(ops_.read_sectors(h, 0, back, 2, 0), 0);
  EXPECT_EQ(ops_.write_sectors(h, 2, data, 1, 0), 0);
  EXPECT_EQ(ops_.read_sectors(h, 0, back, 0x101, 0), 1);  // the count's low byte
  Trace();
  EXPECT_TRUE(Trace().empty());

  // The PIN: checked, a wrong old text changes nothing, then changed in zones 0 to 2.
  EXPECT_EQ(ops_.verify_password(h, device.c_str()), 1);
  EXPECT_EQ(ops_.verify_password(h, "wrongpin-and-more"), 0);
  EXPECT_EQ(ops_.verify_password(h, device.c_str()), 1);
  const std::string fresh = DevicePassword("new-pass");
  EXPECT_EQ(ops_.change_password(h, "wrongpin", fresh.c_str()), 0);
  Trace();
  ASSERT_EQ(ops_.change_password(h, device.c_str(), fresh.c_str()), 1);
  std::vector<std::string> change{"0 0 0 8"};
  for (int z = 0; z < 3; ++z) {
    change.push_back("7 8 0 0");
    for (const char* r : {"5 6 0 40", "5 6 40 40", "5 6 80 40", "5 6 c0 40", "5 7 0 40", "5 7 40 40", "5 7 80 40"})
      change.push_back(r);
    char line[32];
    std::snprintf(line, sizeof line, "5 7 c0 %x", 32 + 10 * z);
    change.push_back(line);
    std::snprintf(line, sizeof line, "5 7 %x %x", 0xEA + 10 * z, 21 - 10 * z);
    change.push_back(line);
    std::snprintf(line, sizeof line, "4 9 %x a", 0xE0 + 10 * z);
    change.push_back(line);
    change.push_back("6 6 0 0");
  }
  EXPECT_EQ(Trace(), change);
  EXPECT_EQ(ops_.verify_password(h, device.c_str()), 0);
  EXPECT_EQ(ops_.verify_password(h, fresh.c_str()), 1);
  ops_.close_device(h);
  EXPECT_EQ(Trace(), (std::vector<std::string>{"0 0 0 8", "0 0 0 8", "0 3 0 8"}));

  // Closed: the key opens again, only with the new PIN; zone 1 kept.
  EXPECT_EQ(ops_.open_device(device.c_str()), nullptr);
  h = ops_.open_device(fresh.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ops_.read_sectors(h, 1, back, 1, 0), 1);
  EXPECT_EQ(std::memcmp(data, back, 512), 0);
  ops_.close_device(h);
}

// A key whose PIN records carry a limit of 3: two wrong PINs and the right
// one leave it whole; three wrong ones in a row lock it for good, even
// against the right PIN and a new open.
TEST_F(Hidfob, PinLimitLocksTheKeyAfterWrongPins) {
  Tool("unplug " + id_);
  PlugNew("sorrel", std::string("--pinlimit 3 --password ") + kPassword);
  const std::string device = DevicePassword(kPassword);
  KEY_DEVICE_HANDLE h = ops_.open_device(device.c_str());
  ASSERT_NE(h, nullptr) << Log();
  struct Try {
    const char* pin;
    int result;
  };
  const std::vector<Try> tries = {{"wrongpin", 0}, {"wrongpin", 0}, {device.c_str(), 1}, {"wrongpin", 0},
                                  {"wrongpin", 0}, {"wrongpin", 0}, {device.c_str(), 0}};
  for (size_t i = 0; i < tries.size(); ++i) EXPECT_EQ(ops_.verify_password(h, tries[i].pin), tries[i].result) << i;
  uint8_t sector[512];
  EXPECT_EQ(ops_.read_sectors(h, 0, sector, 1, 0), 0) << "locked zones stay closed";
  ops_.close_device(h);
  EXPECT_EQ(ops_.open_device(device.c_str()), nullptr);
}

// Faults of the key: the guard bytes left as sent are read again (7 reads in
// all), a timed-out read up to 10 times; a short answer, a length beyond 64
// and a failed page fail the call, and the zone keeps what it held.
TEST_F(Hidfob, FaultsGiveErrorsAndLoseNothing) {
  const std::string device = DevicePassword(kPassword);
  KEY_DEVICE_HANDLE h = ops_.open_device(device.c_str());
  ASSERT_NE(h, nullptr);
  uint8_t held[512], data[512], back[512];
  ASSERT_EQ(ops_.read_sectors(h, 0, held, 1, 0), 1);
  std::memset(data, 0x77, sizeof data);
  struct Case {
    const char* fault;
    int count;
    bool works;
  } cases[] = {
      {"stale-report", 6, true},     {"stale-report", 7, false}, {"report-timeout", 10, true},
      {"report-timeout", 11, false}, {"bad-report", 1, false},   {"bad-length", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + std::to_string(c.count));
    ASSERT_EQ(Fault(std::string(c.fault) + " " + std::to_string(c.count)), "");
    EXPECT_EQ(ops_.verify_password(h, device.c_str()), c.works ? 1 : 0);
    Fault(std::string(c.fault) + " 0");
    EXPECT_EQ(ops_.verify_password(h, device.c_str()), 1);
  }
  // A write whose page is not put in place, and one cut by a faulty answer.
  ASSERT_EQ(Fault("write-fail 1"), "");
  EXPECT_EQ(ops_.write_sectors(h, 0, data, 1, 0), 0);
  ASSERT_EQ(Fault("bad-report 1"), "");
  EXPECT_EQ(ops_.write_sectors(h, 0, data, 1, 0), 0);
  Fault("bad-report 0");
  ASSERT_EQ(ops_.read_sectors(h, 0, back, 1, 0), 1);
  EXPECT_EQ(std::memcmp(held, back, 512), 0);

  // The key gone in the middle of a write: the call fails; back in, the
  // zone holds what it held.
  ASSERT_EQ(Fault("remove 4"), "");
  EXPECT_EQ(ops_.write_sectors(h, 0, data, 1, 0), 0);
  ops_.close_device(h);
  ASSERT_EQ(Tool("plug " + id_), id_);
  h = ops_.open_device(device.c_str());
  ASSERT_NE(h, nullptr) << Log() << Tool("devices");
  ASSERT_EQ(ops_.read_sectors(h, 0, back, 1, 0), 1);
  EXPECT_EQ(std::memcmp(held, back, 512), 0);
  ops_.close_device(h);
}

// A key whose serial does not carry the plug-in's device code is never opened.
TEST_F(Hidfob, ForeignSerialIsNotOpened) {
  Tool("unplug " + id_);
  PlugNew("sorrel", "--serial ABCD0001");
  EXPECT_EQ(ops_.open_device(DevicePassword("12345678").c_str()), nullptr);
  EXPECT_NE(Log().find("ERROR CODE: SRL_FIND_DEVICE_FAILED"), std::string::npos);
}

// The hub's key item of the type loads the plug-in and logs on over it.
TEST_F(Hidfob, HubKeyItemOverThePlugin) {
  HubType hub(8);
  ASSERT_NE(hub.type, nullptr);
  const auto paths = hub.Paths();
  ASSERT_EQ(paths.size(), 1u);
  HubItemRoad(hub.type, paths[0], "SorrelKey");
}

}  // namespace
