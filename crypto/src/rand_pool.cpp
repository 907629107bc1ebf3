#include "crypto/rand_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "crypto/hash.h"
#include "crypto/secure.h"
#include "rand_pool_internal.h"
#include "win32/base.h"
#include "win32/bcrypt.h"
#include "win32/statistics.h"
#include "win32/time.h"

namespace {

constexpr int kPoolSize = 256;
constexpr int kPollIntervalMs = 5000;

bool system_source(void* p, size_t n) {
  return n <= 0xFFFFFFFFu &&
         BCryptGenRandom(nullptr, static_cast<PUCHAR>(p), ULONG(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == STATUS_SUCCESS;
}

struct Pool {
  std::mutex lock;  // guards everything below
  bool started = false;
  bool slow_poll_done = false;
  bool stop = false;
  uint8_t* pool = nullptr;  // kPoolSize + 4 bytes, locked
  int write_pos = 0;
  int read_pos = 0;
  uint32_t toggle = 0;
  std::thread poll_thread;
  std::condition_variable wake;
  rand_pool_detail::Stats stats{};
  rand_pool_detail::StrongSource strong = system_source;

  ~Pool();  // a pool still running at process exit is stopped and wiped
};

Pool& P() {
  static Pool p;
  return p;
}

// Input histories; touched only by the hook procedures' thread.
struct KeyHistory {
  uint32_t scan[2] = {0xFFFFFFFF, 0xFFFFFFFF};
  uint32_t tick = 0;
};
struct MouseHistory {
  uint32_t sum[2] = {0, 0};
  uint32_t tick = 0;
};
KeyHistory g_keys;
MouseHistory g_mouse;
std::mutex g_history_lock;  // the GUI may deliver from more than one thread

uint32_t tick_count() { return GetTickCount(); }

// The C run-time's generator (the documented linear congruence), kept local
// so that the pool neither reseeds nor races other users of rand().
uint32_t crt_rand(uint32_t* seed) {
  *seed = *seed * 214013u + 2531011u;
  return (*seed >> 16) & 0x7FFF;
}

uint32_t system_time_low() {
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
  return t.dwLowDateTime;
}

uint32_t counter_low() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return uint32_t(c.QuadPart);
}

uint32_t process_time_low() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  return kernel.dwLowDateTime ^ user.dwLowDateTime;
}

// ---- all below run with the lock held ----

void pool_mix(Pool& p) {
  uint8_t* pool = p.pool;
  for (int step = 0; step <= 240; step += 20) {
    uint32_t block[16], h[5];
    uint8_t bytes[64];
    for (int i = 0; i < 64; ++i) bytes[i] = pool[(step + i) % kPoolSize];
    std::memcpy(block, bytes, 64);  // little-endian words, no byte swap
    std::memcpy(h, pool + step, 20);
    sha1_compress(h, block);
    std::memcpy(pool + step, h, 20);  // step 240 reaches bytes 256..259
    std::memset(bytes, 0, sizeof bytes);
    std::memset(block, 0, sizeof block);
  }
}

void pool_add(Pool& p, const void* data, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; ++i) {
    if (p.write_pos == kPoolSize) p.write_pos = 0;
    p.pool[p.write_pos] = uint8_t(p.pool[p.write_pos] + b[i]);
    ++p.write_pos;
    pool_mix(p);
  }
  p.stats.bytes_added += n;
}

void pool_add_value(Pool& p, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  pool_add(p, b, 4);
}

void fast_poll(Pool& p) {
  uint32_t seed = tick_count();
  pool_add_value(p, seed);
  p.toggle = p.toggle == 1 ? 2 : 1;
  pool_add_value(p, p.toggle);
  pool_add_value(p, crt_rand(&seed));
  pool_add_value(p, system_time_low());
  pool_add_value(p, crt_rand(&seed));
  pool_add_value(p, counter_low());
  pool_add_value(p, crt_rand(&seed));
  pool_add_value(p, process_time_low());
  pool_add_value(p, crt_rand(&seed));
  pool_add_value(p, tick_count());
  pool_add_value(p, crt_rand(&seed));
}

// Network, IP, system and process statistics; a source that fails is skipped.
void add_statistics(Pool& p) {
  LPBYTE block = nullptr;
  if (NetStatisticsGet(nullptr, SERVICE_WORKSTATION, 0, 0, &block) == NERR_Success) {
    DWORD size = 0;
    if (NetApiBufferSize(block, &size) == NERR_Success) pool_add(p, block, size);
    NetApiBufferFree(block);
  }
  MIB_IPSTATS ip;
  if (GetIpStatistics(&ip) == NO_ERROR) pool_add(p, &ip, sizeof ip);
  FILETIME times[4];
  if (GetSystemTimes(&times[0], &times[1], &times[2])) pool_add(p, times, 3 * sizeof(FILETIME));
  if (GetProcessTimes(GetCurrentProcess(), &times[0], &times[1], &times[2], &times[3]))
    pool_add(p, times, sizeof times);
  IO_COUNTERS io;
  if (GetProcessIoCounters(GetCurrentProcess(), &io)) pool_add(p, &io, sizeof io);
}

// Returns false when the strong source fails.
bool slow_poll(Pool& p) {
  add_statistics(p);
  uint8_t buf[256];
  for (int i = 0; i < 100; ++i) {
    if (!p.strong(buf, sizeof buf)) {
      secure_wipe(buf, sizeof buf);
      return false;
    }
    pool_add(p, buf, sizeof buf);
  }
  secure_wipe(buf, sizeof buf);
  ++p.stats.slow_polls;
  return true;
}

void poll_thread(Pool* p) {
  std::unique_lock<std::mutex> l(p->lock);
  while (!p->stop) {
    fast_poll(*p);
    p->wake.wait_for(l, std::chrono::milliseconds(kPollIntervalMs), [p] { return p->stop; });
  }
}

void release(Pool& p, std::unique_lock<std::mutex>& l) {
  p.stop = true;
  p.wake.notify_all();
  if (p.poll_thread.joinable()) {
    l.unlock();
    p.poll_thread.join();
    l.lock();
  }
  if (p.pool) {
    secure_wipe(p.pool, kPoolSize + 4);
    secure_unlock(p.pool, kPoolSize + 4);
    std::free(p.pool);
    p.pool = nullptr;
  }
  p.write_pos = p.read_pos = 0;
  p.stop = false;
  p.slow_poll_done = false;
  p.started = false;
}

Pool::~Pool() {
  std::unique_lock<std::mutex> l(lock);
  if (started) release(*this, l);
}

}  // namespace

int rand_pool_init() {
  Pool& p = P();
  std::unique_lock<std::mutex> l(p.lock);
  if (p.started) return 0;
  p.started = true;
  p.pool = static_cast<uint8_t*>(std::calloc(1, kPoolSize + 4));
  uint8_t probe[16];
  bool ok = p.pool != nullptr;
  if (ok) secure_lock(p.pool, kPoolSize + 4);
  // No strong source means weak keys: refuse to start.
  ok = ok && p.strong(probe, sizeof probe);
  if (ok) pool_add(p, probe, sizeof probe);
  secure_wipe(probe, sizeof probe);
  if (ok) {
    try {
      p.poll_thread = std::thread(poll_thread, &p);
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) {
    release(p, l);
    return 1;
  }
  return 0;
}

int rand_get_bytes(uint8_t* buffer, int length, int force_slow_poll) {
  Pool& p = P();
  std::lock_guard<std::mutex> l(p.lock);
  if (!p.started) return 1;
  if (!p.slow_poll_done || force_slow_poll) {
    if (!slow_poll(p)) return 1;
    p.slow_poll_done = true;
  }
  fast_poll(p);
  int n = length < 0 ? 0 : (length > kPoolSize ? kPoolSize : length);
  for (int i = 0; i < n; ++i) {
    buffer[i] = p.pool[p.read_pos];
    p.read_pos = (p.read_pos + 1) % kPoolSize;
  }
  for (int i = 0; i < kPoolSize; ++i) p.pool[i] = uint8_t(~p.pool[i]);
  fast_poll(p);
  for (int i = 0; i < n; ++i) {
    buffer[i] ^= p.pool[p.read_pos];
    p.read_pos = (p.read_pos + 1) % kPoolSize;
  }
  return 0;
}

void rand_pool_stop() {
  Pool& p = P();
  std::unique_lock<std::mutex> l(p.lock);
  if (!p.started) return;
  release(p, l);
}

int rand_keyboard_hook(int code, uint32_t key_flags) {
  if (code < 0) return 0;
  uint32_t scan = (key_flags >> 16) & 0xFF;
  bool key_up = key_flags & 0x80000000u;
  bool context = key_flags & 0x20000000u;
  uint32_t repeat = key_flags & 0xFFFF;
  if (!key_up || context || repeat != 1) return 0;
  uint32_t c;
  {
    std::lock_guard<std::mutex> h(g_history_lock);
    if (scan == g_keys.scan[0] && scan == g_keys.scan[1]) return 0;
    uint32_t now = tick_count();
    uint32_t interval = g_keys.tick - now;
    g_keys.scan[1] = g_keys.scan[0];
    g_keys.scan[0] = scan;
    g_keys.tick = now;
    c = crc32_update(0, &interval, 4);
    c = crc32_update(c, &now, 4);
  }
  Pool& p = P();
  std::lock_guard<std::mutex> l(p.lock);
  if (!p.started) return 0;
  pool_add_value(p, key_flags);
  pool_add_value(p, c);
  p.stats.input_bytes += 8;
  return 0;
}

int rand_mouse_hook(int code, const RAND_MOUSE_EVENT* event) {
  if (code < 0 || !event) return 0;
  uint32_t c, m;
  bool add;
  {
    std::lock_guard<std::mutex> h(g_history_lock);
    uint32_t now = tick_count();
    uint32_t interval = g_mouse.tick - now;
    g_mouse.tick = now;
    m = crc32_update(0, event, sizeof *event);
    add = m != g_mouse.sum[0] && m != g_mouse.sum[1];
    c = crc32_update(0, &interval, 4);
    c = crc32_update(c, &now, 4);
    g_mouse.sum[1] = g_mouse.sum[0];
    g_mouse.sum[0] = m;
  }
  if (!add) return 0;
  Pool& p = P();
  std::lock_guard<std::mutex> l(p.lock);
  if (!p.started) return 0;
  pool_add_value(p, c);
  pool_add_value(p, m);
  p.stats.input_bytes += 8;
  return 0;
}

namespace rand_pool_detail {

Stats stats() {
  std::lock_guard<std::mutex> l(P().lock);
  return P().stats;
}

void set_strong_source(StrongSource s) {
  std::lock_guard<std::mutex> l(P().lock);
  P().strong = s ? s : system_source;
}

}  // namespace rand_pool_detail
