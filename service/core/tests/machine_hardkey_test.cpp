// Hardware keys through the service program on a machine, one road per key
// type: the simulated device is plugged in with the machine tool, the
// service sees it arrive, logs on with its password, makes a box on it;
// pulled out, every client hears it leave and the box unmounts at once;
// plugged in again, the box opens with its files.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "BoxWire.h"
#include "DiskPaths.h"
#include "crypto/hash.h"
#include "keycore/KeySector.h"
#include "vandu/testing/scsi_pass_through.h"
#include "win32/setupapi.h"

extern char** environ;

namespace {

using namespace boxwire;
using svctest::WaitUntil;

// ---- raw SCSI commands to the key disks --------------------------------------

using devcommon::DiskPaths;
using vandu::test::ScsiPassThrough;
using vandu::test::ScsiReply;

std::vector<UCHAR> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
ScsiReply Inquiry(HANDLE h) { return ScsiPassThrough(h, {0x12, 0, 0, 0, 36, 0}, true, std::vector<UCHAR>(36)); }

// This program run as the standard user guest: every key disk opened for
// reading and writing, then an INQUIRY and a thousand unlock guesses of the
// RAM key's command set; prints "disks N refused M" (M: disks whose every
// command was refused as access denied).
const int g_guest = [] {
  const char* role = std::getenv("HARDKEY_TEST_ROLE");
  if (!role || std::strcmp(role, "raw") != 0) return 0;
  int disks = 0, refused = 0;
  for (const std::string& path : DiskPaths()) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    ++disks;
    bool all = Inquiry(h).error == ERROR_ACCESS_DENIED;
    for (int guess = 0; guess < 1000 && all; ++guess) {
      std::string pw(24, '0');
      std::snprintf(pw.data(), pw.size(), "%023d", guess);
      all = ScsiPassThrough(h, {0xF0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, false, Bytes(pw)).error == ERROR_ACCESS_DENIED &&
            ScsiPassThrough(h, {0xF0, 0x03, 0, 0, 0, 0, 0, 1, 0, 0}, true, std::vector<UCHAR>(512)).error ==
                ERROR_ACCESS_DENIED;
    }
    refused += all;
    CloseHandle(h);
  }
  std::printf("disks %d refused %d\n", disks, refused);
  std::fflush(stdout);
  std::_Exit(0);
}();

// Runs this program as guest; what it printed.
std::string AsGuest(const char* role) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VANDU_USER=", 11) && std::strncmp(*e, "VANDU_ADMIN=", 12)) env.emplace_back(*e);
  for (const char* v : {"VANDU_USER=guest", "VANDU_ADMIN=0"}) env.emplace_back(v);
  env.push_back(std::string("HARDKEY_TEST_ROLE=") + role);
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  int p[2];
  if (pipe(p) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = -1;
  const bool ok = posix_spawn(&pid, self, &fa, nullptr, argv, envp.data()) == 0;
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; ok && (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  if (ok) waitpid(pid, nullptr, 0);
  return out;
}

constexpr char kKeyPassword[] = "K3y-pass";

std::string Tool(const std::string& args, int* status = nullptr) {
  int rc = 0;
  std::string out = Shell(std::string(std::getenv("VANDU_BUILD_DIR")) + "/bin/vmachine " + args, &rc);
  if (status) *status = rc;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> Codes(const std::vector<Message>& ms) {
  std::vector<std::string> v;
  for (const auto& m : ms) {
    std::string s = std::to_string(m.h.code);
    if (m.Notify(NOTIFY_DISK_ALL_UNMOUNTED) && m.payload.size() == 4) {
      uint32_t mask;
      std::memcpy(&mask, m.payload.data(), 4);
      s += " mask " + std::to_string(mask);
    }
    v.push_back(s);
  }
  return v;
}
using Strings = std::vector<std::string>;

// The service with the hub and, under the flash key type's plug-in name,
// the RAM test plug-in (the ChipsBank and Alcor drives get the real
// Genfob and Cobalink); two connections.
struct KeyMachine {
  svctest::ServiceMachine m;
  Client a, b;
  void Start(const std::string& kind) {
    m.realSoftKey = true;
    if (kind != "chipsbank" && kind != "alcor") m.programFiles = {{"Ramfob.so", "Genfob.so"}};
    m.Start();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(a.Connect());
    ASSERT_TRUE(b.Connect());
    ASSERT_EQ(a.Status(REQUEST_HAS_ACTIVE_KEY), STATUS_FAILED);
    ASSERT_EQ(b.Status(REQUEST_HAS_ACTIVE_KEY), STATUS_FAILED);
  }
  // Plugs the device in (a new one with options, or a known one by id):
  // both connections hear of the key.
  void Plug(const std::string& args) {
    int status = 0;
    const std::string out = Tool("plug " + args, &status);
    ASSERT_EQ(status, 0) << out;
    for (Client* c : {&a, &b}) {
      auto k = c->Next();
      ASSERT_TRUE(k) << ReadHost(m.root + "/debug.log");
      EXPECT_TRUE(k->Notify(NOTIFY_KEY_ARRIVED)) << Describe(*k);
    }
    EXPECT_TRUE(WaitNamedEvent("MV_KEY_EXIST", TRUE));
  }
  ~KeyMachine() {
    SERVICE_STATUS status{};
    if (m.service) ControlService(m.service, SERVICE_CONTROL_STOP, &status);
    WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 20000);
    a.Close();
    b.Close();
    m.TearDown();
  }
};

class HardwareKey : public ::testing::TestWithParam<const char*> {};

TEST_P(HardwareKey, ArriveLogOnMakeABoxPullOutAndComeBack) {
  KeyMachine x;
  x.Start(GetParam());
  if (HasFatalFailure()) return;
  Client& a = x.a;
  Client& b = x.b;
  const std::string kind = GetParam();
  const std::string identity = "HK-" + kind;
  x.Plug(kind + " --id HK1 --password " + kKeyPassword + " --identity " + identity + " --rootkey RootKeyOfTheRoadTest");
  if (HasFatalFailure()) return;

  EXPECT_EQ(a.Status(REQUEST_LOGON, Text("wrong password")), STATUS_FAILED);
  EXPECT_EQ(a.Status(REQUEST_IS_LOGONKEY), STATUS_FAILED);
  ASSERT_EQ(a.Status(REQUEST_LOGON, Text(kKeyPassword)), STATUS_OK) << ReadHost(x.m.root + "/debug.log");
  auto id = a.Request(REQUEST_GET_IDENTITY);
  ASSERT_TRUE(id);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id->payload.data())), identity);

  // ---- a box with a file ----
  Creation c = Create(a, REQUEST_CREATE_DISK_2, Create2(4, "hkbox", 'C', 'K'));
  SCOPED_TRACE("creation:\n" + Describe(c.all));
  ASSERT_EQ(c.status, STATUS_OK);
  ASSERT_EQ(c.mounted.size(), 1u);
  b.Drain(300);
  const std::string text = "a file written before the key was pulled out\n";
  ASSERT_TRUE(WriteThrough("K:\\file.txt", text)) << GetLastError();
  EXPECT_EQ(ListLines("C:\\Vandu\\" + identity), (Strings{"header 2 0", RecordLine(2, 1, "hkbox", 'K')}));

  // ---- pulled out: every client hears it, the box goes at once ----
  ASSERT_EQ(Tool("unplug HK1"), "");
  for (Client* cl : {&a, &b}) {
    std::vector<Message> got;
    for (int i = 0; i < 2; ++i)
      if (auto m = cl->Next()) got.push_back(*m);
    EXPECT_EQ(Codes(got), (Strings{"2", "6 mask " + std::to_string(1u << ('K' - 'A'))}));
  }
  EXPECT_TRUE(WaitUntil([] { return !DrivePresent('K'); }));
  EXPECT_TRUE(WaitUntil([] { return !WaitNamedEvent("MV_KEY_EXIST", TRUE); }));
  EXPECT_TRUE(WaitUntil([&] { return a.Status(REQUEST_HAS_ACTIVE_KEY) == STATUS_FAILED; }));  // dropped last

  // ---- back in: the box opens with its file ----
  x.Plug("HK1");
  if (HasFatalFailure()) return;
  ASSERT_EQ(a.Status(REQUEST_LOGON, Text(kKeyPassword)), STATUS_OK);
  auto mount = a.Request(REQUEST_MOUNT_DISK_BY_PATH, Text("C:\\Vandu\\IMAGE1"));
  ASSERT_TRUE(mount);
  EXPECT_EQ(+mount->h.status, STATUS_OK);
  ASSERT_TRUE(WaitUntil([] { return DrivePresent('K'); }));
  EXPECT_EQ(ReadThrough("K:\\file.txt"), text);
}

// Pulled out while a box is being made, then ejected through the service:
// the creation ends with a failure or a whole box, never a record without
// its image; the eject takes the device off the bus (the device
// installer's removal) and every client hears the key leave.
TEST_P(HardwareKey, RemovalMidCreationAndEject) {
  KeyMachine x;
  x.Start(GetParam());
  if (HasFatalFailure()) return;
  Client& a = x.a;
  Client& b = x.b;
  const std::string kind = GetParam();
  x.Plug(kind + " --id HK1 --password " + kKeyPassword + " --identity HK2");
  if (HasFatalFailure()) return;
  ASSERT_EQ(a.Status(REQUEST_LOGON, Text(kKeyPassword)), STATUS_OK);

  a.Send(REQUEST_CREATE_DISK_2, Create2(16, "big", 'C', 'L'));
  auto first = a.Next(60000);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Is(TYPE_RESPONSE, REQUEST_CREATE_DISK_2)) << Describe(*first);
  ASSERT_EQ(Tool("unplug HK1"), "");
  std::vector<Message> got;
  bool ended = false;
  while (!ended) {
    auto m = a.Next(60000);
    ASSERT_TRUE(m) << Describe(got);
    got.push_back(*m);
    ended = m->Notify(NOTIFY_POST_MESSAGE) && Post(*m).message == WM_FORMAT_THREAD_END;
  }
  SCOPED_TRACE(Describe(got));
  // A record in the list file only with its image; no box open without the key.
  if (Exists("C:\\Vandu\\HK2") && ListLines("C:\\Vandu\\HK2").size() > 1) {
    EXPECT_TRUE(Exists("C:\\Vandu\\IMAGE1"));
  } else {
    EXPECT_FALSE(Exists("C:\\Vandu\\IMAGE1"));
  }
  EXPECT_TRUE(WaitUntil([] { return !DrivePresent('L'); }));
  EXPECT_TRUE(WaitUntil([&] { return a.Status(REQUEST_HAS_ACTIVE_KEY) == STATUS_FAILED; }));  // dropped last
  b.Drain(300);
  a.Drain(300);

  // Back in, then ejected through the service.
  x.Plug("HK1");
  if (HasFatalFailure()) return;
  ASSERT_EQ(a.Status(REQUEST_LOGON, Text(kKeyPassword)), STATUS_OK);
  auto eject = a.Request(REQUEST_USB_KEY_EJECT);
  ASSERT_TRUE(eject);
  EXPECT_EQ(+eject->h.status, STATUS_OK);
  for (Client* c : {&a, &b}) {
    // The eject's own notice, sent once the key is ejected, after the
    // response; the device's removal event, which may be handled while the
    // key item is still held, can repeat it.
    std::vector<Message> after = c->before;
    auto whole = [&] {
      const Strings codes = Codes(after);
      const auto left = std::count(codes.begin(), codes.end(), "2");
      return left >= 1 && std::count(codes.begin(), codes.end(), "6 mask 0") >= left;
    };
    auto take = [&](int ms) {
      auto m = c->Next(ms);
      if (m) after.push_back(*m);
      return m.has_value();
    };
    while (!whole() && take(60000)) {}
    while (take(500))
      while (!whole() && take(60000)) {}
    const Strings codes = Codes(after);
    const auto left = std::count(codes.begin(), codes.end(), "2");
    EXPECT_GE(left, 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), "6 mask 0"), left);
    EXPECT_EQ(codes.size(), static_cast<size_t>(2 * left));
  }
  EXPECT_TRUE(WaitUntil([&] { return a.Status(REQUEST_HAS_ACTIVE_KEY) == STATUS_FAILED; }));  // dropped last
  // The flash key leaves the bus; the command-protocol keys stay plugged in.
  const bool removed = Tool("devices").find("HK1  " + kind + "  unplugged") != std::string::npos;
  EXPECT_EQ(removed, kind == "ramkey" || kind == "chipsbank");
}

// The hub's flash and HID keys keep no sub-keys: the service's domain-key
// and sub-key requests find an empty store (index, positions 0; only size
// and index 0 may be set) and every other sub-key request fails.
class HubKeySubkeys : public ::testing::TestWithParam<const char*> {};

TEST_P(HubKeySubkeys, EmptyStoreAnswers) {
  KeyMachine x;
  x.Start(GetParam());
  if (HasFatalFailure()) return;
  Client& a = x.a;
  x.Plug(std::string(GetParam()) + " --id HK1 --password " + kKeyPassword + " --identity HK-sub");
  if (HasFatalFailure()) return;
  ASSERT_EQ(a.Status(REQUEST_LOGON, Text(kKeyPassword)), STATUS_OK) << ReadHost(x.m.root + "/debug.log");
  const std::vector<uint8_t> none, desc(52, 0), record(sizeof(RESTORE_KEY_RECORD), 0);
  struct Case {
    uint16_t code;
    std::vector<uint8_t> payload;
    int status;
    std::vector<uint8_t> reply;
  } cases[] = {
      {REQUEST_QUERY_DOMAIN_KEY_INDEX, none, STATUS_OK, U32(0)},
      {REQUEST_SET_DOMAIN_KEY_INDEX, U32(0), STATUS_OK, none},
      {REQUEST_SET_DOMAIN_KEY_INDEX, U32(1), STATUS_FAILED, none},
      {REQUEST_SUBKEY_MOVE_FIRST, none, STATUS_OK, U32(0)},
      {REQUEST_SUBKEY_MOVE_NEXT, none, STATUS_OK, U32(0)},
      {REQUEST_SUBKEY_QUERY_KEY_IDENTITY, none, STATUS_FAILED, none},
      {REQUEST_SUBKEY_QUERY_KEY_DESC, none, STATUS_FAILED, none},
      {REQUEST_SUBKEY_QUERY_TOTAL_SPACE, none, STATUS_FAILED, none},
      {REQUEST_SUBKEY_SET_TOTAL_SPACE, U32(0), STATUS_OK, none},
      {REQUEST_SUBKEY_SET_TOTAL_SPACE, U32(2), STATUS_FAILED, none},
      {REQUEST_ADD_SUB_KEY, record, STATUS_FAILED, none},
      {REQUEST_SUBKEY_DELETE_KEY, U32(0), STATUS_FAILED, none},
      {REQUEST_SUBKEY_CHANGE_KEY_DESC, desc, STATUS_FAILED, none},
  };
  for (const Case& c : cases) {
    auto m = a.Request(c.code, c.payload);
    ASSERT_TRUE(m) << c.code;
    EXPECT_EQ(+m->h.status, c.status) << c.code;
    EXPECT_EQ(m->payload, c.reply) << c.code;
  }
  EXPECT_EQ(a.Status(REQUEST_IS_LOGONKEY), STATUS_OK);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HubKeySubkeys, ::testing::Values("chipsbank", "sorrel"),
                         [](const auto& info) { return std::string(info.param); });

// A guest opens the key disks (a RAM key the service has logged on, and a
// ChipsBank drive): raw commands are refused, so neither the RAM key's
// unlock can be guessed nor the ChipsBank record read. An administrator's
// own handle sends commands, but the service's unlock is not its own. The
// service's logon, a new box and a new logon work on afterwards.
TEST(RawKeyAccess, GuestIsRefusedAndNoHandleSharesTheServicesUnlock) {
  KeyMachine x;
  x.Start("ramkey");
  if (HasFatalFailure()) return;
  Client& a = x.a;
  x.Plug("ramkey --id HK1 --password " + std::string(kKeyPassword) + " --identity HK-raw");
  if (HasFatalFailure()) return;
  ASSERT_EQ(Tool("plug chipsbank --id CB1 --password " + std::string(kKeyPassword)), "CB1");
  ASSERT_EQ(a.Status(REQUEST_LOGON, Text(kKeyPassword)), STATUS_OK);
  a.Drain(300);
  ASSERT_GE(DiskPaths().size(), 2u);

  EXPECT_EQ(AsGuest("raw"),
            "disks " + std::to_string(DiskPaths().size()) + " refused " + std::to_string(DiskPaths().size()) + "\n");

  int ramKeys = 0;
  for (const std::string& path : DiskPaths()) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    const ScsiReply inquiry = Inquiry(h);
    EXPECT_EQ(inquiry.error, 0u);
    EXPECT_EQ(inquiry.status, 0);
    if (path.find("#rkhk1&") != std::string::npos) {  // the RAM key's serial
      ++ramKeys;
      const ScsiReply read = ScsiPassThrough(h, {0xF0, 0x03, 0, 0, 0, 0, 0, 1, 0, 0}, true, std::vector<UCHAR>(512));
      EXPECT_EQ(read.status, 2) << "another handle reads the area the service unlocked";
      EXPECT_EQ(read.SenseKey(), 7);
    }
    CloseHandle(h);
    // Read access alone is not enough for raw commands.
    h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    EXPECT_EQ(Inquiry(h).error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(h);
  }
  EXPECT_EQ(ramKeys, 1);

  EXPECT_EQ(a.Status(REQUEST_IS_LOGONKEY), STATUS_OK);
  Creation c = Create(a, REQUEST_CREATE_DISK_2, Create2(4, "rawbox", 'C', 'K'));
  ASSERT_EQ(c.status, STATUS_OK) << Describe(c.all);
  ASSERT_TRUE(WriteThrough("K:\\after.txt", "still the owner's")) << GetLastError();
  EXPECT_EQ(ReadThrough("K:\\after.txt"), "still the owner's");
  EXPECT_EQ(a.Status(REQUEST_LOGON, Text(kKeyPassword)), STATUS_OK);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HardwareKey,
                         ::testing::Values("ramkey", "pellar-stor", "pellar-usb", "chipsbank", "alcor", "sorrel",
                                           "jxkey", "backupkey", "kvdrmkey"),
                         [](const auto& info) {
                           std::string n = info.param;
                           n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                           return n;
                         });

// A flash key of the right model that the installed plug-in, which drives
// only ChipsBank drives (whose wrong passwords the chipsbank road refuses),
// cannot reach: its logon fails with its own password, and the key is then
// no key of its type rather than one with another password.
TEST(UndrivenKey, RamKeyUnderTheInstalledPluginIsNoKeyAfterItsLogon) {
  KeyMachine x;
  x.Start("chipsbank");  // the installed plug-ins
  if (HasFatalFailure()) return;
  x.Plug(std::string("ramkey --id HK1 --password ") + kKeyPassword + " --identity HK-UNDRIVEN");
  if (HasFatalFailure()) return;
  EXPECT_EQ(x.a.Status(REQUEST_QUERY_IF_INITIALIZE), STATUS_OK);
  EXPECT_EQ(x.a.Status(REQUEST_LOGON, Text(kKeyPassword)), STATUS_FAILED);
  EXPECT_EQ(x.a.Status(REQUEST_QUERY_IF_INITIALIZE), STATUS_FAILED);
  EXPECT_EQ(x.a.Status(REQUEST_LOGON, Text(kKeyPassword)), STATUS_FAILED);
  Tool("unplug HK1");
}

}  // namespace

namespace {

// A logged-on JX key with a box open while another HID device is plugged
// in and pulled out, twice: each removal makes the service ask whether its
// key is still there, and the key stays with its box open; the key's own
// removal is the first thing the clients hear.
TEST(JxKeyPresence, OtherHidDevicesComeAndGoTheBoxStaysOpen) {
  KeyMachine x;
  x.Start("jxkey");
  if (HasFatalFailure()) return;
  Client& a = x.a;
  Client& b = x.b;
  x.Plug(std::string("jxkey --id HK1 --password ") + kKeyPassword + " --identity HK-jx");
  if (HasFatalFailure()) return;
  ASSERT_EQ(a.Status(REQUEST_LOGON, Text(kKeyPassword)), STATUS_OK) << ReadHost(x.m.root + "/debug.log");
  Creation c = Create(a, REQUEST_CREATE_DISK_2, Create2(4, "jxbox", 'C', 'K'));
  SCOPED_TRACE("creation:\n" + Describe(c.all));
  ASSERT_EQ(c.status, STATUS_OK);
  ASSERT_EQ(c.mounted.size(), 1u);
  b.Drain(300);
  const std::string text = "kept while a mouse comes and goes\n";
  ASSERT_TRUE(WriteThrough("K:\\file.txt", text)) << GetLastError();

  ASSERT_EQ(Tool("plug hidkey --id MOUSE --vid 0x046D --pid 0xC077"), "MOUSE");
  ASSERT_EQ(Tool("unplug MOUSE"), "");
  ASSERT_EQ(Tool("plug MOUSE"), "MOUSE");
  ASSERT_EQ(Tool("unplug MOUSE"), "");
  // A key taken for gone would be heard of at once.
  for (Client* cl : {&a, &b})
    if (auto m = cl->Next(3000)) ADD_FAILURE() << Describe(*m);
  EXPECT_TRUE(DrivePresent('K'));
  EXPECT_EQ(ReadThrough("K:\\file.txt"), text);
  EXPECT_EQ(a.Status(REQUEST_IS_LOGONKEY), STATUS_OK);
  ASSERT_EQ(Tool("unplug HK1"), "");
  for (Client* cl : {&a, &b}) {
    std::vector<Message> got;
    for (int i = 0; i < 2; ++i)
      if (auto m = cl->Next()) got.push_back(*m);
    EXPECT_EQ(Codes(got), (Strings{"2", "6 mask " + std::to_string(1u << ('K' - 'A'))}));
  }
  EXPECT_TRUE(WaitUntil([] { return !DrivePresent('K'); }));
}

}  // namespace
