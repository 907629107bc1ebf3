// secure_wipe: the wipe of key material the compiler keeps.
#include "crypto/secure.h"

#include <cstdint>

void secure_wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0xFF;
  for (size_t i = 0; i < n; ++i) v[i] = 0;
  asm volatile("" : : "r"(p) : "memory");
}
