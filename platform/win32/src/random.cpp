// BCryptGenRandom: the system-preferred generator over the kernel's getrandom.
#include "win32/bcrypt.h"

#include <sys/random.h>

#include <cerrno>

extern "C" NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG size, ULONG flags) {
  if (algorithm) return STATUS_INVALID_HANDLE;
  if (flags != BCRYPT_USE_SYSTEM_PREFERRED_RNG || (!buffer && size)) return STATUS_INVALID_PARAMETER;
  while (size) {
    ssize_t got = getrandom(buffer, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return STATUS_UNSUCCESSFUL;
    }
    buffer += got;
    size -= static_cast<ULONG>(got);
  }
  return STATUS_SUCCESS;
}
