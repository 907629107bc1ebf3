// The machine tool and a host started on first use by a program.
#include <gtest/gtest.h>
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
#include "win32/hostcall.h"
#include "win32/machine.h"
#include "win32/sync.h"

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
  std::filesystem::remove_all(root);
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1) << "the host still runs";
  close(pidfd);
}

TEST_F(MachineTool, Demo) {
  std::string out;
  EXPECT_EQ(RunTool("demo", &out), 0) << out;
  EXPECT_NE(out.find("set the event"), std::string::npos) << out;
}

struct RemoveRoot {
  ~RemoveRoot() { std::filesystem::remove_all(g_root); }
} g_removeRoot;

}  // namespace
