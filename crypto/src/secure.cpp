#include "crypto/secure.h"

#include <cstdint>

#include "win32/memory.h"

void secure_wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0xFF;
  for (size_t i = 0; i < n; ++i) v[i] = 0;
  asm volatile("" : : "r"(p) : "memory");
}

bool secure_lock(const void* p, size_t n) { return n == 0 || VirtualLock(const_cast<void*>(p), n); }

void secure_unlock(const void* p, size_t n) {
  if (n) VirtualUnlock(const_cast<void*>(p), n);
}
