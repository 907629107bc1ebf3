// Machine services of the virtual-disk driver.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "win32/files.h"
// after the user-mode headers, whose definitions it shares
#include "vdisk_platform.h"

namespace vdisk_platform {
namespace {

timespec ToTimespec(LONGLONG filetime) {
  LONGLONG t = filetime - 116444736000000000LL;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(t / 10000000);
  ts.tv_nsec = static_cast<long>((t % 10000000) * 100);
  return ts;
}

}  // namespace

NTSTATUS SetFileTimes(PCWSTR ntPath, const FILE_BASIC_INFORMATION& times) {
  std::u16string p(ntPath);
  for (std::u16string prefix : {u"\\??\\", u"\\DosDevices\\"})
    if (p.compare(0, prefix.size(), prefix) == 0) {
      p = p.substr(prefix.size());
      break;
    }
  std::string host;
  DWORD error = 0;
  if (!vandu::ResolvePath(p, &host, &error)) return STATUS_OBJECT_NAME_INVALID;
  timespec ts[2] = {ToTimespec(times.LastAccessTime.QuadPart), ToTimespec(times.LastWriteTime.QuadPart)};
  return utimensat(AT_FDCWD, host.c_str(), ts, 0) == 0 ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

bool RequestorIsPrivileged() {
  auto pid = reinterpret_cast<uintptr_t>(PsGetCurrentProcessId());
  if (pid == 0 || pid == static_cast<uintptr_t>(getpid())) return true;
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  if (!f) return false;
  std::string user, admin;
  bool adminSet = false, any = false;
  for (std::string var; std::getline(f, var, '\0');) {
    if (var.rfind("VANDU_USER=", 0) == 0) user = var.substr(11);
    if (var.rfind("VANDU_ADMIN=", 0) == 0) admin = var.substr(12), adminSet = true;
    any = any || !var.empty();
  }
  // No environment yet (a process still starting) names no identity: no rights.
  if (!any) return false;
  return user == "SYSTEM" || !adminSet || admin != "0";
}

}  // namespace vdisk_platform
