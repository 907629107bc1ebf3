// Locking of key material in a kernel module: each locked range is described
// by an MDL whose pages are probed and locked, kept until the range is unlocked.
#include "crypto/secure.h"
#include "ntddk.h"

namespace {

KSPIN_LOCK g_lock;  // zero-initialised: unlocked
PMDL g_locked;      // chained through Next

}  // namespace

bool secure_lock(const void* p, size_t n) {
  if (n == 0) return true;
  if (n > 0xFFFFFFFFu) return false;
  PMDL mdl = IoAllocateMdl(const_cast<void*>(p), static_cast<ULONG>(n), FALSE, FALSE, nullptr);
  if (!mdl) return false;
  MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess);
  KIRQL irql;
  KeAcquireSpinLock(&g_lock, &irql);
  mdl->Next = g_locked;
  g_locked = mdl;
  KeReleaseSpinLock(&g_lock, irql);
  return true;
}

void secure_unlock(const void* p, size_t n) {
  if (n == 0) return;
  PMDL found = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&g_lock, &irql);
  for (PMDL* at = &g_locked; *at; at = &(*at)->Next) {
    if (MmGetMdlVirtualAddress(*at) == p && (*at)->ByteCount == n) {
      found = *at;
      *at = found->Next;
      found->Next = nullptr;
      break;
    }
  }
  KeReleaseSpinLock(&g_lock, irql);
  if (!found) return;
  MmUnlockPages(found);
  IoFreeMdl(found);
}
