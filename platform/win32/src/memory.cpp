// VirtualLock and VirtualUnlock counted per page, no core dumps, free heap pages given back, SecureWipe.
#include "win32/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "win32/base.h"

namespace {

constexpr DWORD kWorkingSetQuota = 1453;  // ERROR_WORKING_SET_QUOTA

std::mutex g_lockedMutex;
std::multiset<uintptr_t>& LockedPages() {
  static auto* s = new std::multiset<uintptr_t>;
  return *s;
}

bool PageRange(LPVOID address, SIZE_T size, uintptr_t* first, size_t* len) {
  if (!address || size == 0) return false;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  *first = a & ~(page - 1);
  *len = ((a + size + page - 1) & ~(page - 1)) - *first;
  return true;
}

}  // namespace

BOOL VirtualLock(LPVOID address, SIZE_T size) {
  uintptr_t first;
  size_t len;
  if (!PageRange(address, size, &first, &len)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (mlock(reinterpret_cast<void*>(first), len) != 0) {
    SetLastError(errno == ENOMEM || errno == EPERM || errno == EAGAIN ? kWorkingSetQuota : ERROR_NOACCESS);
    return FALSE;
  }
  std::lock_guard g(g_lockedMutex);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (uintptr_t p = first; p < first + len; p += page) LockedPages().insert(p);
  return TRUE;
}

BOOL VirtualUnlock(LPVOID address, SIZE_T size) {
  uintptr_t first;
  size_t len;
  if (!PageRange(address, size, &first, &len)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  std::lock_guard g(g_lockedMutex);
  auto& locked = LockedPages();
  for (uintptr_t p = first; p < first + len; p += page)
    if (locked.find(p) == locked.end()) {
      SetLastError(ERROR_NOT_LOCKED);
      return FALSE;
    }
  for (uintptr_t p = first; p < first + len; p += page) locked.erase(locked.find(p));
  // Pages still locked through another range stay locked.
  for (uintptr_t p = first; p < first + len; p += page)
    if (locked.find(p) == locked.end()) munlock(reinterpret_cast<void*>(p), page);
  return TRUE;
}

namespace vandu {

BOOL KeepMemoryPrivate() {
  // A process that is not dumpable has its /proc entries owned by root: only
  // a host running as root still reads the environment and the descriptors
  // it decides identities from. Under another uid the core size is held at
  // zero instead.
  bool ok;
  if (::geteuid() == 0) {
    ok = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  } else {
    const rlimit none{0, 0};
    ok = ::setrlimit(RLIMIT_CORE, &none) == 0;
  }
  if (!ok) SetLastError(ERROR_ACCESS_DENIED);
  return ok ? TRUE : FALSE;
}

bool MemoryIsPrivate() {
  rlimit core{};
  return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ||
         (::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0);
}

void ReleaseFreeMemory() { ::malloc_trim(0); }

void KeepLargeBlocksMapped() {
  // Set, either limit stays where it is set.
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 10);
}

void SecureWipe(void* p, size_t n) {
  if (!p || !n) return;
  std::memset(p, 0xFF, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace vandu
