// Mount points of the machine's volumes, recorded in the machine root for
// as long as they exist, so that what a host that died left (drive entries
// and the file systems it served, dead with it) can be cleared.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "win32/files.h"
#include "win32/machine.h"

namespace vandu {
namespace {

std::string DriveFolder(char letter) { return MachinePath(std::string("drives/") + letter); }
std::string PointRecord(char letter) { return MachinePath(std::string("mount-points/") + letter); }

void ClearDeadPoint(char letter) {
  const std::string folder = DriveFolder(letter);
  if (::umount2(folder.c_str(), MNT_DETACH) != 0 && errno == EPERM) {  // a user's FUSE mount
    const char* argv[] = {"fusermount3", "-u", "-z", "-q", folder.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
  }
  if (auto d = FindDrive(letter); d && d->hostRoot == folder) RemoveDrive(letter);
  ::rmdir(folder.c_str());
  ::unlink(PointRecord(letter).c_str());
}

}  // namespace

void RecordMountPoint(char letter) {
  ::mkdir(MachinePath("mount-points").c_str(), 0700);
  int fd = ::open(PointRecord(letter).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void ForgetMountPoint(char letter) { ::unlink(PointRecord(letter).c_str()); }

void DriveLinkRemoved(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
  if (letter < 'A' || letter > 'Z') return;
  struct stat st;
  if (::stat(PointRecord(letter).c_str(), &st) == 0) return;  // the mount manager's point
  const std::string folder = DriveFolder(letter);
  if (auto d = FindDrive(letter); d && d->hostRoot == folder) RemoveDrive(letter);
  ::rmdir(folder.c_str());  // only when nothing was left in it
}

void ClearDeadMountPoints() {
  DIR* dir = ::opendir(MachinePath("mount-points").c_str());
  if (!dir) return;
  std::string letters;
  while (struct dirent* e = ::readdir(dir))
    if (e->d_name[0] >= 'A' && e->d_name[0] <= 'Z' && e->d_name[1] == 0) letters += e->d_name[0];
  ::closedir(dir);
  for (char letter : letters) ClearDeadPoint(letter);
}

}  // namespace vandu
