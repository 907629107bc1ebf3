// A connection is the process that made it, for its whole life: a guest
// connects to the host and its device server, says nothing, leaves the
// sockets to a child and ends; once an owner's process holds the guest's
// old number, the child's hello, privileged VexDisk request, raw SCSI to a
// key disk and service requests through a channel are all refused, and the
// owner's boxes, key, logon and secret go on. The pid really comes back: the
// test runs in a pid namespace of its own with a small pid_max, and starts
// processes until one is given the guest's number.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "DiskPaths.h"
#include "access_support.h"
#include "win32/dpapi.h"
#include "win32/hostcall.h"
#include "win32/identity.h"

namespace {

using namespace accesstest;
namespace fs = std::filesystem;

constexpr int kPidMax = 2048;

// The tests run in a new pid (and mount, for its /proc) namespace where the
// numbers wrap at kPidMax: this process becomes its init, reaps whatever is
// left to it and runs the tests in a child. Where namespaces cannot be made
// the tests run here, and the number comes back after the host's pid_max.
const int g_namespace = [] {
  if (!std::getenv("REUSED_PID_NS")) {
    setenv("REUSED_PID_NS", "1", 1);
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 0;
    self[n] = 0;
    std::vector<std::string> args = {
        "unshare", geteuid() == 0 ? "-pm" : "-Urpm", "--fork", "--kill-child", "--mount-proc", self};
    std::ifstream cmd("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    std::getline(cmd, arg, '\0');  // this program's own name
    while (std::getline(cmd, arg, '\0')) args.push_back(arg);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Quietly here when the namespace cannot be made.
    if (std::system(geteuid() == 0 ? "unshare -pm --fork --kill-child --mount-proc true 2>/dev/null"
                                   : "unshare -Urpm --fork --kill-child --mount-proc true 2>/dev/null") == 0)
      execvp("unshare", argv.data());
    return 0;
  }
  if (getpid() != 1) return 0;
  // pid_max is the namespace's own from Linux 6.14; before, it is the whole
  // host's and stays as it is (the number then comes back after it).
  utsname u{};
  int major = 0, minor = 0;
  if (uname(&u) == 0 && std::sscanf(u.release, "%d.%d", &major, &minor) == 2 &&
      (major > 6 || (major == 6 && minor >= 14)))
    if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "w")) {
      std::fprintf(f, "%d\n", kPidMax);
      std::fclose(f);
    }
  const pid_t tests = fork();
  if (tests == 0) return 0;
  int status = 1;
  for (;;) {
    int st = 0;
    const pid_t w = wait(&st);
    if (w == tests) status = st;
    if (w < 0 && errno == ECHILD) break;
    if (w == tests) {
      // Whatever the tests left running ends with the namespace.
      kill(-1, SIGKILL);
    }
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}();

bool WaitForFile(const std::string& path, int seconds) {
  return svctest::WaitUntil([&] { return fs::exists(path); }, seconds * 1000);
}

// An unmarked process of the owner's given number `want` (the test starts
// processes until the kernel hands it out again), or -1.
pid_t TakeNumber(pid_t want, int* tries) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < until) {
    const pid_t p = fork();
    if (p == 0) {
      pause();
      _exit(0);
    }
    if (p < 0) continue;
    ++*tries;
    if (p == want) return p;
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  return -1;
}

TEST(ReusedPid, AConnectionNeverBecomesTheNextHolderOfItsNumber) {
  svctest::ServiceMachine m;
  m.Start();
  if (HasFatalFailure()) return;
  Client a;
  OwnerWithOpenBox(a);
  if (HasFatalFailure()) return;
  const std::string logon = "logon:" + std::string(kPassword);
  // A key disk whose raw commands are an administrator's.
  const std::string tool = std::string(std::getenv("VANDU_BUILD_DIR")) +
                           "/bin/vmachine plug chipsbank --id CB1 "
                           "--password 'Key pw 1' >/dev/null";
  ASSERT_EQ(std::system(tool.c_str()), 0);
  ASSERT_TRUE(svctest::WaitUntil([] { return !devcommon::DiskPaths().empty(); }));
  const std::string keyDisk = devcommon::DiskPaths().front();
  // A secret of the owner's, sealed for the owner.
  const std::string blobPath = m.root + "/owner.blob";
  ASSERT_TRUE(SealOwnerSecret(blobPath));
  const State before = Snapshot(a);
  ASSERT_EQ(before.boxes.size(), 1u);

  // Numbers below 300 are not handed out again once they wrap: the guest's
  // comes after them.
  for (pid_t p = 0; p >= 0 && p < 400;) {
    p = fork();
    if (p == 0) _exit(0);
    if (p > 0) waitpid(p, nullptr, 0);
  }
  // The guest, started as a user's program is.
  fs::copy_file(std::string(std::getenv("VANDU_BUILD_DIR")) + "/tests/access_probe", Host("C:\\") + "/access_probe",
                fs::copy_options::overwrite_existing);
  const std::string dir = m.root + "/reuse", out = dir + "/out";
  fs::create_directories(dir);
  std::string env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VANDU_USER=", 11) && std::strncmp(*e, "VANDU_ADMIN=", 12)) env.append(*e).push_back('\0');
  for (const char* v : {"VANDU_USER=guest", "VANDU_ADMIN=0"}) env.append(v).push_back('\0');
  env.push_back('\0');
  std::string line = "C:\\access_probe.exe to:" + out + " reuse:" + dir + " keydisk:" + keyDisk;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(
      CreateProcessA("C:\\access_probe.exe", line.data(), nullptr, nullptr, FALSE, 0, env.data(), nullptr, &si, &pi))
      << GetLastError();
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_TRUE(WaitForFile(dir + "/orphaned", 20));
  const pid_t old = static_cast<pid_t>(std::stol(ReadHost(dir + "/pid")));

  int tries = 0;
  const pid_t holder = TakeNumber(old, &tries);
  ASSERT_EQ(holder, old) << "the guest's number did not come back after " << tries << " processes";
  std::printf("the guest's number %d came back after %d processes\n", old, tries);
  // The machine takes the new holder for the owner's own.
  EXPECT_TRUE(vandu::ident::OfPid(static_cast<uint32_t>(holder))->admin);
  std::ofstream(dir + "/go") << "1";

  const auto got = ResultsIn(out, 60);
  ASSERT_TRUE(got.count("done")) << ReadHost(out);
  EXPECT_NE(got.at("host"), 0) << "the host's hello";
  EXPECT_EQ(got.at("hostadmin"), 0);
  EXPECT_NE(got.at("vexdisk"), 0) << "VexDisk's privileged request";
  EXPECT_NE(got.at("keydisk"), 0) << "raw SCSI to the key disk";
  EXPECT_NE(got.at("svc:8"), STATUS_OK) << "the service's box list";
  EXPECT_NE(got.at("svc:453"), STATUS_OK) << "the service's data key";
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);

  // The owner's work goes on.
  a.Drain(100);
  EXPECT_TRUE(Snapshot(a) == before);
  EXPECT_TRUE(vandu::hostcall::HostRunning());
  EXPECT_EQ(Probe(kUser, {logon})[logon], STATUS_OK);
  const std::string unprotect = "unprotect:" + blobPath;
  EXPECT_EQ(Probe(kAdmin, {unprotect})[unprotect], 0);
  CloseBoxesAndStop(m, a);
}

}  // namespace
