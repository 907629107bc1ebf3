// Locked memory for key material, and the wipe that goes with it.
#pragma once
#include <cstddef>
#include <string>

#include "win32/types.h"

// mlock/munlock over the pages that hold [address, address + size). When the
// host refuses (RLIMIT_MEMLOCK) the call fails with ERROR_WORKING_SET_QUOTA
// (1453) as Windows does when the working set is too small; nothing else
// changes. VirtualUnlock of memory that is not locked fails with
// ERROR_NOT_LOCKED.
BOOL VirtualLock(LPVOID address, SIZE_T size);
BOOL VirtualUnlock(LPVOID address, SIZE_T size);

namespace vandu {
// Keeps this process's memory out of core dumps from now on; called at
// start by the programs that hold secrets. Under root (the machine's usual
// uid) the process is marked not dumpable: a crash writes no core (unless
// the host's administrator asked for cores of such processes, which only
// root may then read), and other processes of its uid can neither trace it
// nor read its memory; the mark is not inherited by programs it starts.
// Under another uid, where the host could then no longer read the /proc
// entries it decides identities from, its core size limit is set to zero
// for good instead (inherited by its children). FALSE (with GetLastError)
// when the host refused.
BOOL KeepMemoryPrivate();
// Whether this process is marked as above.
bool MemoryIsPrivate();
// Gives the pages that the process's heaps hold free back to the host
// (those of every thread's heap, which keeps what a finished thread freed).
void ReleaseFreeMemory();
// From now on blocks of 128 KiB and more are mapped each on its own and
// unmapped once freed, and a thread's heap gives back a free end past
// 128 KiB. Otherwise the C library raises both limits to the largest block
// freed, and the heaps of finished threads keep megabytes to the end.
void KeepLargeBlocksMapped();
// Overwrites with 0xFF, then with 0; never optimised away. The one wipe of
// user-mode code (kernel code has crypto's secure_wipe).
void SecureWipe(void* p, size_t n);
// Wipes a string's characters, then empties it.
inline void SecureWipe(std::string& s) {
  SecureWipe(s.data(), s.size());
  s.clear();
}
}  // namespace vandu
using vandu::SecureWipe;
