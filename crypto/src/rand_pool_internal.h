// Counters and a replaceable strong source of the entropy pool, for tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rand_pool_detail {

struct Stats {
  uint64_t slow_polls;      // slow polls that completed
  uint64_t bytes_added;     // bytes that entered the pool
  uint64_t input_bytes;     // of those, bytes from keyboard and mouse events
  uint64_t net_statistics;  // network statistics blocks added
  uint64_t disk_polls;      // disk performance counters added
};
Stats stats();

// The strong source fills n bytes and returns false on failure; nullptr
// restores the system generator (BCryptGenRandom).
using StrongSource = bool (*)(void* p, size_t n);
void set_strong_source(StrongSource s);

// One stir of the 260-byte pool: 13 SHA-1 compressions over its bytes.
void mix(uint8_t* pool);

}  // namespace rand_pool_detail
