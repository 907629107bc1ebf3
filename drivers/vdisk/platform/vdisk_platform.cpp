// Machine services of the virtual-disk driver.
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "win32/identity.h"
#include "win32/files.h"
// after the user-mode headers, whose definitions it shares
#include "vdisk_platform.h"

namespace vdisk_platform {
namespace {

// Carries out three requests of the disk driver with Linux calls: setting a file's times, keeping
// secret memory out of swap and dumps, and judging the requesting process. SetFileTimes passes its
// two times through ToTimespec, which shifts a count of 100 ns units since 1601 to start at 1970
// and splits it: 116444736000000015 becomes 0 s and 1500 ns.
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
  // utimensat takes the access time first, then the modification time.
  timespec ts[2] = {ToTimespec(times.LastAccessTime.QuadPart), ToTimespec(times.LastWriteTime.QuadPart)};
  return utimensat(AT_FDCWD, host.c_str(), ts, 0) == 0 ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

bool LockSecret(void* p, size_t n) {
  bool locked = ::mlock(p, n) == 0;
  // Whole pages: the neighbours of the block are excluded too, harmlessly.
  auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start. With 4096-byte pages, 0x200 bytes at 0x1F00 give 0x1000 to
  // 0x3000, two pages.
  auto start = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  auto end = (reinterpret_cast<uintptr_t>(p) + n + page - 1) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTDUMP);
  // Only the result of mlock is reported; a failed madvise goes unnoticed by the caller.
  return locked;
}

bool RequestorIsPrivileged() {
  auto pid = reinterpret_cast<uintptr_t>(PsGetCurrentProcessId());
  if (pid == 0 || pid == static_cast<uintptr_t>(getpid())) return true;
  // A process whose identity cannot be found counts as unprivileged.
  auto who = vandu::ident::OfPid(static_cast<uint32_t>(pid));
  return who && (who->admin || who->system);
}

}  // namespace vdisk_platform
