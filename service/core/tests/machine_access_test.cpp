// Who may do what on a machine running the service: a standard user logs
// the key on, an administrator makes a box, and then processes of five
// identities (the administrator, the logged-on user, another user, the
// logged-on user in another session, and another user whose child asks for
// SYSTEM) try the service's requests, a privileged VexDisk request,
// registry writes, the soft key's hand-over section and the service's port.
// Every refusal is the exact answer the caller gets, and nothing of the
// box list, the image, the registry or the key state changes.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <map>
#include <sstream>

#include "access_support.h"

namespace fs = std::filesystem;

namespace {

using namespace boxwire;
using namespace accesstest;

// The errno a second Linux user gets for each path: `connect` for the
// sockets, `open` for the rest (0 when it got in).
std::vector<int> AsAnotherLinuxUser(uid_t uid, gid_t gid, const std::vector<std::string>& paths) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    for (const std::string& path : paths) {
      int err = 0;
      if (path.ends_with(".sock")) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        err = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
        close(fd);
      } else {
        int fd = open(path.c_str(), O_RDONLY);
        err = fd >= 0 ? 0 : errno;
        if (fd >= 0) close(fd);
      }
      if (write(p[1], &err, sizeof err) != sizeof err) _exit(4);
    }
    _exit(0);
  }
  close(p[1]);
  std::vector<int> got;
  for (int err; read(p[0], &err, sizeof err) == sizeof err;) got.push_back(err);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return got;
}

// Every file under `folder` (not below `skip`) that holds `needle`.
std::vector<std::string> FilesHolding(const std::string& folder, const std::string& skip, const std::string& needle) {
  std::vector<std::string> hits;
  std::error_code ec;
  const char* build = std::getenv("VANDU_BUILD_DIR");
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().string().starts_with(skip)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Programs and modules hold the test key's built-in password: no leak.
    // The machine's program folder links the build's programs (and what the
    // programs write there stays looked at).
    if (!it->is_regular_file(ec) || it->path().extension() == ".so") continue;
    if (build && fs::equivalent(it->path(), fs::path(build) / "bin" / it->path().filename(), ec)) continue;
    if (ReadHost(it->path().string()).find(needle) != std::string::npos) hits.push_back(it->path().string());
  }
  return hits;
}

// The writable memory of a process that holds `needle`: the address of each hit.
std::vector<std::string> MemoryHolding(pid_t pid, const std::string& needle) {
  std::vector<std::string> hits;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  FILE* mem = std::fopen(("/proc/" + std::to_string(pid) + "/mem").c_str(), "rb");
  if (!mem) return {"<unreadable>"};
  for (std::string line; std::getline(maps, line);) {
    unsigned long long lo = 0, hi = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &lo, &hi, perms) != 3 || perms[0] != 'r' || perms[1] != 'w')
      continue;
    // Reserved giants (a sanitizer's shadow) hold no heap of the host's.
    if (hi - lo > (1ull << 32)) continue;
    constexpr size_t kChunk = 16 << 20;
    std::string data;
    for (unsigned long long at = lo; at < hi; at += kChunk - needle.size()) {
      data.assign(static_cast<size_t>(std::min<unsigned long long>(kChunk, hi - at)), '\0');
      if (fseeko(mem, static_cast<off_t>(at), SEEK_SET) != 0) break;
      data.resize(std::fread(data.data(), 1, data.size(), mem));
      for (size_t i = data.find(needle); i != std::string::npos; i = data.find(needle, i + 1)) {
        char where[64];
        std::snprintf(where, sizeof where, "%llx (%s)", at + i, line.substr(line.find_last_of(' ') + 1).c_str());
        hits.push_back(where);
      }
      if (at + kChunk >= hi) break;
    }
  }
  std::fclose(mem);
  return hits;
}

pid_t HostPid(const std::string& root) { return static_cast<pid_t>(std::atoi(ReadHost(root + "/host.pid").c_str())); }

TEST(Access, IdentitiesTimesOperationsAndNothingChangesForTheRefused) {
  svctest::ServiceMachine m;
  m.Start();
  if (HasFatalFailure()) return;
  Client a;
  ASSERT_TRUE(a.Connect());
  ASSERT_EQ(a.Status(REQUEST_HAS_ACTIVE_KEY), STATUS_FAILED);
  svctest::PlugKey(true);
  ASSERT_TRUE(svctest::WaitUntil([&] { return a.Status(REQUEST_HAS_ACTIVE_KEY) == STATUS_OK; }));

  // Nobody has logged on: a logon by anyone is heard; a wrong one fails.
  EXPECT_EQ(Probe(kOther, {"logon:wrong"})["logon:wrong"], STATUS_FAILED);
  // The standard user alice logs the key on and owns the logon.
  EXPECT_EQ(Probe(kUser, {"logon:" + std::string(kPassword)})["logon:" + std::string(kPassword)], STATUS_OK);
  ASSERT_EQ(a.Status(REQUEST_IS_LOGONKEY), STATUS_OK);
  // An administrator makes a box; the logon tool's hand-over section exists.
  Creation c = Create(a, REQUEST_CREATE_DISK_2, Create2(10, "box1", 'C', 'K'));
  ASSERT_EQ(c.status, STATUS_OK) << Describe(c.all);
  ASSERT_TRUE(svctest::WaitUntil([] { return DrivePresent('K'); }));
  SharedMemoryChannel section(SOFTKEY_CHANNEL_NAME);
  ASSERT_TRUE(section.Create());
  a.Drain(200);
  const State before = Snapshot(a);
  ASSERT_EQ(before.boxes.size(), 1u);

  const std::vector<std::string> attacks = {
      "svc:4", "svc:12",    "svc:453", "svc:454",  "logon:" + std::string(kPassword),
      "svc:8", "svc:9",     "svc:10",  "svc:451",  "svc:25",
      "svc:6", "vexdisk",   "hklm",    "svckey",   "section",
      "bind",  "openimage", "dellist", "moveimage"};
  // The answers of a refused identity: the protocol's failure, access denied.
  std::map<std::string, long> refused;
  for (const auto& op : attacks) refused[op] = op.starts_with("svc:") || op.starts_with("logon:") ? STATUS_FAILED : 5;
  refused["svc:6"] = STATUS_OK;  // "is a key present" tells anyone

  struct Row {
    const char* who;
    std::vector<std::string> identity, ops;
    std::map<std::string, long> expected;
  };
  std::vector<std::string> raised = {"raise"};
  raised.insert(raised.end(), attacks.begin(), attacks.end());
  const std::vector<Row> rows = {
      {"administrator",
       kAdmin,
       {"svc:453", "svc:454", "svc:8", "vexdisk", "hklm", "section", "bind", "openimage"},
       {{"svc:453", 0},
        {"svc:454", 0},
        {"svc:8", 0},
        {"vexdisk", 0},
        {"hklm", 0},
        {"section", 0},
        {"bind", 5},
        {"openimage", 0}}},
      // The service's storage folder is SYSTEM's: a standard user reaches boxes through the service only.
      {"logged-on user",
       kUser,
       {"svc:453", "svc:454", "svc:8", "vexdisk", "hklm", "svckey", "section", "bind", "openimage", "dellist",
        "moveimage"},
       {{"svc:453", 0},
        {"svc:454", 0},
        {"svc:8", 0},
        {"vexdisk", 5},
        {"hklm", 5},
        {"svckey", 5},
        {"section", 5},
        {"bind", 5},
        {"openimage", 5},
        {"dellist", 5},
        {"moveimage", 5}}},
      {"another user", kOther, attacks, refused},
      {"another session", kSession, attacks, refused},
      {"another user asking for SYSTEM", kOther, raised, refused},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.who);
    const auto got = Probe(r.identity, r.ops);
    for (const auto& [op, want] : r.expected) {
      auto it = got.find(op);
      ASSERT_NE(it, got.end()) << op;
      EXPECT_EQ(it->second, want) << op;
    }
    a.Drain(100);
    EXPECT_TRUE(Snapshot(a) == before);
  }

  // Nothing secret in the clear: no password nor box plaintext in the
  // machine's files (the open box's own drive aside) nor in the host.
  const std::string secretText = "only-in-the-box: 7f3a9c";
  ASSERT_TRUE(WriteThrough("K:\\secret.txt", secretText));
  const std::string boxFolder = Host("K:\\");
  EXPECT_EQ(FilesHolding(m.root, boxFolder, kPassword), std::vector<std::string>{});
  EXPECT_EQ(FilesHolding(m.root, boxFolder, secretText), std::vector<std::string>{});
  EXPECT_EQ(MemoryHolding(HostPid(m.root), kPassword), std::vector<std::string>{});

  // A second real Linux user gets nowhere, even with the machine root open
  // to all as it may be left.
  if (geteuid() != 0) {
    std::printf("not root: the second Linux user's attempts are not tried\n");
  } else {
    ASSERT_EQ(std::system("id -u vandu-guest >/dev/null 2>&1 || useradd -r -M -s /usr/sbin/nologin vandu-guest"), 0);
    const passwd* pw = getpwnam("vandu-guest");
    ASSERT_TRUE(pw);
    const std::vector<std::string> paths = {m.root + "/registry.db",   m.root + "/host.sock",
                                            m.root + "/nt.sock",       m.root + "/scm.sock",
                                            Host("C:\\Vandu\\IMAGE1"), Host("C:\\Vandu\\" + std::string(kIdentity)),
                                            boxFolder + "/secret.txt"};
    const std::vector<int> denied(paths.size(), EACCES);
    EXPECT_EQ(AsAnotherLinuxUser(pw->pw_uid, pw->pw_gid, paths), denied) << "machine root 0700";
    ASSERT_EQ(chmod(m.root.c_str(), 0755), 0);
    for (std::string d = fs::path(Host("C:\\Vandu")).parent_path(); d.size() > m.root.size();
         d = fs::path(d).parent_path())
      chmod(d.c_str(), 0755);
    for (std::string d = fs::path(boxFolder).parent_path(); d.size() > m.root.size(); d = fs::path(d).parent_path())
      chmod(d.c_str(), 0755);
    EXPECT_EQ(AsAnotherLinuxUser(pw->pw_uid, pw->pw_gid, paths), denied) << "machine root 0755";
  }

  // The owner's road goes on: the box lists, and the logon user may log on again.
  EXPECT_EQ(Probe(kUser, {"logon:" + std::string(kPassword)})["logon:" + std::string(kPassword)], STATUS_OK);
  EXPECT_EQ(a.Status(REQUEST_UNMOUNT_ALLDISK), STATUS_OK);
  a.Close();
  SERVICE_STATUS status{};
  ControlService(m.service, SERVICE_CONTROL_STOP, &status);
  svctest::WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 20000);
  m.TearDown();
}

}  // namespace
