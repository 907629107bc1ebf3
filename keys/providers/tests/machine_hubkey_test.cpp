// The hub's key items on a machine with simulated key devices: the flash
// key type over the RAM test plug-in (its key sector in four copies, read
// back by a reader written here from the sector's record table), and the
// command-protocol keys in both forms. The hub is entered as the service
// enters it: VanduGetMisc, the entries' init and start, the key types.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>
#include <zlib.h>

#include "KeyPlugin.h"
#include "vandu/testing/path_list.h"
#include "KeyRecords.h"
#include "crypto/hash.h"
#include "keycore/KeyCipher.h"
#include "vandu/testing/machine_tool.h"
#include "vandu/testing/wait.h"
#include "win32/hostcall.h"
#include "win32/setupapi.h"
#include "vandu/testing/program_folder.h"

namespace {

namespace fs = std::filesystem;

// The program runs from a folder of its own, with the RAM test plug-in
// beside it under the flash key type's plug-in name (LoadLibrary looks in
// the program's folder first), so other programs of the build never see it.
const bool g_inOwnFolder = [] {
  const char* folder = std::getenv("VANDU_HUBKEY_FOLDER");
  if (folder && *folder) return true;
  char tmpl[] = "/tmp/vandu-hubkey-bin-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string bin = std::string(std::getenv("VANDU_BUILD_DIR")) + "/bin";
  fs::copy_file(self, std::string(tmpl) + "/hubkey_test");
  fs::copy_file(bin + "/Ramfob.so", std::string(tmpl) + "/Genfob.so");
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string cmdline(std::istreambuf_iterator<char>(f), {});
  std::vector<std::string> words;
  for (size_t at = 0; at < cmdline.size(); at = cmdline.find('\0', at) + 1) words.emplace_back(cmdline.c_str() + at);
  std::vector<char*> argv;
  const std::string exe = std::string(tmpl) + "/hubkey_test";
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].data());
  argv.push_back(nullptr);
  setenv("VANDU_HUBKEY_FOLDER", tmpl, 1);
  execv(exe.c_str(), argv.data());
  return false;
}();

std::mutex g_eventMutex;
std::vector<GUID> g_events;  // arrivals the watchers reported
int OnEvent(int arrived, const DEV_BROADCAST_DEVICEINTERFACE_A* r) {
  std::lock_guard lock(g_eventMutex);
  if (arrived) g_events.push_back(r->dbcc_classguid);
  return 1;
}
std::vector<KEYS_INFO*> g_types;
int OnAdd(void*, KEYS_INFO* t) {
  g_types.push_back(t);
  return 1;
}
int OnRemove(void*, KEYS_INFO*) { return 1; }

// ---- an independent reader of the key sector, from its record table ----
// bytes 0-15 "MORVANE_FLSHKEY\0"; 16-495 the key area, SM4-ECB under
// characters 24-39 of the hex SHA-1 of the password; 496-499 CRC-32 of
// 0-495 little-endian; 500-511 zero. Key area: 0-15 the magic again,
// 16-63 root key, 64-111 identity, 112-143 capability block.
struct ReadSector {
  bool magic = false, crc = false, check = false, tailZero = false;
  std::string rootKey, identity;
  std::vector<uint8_t> capability;
};
ReadSector Decode(const uint8_t* s, const char* password) {
  ReadSector r;
  r.magic = std::memcmp(s, "MORVANE_FLSHKEY\0", 16) == 0;
  uint32_t crc = uint32_t(s[496]) | uint32_t(s[497]) << 8 | uint32_t(s[498]) << 16 | uint32_t(s[499]) << 24;
  r.crc = crc == crc32(0, s, 496);
  r.tailZero = std::all_of(s + 500, s + 512, [](uint8_t b) { return b == 0; });
  sha1_ctx c;
  sha1_init(&c);
  sha1_update(&c, password, std::strlen(password));
  uint8_t d[20];
  sha1_final(d, &c);
  char hex[41];
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  uint8_t area[480];
  keycore::Sm4EcbDecrypt(reinterpret_cast<const uint8_t*>(hex + 24), s + 16, area, 30);
  r.check = std::memcmp(area, "MORVANE_FLSHKEY\0", 16) == 0;
  r.rootKey.assign(reinterpret_cast<const char*>(area + 16), strnlen(reinterpret_cast<const char*>(area + 16), 48));
  r.identity.assign(reinterpret_cast<const char*>(area + 64), strnlen(reinterpret_cast<const char*>(area + 64), 48));
  r.capability.assign(area + 112, area + 144);
  return r;
}

class HubKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vandu-hubkeys-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("VANDU_MACHINE", root_.c_str(), 1);
    vandu::test::UseOwnProgramFolder(root_);
    ASSERT_TRUE(vandu::hostcall::EnsureHost());
    ASSERT_TRUE(g_inOwnFolder);
    hub_ = LoadLibraryA("Tokenhub.dll");
    ASSERT_NE(hub_, nullptr);
    auto get = reinterpret_cast<VANDU_GET_MISC>(reinterpret_cast<void*>(GetProcAddress(hub_, "VanduGetMisc")));
    KEY_PLUGIN_ENTRY entries[10];
    ASSERT_EQ(get(VANDU_MISC_ENTRIES, 10, entries), 1);
    for (auto& e : entries) e.init(nullptr, OnEvent, OnAdd, OnRemove);
    for (auto& e : entries) e.start(nullptr);
    ASSERT_EQ(g_types.size(), 10u);
  }
  // Every device a test plugged in leaves with it.
  void TearDown() override {
    for (const char* id : {"FK1", "FK2", "FK3", "FK4", "PU1", "PS1", "Q1", "H1", "H2"})
      Tool(std::string("unplug ") + id);
  }
  static void TearDownTestSuite() {
    Tool("stop");
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove_all(std::getenv("VANDU_HUBKEY_FOLDER"), ec);
  }
  static std::vector<std::string> Paths(int type, bool enumerate = false) {
    PathList l;
    (enumerate ? g_types[type]->EnumDevices : g_types[type]->OnDeviceChange)(&l, g_types[type]);
    return l.paths;
  }
  // A key item of the type attached to the type's first path.
  static USB_KEY* Attach(int type) {
    auto paths = Paths(type);
    if (paths.empty()) return nullptr;
    USB_KEY* k = g_types[type]->CreateKey();
    if (k && !k->SetKeyDeviceName(paths[0].c_str())) {
      k->Release();
      return nullptr;
    }
    return k;
  }
  static std::string Memory(const std::string& id) {
    std::ifstream f(root_ + "/devices/" + id + ".mem", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Private sector s of a ramkey as the device holds it.
  static const uint8_t* Sector(const std::string& mem, unsigned s) {
    return reinterpret_cast<const uint8_t*>(mem.data()) + 24 + size_t{s} * 512;
  }
  static std::string root_;
  static HMODULE hub_;
};
std::string HubKeys::root_;
HMODULE HubKeys::hub_;

constexpr int kFlashkey = 4, kPellarUsb = 2, kPellarStor = 3;

TEST_F(HubKeys, FlashKeySectorCopiesLogonChangeAndRecovery) {
  ASSERT_EQ(Tool("plug ramkey --id FK1 --password first-pw --identity FK-ID --rootkey RootKeyOfFK1 --cipher 6"), "FK1");
  // Listed by the flash key type alone among the disk types.
  EXPECT_EQ(Paths(kFlashkey).size(), 1u);
  EXPECT_TRUE(Paths(kPellarStor).empty());
  EXPECT_TRUE(Paths(7).empty());
  USB_KEY* k = Attach(kFlashkey);
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->IsInitialize());
  int major = 0, minor = 0;
  k->GetVersion(&major, &minor);
  EXPECT_EQ(major * 10 + minor, 24);
  EXPECT_TRUE(k->HasFlashDisk());

  EXPECT_FALSE(k->Login("wrong"));
  EXPECT_FALSE(k->IsLogonKey());
  int state = 7;
  EXPECT_TRUE(k->Eject_Key(&state));  // closed: nothing to do
  EXPECT_EQ(state, 7);
  ASSERT_TRUE(k->Login("first-pw"));
  char identity[10];
  ASSERT_TRUE(k->Query_Identity(identity, sizeof identity));
  EXPECT_STREQ(identity, "FK-ID");
  EXPECT_EQ(k->GetEA(), 6);
  uint8_t plain[32], wrapped[32], back[32];
  for (int i = 0; i < 32; ++i) plain[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(k->Encrypt_Data_Key(plain, 32, wrapped));
  EXPECT_FALSE(k->Encrypt_Data_Key(plain, 20, wrapped + 0));
  ASSERT_TRUE(k->Decrypt_Data_Key(wrapped, 32, back));
  EXPECT_EQ(std::memcmp(plain, back, 32), 0);

  // The four copies as the factory wrote them.
  std::string mem = Memory("FK1");
  for (unsigned s : {0u, 200u, 400u, 1600u}) {
    ReadSector r = Decode(Sector(mem, s), "first-pw");
    EXPECT_TRUE(r.magic && r.crc && r.check && r.tailZero) << s;
    EXPECT_EQ(r.rootKey, "RootKeyOfFK1");
    EXPECT_EQ(r.identity, "FK-ID");
    EXPECT_EQ(r.capability[3], 6);
  }

  // A password change rewrites every copy under the new password.
  ASSERT_TRUE(k->Change_Password("second"));
  mem = Memory("FK1");
  for (unsigned s : {0u, 200u, 400u, 1600u}) {
    ReadSector r = Decode(Sector(mem, s), "second");
    EXPECT_TRUE(r.magic && r.crc && r.check) << s;
    EXPECT_EQ(r.rootKey, "RootKeyOfFK1");
  }
  EXPECT_TRUE(k->Test_Key_Password("second"));
  EXPECT_FALSE(k->Test_Key_Password("first-pw"));

  // A capability change goes to copy 0 at once.
  uint8_t cap[40] = {};
  ASSERT_TRUE(k->Query_Capability(cap, 32));
  cap[4] ^= 1;
  ASSERT_TRUE(k->Set_Capability(cap, 40));
  mem = Memory("FK1");
  EXPECT_EQ(Decode(Sector(mem, 0), "second").capability[4], cap[4]);
  EXPECT_NE(Decode(Sector(mem, 200), "second").capability[4], cap[4]);
  EXPECT_TRUE(k->flush_immediate());  // still changed: copy 0 again

  // A sector write that fails: the device goes back to the old password
  // and the change fails; every copy stays as it was.
  ASSERT_EQ(Tool("fault FK1 write-fail 1"), "");
  EXPECT_FALSE(k->Change_Password("third"));
  EXPECT_TRUE(k->Test_Key_Password("second"));
  k->Release();
  mem = Memory("FK1");
  for (unsigned s : {0u, 200u, 400u, 1600u}) EXPECT_TRUE(Decode(Sector(mem, s), "second").check) << s;

  // Pulled out in the middle of the copies of a password change: no copy
  // is half written, and the key logs on with the new password from copy 0.
  k = Attach(kFlashkey);
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->Login("second"));
  ASSERT_EQ(Tool("fault FK1 remove 3"), "");  // change, copy 0, then gone
  k->Change_Password("third");
  k->Release();
  EXPECT_TRUE(Paths(kFlashkey).empty());
  mem = Memory("FK1");
  EXPECT_TRUE(Decode(Sector(mem, 0), "third").check);
  for (unsigned s : {200u, 400u, 1600u}) EXPECT_TRUE(Decode(Sector(mem, s), "second").check) << s;
  for (unsigned s : {0u, 200u, 400u, 1600u}) EXPECT_TRUE(Decode(Sector(mem, s), "x").crc) << s;
  ASSERT_EQ(Tool("plug FK1"), "FK1");
  k = Attach(kFlashkey);
  ASSERT_NE(k, nullptr);
  EXPECT_FALSE(k->Login("second"));
  EXPECT_TRUE(k->Login("third"));
  k->Release();
  Tool("unplug FK1");
}

TEST_F(HubKeys, DamagedCopyZeroIsRecoveredFromTheOthers) {
  // Copy 0 never written (no magic): logon from copy 200, then the flush
  // writes a fresh copy 0.
  ASSERT_EQ(Tool("plug ramkey --id FK2 --password pw-12345 --identity TWO --copies 200,400,1600"), "FK2");
  USB_KEY* k = Attach(kFlashkey);
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->Login("pw-12345"));
  EXPECT_FALSE(Decode(Sector(Memory("FK2"), 0), "pw-12345").magic);
  ASSERT_TRUE(k->flush_immediate());
  ReadSector r = Decode(Sector(Memory("FK2"), 0), "pw-12345");
  EXPECT_TRUE(r.magic && r.crc && r.check);
  EXPECT_EQ(r.identity, "TWO");
  // The wrong password stops at the first valid copy, and writes nothing.
  EXPECT_FALSE(k->Login("nope"));
  EXPECT_FALSE(k->flush_immediate());
  uint8_t cap[32] = {1};
  EXPECT_FALSE(k->Set_Capability(cap, 32));
  k->Release();
  Tool("unplug FK2");
}

TEST_F(HubKeys, CopyWithABadCrcIsPassedOver) {
  // Copy 0 damaged: logon from copy 200, and nothing counts as changed.
  ASSERT_EQ(Tool("plug ramkey --id FK4 --password pw-12345 --identity CRC --damage 0"), "FK4");
  const std::string before = Memory("FK4");
  EXPECT_FALSE(Decode(Sector(before, 0), "pw-12345").crc);
  USB_KEY* k = Attach(kFlashkey);
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->Login("pw-12345"));
  char id[16];
  ASSERT_TRUE(k->Query_Identity(id, sizeof id));
  EXPECT_STREQ(id, "CRC");
  EXPECT_FALSE(k->flush_immediate());
  EXPECT_EQ(Memory("FK4"), before);
  // A password change rewrites every copy, the damaged one too.
  ASSERT_TRUE(k->Change_Password("pw2"));
  const std::string after = Memory("FK4");
  for (unsigned s : {0u, 200u, 400u, 1600u}) EXPECT_TRUE(Decode(Sector(after, s), "pw2").check) << s;
  k->Release();
}

TEST_F(HubKeys, BadDeviceInputIsNoKey) {
  ASSERT_EQ(Tool("plug ramkey --id FK3 --password pw-12345"), "FK3");
  // INQUIRY answers that are short, garbled or a check condition: the
  // device is not listed (each of the five attempts sees one).
  // A garbled answer is looked at once; the others are tried five times.
  for (const char* fault : {"short-inquiry 5", "garbled-inquiry 1", "check-condition 5"}) {
    ASSERT_EQ(Tool(std::string("fault FK3 ") + fault), "");
    EXPECT_TRUE(Paths(kFlashkey).empty()) << fault;
    EXPECT_EQ(Paths(kFlashkey).size(), 1u) << fault;  // the fault is spent
  }
  Tool("unplug FK3");
}

TEST_F(HubKeys, CommandKeysInBothForms) {
  ASSERT_EQ(Tool("plug pellar-usb --id PU1 --password pu-pass1 --identity PU-ID --rootkey PellarRootKey"), "PU1");
  ASSERT_EQ(Tool("plug pellar-stor --id PS1 --password ps-pass1 --identity PS-ID --revision 1.5"), "PS1");
  struct Case {
    int type;
    const char* password;
    const char* identity;
    int version;
    unsigned backup;
  };
  for (const Case& c :
       {Case{kPellarUsb, "pu-pass1", "PU-ID", 21, 180}, Case{kPellarStor, "ps-pass1", "PS-ID", 15, 104}}) {
    SCOPED_TRACE(c.identity);
    ASSERT_EQ(Paths(c.type).size(), 1u);
    USB_KEY* k = Attach(c.type);
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(k->IsInitialize());
    int major = 0, minor = 0;
    k->GetVersion(&major, &minor);
    EXPECT_EQ(major * 10 + minor, c.version);
    unsigned index = 0;
    EXPECT_FALSE(k->Query_Domain_Key_Index(&index));  // before the logon
    EXPECT_FALSE(k->Login("wrong"));
    ASSERT_TRUE(k->Login(c.password));
    EXPECT_TRUE(k->Test_Key_Password(c.password));
    EXPECT_FALSE(k->Test_Key_Password("wrong"));
    char id[64];
    ASSERT_TRUE(k->Query_Identity(id, sizeof id));
    EXPECT_STREQ(id, c.identity);
    uint8_t plain[64], wrapped[64], back[64];
    for (int i = 0; i < 64; ++i) plain[i] = static_cast<uint8_t>(i * 3 + 1);
    ASSERT_TRUE(k->Encrypt_Data_Key(plain, 64, wrapped));  // two commands
    EXPECT_NE(std::memcmp(plain, wrapped, 64), 0);
    ASSERT_TRUE(k->Decrypt_Data_Key(wrapped, 64, back));
    EXPECT_EQ(std::memcmp(plain, back, 64), 0);
    EXPECT_TRUE(k->Set_Domain_Key_Index(9));
    EXPECT_TRUE(k->Query_Domain_Key_Index(&index));
    EXPECT_EQ(index, 9u);
    // The backup record, checked against the system's own record builder.
    std::vector<uint8_t> buffer(180);
    auto* record = reinterpret_cast<KEY_DATA_RECORD*>(buffer.data());
    unsigned length = 180;
    ASSERT_TRUE(k->Backup(&record, "phrase", &length));
    EXPECT_EQ(length, c.backup);
    EXPECT_EQ(record->CheckValue, key_data_record_check_value("phrase", 2, 0));
    // A restore of the record with its pass phrase works, with another fails.
    EXPECT_FALSE(k->Restore_Root_Key(record, "other"));
    EXPECT_TRUE(k->Restore_Root_Key(record, "phrase"));
    ASSERT_TRUE(k->Change_Password("new-pass"));
    EXPECT_TRUE(k->Login("new-pass"));
    k->Release();
  }
  // Sub-keys: one added from a key data record, walked, described, deleted.
  USB_KEY* k = Attach(kPellarUsb);
  ASSERT_NE(k, nullptr);
  ASSERT_TRUE(k->Login("new-pass"));
  std::vector<uint8_t> buffer(180);
  auto* record = reinterpret_cast<KEY_DATA_RECORD*>(buffer.data());
  unsigned length = 180;
  ASSERT_TRUE(k->Backup(&record, "sub-phrase", &length));
  unsigned index = 99, position = 99, space = 0;
  ASSERT_TRUE(k->Add_Sub_Key(record, "first sub-key", "sub-phrase", &index));
  EXPECT_EQ(index, 99u);  // no room yet: nothing added
  ASSERT_TRUE(k->Subkey_Set_Total_Subkey_Space(2));
  ASSERT_TRUE(k->Subkey_Query_Total_Subkey_Space(&space));
  EXPECT_EQ(space, 2u);
  EXPECT_FALSE(k->Add_Sub_Key(record, "wrong phrase", "other-phrase", &index));
  char description[48] = "first sub-key";
  ASSERT_TRUE(k->Add_Sub_Key(record, description, "sub-phrase", &index));
  EXPECT_EQ(index, 1u);  // the failed addition committed nothing
  ASSERT_TRUE(k->Subkey_Move_First(&position));
  EXPECT_EQ(position, index);
  char text[64] = {};
  ASSERT_TRUE(k->Subkey_Query_Key_Identity(text, nullptr));
  EXPECT_STREQ(text, "PU-ID");
  char changed[48] = "renamed";
  ASSERT_TRUE(k->Subkey_Change_Key_Desc(index, changed, 48));
  ASSERT_TRUE(k->Subkey_Query_Key_Desc(text, nullptr));
  EXPECT_STREQ(text, "renamed");
  ASSERT_TRUE(k->Subkey_Move_Next(&position));
  EXPECT_EQ(position, 0u);
  ASSERT_TRUE(k->Subkey_Delete_Key(index));
  EXPECT_FALSE(k->Subkey_Delete_Key(index));
  ASSERT_TRUE(k->Subkey_Move_First(&position));
  EXPECT_EQ(position, 0u);

  // The USB form's reply of the wrong length fails the exchange.
  ASSERT_EQ(Tool("fault PU1 bad-report 1"), "");
  EXPECT_FALSE(k->Login("new-pass"));
  EXPECT_TRUE(k->Login("new-pass"));
  // Pulled out mid-operation: the next command fails, no crash.
  ASSERT_EQ(Tool("fault PU1 remove 2"), "");
  EXPECT_FALSE(k->Login("new-pass"));
  EXPECT_TRUE(Paths(kPellarUsb).empty());
  k->Release();
  Tool("unplug PS1");
}

// The first HID key type lists HID devices of its vendor and product id.
TEST_F(HubKeys, HidKeysByVendorAndProduct) {
  ASSERT_EQ(Tool("plug hidkey --id H1 --vid 0x1BC0 --pid 0x1001"), "H1");
  ASSERT_EQ(Tool("plug hidkey --id H2 --vid 0x1BC0 --pid 0x1002"), "H2");
  auto paths = Paths(8);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_NE(paths[0].find("vid_1bc0&pid_1001"), std::string::npos);
  EXPECT_EQ(Paths(8, true), paths);
  // The disk types see no HID device.
  EXPECT_TRUE(Paths(kFlashkey).empty());
  Tool("unplug H1");
  Tool("unplug H2");
}

// A disk of the QWNL model wakes that type's watcher instead of being
// listed; about 50 ms later the watcher reports an arrival under its pseudo
// class, and the watcher's type lists the disk.
TEST_F(HubKeys, QwnlDiskWakesItsWatcher) {
  KEYS_INFO* watcher = g_types[6];
  ASSERT_EQ(watcher->StartDemon(), 1);
  size_t before;
  {
    std::lock_guard lock(g_eventMutex);
    before = g_events.size();
  }
  ASSERT_EQ(Tool("plug ramkey --id Q1 --model QWNLKey-3.1"), "Q1");
  EXPECT_TRUE(Paths(5).empty());
  // Other arrivals of the plug may be reported before or after it.
  EXPECT_TRUE(vandu::test::WaitUntil([&] {
    std::lock_guard lock(g_eventMutex);
    return std::find(g_events.begin() + before, g_events.end(), KEY_TYPE_GUID_WATCH_QWNL) != g_events.end();
  }));
  auto paths = Paths(6);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(Paths(5, true), paths);
  EXPECT_TRUE(Paths(kFlashkey).empty());  // another model
  USB_KEY* k = g_types[6]->CreateKey();   // over Cobalink
  ASSERT_NE(k, nullptr);
  EXPECT_FALSE(k->IsInitialize());
  k->Release();
  EXPECT_EQ(watcher->StopDemon(), 1);
  Tool("unplug Q1");
}

}  // namespace
