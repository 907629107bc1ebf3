// The library's entropy pool and the making of volume data keys.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "ArchiveCipher.h"
#include "MrvArchive.h"
#include "VolumeSet.h"
#include "win32/bcrypt.h"

namespace mrv {
namespace {

// Builds volume data keys from system random bytes and a process-wide pool guarded by a mutex.
// MrvArchiveInit has to run before MakeRandomDataKey, which otherwise returns false, and
// MrvArchiveExit wipes the pool and ends that state until the next init. A key starts as the hex
// text of a fresh GUID, is mixed with a copy of the pool, and reaches the caller only when every
// step has succeeded.
bool StrongRandom(void* out, size_t n) {
  return n <= 0xFFFFFFFFu && BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), ULONG(n),
                                             BCRYPT_USE_SYSTEM_PREFERRED_RNG) == STATUS_SUCCESS;
}

struct EntropyPool {
  std::mutex lock;
  size_t size = 0;
  std::vector<uint8_t> pool;
  size_t position = 0;
  bool started = false;

  EntropyPool() {
    uint8_t r = 0;
    StrongRandom(&r, 1);
    // The size falls in 128 to 191, for example 136 for r = 200, which keeps every pool index
    // inside the 256-byte fill array of MakeRandomDataKey.
    size = 128 + r % 64;
  }
};

EntropyPool& Pool() {
  static EntropyPool pool;
  return pool;
}

// A version-4 GUID from the system's strong random source.
bool MakeGuid(GUID* g) {
  uint8_t b[16];
  if (!StrongRandom(b, sizeof b)) return false;
  // Data3 is little-endian, so its high byte with the version digit is b[7]: 0xA7 becomes 0x47.
  // The variant bits sit at the top of b[8].
  b[7] = uint8_t((b[7] & 0x0F) | 0x40);
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  std::memcpy(g, b, sizeof b);
  SecureWipe(b, sizeof b);
  return true;
}

}  // namespace

bool MakeRandomDataKey(uint8_t* out, size_t length) {
  if (!out || length < kDataKeySize) return false;
  EntropyPool& p = Pool();
  std::vector<uint8_t> snapshot;
  {
    // The lock covers only the copy, so the random calls and mixing run without it.
    std::lock_guard<std::mutex> hold(p.lock);
    if (!p.started) return false;
    snapshot = p.pool;
  }
  GUID g;
  if (!MakeGuid(&g)) return false;
  char text[33];
  std::snprintf(text, sizeof text, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  uint8_t key[kDataKeySize];
  std::memcpy(key, text, kDataKeySize);
  uint8_t fill[256];
  if (!StrongRandom(fill, sizeof fill)) return false;
  for (size_t i = 0; i < snapshot.size(); ++i) {
    key[i % kDataKeySize] ^= snapshot[i];
    // No key byte is left zero: the replacement lies in 1 to 254, so a fill byte of 255 gives 2.
    if (key[i % kDataKeySize] == 0) key[i % kDataKeySize] = uint8_t(fill[i] % 254 + 1);
  }
  std::memcpy(out, key, kDataKeySize);
  SecureWipe(key, sizeof key);
  SecureWipe(text, sizeof text);
  SecureWipe(fill, sizeof fill);
  SecureWipe(snapshot.data(), snapshot.size());
  return true;
}

}  // namespace mrv

extern "C" int MrvArchiveInit() {
  mrv::EntropyPool& p = mrv::Pool();
  std::lock_guard<std::mutex> hold(p.lock);
  // Calls are not counted: a repeated init changes nothing, and one exit undoes them all.
  if (p.started) return 1;
  // The size is 0 only after an exit, so a restart draws a new one.
  if (p.size == 0) {
    uint8_t r = 0;
    mrv::StrongRandom(&r, 1);
    p.size = 128 + r % 64;
  }
  p.pool.assign(p.size, 0);
  p.position = 0;
  p.started = true;
  return 1;
}

extern "C" void MrvArchiveExit() {
  mrv::EntropyPool& p = mrv::Pool();
  std::lock_guard<std::mutex> hold(p.lock);
  // Wiping precedes clear, which would drop the elements without erasing their memory.
  SecureWipe(p.pool.data(), p.pool.size());
  p.pool.clear();
  p.size = 0;
  p.position = 0;
  p.started = false;
}
