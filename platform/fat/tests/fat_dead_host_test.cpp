// A host that dies with a box open leaves a drive entry and a FUSE mount
// that no process serves any more; `vmachine stop`, and the next host of the
// machine as its mount manager loads, clear both.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "box_drive_support.h"
#include "fat/drive_hook.h"
#include "win32/files.h"

using namespace vandu;
using namespace fattest;

namespace {

bool Mounted(const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + folder + " ") != std::string::npos) return true;
  return false;
}

// A host of the machine at `root` opens a box on E:, writes a file there
// and is killed.
void HostDiesWithABoxOpen(const std::string& root) {
  const std::string folder = root + "/drives/E";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    std::string plain;
    CRYPTO_CONTEXT* ctx = nullptr;
    PFILE_OBJECT control = nullptr;
    OpenBoxOnE(root, "-F 16", &plain, &ctx, &control);
    if (testing::Test::HasFatalFailure() || !fat::FatDriveMounted('E')) _exit(1);
    WriteHostFile(folder + "/note.txt", "written before the crash");
    char ok = 1;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1) << "the host did not open its box";
  close(ready[0]);
  kill(host, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  setenv("VANDU_MACHINE", root.c_str(), 1);
  ASSERT_TRUE(FindDrive('E'));
  ASSERT_TRUE(Mounted(folder));
  struct stat st;
  EXPECT_NE(stat(folder.c_str(), &st), 0);  // nobody serves it: ENOTCONN
}

void ExpectCleared(const std::string& folder) {
  EXPECT_FALSE(FindDrive('E'));
  EXPECT_FALSE(Mounted(folder));
  struct stat st;
  EXPECT_TRUE(stat(folder.c_str(), &st) != 0 && errno == ENOENT);
  EXPECT_EQ(GetLogicalDrives() & (1u << 4), 0u);
}

TEST(DeadHost, VmachineStopAndTheNextHostClearTheDriveAndMountOfABoxLeftOpen) {
  const std::string root = TempRoot() + "/machine";
  const std::string folder = root + "/drives/E";
  HostDiesWithABoxOpen(root);
  if (HasFatalFailure()) return;
  const std::string stop = std::string(std::getenv("VANDU_BUILD_DIR")) + "/bin/vmachine stop";
  EXPECT_EQ(std::system(stop.c_str()), 0);
  ExpectCleared(folder);

  HostDiesWithABoxOpen(root);
  if (HasFatalFailure()) return;
  // The next host.
  ASSERT_EQ(nt::LoadDriver("mountmgr"), STATUS_SUCCESS);
  ExpectCleared(folder);
  // E: is free for the next box; the image opens again.
  ASSERT_EQ(nt::LoadDriver("VexDisk"), STATUS_SUCCESS);
  PFILE_OBJECT control = nullptr;
  ASSERT_EQ(nt::OpenFile(u"\\??\\VexDisk", 0, 0, &control), STATUS_SUCCESS);
  ASSERT_EQ(rand_pool_init(), 0);
  MountBox(control);
  EXPECT_TRUE(fat::FatDriveMounted('E'));
  nt::CloseFile(control);
  // This host shuts down with the box open: its file system is dismounted
  // and flushed before the volume goes, and nothing is left behind.
  WriteHostFile(folder + "/at shutdown.txt", "kept");
  nt::NotifyShutdown();
  EXPECT_FALSE(fat::FatDriveMounted('E'));
  EXPECT_FALSE(FindDrive('E'));
  EXPECT_FALSE(Mounted(folder));
}

}  // namespace
