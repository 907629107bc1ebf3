// The soft key end to end on a machine: an account made with CreateKeyItem
// and stored with CreateRegManager; Phantomfob loaded by file name and
// entered through VanduGetMisc; a second process hands a logon over as the
// logon tool does; the key item logs on and works. What leaves the process
// (the backup record, the sealed record, the channel) is decoded with the
// openssl command.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

#include "KeyPlugin.h"
#include "vandu/testing/path_list.h"
#include "KeyRecords.h"
#include "SoftKey.h"
#include "vandu/testing/program_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

template <class T>
T Proc(HMODULE module, const char* name) {
  return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

const char kRootKey[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijk";  // 47 characters

// The host side: what the service does with a provider.
struct HostEvents {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> events;  // 1 arrival, 0 departure
  KEYS_INFO* type = nullptr;
  int removed = 0;
} g_host;

int OnDeviceEvent(int arrived, const DEV_BROADCAST_DEVICEINTERFACE_A* r) {
  EXPECT_EQ(r->dbcc_devicetype, DBT_DEVTYP_DEVICEINTERFACE);
  EXPECT_TRUE(r->dbcc_classguid == KEY_TYPE_GUID_SOFTKEY);
  std::lock_guard<std::mutex> lock(g_host.m);
  g_host.events.push_back(arrived);
  g_host.cv.notify_all();
  return 1;
}
int OnAddKeyType(void*, KEYS_INFO* type) {
  g_host.type = type;
  return 1;
}
int OnRemoveKeyType(void*, KEYS_INFO*) {
  ++g_host.removed;
  return 1;
}

// Waits for the next device event and returns it (-1 on time-out).
int NextEvent(size_t seen) {
  std::unique_lock<std::mutex> lock(g_host.m);
  if (!g_host.cv.wait_for(lock, std::chrono::seconds(10), [&] { return g_host.events.size() > seen; })) return -1;
  return g_host.events[seen];
}

int RunProgram(const std::string& exe, std::vector<std::string> args) {
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The second process: it hands logons over as the logon tool does.
int RunHelper(std::vector<std::string> args) {
  return RunProgram(std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/keys_logon_helper", std::move(args));
}

std::string Hex(const void* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = static_cast<const uint8_t*>(p)[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Decrypts with the openssl command: cipher "sm4-ecb" or "aes-256-ecb".
Bytes OpensslDecrypt(const std::string& cipher, const std::string& key, const void* data, size_t n) {
  const fs::path dir = fs::temp_directory_path();
  const fs::path in = dir / ("keys_in_" + std::to_string(getpid()));
  const fs::path out = dir / ("keys_out_" + std::to_string(getpid()));
  std::ofstream(in, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  const std::string cmd = "openssl enc -d -" + cipher + " -nopad -K " + Hex(key.data(), key.size()) + " -in " +
                          in.string() + " -out " + out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(out, std::ios::binary);
  Bytes result((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  fs::remove(in);
  fs::remove(out);
  return result;
}

Bytes ReadSealedRecord(const std::string& account) {
  HKEY k = nullptr;
  const std::string path = std::string(SOFTKEY_STORE_ROOT) + "\\" + account + "\\license";
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return {};
  Bytes value(512);
  DWORD size = static_cast<DWORD>(value.size()), type = 0;
  const LONG rc = RegQueryValueExA(k, nullptr, nullptr, &type, value.data(), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS) return {};
  value.resize(size);
  return value;
}

Bytes ReadRawChannel() {
  HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, SOFTKEY_CHANNEL_NAME);
  if (!h) return {};
  auto* p = static_cast<const uint8_t*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, SOFTKEY_CHANNEL_SIZE));
  Bytes raw;
  if (p) raw.assign(p, p + SOFTKEY_CHANNEL_SIZE);
  if (p) UnmapViewOfFile(p);
  CloseHandle(h);
  return raw;
}

// One fresh machine for the whole program (the machine root is read once
// per process); its host is stopped at the end.
class SoftKeyMachine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/vandu_keys_XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    s_root = dir;
    setenv("VANDU_MACHINE", dir, 1);
    vandu::test::UseOwnProgramFolder(dir);
    // HKEY_LOCAL_MACHINE\Software exists on every installed machine.
    HKEY software = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &software, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(software);
  }
  static void TearDownTestSuite() {
    RunProgram(std::string(std::getenv("VANDU_BUILD_DIR")) + "/bin/vmachine", {"stop"});  // returns once it ended
    // Handles that loaded modules close at exit must not start a new host.
    setenv("VANDU_HOST_PROGRAM", "/bin/false", 1);
    std::error_code ec;
    fs::remove_all(s_root, ec);
  }

  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_host.m);
      g_host.events.clear();
      g_host.removed = 0;
    }
    // The account, as the logon tool's account set-up makes it.
    HMODULE creator = LoadLibraryA("mVCreateKey.dll");
    HMODULE store = LoadLibraryA("Vaultstore.dll");
    ASSERT_TRUE(creator && store);
    auto createKeyItem = Proc<CREATE_KEY_ITEM>(creator, "CreateKeyItem");
    m_createRegManager = Proc<CREATE_REG_MANAGER>(store, "CreateRegManager");
    ASSERT_TRUE(createKeyItem && m_createRegManager);
    const uint8_t block[16] = {1, 2, 3};
    ASSERT_EQ(createKeyItem(&m_plain, sizeof m_plain, "ident-alice", kRootKey, 7, block, 16), 160);
    uint8_t sealed[160];
    SealSoftKeyRecord(m_plain, "pw1", sealed);
    SoftKeyStore* s = m_createRegManager("alice");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->WriteAll(sealed, sizeof sealed));
    EXPECT_TRUE(s->AccountExists("alice"));
    s->Release();

    m_plugin = LoadLibraryA("Phantomfob.dll");
    ASSERT_TRUE(m_plugin);
    auto getMisc = Proc<VANDU_GET_MISC>(m_plugin, "VanduGetMisc");
    ASSERT_TRUE(getMisc);
    int32_t count = 0;
    ASSERT_EQ(getMisc(VANDU_MISC_COUNT, 0, &count), 1);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(getMisc(VANDU_MISC_ENTRIES, 0, &m_entry), 0);
    EXPECT_EQ(getMisc(3, 1, &m_entry), 0);
    ASSERT_EQ(getMisc(VANDU_MISC_ENTRIES, 1, &m_entry), 1);
    ASSERT_EQ(m_entry.init(nullptr, OnDeviceEvent, OnAddKeyType, OnRemoveKeyType), 1);
    ASSERT_EQ(m_entry.start(nullptr), 1);
    ASSERT_TRUE(g_host.type);
    EXPECT_TRUE(g_host.type->ClassGuid == KEY_TYPE_GUID_SOFTKEY);
    ASSERT_EQ(g_host.type->StartDemon(), 1);
  }

  void TearDown() override {
    if (g_host.type) {
      EXPECT_EQ(g_host.type->StopDemon(), 1);
      EXPECT_EQ(m_entry.stop(nullptr), 1);
      EXPECT_EQ(g_host.removed, 1);
      g_host.type = nullptr;
    }
    if (m_plugin) FreeLibrary(m_plugin);
  }

  // Hands a logon over from a second process and waits for the arrival.
  void HandOver(const std::vector<std::string>& args) {
    size_t seen;
    {
      std::lock_guard<std::mutex> lock(g_host.m);
      seen = g_host.events.size();
    }
    ASSERT_EQ(RunHelper(args), 0);
    ASSERT_EQ(NextEvent(seen), args[0] == "leave" ? 0 : 1);
  }

  std::vector<std::string> Listed() {
    PathList list;
    list.Add("stale");
    g_host.type->EnumDevices(&list, g_host.type);
    return list.paths;
  }

  // The host's road: list the path, create the item, attach and log on.
  USB_KEY* Arrive(BOOL* loggedOn) {
    auto paths = Listed();
    EXPECT_EQ(paths.size(), 1u);
    if (paths.size() != 1) return nullptr;
    USB_KEY* key = g_host.type->CreateKey();
    EXPECT_TRUE(key);
    if (!key) return nullptr;
    EXPECT_TRUE(key->SetKeyDeviceName(paths[0].c_str()));
    *loggedOn = key->Login("any text: the handed-over password counts");
    return key;
  }

  static std::string s_root;
  SoftKeyRecord m_plain;
  CREATE_REG_MANAGER m_createRegManager = nullptr;
  HMODULE m_plugin = nullptr;
  KEY_PLUGIN_ENTRY m_entry{};
};

std::string SoftKeyMachine::s_root;

TEST_F(SoftKeyMachine, LogonHandOverToDepartureAndIndependentDecoding) {
  EXPECT_TRUE(Listed().empty());  // no logon in force yet

  // A wrong password is handed over: the key arrives but does not log on.
  HandOver({"handoff", "alice", "bad"});
  BOOL loggedOn = TRUE;
  USB_KEY* key = Arrive(&loggedOn);
  ASSERT_TRUE(key);
  EXPECT_FALSE(loggedOn);
  EXPECT_FALSE(key->IsLogonKey());
  char ident[64] = "";
  EXPECT_FALSE(key->Query_Identity(ident, sizeof ident));
  EXPECT_EQ(key->Release(), 0);

  HandOver({"handoff", "alice", "pw1"});
  key = Arrive(&loggedOn);
  ASSERT_TRUE(key);
  ASSERT_TRUE(loggedOn);
  EXPECT_STREQ(key->GetDevicePath(), "alice");
  EXPECT_TRUE(key->Test_Key_Password("pw1     "));
  EXPECT_FALSE(key->Test_Key_Password("pw2     "));
  ASSERT_TRUE(key->Query_Identity(ident, sizeof ident));
  EXPECT_STREQ(ident, "ident-alice");
  char shortIdent[6];
  ASSERT_TRUE(key->Query_Identity(shortIdent, sizeof shortIdent));
  EXPECT_STREQ(shortIdent, "ident");

  // A data key for a new box, wrapped and unwrapped with the root key.
  ASSERT_EQ(key->GetEALength(), 16);
  uint8_t seed[128] = {};
  char dataKey[32] = {};
  ASSERT_EQ(key->Create_Data_Key(dataKey, key->GetEALength(), seed, sizeof seed), 1);
  uint8_t wrapped[32], unwrapped[32];
  ASSERT_TRUE(key->Encrypt_Data_Key(dataKey, 32, wrapped));
  EXPECT_NE(std::memcmp(wrapped, dataKey, 32), 0);
  EXPECT_FALSE(key->Encrypt_Data_Key(dataKey, 20, wrapped));
  ASSERT_TRUE(key->Decrypt_Data_Key(wrapped, 32, unwrapped));
  EXPECT_EQ(std::memcmp(unwrapped, dataKey, 32), 0);
  EXPECT_EQ(OpensslDecrypt("sm4-ecb", std::string(kRootKey, 16), wrapped, 32), Bytes(dataKey, dataKey + 32));

  // The backup record decodes under the '0'-padded pass phrase.
  KEY_DATA_RECORD record;
  KEY_DATA_RECORD* recordPtr = &record;
  unsigned length = sizeof record;
  ASSERT_TRUE(key->Backup(&recordPtr, "backup", &length));
  ASSERT_EQ(length, 180u);
  const std::string recordKey = "backup0000000000";
  EXPECT_EQ(OpensslDecrypt("sm4-ecb", recordKey, record.RootKey, 48), Bytes(m_plain.RootKey, m_plain.RootKey + 48));
  EXPECT_EQ(OpensslDecrypt("sm4-ecb", recordKey, record.Identity, 48), Bytes(m_plain.Identity, m_plain.Identity + 48));
  EXPECT_EQ(OpensslDecrypt("sm4-ecb", recordKey, record.Capability, 32),
            Bytes(m_plain.Capability, m_plain.Capability + 32));
  EXPECT_EQ(record.MajorVersion, 2u);
  EXPECT_EQ(record.MinorVersion, 1u);
  EXPECT_EQ(record.CheckValue, key_data_record_check_value("backup", 2, 1));

  // The sealed record in the registry decodes under the blank-padded password.
  const Bytes sealed = ReadSealedRecord("alice");
  ASSERT_EQ(sealed.size(), 160u);
  const Bytes opened = OpensslDecrypt("sm4-ecb", "pw1             ", sealed.data(), sealed.size());
  EXPECT_EQ(opened, Bytes(reinterpret_cast<uint8_t*>(&m_plain), reinterpret_cast<uint8_t*>(&m_plain) + 160));

  // The channel holds the hand-over sealed with the default channel key.
  const Bytes raw = ReadRawChannel();
  ASSERT_EQ(raw.size(), 1024u);
  std::string channelKey(32, '\0');
  std::memcpy(channelKey.data(), SOFTKEY_CHANNEL_KEY_DEFAULT, std::strlen(SOFTKEY_CHANNEL_KEY_DEFAULT));
  const Bytes handoff = OpensslDecrypt("aes-256-ecb", channelKey, raw.data(), 160);
  ASSERT_EQ(handoff.size(), 160u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(handoff[static_cast<size_t>(i)], i);
  EXPECT_STREQ(reinterpret_cast<const char*>(handoff.data() + 32), "alice");
  // The service read the password and wiped it; the account stays listed.
  EXPECT_EQ(Bytes(handoff.begin() + 96, handoff.begin() + 128), Bytes(32, 0));
  {
    // A service started again finds the used hand-over: its item logs on
    // with the password typed in the console (blank-padded), not with
    // another one nor with none.
    USB_KEY* again = g_host.type->CreateKey();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->SetKeyDeviceName("alice"));
    for (const char* wrong : {"", "pw2     ", "pw1xxxxxx"}) EXPECT_FALSE(again->Login(wrong)) << wrong;
    EXPECT_TRUE(again->Login("pw1     "));
    EXPECT_TRUE(again->Test_Key_Password("pw1     "));
    EXPECT_EQ(again->Release(), 0);
  }

  // A second Login of a logged-on item does not read the store again.
  SoftKeyStore* store = m_createRegManager("alice");
  ASSERT_TRUE(store);
  const uint8_t zeros[160] = {};
  ASSERT_TRUE(store->WriteKeyBlob(zeros, sizeof zeros));
  store->Release();
  // It must be given the password in force: no earlier hand-over makes a
  // wrong one right.
  EXPECT_TRUE(key->Login("pw1"));
  EXPECT_FALSE(key->Login(""));
  EXPECT_FALSE(key->Login("pw2"));

  // The logon tool ends the logon: a departure, and the soft key is no
  // longer listed.
  HandOver({"leave"});
  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(key->Release(), 0);
}

TEST_F(SoftKeyMachine, BadInputChangesNothing) {
  // A hand-over with garbage lists no device.
  HandOver({"garbage"});
  EXPECT_TRUE(Listed().empty());

  // An account that does not exist is listed but does not log on.
  HandOver({"handoff", "nobody", "pw1"});
  BOOL loggedOn = TRUE;
  USB_KEY* key = Arrive(&loggedOn);
  ASSERT_TRUE(key);
  EXPECT_FALSE(loggedOn);
  EXPECT_FALSE(key->Change_Password("pw2"));
  EXPECT_EQ(key->Release(), 0);
  EXPECT_TRUE(ReadSealedRecord("nobody").empty());

  // A record of the wrong size in the registry does not log on.
  SoftKeyStore* s = m_createRegManager("bobby");
  ASSERT_TRUE(s);
  uint8_t shortValue[100] = {};
  ASSERT_TRUE(s->WriteAll(shortValue, sizeof shortValue));
  s->Release();

  HandOver({"handoff", "bobby", "pw1"});
  key = Arrive(&loggedOn);
  ASSERT_TRUE(key);
  EXPECT_FALSE(loggedOn);
  EXPECT_EQ(key->Release(), 0);
  EXPECT_EQ(ReadSealedRecord("bobby"), Bytes(100, 0));

  // A password longer than the eight characters the logon tool hands over
  // is refused and the record stays as it was.
  HandOver({"handoff", "alice", "pw1"});
  key = Arrive(&loggedOn);
  ASSERT_TRUE(key);
  ASSERT_TRUE(loggedOn);
  const Bytes before = ReadSealedRecord("alice");
  EXPECT_FALSE(key->Change_Password("123456789"));
  EXPECT_EQ(ReadSealedRecord("alice"), before);
  EXPECT_TRUE(key->Test_Key_Password("pw1     "));

  // Eight characters are taken: the record is sealed anew under them.
  ASSERT_TRUE(key->Change_Password("12345678"));
  const Bytes after = ReadSealedRecord("alice");
  SoftKeyRecord reopened;
  ASSERT_TRUE(UnsealSoftKeyRecord(after.data(), "12345678", &reopened));
  EXPECT_EQ(std::memcmp(&reopened, &m_plain, 160), 0);

  // Set_Capability keeps the given bytes and fills the rest with 0xFF.
  const uint8_t cap[4] = {0, 0, 0, 3};
  ASSERT_TRUE(key->Set_Capability(cap, 4));
  uint8_t got[40];
  std::memset(got, 0xAA, sizeof got);
  ASSERT_TRUE(key->Query_Capability(got, sizeof got));
  EXPECT_EQ(std::memcmp(got, cap, 4), 0);
  for (int i = 4; i < 32; ++i) EXPECT_EQ(got[i], 0xFF) << i;
  EXPECT_EQ(got[32], 0xAA);
  ASSERT_TRUE(UnsealSoftKeyRecord(ReadSealedRecord("alice").data(), "12345678", &reopened));
  EXPECT_EQ(std::memcmp(reopened.Capability, got, 32), 0);
  EXPECT_EQ(key->Release(), 0);
}

}  // namespace

namespace {

TEST_F(SoftKeyMachine, ChannelSealsCopiesOfWholeBlocksUnderTheSetting) {
  SharedMemoryChannel channel(SOFTKEY_CHANNEL_NAME);
  ASSERT_TRUE(channel.Create());
  std::string channelKey(32, '\0');
  std::memcpy(channelKey.data(), SOFTKEY_CHANNEL_KEY_DEFAULT, std::strlen(SOFTKEY_CHANNEL_KEY_DEFAULT));

  // 17 bytes: the first block sealed, the 17th in the clear; the caller's
  // (const) data stays as it was.
  static const char text[18] = "0123456789abcdefZ";
  ASSERT_TRUE(channel.Write(text, 17));
  EXPECT_STREQ(text, "0123456789abcdefZ");
  Bytes raw = ReadRawChannel();
  ASSERT_EQ(raw.size(), 1024u);
  EXPECT_EQ(raw[16], 'Z');
  EXPECT_EQ(OpensslDecrypt("aes-256-ecb", channelKey, raw.data(), 16), Bytes(text, text + 16));
  char back[18] = {};
  ASSERT_TRUE(channel.Read(back, 17));
  EXPECT_STREQ(back, "0123456789abcdefZ");

  std::vector<uint8_t> big(1025, 1);
  EXPECT_TRUE(channel.Write(big.data(), 1024));
  EXPECT_FALSE(channel.Write(big.data(), 1025));
  EXPECT_FALSE(channel.Read(big.data(), 1025));

  // The channel key is a machine setting that both sides read.
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, SOFTKEY_CHANNEL_KEY_PATH, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            ERROR_SUCCESS);
  const char other[] = "ANOTHER_CHANNEL_KEY";
  ASSERT_EQ(RegSetValueExA(k, SOFTKEY_CHANNEL_KEY_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(other), sizeof other),
            ERROR_SUCCESS);
  HandOver({"handoff", "alice", "pw1"});
  std::string otherKey(32, '\0');
  std::memcpy(otherKey.data(), other, std::strlen(other));
  raw = ReadRawChannel();
  const Bytes handoff = OpensslDecrypt("aes-256-ecb", otherKey, raw.data(), 128);
  EXPECT_STREQ(reinterpret_cast<const char*>(handoff.data() + 32), "alice");
  EXPECT_EQ(Listed(), std::vector<std::string>{"alice"});
  EXPECT_EQ(RegDeleteValueA(k, SOFTKEY_CHANNEL_KEY_VALUE), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_TRUE(Listed().empty());  // under the default key the hand-over is garbage

  // init's zero byte spoils only the first block of a hand-over.
  HandOver({"handoff", "alice", "pw1"});
  ASSERT_EQ(m_entry.init(nullptr, OnDeviceEvent, OnAddKeyType, OnRemoveKeyType), 1);
  EXPECT_EQ(ReadRawChannel()[0], 0);
  EXPECT_EQ(Listed(), std::vector<std::string>{"alice"});
  HandOver({"leave"});
}

}  // namespace

namespace {

// The soft key's fixed answers, before and after a logon.
TEST_F(SoftKeyMachine, SoftKeyItemFixedAnswers) {
  USB_KEY* key = g_host.type->CreateKey();
  ASSERT_TRUE(key);
  unsigned u = 77;
  int state = 5, major = 0, minor = 0;
  char text[8] = "x";
  KEY_DATA_RECORD record;
  KEY_DATA_RECORD* recordPtr = &record;
  unsigned length = sizeof record;
  uint8_t block[32] = {};
  const struct {
    int slot;
    std::function<long()> call;
    long expected;
  } table[] = {
      {3, [&] { return long{key->IsInitialize()}; }, 1},
      {5, [&] { return long{key->Clear_Key()}; }, 0},
      {6, [&] { return long{key->Test_Key_Password("")}; }, 0},
      {8, [&] { return long{key->SetDevicePath("carol")}; }, 1},
      {10, [&] { return long{key->Logout()}; }, 0},
      {11, [&] { return long{key->Change_Password("new")}; }, 0},
      {12, [&] { return long{key->Query_Identity(text, sizeof text)}; }, 0},
      {13, [&] { return long{key->Decrypt_Data_Key(block, 16, block)}; }, 0},
      {14, [&] { return long{key->Encrypt_Data_Key(block, 16, block)}; }, 0},
      {15, [&] { return long{key->Setup_Key("t")}; }, 0},
      {16, [&] { return long{key->Backup(&recordPtr, "p", &length)}; }, 0},
      {17, [&] { return long{key->Restore_Root_Key(&record, "p")}; }, 0},
      {18, [&] { return long{key->Restore_Key(&record, "p")}; }, 0},
      {20, [&] { return long{key->Set_Capability(block, 4)}; }, 0},
      {23, [&] { return long{key->QueryCapabilityFlag()}; }, 0},
      {24, [&] { return long{key->IsLogonKey()}; }, 0},
      {26, [&] { return long{key->GetEA()}; }, 4},
      {27, [&] { return long{key->HasFlashDisk()}; }, 0},
      {28, [&] { return long{key->GetEALength()}; }, 16},
      {36, [&] { return long{key->flush_immediate()}; }, 1},
      {44, [&] { return long{key->Query_Domain_Key_Index(&u)}; }, 0},
      {45, [&] { return long{key->Set_Domain_Key_Index(0)}; }, 0},
      {46, [&] { return long{key->Subkey_Move_Next(&u)}; }, 0},
      {47, [&] { return long{key->Subkey_Move_First(&u)}; }, 0},
      {48, [&] { return long{key->Add_Sub_Key(&record, "", "p", &u)}; }, 0},
      {49, [&] { return long{key->Subkey_Query_Key_Identity(text, "")}; }, 0},
      {50, [&] { return long{key->Subkey_Query_Key_Desc(text, "")}; }, 0},
      {51, [&] { return long{key->Subkey_Change_Key_Desc(0, "", 0)}; }, 0},
      {52, [&] { return long{key->Subkey_Query_Total_Subkey_Space(&u)}; }, 0},
      {53, [&] { return long{key->Subkey_Set_Total_Subkey_Space(0)}; }, 0},
      {54, [&] { return long{key->Subkey_Delete_Key(0)}; }, 0},
      {55, [&] { return long{key->Eject_Key(&state)}; }, 0},
      {57, [&] { return long{key->GetPassword(text, sizeof text)}; }, 0},
  };
  for (const auto& row : table) EXPECT_EQ(row.call(), row.expected) << "slot " << row.slot;
  EXPECT_EQ(state, 5);
  EXPECT_EQ(u, 77u);
  EXPECT_STREQ(text, "x");
  EXPECT_STREQ(key->GetDevicePath(), "carol");
  key->GetVersion(&major, &minor);
  EXPECT_EQ(major * 10 + minor, 22);
  EXPECT_TRUE(*key->GetKeyTypeGuid() == KEY_TYPE_GUID_SOFTKEY);
  EXPECT_EQ(key->Release(), 0);
}

}  // namespace
