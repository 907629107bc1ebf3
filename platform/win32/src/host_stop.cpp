// Stopping a machine's host and waiting for its end.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "win32/base.h"
#include "win32/hostcall.h"
#include "win32/machine.h"
#include "win32/procfs.h"

namespace vandu::hostcall {
namespace {

constexpr auto kLimit = std::chrono::seconds(30);

// Gone, or ended and waiting to be reaped: its files are closed either way.
bool Ended(pid_t pid) {
  std::string line;
  if (procfs::ReadOf(static_cast<uint32_t>(pid), "stat", &line) != 0) return true;
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

}  // namespace

bool StopHost() {
  if (!HostRunning()) return true;
  // The host holds a lock on host.pid while it runs and keeps its id there.
  const std::string pidPath = MachinePath("host.pid");
  int lockFd = ::open(pidPath.c_str(), O_RDWR | O_CLOEXEC);
  pid_t pid = 0;
  if (lockFd >= 0) {
    char buf[32] = {};
    if (::pread(lockFd, buf, sizeof buf - 1, 0) > 0) pid = static_cast<pid_t>(std::atoi(buf));
  }
  // Held before the stop, so that the id cannot be taken by another process.
  const int pidFd = pid > 0 && pid != ::getpid() ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  Reply reply;
  const bool reached = Call(kStop, {}, &reply);
  const bool accepted = reached && reply.status == 0;
  if (reached && !accepted) SetLastError(reply.status);  // refused: only administrators stop a machine
  bool ended = accepted;
  if (accepted) {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    // First the host's loop lets go of host.pid ...
    if (lockFd >= 0) {
      while (::flock(lockFd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // ... then its process exits.
    if (pidFd >= 0) {
      pollfd p{pidFd, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      while (::poll(&p, 1, left < 0 ? 0 : left) < 0 && errno == EINTR) {}
      ended = p.revents != 0;
    } else if (pid > 0 && pid != ::getpid()) {
      while (!Ended(pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ended = Ended(pid);
    }
  }
  if (pidFd >= 0) ::close(pidFd);
  if (lockFd >= 0) ::close(lockFd);
  return ended;
}

}  // namespace vandu::hostcall
