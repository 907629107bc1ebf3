// What the identity tests share: the probe run under an identity, and the
// state of the owner's work that a refused attack must leave as it was.
#pragma once
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BoxWire.h"
#include "SoftKey.h"
#include "win32/dpapi.h"

namespace accesstest {

using namespace boxwire;

// Runs the probe under an identity's environment; its "op result" lines.
inline std::map<std::string, long> Probe(const std::vector<std::string>& identity,
                                         const std::vector<std::string>& ops) {
  const std::string exe = std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/access_probe";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VANDU_USER=", 11) && std::strncmp(*e, "VANDU_ADMIN=", 12) &&
        std::strncmp(*e, "VANDU_SESSION=", 14))
      env.emplace_back(*e);
  env.insert(env.end(), identity.begin(), identity.end());
  std::vector<char*> envp, argv{const_cast<char*>(exe.c_str())};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& o : ops) argv.push_back(const_cast<char*>(o.c_str()));
  argv.push_back(nullptr);
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  std::map<std::string, long> got;
  std::istringstream in(out);
  for (std::string op; in >> op;) in >> got[op];
  return got;
}

// The probe's "op result" lines in a host file, once the last process of the
// probe has written its "done" line (waiting up to `seconds`).
inline std::map<std::string, long> ResultsIn(const std::string& path, int seconds = 20) {
  std::map<std::string, long> got;
  for (int i = 0; i < seconds * 40 && !got.count("done"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    got.clear();
    std::istringstream in(ReadHost(path));
    for (std::string op; in >> op;) in >> got[op];
  }
  return got;
}

// Each expected result among those a probe gave.
inline void ExpectResults(const std::map<std::string, long>& got, const std::map<std::string, long>& expected) {
  for (const auto& [op, want] : expected) {
    auto it = got.find(op);
    ASSERT_NE(it, got.end()) << op;
    EXPECT_EQ(it->second, want) << op;
  }
}

// A secret of the owner's, sealed for the owner (DPAPI) into the host file
// `path`, for a guest to try to unseal.
inline bool SealOwnerSecret(const std::string& path) {
  char secret[] = "owner's secret";
  DATA_BLOB in{sizeof secret, reinterpret_cast<BYTE*>(secret)}, out{};
  if (!CryptProtectData(&in, u"probe", nullptr, nullptr, nullptr, 0, &out)) return false;
  const bool ok =
      static_cast<bool>(std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(out.pbData), out.cbData));
  LocalFree(out.pbData);
  return ok;
}

// What the attacks must leave as it was.
struct State {
  std::vector<std::string> boxes;
  std::string image, list, imagePath;
  int logonKey = -1;
  bool mounted = false;
  bool operator==(const State&) const = default;
};

inline std::string ImagePath() {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\VanduService", 0, KEY_READ, &k))
    return "<no key>";
  char v[512] = {};
  DWORD size = sizeof v - 1, type = 0;
  RegQueryValueExA(k, "ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(v), &size);
  RegCloseKey(k);
  return v;
}

inline State Snapshot(Client& a) {
  State s;
  auto r = a.Request(REQUEST_QUERY_DISK_LIST);
  if (r)
    for (const DISK_ENTRY& e : Entries(r->payload)) s.boxes.push_back(std::string(e.szName) + "@" + e.szImagePath);
  s.image = Read("C:\\Vandu\\IMAGE1");
  s.list = Read("C:\\Vandu\\" + std::string(kIdentity));
  s.imagePath = ImagePath();
  s.logonKey = a.Status(REQUEST_IS_LOGONKEY);
  s.mounted = DrivePresent('K');
  return s;
}

inline const std::vector<std::string> kAdmin = {}, kUser = {"VANDU_USER=alice", "VANDU_ADMIN=0"},
                                      kOther = {"VANDU_USER=guest", "VANDU_ADMIN=0"},
                                      kSession = {"VANDU_USER=alice", "VANDU_ADMIN=0", "VANDU_SESSION=7"};

// The owner's start: connected, the key plugged and logged on in the user
// alice's session (through the probe), and box1 open on K:.
inline void OwnerWithOpenBox(Client& a) {
  ASSERT_TRUE(a.Connect());
  svctest::PlugKey(true);
  ASSERT_TRUE(svctest::WaitUntil([&] { return a.Status(REQUEST_HAS_ACTIVE_KEY) == STATUS_OK; }));
  const std::string logon = "logon:" + std::string(kPassword);
  EXPECT_EQ(Probe(kUser, {logon})[logon], STATUS_OK);
  Creation c = Create(a, REQUEST_CREATE_DISK_2, Create2(10, "box1", 'C', 'K'));
  ASSERT_EQ(c.status, STATUS_OK) << Describe(c.all);
  ASSERT_TRUE(svctest::WaitUntil([] { return DrivePresent('K'); }));
  a.Drain(200);
}

// The owner's end: its boxes closed, its connection gone, the service
// stopped and the machine taken down.
inline void CloseBoxesAndStop(svctest::ServiceMachine& m, Client& a) {
  EXPECT_EQ(a.Status(REQUEST_UNMOUNT_ALLDISK), STATUS_OK);
  EXPECT_TRUE(svctest::WaitUntil([] { return !DrivePresent('K'); }));
  a.Close();
  SERVICE_STATUS status{};
  ControlService(m.service, SERVICE_CONTROL_STOP, &status);
  svctest::WaitUntil([] { return !IsNamedEventExist("MV_Manager_Service", TRUE); }, 20000);
  m.TearDown();
}

}  // namespace accesstest
