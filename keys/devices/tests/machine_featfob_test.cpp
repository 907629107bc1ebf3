// Featfob against the machine's simulated JX key: the table slots, the
// range limits, the password change at 2040 and 2032, the challenge
// exports the hub binds, the key's faults, and the hub's key item.
#include "PluginMachine.h"

namespace {

using namespace plugintest;

// The access key from its definition: two 8-digit hex numbers, big-endian.
std::string AccessKeyOf(const std::string& text) {
  std::string t = (text + std::string(16, ' ')).substr(0, 16), out;
  for (int half = 0; half < 2; ++half) {
    std::string digits;
    for (char c : t.substr(half * 8, 8)) digits += std::isxdigit(static_cast<unsigned char>(c)) ? c : '0';
    const uint32_t v = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
    for (int i = 3; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
  }
  return out;
}

typedef int (*GetBackupKey)(char*);
typedef int (*WriteIn)(const char*, uint32_t);
typedef int (*ReadOut)(const char*, uint32_t*);

class Featfob : public PluginMachine {
 protected:
  static void SetUpTestSuite() { StartMachine("Featfob.dll"); }
  void SetUp() override {
    PlugNew("jxkey", std::string("--trace 1 --identity JxKey --rootkey RootOfJx --password ") + kPassword);
  }
  template <class F>
  F Export(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(plugin_, name)));
  }
};

TEST_F(Featfob, EverySlotAgainstTheKey) {
  for (auto* slot : {reinterpret_cast<void*>(ops_.get_product_string), reinterpret_cast<void*>(ops_.get_vendor_string),
                     reinterpret_cast<void*>(ops_.open_drive), reinterpret_cast<void*>(ops_.get_key_kind),
                     reinterpret_cast<void*>(ops_.load_iso_image)})
    EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(ops_.get_private_size(nullptr), 2048u);
  EXPECT_EQ(ops_.get_last_error(nullptr), 0);

  const std::string device = DevicePassword(kPassword);
  EXPECT_EQ(ops_.open_device(DevicePassword("wrong").c_str()), nullptr);
  KEY_DEVICE_HANDLE h = ops_.open_device(device.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ops_.set_product_string(h, "x"), 1);
  EXPECT_EQ(ops_.set_vendor_string(h, "x"), 1);
  EXPECT_EQ(ops_.get_last_error(h), 0);
  EXPECT_EQ(ops_.verify_password(h, device.c_str()), 1);
  EXPECT_EQ(ops_.verify_password(h, DevicePassword("wrong").c_str()), 0);
  // 24 characters: only the first 16 make the key.
  EXPECT_EQ(ops_.verify_password(h, (device.substr(0, 16) + "zzzzzzzz").c_str()), 1);

  // The access key as the key keeps it.
  EXPECT_EQ(Memory().substr(2040, 8), AccessKeyOf(device));
  EXPECT_EQ(Memory().substr(2032, 8), AccessKeyOf(device));

  // Bytes at the first and last addresses a range reaches.
  struct Case {
    unsigned offset, length;
    bool read, works;
  } cases[] = {
      {0, 16, true, true},    {2032, 8, true, true},   {2032, 9, true, false}, {0, 1, false, true},
      {2031, 1, false, true}, {2025, 8, false, false}, {6, 10, false, true},   {0, 2040, true, true},
  };
  uint8_t buffer[2048];
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length) + (c.read ? " read" : " write"));
    if (c.read) {
      EXPECT_EQ(ops_.read_bytes(h, c.offset, buffer, c.length), c.works ? c.length : 0u);
      if (c.works) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), c.length), Memory().substr(c.offset, c.length));
      }
    } else {
      const std::string before = Memory();
      for (unsigned i = 0; i < c.length; ++i) buffer[i] = static_cast<uint8_t>(0xC0 + i);
      EXPECT_EQ(ops_.write_bytes(h, c.offset, buffer, c.length), c.works ? c.length : 0u);
      const std::string after = Memory();
      if (c.works) {
        EXPECT_EQ(after.substr(c.offset, c.length), std::string(reinterpret_cast<char*>(buffer), c.length));
      } else {
        EXPECT_TRUE(after == before);
      }
    }
  }
  // Sectors: 0 to 2 read, 3 does not.
  EXPECT_EQ(ops_.read_sectors(h, 0, buffer, 3, 0), 1);
  EXPECT_EQ(ops_.read_sectors(h, 3, buffer, 1, 0), 0);
  EXPECT_EQ(ops_.read_sectors(h, 2, buffer, 1, 0), 1);
  EXPECT_EQ(ops_.write_sectors(h, 1, buffer, 1, 0), 1);
  EXPECT_EQ(Memory().substr(512, 512), std::string(reinterpret_cast<char*>(buffer), 512));

  // The password: a wrong old text changes nothing; then both copies.
  const std::string fresh = DevicePassword("n3w-pass");
  EXPECT_EQ(ops_.change_password(h, DevicePassword("wrong").c_str(), fresh.c_str()), 0);
  EXPECT_EQ(Memory().substr(2040, 8), AccessKeyOf(device));
  ASSERT_EQ(ops_.change_password(h, device.c_str(), fresh.c_str()), 1);
  EXPECT_EQ(Memory().substr(2040, 8), AccessKeyOf(fresh));
  EXPECT_EQ(Memory().substr(2032, 8), AccessKeyOf(fresh));
  EXPECT_EQ(ops_.read_bytes(h, 0, buffer, 16), 16u);  // the handle keeps the new text
  ops_.close_device(h);
  EXPECT_EQ(ops_.open_device(device.c_str()), nullptr);
  h = ops_.open_device(fresh.c_str());
  ASSERT_NE(h, nullptr);
  ops_.close_device(h);
}

// The chunk commands as the key saw them: (offset >> 7) AND 0xFE, the
// offset's low byte, the length; reads of up to 16, writes of up to 8
// that never cross a 16-byte boundary; nothing sent for a range refused.
TEST_F(Featfob, ChunkFrames) {
  KEY_DEVICE_HANDLE h = ops_.open_device(DevicePassword(kPassword).c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Trace(), (std::vector<std::string>{"3 4a58c3a1", "10 0 0 1"}));
  uint8_t b[64] = {};
  using Lines = std::vector<std::string>;
  struct Case {
    bool read;
    unsigned offset, length;
    Lines frames;
  } cases[] = {
      {false, 6, 10, {"11 0 6 8", "11 0 e 2"}},
      {false, 2030, 2, {"11 e ee 2"}},
      {false, 2033, 1, {}},
      {false, 250, 20, {"11 0 fa 6", "11 2 0 8", "11 2 8 6"}},
      {true, 2032, 8, {"10 e f0 8"}},
      {true, 2032, 9, {}},
      {true, 250, 40, {"10 0 fa 10", "10 2 a 10", "10 2 1a 8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    if (c.read)
      ops_.read_bytes(h, c.offset, b, c.length);
    else
      ops_.write_bytes(h, c.offset, b, c.length);
    EXPECT_EQ(Trace(), c.frames);
  }
  ops_.close_device(h);
}

// The hub's check: an answer word that is not yet the expected one, the
// challenge written, the expected answer read. The key keeps its one
// answer report until the next request replaces it.
TEST_F(Featfob, ChallengeExports) {
  auto get = Export<GetBackupKey>("get_backup_key");
  auto write = Export<WriteIn>("write_in");
  auto read = Export<ReadOut>("read_out");
  ASSERT_TRUE(get && write && read);
  char id[256] = {};
  ASSERT_EQ(get(id), 1);
  EXPECT_NE(std::string(id).find("vid_3689&pid_3689"), std::string::npos);
  uint32_t word = 1;
  ASSERT_EQ(read(id, &word), 1);
  EXPECT_EQ(word, 0u);
  ASSERT_EQ(write(id, 0x12345678), 1);
  ASSERT_EQ(read(id, &word), 1);
  EXPECT_EQ(word, ~0x12345678u);
  ASSERT_EQ(read(id, &word), 1);
  EXPECT_EQ(word, ~0x12345678u);
  // A chunk read (the open's password test) replaces it: status 0, then data.
  KEY_DEVICE_HANDLE h = ops_.open_device(DevicePassword(kPassword).c_str());
  ASSERT_NE(h, nullptr);
  ops_.close_device(h);
  ASSERT_EQ(read(id, &word), 1);
  EXPECT_EQ(word, static_cast<uint32_t>(static_cast<uint8_t>(Memory()[0])) << 8);
  // A new plug powers the key on with a zero answer.
  ASSERT_EQ(write(id, 0x12345678), 1);
  Tool("unplug " + id_);
  Tool("plug " + id_);
  ASSERT_EQ(get(id), 1);
  ASSERT_EQ(read(id, &word), 1);
  EXPECT_EQ(word, 0u);
  Tool("unplug " + id_);
  EXPECT_EQ(get(id), 0);
  EXPECT_EQ(read(id, &word), 0);
  EXPECT_EQ(write(id, 1), 0);
}

// Faults: a short answer, a timed-out answer, a refused write, the key
// gone: the call fails; the memory holds the old bytes or, when only the
// answer was lost, the whole new chunk.
TEST_F(Featfob, FaultsGiveErrorsAndLoseNothing) {
  const std::string device = DevicePassword(kPassword);
  KEY_DEVICE_HANDLE h = ops_.open_device(device.c_str());
  ASSERT_NE(h, nullptr);
  uint8_t data[64];
  std::memset(data, 0x5A, sizeof data);
  struct Case {
    const char* fault;
    bool written;
  } cases[] = {{"write-fail", false}, {"bad-report", true}, {"report-timeout", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    data[0] = static_cast<uint8_t>(data[0] + 1);
    std::string expected = Memory();
    if (c.written) expected.replace(128, 8, reinterpret_cast<const char*>(data), 8);
    ASSERT_EQ(Tool("fault " + id_ + " " + c.fault + " 1"), "");
    EXPECT_EQ(ops_.write_bytes(h, 128, data, 8), 0u);
    EXPECT_TRUE(Memory() == expected);
    Tool("fault " + id_ + " " + std::string(c.fault) + " 0");
  }
  // A read whose answer times out fails and changes nothing.
  ASSERT_EQ(Tool("fault " + id_ + " report-timeout 1"), "");
  EXPECT_EQ(ops_.read_bytes(h, 0, data, 16), 0u);
  ASSERT_EQ(Tool("fault " + id_ + " remove 1"), "");
  EXPECT_EQ(ops_.read_bytes(h, 0, data, 16), 0u);
  ops_.close_device(h);
}

// The hub proves the key by its challenge when it arrives and logs on
// over the plug-in; from then on the key counts as present while its
// device is, however often it is asked.
TEST_F(Featfob, HubKeyItemOverThePlugin) {
  HubType hub(9);
  ASSERT_NE(hub.type, nullptr);
  const auto paths = hub.Offered();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(hub.Offered().empty());  // the key answered already: not proved twice
  EXPECT_EQ(hub.Paths(), paths);
  EXPECT_EQ(hub.Paths(), paths);
  HubItemRoad(hub.type, paths[0], "JxKey");
  EXPECT_EQ(hub.Paths(), paths);
  EXPECT_EQ(hub.Paths(), paths);
  Tool("unplug " + id_);
  EXPECT_TRUE(hub.Paths().empty());
  Tool("plug " + id_);
  EXPECT_EQ(hub.Offered(), paths);  // powered on again: proved anew
}

}  // namespace
