// The service program crashes while a key is logged on, with cores allowed
// and the host writing them into the crashing process's folder: it leaves
// no core, so no copy of the key's password lands on disk.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "BoxWire.h"

namespace {

using namespace boxwire;
using svctest::WaitUntil;

constexpr char kKeyPassword[] = "K3y-pass";

pid_t ServicePid(const std::string& root) {
  const std::string exe = root + "/drives/C/Test/VanduService";
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == exe) return static_cast<pid_t>(std::stol(name));
  }
  return 0;
}

// Files named core* under `dir`, and whether any holds `needle`.
std::vector<fs::path> Cores(const fs::path& dir, const std::string& needle, bool* holds) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || !it->path().filename().string().starts_with("core")) continue;
    found.push_back(it->path());
    std::ifstream f(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) *holds = true;
  }
  return found;
}

TEST(ServiceCore, CrashWithALoggedOnKeyLeavesNoCore) {
  std::string pattern;
  std::getline(std::ifstream("/proc/sys/kernel/core_pattern") >> std::ws, pattern);
  if (!pattern.starts_with("core") || pattern.find('/') != std::string::npos)
    GTEST_SKIP() << "this host's cores do not land in the crashing process's folder: " << pattern;
  const rlimit any{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &any), 0);

  // An ordinary crash here does write a core.
  char tmpl[] = "/tmp/vandu-core-control-XXXXXX";
  const fs::path control = mkdtemp(tmpl);
  std::system(("cd " + control.string() + " && sh -c 'kill -SEGV $$' 2>/dev/null").c_str());
  bool unused = false;
  const bool hostWritesCores = !Cores(control, "", &unused).empty();
  fs::remove_all(control);
  ASSERT_TRUE(hostWritesCores) << "an ordinary crash wrote no core";

  svctest::ServiceMachine m;
  m.realSoftKey = true;
  m.programFiles = {{"Ramfob.so", "Genfob.so"}};
  m.Start();
  if (HasFatalFailure()) return;
  Client a;
  ASSERT_TRUE(a.Connect());
  int rc = 0;
  const std::string out =
      Shell(std::string(std::getenv("VANDU_BUILD_DIR")) + "/bin/vmachine plug ramkey --id HK1 --password " +
                kKeyPassword + " --identity HK-core --rootkey RootKeyOfTheCoreTest",
            &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_TRUE(WaitUntil([&] { return a.Status(REQUEST_HAS_ACTIVE_KEY) == STATUS_OK; }));
  ASSERT_EQ(a.Status(REQUEST_LOGON, Text(kKeyPassword)), STATUS_OK) << ReadHost(m.root + "/debug.log");

  const pid_t pid = ServicePid(m.root);
  ASSERT_GT(pid, 0);
  std::error_code ec;
  const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  ASSERT_FALSE(ec);
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  const std::string table((std::istreambuf_iterator<char>(limits)), std::istreambuf_iterator<char>());
  ASSERT_NE(table.find("Max core file size        unlimited"), std::string::npos) << table;
  ASSERT_EQ(kill(pid, SIGSEGV), 0);
  ASSERT_TRUE(WaitUntil([&] { return kill(pid, 0) != 0; }));
  a.Close();

  bool holds = false;
  auto cores = Cores(cwd, kKeyPassword, &holds);
  for (const auto& c : Cores(m.root, kKeyPassword, &holds))
    if (std::find(cores.begin(), cores.end(), c) == cores.end()) cores.push_back(c);
  EXPECT_TRUE(cores.empty()) << cores.front();
  EXPECT_FALSE(holds);
  ASSERT_TRUE(WaitUntil([&] {
    SERVICE_STATUS s{};
    return QueryServiceStatus(m.service, &s) && s.dwCurrentState == SERVICE_STOPPED;
  }));
  m.TearDown();
}

}  // namespace
