// Wiping and locking of key material.  Kept free of the Win32-shaped layer
// so that the driver build can use it too.
#pragma once

#include <cstddef>

// Overwrites n bytes with 0xFF, then with zero; the stores are not optimised away.
void secure_wipe(void* p, size_t n);

// Locks / unlocks the pages holding [p, p+n) in physical memory.  Returns
// false when the system refuses (the memory then stays usable, only pageable).
bool secure_lock(const void* p, size_t n);
void secure_unlock(const void* p, size_t n);
