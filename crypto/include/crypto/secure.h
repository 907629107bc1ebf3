// Wiping and locking of key material.  Locking goes through VirtualLock,
// which counts the ranges on each page, so unlocking one buffer never unlocks
// a neighbour that shares its page.
#pragma once

#include <cstddef>

// Overwrites n bytes with 0xFF, then with zero; the stores are not optimised away.
void secure_wipe(void* p, size_t n);

// Locks / unlocks the pages holding [p, p+n) in physical memory.  Returns
// false when the system refuses (the memory then stays usable, only pageable).
bool secure_lock(const void* p, size_t n);
void secure_unlock(const void* p, size_t n);
