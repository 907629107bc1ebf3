// The machine tool and a host started on first use by a program.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <sys/syscall.h>

#include <cstdio>
#include <fstream>
#include <filesystem>
#include <string>

#include "win32/base.h"
#include "win32/files.h"
#include "win32/hostcall.h"
#include "win32/machine.h"
#include "win32/sync.h"
#include "vandu/testing/wait.h"
#include "vandu/testing/remove_tree.h"

namespace {

const std::string g_root = [] {
  char t[] = "/tmp/vandu-tool-test-XXXXXX";
  std::string r = mkdtemp(t);
  setenv("VANDU_MACHINE", r.c_str(), 1);
  return r;
}();

std::string Tool() {
  const char* b = getenv("VANDU_BUILD_DIR");
  return std::string(b ? b : ".") + "/bin/vmachine";
}

// Exit status and output of `vmachine args`.
int RunTool(const std::string& args, std::string* out = nullptr, const std::string& env = {}) {
  FILE* p = popen((env + " " + Tool() + " " + args + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every test leaves the machine stopped, whatever it checked.
class MachineTool : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(access(Tool().c_str(), X_OK), 0) << "set VANDU_BUILD_DIR"; }
  void TearDown() override {
    if (vandu::hostcall::HostRunning()) RunTool("stop");
  }
};

TEST_F(MachineTool, BootStatusStop) {
  std::string out;
  EXPECT_EQ(RunTool("status", &out), 3) << out;
  EXPECT_NE(out.find("not running"), std::string::npos);
  EXPECT_EQ(RunTool("boot", &out), 0) << out;
  EXPECT_EQ(RunTool("boot", &out), 0) << "a second boot finds the machine up";
  EXPECT_EQ(RunTool("status", &out), 0) << out;
  EXPECT_NE(out.find("is running"), std::string::npos);
  std::ifstream pidFile(vandu::MachinePath("host.pid"));
  pid_t host = 0;
  pidFile >> host;
  ASSERT_GT(host, 0);
  EXPECT_EQ(RunTool("stop", &out), 0) << out;
  EXPECT_FALSE(vandu::hostcall::HostRunning());
  // The stop returned after the host's process had ended, not just its loop.
  std::ifstream stat("/proc/" + std::to_string(host) + "/stat");
  std::string line;
  if (stat && std::getline(stat, line)) {
    EXPECT_NE(line.find(") Z"), std::string::npos) << line;
  }
  EXPECT_EQ(RunTool("status"), 3);
  EXPECT_EQ(RunTool("nonsense"), 2);
}

TEST_F(MachineTool, FirstUseStartsTheHostAndStopEndsIt) {
  ASSERT_FALSE(vandu::hostcall::HostRunning());
  HANDLE e = CreateEventA(nullptr, TRUE, TRUE, "Global\\FirstUse");
  ASSERT_NE(e, nullptr) << GetLastError();
  EXPECT_TRUE(vandu::hostcall::HostRunning());
  std::string out;
  EXPECT_EQ(RunTool("status", &out), 0);
  EXPECT_NE(out.find("1 named objects"), std::string::npos) << out;
  EXPECT_EQ(RunTool("stop", &out), 0) << out;
  EXPECT_FALSE(vandu::hostcall::HostRunning());
  // The host is gone and so is what it held: calls fail, nothing restarts it.
  EXPECT_FALSE(SetEvent(e));
  CloseHandle(e);
  EXPECT_FALSE(vandu::hostcall::HostRunning());
}

TEST_F(MachineTool, HostEndsWhenItsRootIsRemoved) {
  char t[] = "/tmp/vandu-gone-XXXXXX";
  std::string root = mkdtemp(t);
  std::string out;
  ASSERT_EQ(RunTool("boot", &out, "VANDU_MACHINE=" + root), 0) << out;
  std::ifstream pidFile(root + "/host.pid");
  int pid = 0;
  pidFile >> pid;
  ASSERT_GT(pid, 0);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  vandu::test::RemoveTree(root);
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1) << "the host still runs";
  close(pidfd);
}

// A host booted on behalf of a process that owns it (every test program is
// one) ends when that process ends, killed or not; one booted by nobody's
// say outlives its booter.
TEST_F(MachineTool, HostEndsWithTheProcessThatOwnsIt) {
  ASSERT_STREQ(getenv("VANDU_HOST_OWNER"), std::to_string(getpid()).c_str()) << "test programs own their hosts";
  struct Case {
    const char* owner;  // what the booting shell sets VANDU_HOST_OWNER to
    bool hostEnds;
  } cases[] = {{"$$", true}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("owner '") + c.owner + "'");
    char t[] = "/tmp/vandu-owned-XXXXXX";
    std::string root = mkdtemp(t);
    // The shell boots the machine and stays as the same process.
    std::string script = std::string("VANDU_HOST_OWNER=") + c.owner + " \"" + Tool() +
                         "\" boot >/dev/null 2>&1 && echo up && exec sleep 600";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t sh = fork();
    if (sh == 0) {
      dup2(out[1], 1);
      close(out[0]);
      setenv("VANDU_MACHINE", root.c_str(), 1);
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char line[8] = {};
    ASSERT_GT(read(out[0], line, sizeof line - 1), 0) << "the machine did not boot";
    close(out[0]);
    std::ifstream pidFile(root + "/host.pid");
    int pid = 0;
    pidFile >> pid;
    ASSERT_GT(pid, 0);
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    kill(sh, SIGKILL);
    waitpid(sh, nullptr, 0);
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, c.hostEnds ? 20000 : 1000), c.hostEnds ? 1 : 0)
        << (c.hostEnds ? "the host outlived its owner" : "the host ended with its booter");
    EXPECT_EQ(access((root + "/host.sock").c_str(), F_OK) == 0, !c.hostEnds);
    close(pidfd);
    if (!c.hostEnds) RunTool("stop", nullptr, "VANDU_MACHINE=" + root);
    vandu::test::RemoveTree(root);
  }
}

// `vmachine fault` sets a fault under a drive for every process of the
// machine, lists it and clears it.
TEST_F(MachineTool, FaultsAreSetUnderADriveListedAndCleared) {
  std::string out;
  ASSERT_EQ(RunTool("fault C: ENOSPC after 0", &out), 0) << out;
  EXPECT_NE(out.find("/drives/C: ENOSPC after 0"), std::string::npos) << out;
  EXPECT_EQ(RunTool("fault C: EIO after many", &out), 2) << "a count is a number";
  auto create = [] {
    HANDLE h = CreateFileA("C:\\faulted.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    DWORD e = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      DeleteFileA("C:\\faulted.txt");
    }
    return e;
  };
  // This process finds the machine's faults once a second while it has none.
  EXPECT_TRUE(vandu::test::WaitUntil([&] { return create() == ERROR_DISK_FULL; }));
  ASSERT_EQ(RunTool("fault", &out), 0);
  EXPECT_NE(out.find("/drives/C ENOSPC after 0"), std::string::npos) << out;
  ASSERT_EQ(RunTool("fault clear", &out), 0) << out;
  EXPECT_EQ(create(), 0u);
  ASSERT_EQ(RunTool("fault", &out), 0);
  EXPECT_EQ(out, "");
}

TEST_F(MachineTool, Demo) {
  std::string out;
  EXPECT_EQ(RunTool("demo", &out), 0) << out;
  EXPECT_NE(out.find("set the event"), std::string::npos) << out;
}

struct RemoveRoot {
  ~RemoveRoot() { vandu::test::RemoveTree(g_root); }
} g_removeRoot;

}  // namespace
