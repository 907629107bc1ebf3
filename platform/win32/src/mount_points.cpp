// Mount points of the machine's volumes, recorded in the machine root for
// as long as they exist, so that what a host that died left (drive entries
// and the file systems it served, dead with it) can be cleared.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "win32/files.h"
#include "win32/hostfile.h"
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
  hostfile::RemoveAt(AT_FDCWD, folder.c_str(), AT_REMOVEDIR);
  hostfile::RemoveAt(AT_FDCWD, PointRecord(letter).c_str(), 0);
}

}  // namespace

void RecordMountPoint(char letter) {
  hostfile::MakeDirAt(AT_FDCWD, MachinePath("mount-points").c_str(), 0700);
  int fd;
  if (hostfile::Open(PointRecord(letter).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600, &fd) == 0) hostfile::Close(fd);
}

void ForgetMountPoint(char letter) { hostfile::RemoveAt(AT_FDCWD, PointRecord(letter).c_str(), 0); }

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
  int dir;
  if (hostfile::Open(MachinePath("mount-points").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &dir)) return;
  std::vector<hostfile::Entry> entries;
  const int e = hostfile::List(dir, &entries);
  hostfile::Close(dir);
  if (e) return;
  std::string letters;
  for (const hostfile::Entry& en : entries)
    if (en.name.size() == 1 && en.name[0] >= 'A' && en.name[0] <= 'Z') letters += en.name[0];
  for (char letter : letters) ClearDeadPoint(letter);
}

}  // namespace vandu
