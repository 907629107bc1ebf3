// Box requests the service must refuse: creations with bad parameters, on
// drives that cannot hold a box, on a full disk, without logon or key;
// deletions that would hit the wrong box; requests too short to read; key
// identities that would name a path; a registry too big for one message.
// Each ends with a clear code and leaves nothing behind.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <set>

#include "BoxWire.h"

namespace {

using namespace boxwire;
using svctest::WaitUntil;

using Strings = std::vector<std::string>;

// Everything the service keeps of its boxes on C:, and what it tells.
struct Snapshot {
  Strings folder;
  std::string list;
  std::vector<std::string> entries;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(Client& c) {
  Snapshot s;
  if (Exists("C:\\Vandu")) s.folder = Folder("C:\\Vandu");
  if (Exists("C:\\Vandu\\FAKEKEY-0001")) s.list = Read("C:\\Vandu\\FAKEKEY-0001");
  auto r = c.Request(REQUEST_QUERY_DISK_LIST);
  EXPECT_TRUE(r);
  if (r)
    for (const auto& e : Entries(r->payload))
      s.entries.push_back(std::string(e.szName) + " " + e.szImagePath + " " + std::to_string(e.nListIndex) + " " +
                          std::to_string(e.bMounted) + " " + (e.nDrive ? std::string(1, e.nDrive) : "-"));
  return s;
}

std::string Show(const Snapshot& s) {
  std::string out = "folder:";
  for (const auto& f : s.folder) out += " " + f;
  out += "\nlist: " + Hex(s.list) + "\nregistry:";
  for (const auto& e : s.entries) out += "\n  " + e;
  return out;
}

std::string Record(int image, const std::string& name) {
  DISK_LIST_RECORD_BYTES r{};
  r.drive = 2;
  r.image = image;
  std::memcpy(r.name, name.data(), std::min<size_t>(name.size(), 30));
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// One machine for the tests of this program, in a mount namespace of its
// own so that the full-disk row can mount a small tmpfs that this process
// and the machine it boots both see. The fake key's identity comes from a
// file that the tests rewrite before they log on again.
bool g_privateMounts = false;
BoxMachine* g_machine = nullptr;
std::string g_identityFile;

BoxMachine& Machine() {
  if (!g_machine) {
    // Before any thread runs, so the machine host inherits the namespace.
    g_privateMounts = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    g_identityFile = fs::temp_directory_path().string() + "/vandu-boxes-identity-" + std::to_string(getpid());
    std::ofstream(g_identityFile) << "";
    setenv("VANDU_FAKEKEY_IDENTITY_FILE", g_identityFile.c_str(), 1);
    g_machine = new BoxMachine;
    g_machine->Start();
  }
  return *g_machine;
}

class MachineEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_machine;
    g_machine = nullptr;
    if (!g_identityFile.empty()) fs::remove(g_identityFile);
  }
};
const auto* g_end = ::testing::AddGlobalTestEnvironment(new MachineEnd);

// Logs on again under another identity ("" = the fake key's own).
void LogOnAs(BoxMachine& x, const std::string& identity) {
  std::ofstream(g_identityFile) << identity << "\n";
  EXPECT_EQ(x.a.Status(REQUEST_LOGOUT), STATUS_OK);
  ASSERT_EQ(x.a.Status(REQUEST_LOGON, Text(kPassword)), STATUS_OK);
  auto id = x.a.Request(REQUEST_GET_IDENTITY);
  ASSERT_TRUE(id);
  ASSERT_EQ(id->payload, Text(identity.empty() ? kIdentity : identity.c_str()));
}

TEST(ServiceBoxesBadInput, RefusedRequestsEndWithTheirCodeAndLeaveNothingBehind) {
  BoxMachine& x = Machine();
  ASSERT_TRUE(x.ok);
  x.Ready();
  Client& a = x.a;
  Client& b = x.b;

  std::string small = x.m.root + "/small";
  fs::create_directories(small);
  const bool tmpfs = g_privateMounts && mount("none", small.c_str(), "tmpfs", 0, "size=4m") == 0;
  if (tmpfs) AddDrive(x.m, 'T', DRIVE_FIXED, "NTFS", small);

  // One box that every refused request must leave alone.
  Creation keep = Create(a, REQUEST_CREATE_DISK, Create1(2, "keep", 'C'));
  ASSERT_EQ(keep.end, 0) << Describe(keep.all);
  ASSERT_EQ(keep.mounted.size(), 1u) << Describe(keep.all);
  const char keepLetter = keep.mounted[0].first;
  b.Drain(300);
  const Snapshot before = Take(a);
  ASSERT_EQ(before.entries.size(), 1u) << Show(before);

  // ---- creations: answered 0 first, then one end post with the code ----
  struct Row {
    std::string what;
    uint16_t code;
    std::vector<uint8_t> payload;
    int32_t end;
    const char* leftOut;  // an image that must not exist afterwards
  };
  std::vector<Row> rows = {
      {"size 0", REQUEST_CREATE_DISK_2, Create2(0, "zero", 'C', 'P'), -4, "C:\\Vandu\\IMAGE2"},
      {"size past what FAT holds", REQUEST_CREATE_DISK, Create1(4u << 20, "huge", 'C'), -1, "C:\\Vandu\\IMAGE2"},
      {"CD-ROM drive", REQUEST_CREATE_DISK, Create1(2, "cd", 'E'), -6, "E:\\Vandu\\IMAGE1"},
      {"missing drive", REQUEST_CREATE_DISK, Create1(2, "gone", 'Q'), -6, "Q:\\Vandu\\IMAGE1"},
  };
  for (const char* name : {"a\\b", "a/b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "tab\there", "bell\a"})
    rows.push_back({std::string("name ") + name, REQUEST_CREATE_DISK, Create1(2, name, 'C'), -4, "C:\\Vandu\\IMAGE2"});
  if (tmpfs) rows.push_back({"full disk", REQUEST_CREATE_DISK, Create1(8, "full", 'T'), -1, "T:\\Vandu\\IMAGE1"});
  // A folder where D:'s list file would be: the box cannot be recorded.
  // The storage folder is a private one an administrator made.
  ACL empty;
  SECURITY_DESCRIPTOR sd;
  InitializeAcl(&empty, sizeof empty, ACL_REVISION);
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, &empty, FALSE);
  SECURITY_ATTRIBUTES privateFolder{sizeof privateFolder, &sd, FALSE};
  ASSERT_TRUE(CreateDirectoryA("D:\\Vandu", &privateFolder));
  ASSERT_TRUE(CreateDirectoryA("D:\\Vandu\\FAKEKEY-0001", nullptr));
  rows.push_back(
      {"list file cannot be written", REQUEST_CREATE_DISK, Create1(2, "unlisted", 'D'), -12, "D:\\Vandu\\IMAGE1"});

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Creation c = Create(a, row.code, row.payload);
    SCOPED_TRACE(Describe(c.all));
    EXPECT_TRUE(c.responseFirst);
    EXPECT_EQ(c.status, STATUS_OK);
    EXPECT_EQ(c.ends, 1);
    EXPECT_EQ(c.end, row.end);
    ASSERT_FALSE(c.posts.empty());
    EXPECT_EQ(c.posts.back().message, WM_FORMAT_THREAD_END);
    EXPECT_EQ(c.posts.back().window, kWindow);
    if (row.end != -1 && row.end != -12) {
      EXPECT_EQ(c.posts.size(), 1u) << "progress of a creation refused before the image";
    }
    EXPECT_TRUE(c.mounted.empty());
    EXPECT_FALSE(Exists(row.leftOut));
    const Snapshot after = Take(a);
    EXPECT_EQ(after, before) << Show(after);
  }
  if (tmpfs) {
    EXPECT_FALSE(Exists("T:\\Vandu\\FAKEKEY-0001"));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(small + "/Vandu", ec))
      EXPECT_EQ(e.path().filename().string().rfind("IMAGE", 0), std::string::npos) << e.path();
  }
  EXPECT_TRUE(b.Drain(200).empty());

  // ---- requests too short to read: status 1, no work ----
  const std::pair<uint16_t, size_t> shorts[] = {
      {REQUEST_CREATE_DISK, 32},       {REQUEST_CREATE_DISK_2, 41},  {REQUEST_DELETE_DISK, 3},
      {REQUEST_SET_VOLUME_LABEL, 27},  {REQUEST_SET_VDISK_DRIVE, 4}, {REQUEST_MOUNT_DISK_BY_INDEX, 7},
      {REQUEST_MOUNT_DISK_BY_PATH, 3},
  };
  for (const auto& [code, size] : shorts) {
    SCOPED_TRACE("request " + std::to_string(code) + " with " + std::to_string(size) + " bytes");
    std::vector<uint8_t> payload = Create2(2, "short", 'C', 'P');
    payload.resize(size);
    auto got = a.Exchange(code, payload);
    ASSERT_EQ(got.size(), 2u) << Describe(got);
    EXPECT_TRUE(got[0].Is(TYPE_RESPONSE, code));
    EXPECT_EQ(+got[0].h.status, STATUS_FAILED);
    EXPECT_EQ(+got[0].h.length, 0u);
    const Snapshot after = Take(a);
    EXPECT_EQ(after, before) << Show(after);
  }

  // ---- box requests with an index or a name that is not there ----
  struct Refusal {
    std::string what;
    uint16_t code;
    std::vector<uint8_t> payload;
    uint16_t status;
  };
  const Refusal refusals[] = {
      {"rename past the registry", REQUEST_SET_VOLUME_LABEL, Label(1, "other"), STATUS_FAILED},
      {"rename to a forbidden name", REQUEST_SET_VOLUME_LABEL, Label(0, "a|b"), STATUS_FAILED},
      {"fixed letter past the registry", REQUEST_SET_VDISK_DRIVE, Letter(1, 'P'), STATUS_FAILED},
      {"fixed letter of index -1", REQUEST_SET_VDISK_DRIVE, Letter(0xFFFFFFFF, 'P'), STATUS_FAILED},
      // Answered, without a result.
      {"mount past the registry", REQUEST_MOUNT_DISK_BY_INDEX, Bytes(MOUNT_BY_INDEX_PARAMS{1, 1}), STATUS_OK},
      {"mount an unknown image", REQUEST_MOUNT_DISK_BY_PATH, Text("C:\\Vandu\\IMAGE9"), STATUS_OK},
  };
  for (const Refusal& row : refusals) {
    SCOPED_TRACE(row.what);
    auto got = a.Exchange(row.code, row.payload);
    ASSERT_EQ(got.size(), 2u) << Describe(got);
    EXPECT_TRUE(got[0].Is(TYPE_RESPONSE, row.code));
    EXPECT_EQ(+got[0].h.status, row.status);
    EXPECT_EQ(+got[0].h.length, 0u);
    const Snapshot after = Take(a);
    EXPECT_EQ(after, before) << Show(after);
  }
  EXPECT_TRUE(b.Drain(200).empty());

  // ---- deletions that must not happen ----
  for (uint32_t index : {1u, 2u, 0xFFFFFFFFu}) {
    SCOPED_TRACE("delete index " + std::to_string(index));
    auto got = a.Exchange(REQUEST_DELETE_DISK, U32(index));
    ASSERT_EQ(got.size(), 2u) << Describe(got);
    EXPECT_EQ(+got[0].h.status, STATUS_FAILED);
    const Snapshot after = Take(a);
    EXPECT_EQ(after, before) << Show(after);
  }
  {
    SCOPED_TRACE("another identity's list names the same image");
    const std::string other = Host("C:\\Vandu\\OTHERKEY-0002");
    std::string bytes = Read("C:\\Vandu\\FAKEKEY-0001").substr(0, 12) + Record(1, "theirs");
    std::ofstream(other, std::ios::binary) << bytes;
    auto got = a.Exchange(REQUEST_DELETE_DISK, U32(0));
    b.Drain(300);
    EXPECT_TRUE(Exists("C:\\Vandu\\IMAGE1"));
    EXPECT_EQ(Read("C:\\Vandu\\FAKEKEY-0001"), before.list);
    EXPECT_EQ(ReadHost(other), bytes);
    // A refused deletion leaves the box open, with whatever files are open on it.
    EXPECT_TRUE(DrivePresent(keepLetter)) << Describe(got);
    EXPECT_EQ(Take(a).entries.size(), 1u);
    fs::remove(other);
    // Mounted again if the refusal unmounted it, so the snapshot holds again.
    if (!DrivePresent(keepLetter)) {
      a.Request(REQUEST_MOUNT_DISK_BY_INDEX, Bytes(MOUNT_BY_INDEX_PARAMS{0, 1}));
      b.Drain(300);
    }
    const Snapshot after = Take(a);
    EXPECT_EQ(after, before) << Show(after);
  }
  {
    SCOPED_TRACE("the list file changed since the registry was loaded");
    Creation second = Create(a, REQUEST_CREATE_DISK, Create1(2, "second", 'C'));
    ASSERT_EQ(second.end, 0) << Describe(second.all);
    b.Drain(300);
    // Registry: keep (list position 0), second (1). The file now lists them
    // the other way round.
    const std::string list = Read("C:\\Vandu\\FAKEKEY-0001");
    ASSERT_EQ(list.size(), 12u + 2 * 51);
    std::ofstream(Host("C:\\Vandu\\FAKEKEY-0001"), std::ios::binary)
        << list.substr(0, 12) + list.substr(12 + 51, 51) + list.substr(12, 51);
    a.Exchange(REQUEST_DELETE_DISK, U32(1));
    b.Drain(300);
    EXPECT_FALSE(Exists("C:\\Vandu\\IMAGE2"));
    EXPECT_TRUE(Exists("C:\\Vandu\\IMAGE1"));
    EXPECT_EQ(ListLines("C:\\Vandu\\FAKEKEY-0001"), (Strings{"header 2 0", RecordLine(2, 1, "keep", 0)}));
    const Snapshot after = Take(a);
    EXPECT_EQ(after, before) << Show(after);
  }

  // ---- not logged on: nothing can be recorded or deleted ----
  EXPECT_EQ(a.Status(REQUEST_LOGOUT), STATUS_OK);
  {
    SCOPED_TRACE("logged out");
    Creation c = Create(a, REQUEST_CREATE_DISK, Create1(2, "nologon", 'C'));
    EXPECT_EQ(c.ends, 1) << Describe(c.all);
    EXPECT_EQ(c.end, -11) << Describe(c.all);
    EXPECT_FALSE(Exists("C:\\Vandu\\IMAGE2"));
    auto got = a.Exchange(REQUEST_DELETE_DISK, U32(0));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(+got[0].h.status, STATUS_FAILED) << Describe(got);
    EXPECT_TRUE(Exists("C:\\Vandu\\IMAGE1"));
    EXPECT_EQ(Read("C:\\Vandu\\FAKEKEY-0001"), before.list);
    EXPECT_EQ(Folder("C:\\Vandu"), before.folder);
  }
  EXPECT_EQ(a.Status(REQUEST_LOGON, Text(kPassword)), STATUS_OK);

  // ---- no key ----
  svctest::PlugKey(false);
  {
    SCOPED_TRACE("no key");
    std::vector<Message> gone;
    for (int i = 0; i < 2; ++i)
      if (auto m = a.Next()) gone.push_back(*m);
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_TRUE(gone[0].Notify(NOTIFY_KEY_LEFT));
    EXPECT_TRUE(gone[1].Notify(NOTIFY_DISK_ALL_UNMOUNTED));
    EXPECT_TRUE(WaitUntil([&] { return !DrivePresent(keepLetter); }));
    Creation c = Create(a, REQUEST_CREATE_DISK, Create1(2, "nokey", 'C'));
    EXPECT_EQ(c.ends, 1) << Describe(c.all);
    EXPECT_EQ(c.end, -10) << Describe(c.all);
    auto got = a.Exchange(REQUEST_DELETE_DISK, U32(0));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(+got[0].h.status, STATUS_FAILED) << Describe(got);
    EXPECT_TRUE(Exists("C:\\Vandu\\IMAGE1"));
    EXPECT_FALSE(Exists("C:\\Vandu\\IMAGE2"));
    EXPECT_EQ(Read("C:\\Vandu\\FAKEKEY-0001"), before.list);
    EXPECT_EQ(Folder("C:\\Vandu"), before.folder);
  }

  if (tmpfs) {
    vandu::RemoveDrive('T');
    umount2(small.c_str(), MNT_DETACH);
  }
  x.Ready();
  if (!tmpfs) GTEST_SKIP() << "full-disk row skipped: no tmpfs can be mounted here";
}

// Two connections create boxes on one drive at once: each gets an image
// of its own, a record and a drive.
TEST(ServiceBoxesBadInput, TwoConnectionsCreatingAtOnceGetABoxEach) {
  BoxMachine& x = Machine();
  ASSERT_TRUE(x.ok);
  x.Ready();
  const size_t had = Take(x.a).entries.size();
  x.a.Send(REQUEST_CREATE_DISK, Create1(4, "left", 'C'));
  x.b.Send(REQUEST_CREATE_DISK, Create1(4, "right", 'C'));
  Creation sides[2];
  Client* clients[2] = {&x.a, &x.b};
  for (int i = 0; i < 2; ++i) {
    Client& c = *clients[i];
    sides[i].all = c.Until(c.Send(REQUEST_HAS_ACTIVE_KEY, {}));
    int32_t end = 999, ends = 0;
    for (const auto& m : sides[i].all)
      if (m.Notify(NOTIFY_POST_MESSAGE) && Post(m).message == WM_FORMAT_THREAD_END) {
        ++ends;
        end = static_cast<int32_t>(Post(m).wParam);
      }
    EXPECT_EQ(ends, 1) << Describe(sides[i].all);
    EXPECT_EQ(end, 0) << Describe(sides[i].all);
  }
  const Snapshot now = Take(x.a);
  ASSERT_EQ(now.entries.size(), had + 2) << Show(now);
  std::set<std::string> images;
  auto r = x.a.Request(REQUEST_QUERY_DISK_LIST);
  ASSERT_TRUE(r);
  for (const auto& e : Entries(r->payload)) {
    images.insert(e.szImagePath);
    if (std::string(e.szName) == "left" || std::string(e.szName) == "right") {
      EXPECT_EQ(e.bMounted, 1) << e.szName;
    }
  }
  EXPECT_EQ(images.size(), had + 2);
  // Gone again, the last first.
  for (size_t n = Take(x.a).entries.size(); n > had; n = Take(x.a).entries.size()) {
    auto got = x.a.Exchange(REQUEST_DELETE_DISK, U32(static_cast<uint32_t>(n - 1)));
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(+got[0].h.status, STATUS_OK) << Describe(got);
  }
  x.b.Drain(300);
}

// An empty name gives the first default name no record of the list has; a
// fixed letter counts only in upper case, and one in use is recorded while
// the box is mounted on the first free letter.
TEST(ServiceBoxesBadInput, UnnamedBoxesGetDefaultNamesAndOnlyUpperCaseFixedLettersCount) {
  BoxMachine& x = Machine();
  ASSERT_TRUE(x.ok);
  x.Ready();
  Client& a = x.a;
  AddDrive(x.m, 'W', DRIVE_FIXED, "NTFS");
  const std::string box = "\xB1\xA3\xCF\xD5\xCF\xE4";  // the default name's stem in the local code page
  const std::string list = "W:\\Vandu\\FAKEKEY-0001";
  auto index = [&](const char* image) {
    auto r = a.Request(REQUEST_QUERY_DISK_LIST);
    EXPECT_TRUE(r);
    const auto entries = r ? Entries(r->payload) : std::vector<DISK_ENTRY>{};
    for (size_t i = 0; i < entries.size(); ++i)
      if (std::string(entries[i].szImagePath) == image) return static_cast<uint32_t>(i);
    return 0xFFFFFFFFu;
  };

  char letter = FirstFreeLetter();
  Creation c = Create(a, REQUEST_CREATE_DISK_2, Create2(2, "", 'W', 'k'));
  EXPECT_EQ(c.end, 0) << Describe(c.all);
  ASSERT_EQ(c.mounted.size(), 1u) << Describe(c.all);
  EXPECT_EQ(c.mounted[0].first, letter);
  c = Create(a, REQUEST_CREATE_DISK, Create1(2, "", 'W'));
  EXPECT_EQ(c.end, 0) << Describe(c.all);
  EXPECT_EQ(ListLines(list), (Strings{"header 2 0", RecordLine(22, 1, box + "1", 0), RecordLine(22, 2, box + "2", 0)}));

  // The name made with 3 is taken by a renamed box: the next one gets 4.
  EXPECT_EQ(a.Status(REQUEST_SET_VOLUME_LABEL, Label(index("W:\\Vandu\\IMAGE2"), (box + "3").c_str())), STATUS_OK);
  letter = FirstFreeLetter();
  c = Create(a, REQUEST_CREATE_DISK_2, Create2(2, "", 'W', 'C'));
  EXPECT_EQ(c.end, 0) << Describe(c.all);
  ASSERT_EQ(c.mounted.size(), 1u) << Describe(c.all);
  EXPECT_EQ(c.mounted[0].first, letter);
  EXPECT_EQ(ListLines(list), (Strings{"header 2 0", RecordLine(22, 1, box + "1", 0), RecordLine(22, 2, box + "3", 0),
                                      RecordLine(22, 3, box + "4", 'C')}));
  auto r = a.Request(REQUEST_QUERY_DISK_LIST);
  ASSERT_TRUE(r);
  for (const auto& e : Entries(r->payload))
    if (std::string(e.szImagePath) == "W:\\Vandu\\IMAGE3") {
      EXPECT_EQ(std::string(e.szName), box + "4");
      EXPECT_EQ(e.nFixedDrive, 'C');
      EXPECT_EQ(e.nDrive, letter);
      EXPECT_EQ(e.bMounted, 1);
    }

  // Mount all: the box whose fixed letter is in use comes first and stays
  // unmounted (state 1); mounted by index with another letter allowed.
  EXPECT_EQ(a.Status(REQUEST_UNMOUNT_ALLDISK), STATUS_OK);
  r = a.Request(REQUEST_MOUNTED_DISKS_2);
  ASSERT_TRUE(r);
  const auto results = Results(r->payload);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0].index, index("W:\\Vandu\\IMAGE3"));
  EXPECT_EQ(results[0].fixedDrive, 'C');
  EXPECT_EQ(results[0].mountedDrive, 0);
  EXPECT_EQ(results[0].state, 1);
  for (size_t i = 1; i < results.size(); ++i) EXPECT_NE(results[i].mountedDrive, 0) << results[i].name;
  letter = FirstFreeLetter();
  r = a.Request(REQUEST_MOUNT_DISK_BY_INDEX, Bytes(MOUNT_BY_INDEX_PARAMS{index("W:\\Vandu\\IMAGE3"), 1}));
  ASSERT_TRUE(r);
  ASSERT_EQ(Results(r->payload).size(), 1u);
  EXPECT_EQ(Results(r->payload)[0].mountedDrive, letter);
  EXPECT_EQ(Results(r->payload)[0].state, 0);

  for (const char* image : {"W:\\Vandu\\IMAGE3", "W:\\Vandu\\IMAGE2", "W:\\Vandu\\IMAGE1"}) {
    auto got = a.Exchange(REQUEST_DELETE_DISK, U32(index(image)));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(+got[0].h.status, STATUS_OK) << image << Describe(got);
    EXPECT_FALSE(Exists(image));
  }
  EXPECT_EQ(ListLines(list), Strings{"header 2 0"});
  x.b.Drain(300);
}

// A key identity that would name a path outside the storage folder: the
// box cannot be recorded, so none is made, and no file appears elsewhere.
TEST(ServiceBoxesBadInput, KeyIdentitiesThatWouldNameAPathRecordNothing) {
  BoxMachine& x = Machine();
  ASSERT_TRUE(x.ok);
  x.Ready();
  const std::string c = Host("C:\\");
  auto files = [&] {
    std::set<std::string> s;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(c, ec); it != fs::recursive_directory_iterator(); ++it)
      s.insert(it->path().string());
    return s;
  };
  // At most a new storage folder with its own three files.
  const std::set<std::string> allowed = {"Vandu", "Vandu/Desktop.ini", "Vandu/Vandu.ico",
                                         "Vandu/重要数据-不要删除.txt"};
  for (const char* identity : {"..\\evil", "a/b", "x\\y", "c:z", "..\\..\\Test\\owned"}) {
    SCOPED_TRACE(identity);
    LogOnAs(x, identity);
    if (HasFatalFailure()) break;
    const auto was = files();
    Creation made = Create(x.a, REQUEST_CREATE_DISK, Create1(2, "box", 'C'));
    EXPECT_EQ(made.ends, 1) << Describe(made.all);
    EXPECT_EQ(made.end, -11) << Describe(made.all);
    EXPECT_TRUE(made.mounted.empty());
    for (const auto& f : files())
      if (!was.count(f)) {
        EXPECT_TRUE(allowed.count(fs::relative(f, c).generic_string())) << "new file " << f;
      }
    // Nothing of the identity to list or mount.
    EXPECT_EQ(x.a.Status(REQUEST_LOAD_DISK_LIST_INFO), STATUS_OK);
    auto list = x.a.Request(REQUEST_QUERY_DISK_LIST);
    ASSERT_TRUE(list);
    EXPECT_EQ(+list->h.length, 0u);
    x.b.Drain(200);
  }
  LogOnAs(x, "");
}

// A registry of 29 boxes does not fit into one message: the list is read
// in pages of at most 28 entries, and the mount-all notification carries
// the first 28.
TEST(ServiceBoxesBadInput, ARegistryOfTwentyNineBoxesIsReadInPages) {
  BoxMachine& x = Machine();
  ASSERT_TRUE(x.ok);
  x.Ready();
  Client& a = x.a;
  // An identity of its own, so the registry holds these boxes alone.
  const char* const pages = "PAGES-0029";
  LogOnAs(x, pages);
  if (HasFatalFailure()) return;
  AddDrive(x.m, 'X', DRIVE_FIXED, "NTFS");
  // 29 records naming images that exist but hold no box.
  const std::string folder = Host("X:\\") + "/Vandu";
  ASSERT_TRUE(vandu::test::WritePlaceholderBoxList(folder, pages, 23, 29));
  const std::string list = ReadHost(folder + "/" + pages);
  ASSERT_EQ(list.size(), 12u + 29 * 51);
  EXPECT_EQ(a.Status(REQUEST_LOAD_DISK_LIST_INFO), STATUS_OK);

  auto page = [&](std::optional<uint32_t> start) {
    auto r = a.Request(REQUEST_QUERY_DISK_LIST, start ? U32(*start) : std::vector<uint8_t>{});
    EXPECT_TRUE(r);
    Strings names;
    if (!r) return names;
    EXPECT_EQ(+r->h.status, STATUS_OK);
    EXPECT_LE(+r->h.length, MAX_PAYLOAD_SIZE);
    for (const auto& e : Entries(r->payload)) names.push_back(e.szName);
    return names;
  };
  auto names = [](int first, int last) {
    Strings v;
    for (int i = first; i <= last; ++i) {
      char n[8];
      std::snprintf(n, sizeof n, "b%02d", i);
      v.push_back(n);
    }
    return v;
  };
  EXPECT_EQ(page(std::nullopt), names(1, 28));
  EXPECT_EQ(page(0), names(1, 28));
  EXPECT_EQ(page(1), names(2, 29));
  EXPECT_EQ(page(28), names(29, 29));
  EXPECT_EQ(page(29), Strings{});
  EXPECT_EQ(page(0xFFFFFFFF), Strings{});

  // Mount all: none of them is a box (state 2, no letter); the notification
  // carries 28 entries, the answer all 29 results.
  auto r = a.Request(REQUEST_MOUNTED_DISKS_2);
  ASSERT_TRUE(r);
  EXPECT_EQ(+r->h.status, STATUS_OK);
  auto results = Results(r->payload);
  ASSERT_EQ(results.size(), 29u);
  for (const auto& m : results) {
    EXPECT_EQ(m.mountedDrive, 0) << m.name;
    EXPECT_EQ(m.state, 2) << m.name;
  }
  ASSERT_EQ(a.before.size(), 1u) << Describe(a.before);
  EXPECT_TRUE(a.before[0].Notify(NOTIFY_DISK_ALL_MOUNTED));
  EXPECT_EQ(a.before[0].payload.size(), 28 * sizeof(DISK_ENTRY));
  r = a.Request(REQUEST_MOUNTED_DISKS);
  ASSERT_TRUE(r);
  ASSERT_EQ(a.before.size(), 1u) << Describe(a.before);
  EXPECT_EQ(a.before[0].payload.size(), 28 * sizeof(DISK_ENTRY));
  // The images that are no boxes stay as they were.
  EXPECT_EQ(ReadHost(folder + "/IMAGE29"), "not a box");
  EXPECT_EQ(ReadHost(folder + "/" + pages), list);
  LogOnAs(x, "");
}

}  // namespace
