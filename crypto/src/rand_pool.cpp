// The entropy pool: its fast and slow polls, the message-queue hooks, the poll thread and the output.
#include "crypto/rand_pool.h"

#include <algorithm>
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
#include "win32/crtstring.h"
#include "win32/device.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/statistics.h"
#include "win32/sync.h"
#include "win32/time.h"
#include "win32/user.h"

namespace {

// Keeps a 256-byte entropy pool and gives out random bytes drawn from it. Input comes from quick
// polls of ticks and message state, from slow polls of network and disk statistics and a strong
// source, and from keyboard and mouse hooks; the whole pool is stirred with SHA-1 after each byte
// added. rand_pool_init has to succeed before bytes can be drawn, and it also starts a thread that
// repeats the quick poll every five seconds. The pool's state sits behind one lock, while the
// input histories have their own.
constexpr int kPoolSize = 256;
constexpr int kPollIntervalMs = 5000;

bool system_source(void* p, size_t n) {
  // The API takes a 32-bit length, so a larger request is refused instead of being cut by the
  // cast.
  return n <= 0xFFFFFFFFu &&
         BCryptGenRandom(nullptr, static_cast<PUCHAR>(p), ULONG(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == STATUS_SUCCESS;
}

enum class PlatformKind { kUndecided, kWorkstation, kServer };

using NetStatisticsGetFn = NET_API_STATUS (*)(LPCWSTR, LPCWSTR, DWORD, DWORD, LPBYTE*);
using NetApiBufferSizeFn = NET_API_STATUS (*)(LPVOID, LPDWORD);
using NetApiBufferFreeFn = NET_API_STATUS (*)(LPVOID);

// Either completely filled or empty: load_net_api stores it only when all three functions were
// found, so testing module is enough.
struct NetApi {
  HMODULE module = nullptr;
  NetStatisticsGetFn statistics_get = nullptr;
  NetApiBufferSizeFn buffer_size = nullptr;
  NetApiBufferFreeFn buffer_free = nullptr;
};

struct Pool {
  std::mutex lock;  // guards everything below
  bool started = false;
  // Set by the first successful slow poll; after that rand_get_bytes runs another only when
  // forced.
  bool slow_poll_done = false;
  bool stop = false;
  uint8_t* pool = nullptr;  // kPoolSize + 4 bytes, locked
  // May stand at kPoolSize between calls, since pool_add wraps it just before a write; read_pos is
  // wrapped right after each read.
  int write_pos = 0;
  int read_pos = 0;
  uint32_t toggle = 0;
  PlatformKind kind = PlatformKind::kUndecided;
  NetApi net;
  HHOOK keyboard_hook = nullptr;
  HHOOK mouse_hook = nullptr;
  std::thread poll_thread;
  std::condition_variable wake;
  rand_pool_detail::Stats stats{};
  // Never null: set_strong_source puts system_source back when given null.
  rand_pool_detail::StrongSource strong = system_source;

  ~Pool();  // a pool still running at process exit is stopped and wiped
};

Pool& P() {
  static Pool p;
  return p;
}

// Input histories; touched only by the hook procedures' thread.
struct KeyHistory {
  // The last two accepted scan codes, newest first. A scan code has 8 bits, so these starting
  // values match no key.
  uint32_t scan[2] = {0xFFFFFFFF, 0xFFFFFFFF};
  uint32_t tick = 0;
};
struct MouseHistory {
  uint32_t sum[2] = {0, 0};
  uint32_t tick = 0;
};
KeyHistory g_keys;
MouseHistory g_mouse;
// Released before the pool lock is taken, so the hook code never holds both.
std::mutex g_history_lock;  // the GUI may deliver from more than one thread

uint32_t tick_count() { return GetTickCount(); }

// The C run-time's generator (the documented linear congruence), kept local
// so that the pool neither reseeds nor races other users of rand().
uint32_t crt_rand(uint32_t* seed) {
  *seed = *seed * 214013u + 2531011u;
  return (*seed >> 16) & 0x7FFF;
}

// ---- all below run with the lock held ----

void pool_mix(Pool& p) { rand_pool_detail::mix(p.pool); }

// Every byte costs a full mix of 13 SHA-1 compressions, so a 256-byte buffer takes 3328. The pool
// must already be allocated.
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
  // Goes 1, 2, 1, 2, so successive polls differ here even when nothing else has changed.
  p.toggle = p.toggle == 1 ? 2 : 1;
  pool_add_value(p, p.toggle);
  pool_add_value(p, crt_rand(&seed));
  pool_add_value(p, GetMessagePos());
  pool_add_value(p, crt_rand(&seed));
  pool_add_value(p, GetMessageTime());
  pool_add_value(p, crt_rand(&seed));
  pool_add_value(p, GetQueueStatus(QS_ALLINPUT));
  pool_add_value(p, crt_rand(&seed));
  pool_add_value(p, tick_count());
  pool_add_value(p, crt_rand(&seed));
}

void decide_platform(Pool& p) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return;  // tried again at the next slow poll
  p.kind = PlatformKind::kWorkstation;
  char type[64];
  // One byte is held back because a registry string may be stored without its final zero; the
  // terminator set below then stays inside the array.
  DWORD size = sizeof type - 1, value_type = 0;
  if (RegQueryValueExA(key, "ProductType", nullptr, &value_type, reinterpret_cast<LPBYTE>(type), &size) ==
          ERROR_SUCCESS &&
      (value_type == REG_SZ || value_type == REG_EXPAND_SZ)) {
    type[size] = 0;
    if (_stricmp(type, "WinNT") != 0) p.kind = PlatformKind::kServer;
  }
  RegCloseKey(key);
}

void load_net_api(Pool& p) {
  HMODULE m = LoadLibraryA("NETAPI32.DLL");
  if (!m) return;
  NetApi n{m, reinterpret_cast<NetStatisticsGetFn>(GetProcAddress(m, "NetStatisticsGet")),
           reinterpret_cast<NetApiBufferSizeFn>(GetProcAddress(m, "NetApiBufferSize")),
           reinterpret_cast<NetApiBufferFreeFn>(GetProcAddress(m, "NetApiBufferFree"))};
  if (n.statistics_get && n.buffer_size && n.buffer_free)
    p.net = n;
  else
    FreeLibrary(m);  // the next slow poll tries anew
}

void add_net_statistics(Pool& p) {
  LPBYTE block = nullptr;
  // While the platform is undecided, the workstation service is asked.
  const LPCWSTR service = p.kind == PlatformKind::kServer ? SERVICE_SERVER : SERVICE_WORKSTATION;
  if (p.net.statistics_get(nullptr, service, 0, 0, &block) != NERR_Success) return;
  DWORD size = 0;
  // The system allocated the block, so its size has to be asked for. The block is freed whether or
  // not that works.
  if (p.net.buffer_size(block, &size) == NERR_Success) {
    pool_add(p, block, size);
    ++p.stats.net_statistics;
  }
  p.net.buffer_free(block);
}

// Every physical drive in turn, up to the first number that does not open.
void add_disk_performance(Pool& p) {
  for (int number = 0;; ++number) {
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\PhysicalDrive%d", number);
    // Asks for neither read nor write access, which is enough to query the device.
    HANDLE drive = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (drive == INVALID_HANDLE_VALUE) return;
    uint8_t counters[DISK_PERFORMANCE_BYTES];
    DWORD got = 0;
    if (DeviceIoControl(drive, IOCTL_DISK_PERFORMANCE, nullptr, 0, counters, sizeof counters, &got, nullptr)) {
      pool_add(p, counters, got);
      ++p.stats.disk_polls;
    }
    CloseHandle(drive);
  }
}

// Returns false when the strong source fails.
bool slow_poll(Pool& p) {
  if (p.kind == PlatformKind::kUndecided) decide_platform(p);
  if (!p.net.module) load_net_api(p);
  if (p.net.module) add_net_statistics(p);
  add_disk_performance(p);
  uint8_t buf[256];
  // Adds 100 times 256 bytes, 25600 in all. The statistics above may be missing without harm to
  // the poll, but this source may not fail.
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
    // The wait gives up the lock while sleeping, so others can use the pool. The predicate ends
    // the sleep early only for stop, not for a stray wakeup.
    p->wake.wait_for(l, std::chrono::milliseconds(kPollIntervalMs), [p] { return p->stop; });
  }
}

// Undoes rand_pool_init from any stage it reached, since each resource is checked first. The
// caller must hold the lock through l and holds it again on return.
void release(Pool& p, std::unique_lock<std::mutex>& l) {
  p.stop = true;
  p.wake.notify_all();
  if (p.poll_thread.joinable()) {
    // The thread needs the lock to wake and see stop, so joining it with the lock held would
    // deadlock.
    l.unlock();
    p.poll_thread.join();
    l.lock();
  }
  if (p.keyboard_hook) UnhookWindowsHookEx(p.keyboard_hook);
  if (p.mouse_hook) UnhookWindowsHookEx(p.mouse_hook);
  p.keyboard_hook = p.mouse_hook = nullptr;
  if (p.net.module) FreeLibrary(p.net.module);
  p.net = {};
  if (p.pool) {
    // Wiped first, while the memory is still locked and still ours.
    secure_wipe(p.pool, kPoolSize + 4);
    secure_unlock(p.pool, kPoolSize + 4);
    std::free(p.pool);
    p.pool = nullptr;
  }
  p.write_pos = p.read_pos = 0;
  // Reset only after the join, so that a later rand_pool_init can start a new thread. The toggle,
  // platform kind, statistics and strong source carry over.
  p.stop = false;
  p.slow_poll_done = false;
  p.started = false;
}

// The hooks pass every event on to the hooks installed before them, so
// that the pool never takes input away from the program.
LRESULT CALLBACK keyboard_proc(int code, WPARAM key, LPARAM flags) {
  rand_keyboard_hook(code, static_cast<uint32_t>(flags));
  return CallNextHookEx(P().keyboard_hook, code, key, flags);
}

LRESULT CALLBACK mouse_proc(int code, WPARAM message, LPARAM event) {
  // A negative code means the event must be passed on without being processed.
  if (code >= 0 && event) {
    const auto* m = reinterpret_cast<const MOUSEHOOKSTRUCT*>(event);
    const RAND_MOUSE_EVENT e{m->pt.x, m->pt.y, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m->hwnd)),
                             m->wHitTestCode, static_cast<uint32_t>(m->dwExtraInfo)};
    rand_mouse_hook(code, &e);
  }
  return CallNextHookEx(P().mouse_hook, code, message, event);
}

Pool::~Pool() {
  std::unique_lock<std::mutex> l(lock);
  if (started) release(*this, l);
}

}  // namespace

// Returns 0 when the pool runs, also if it already did, and 1 after a failure, with everything set
// up so far undone.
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
  if (ok) {  // a missing keyboard hook is tolerated, a missing mouse hook is not
    // Both hooks cover only the calling thread's messages, so this has to run on the thread that
    // receives the input.
    p.keyboard_hook = SetWindowsHookEx(WH_KEYBOARD, keyboard_proc, nullptr, GetCurrentThreadId());
    p.mouse_hook = SetWindowsHookEx(WH_MOUSE, mouse_proc, nullptr, GetCurrentThreadId());
    ok = p.mouse_hook != nullptr;
  }
  if (ok) {
    try {
      // The new thread first waits for the lock held here, so its first poll comes after this
      // function is done.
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

// Returns 1 with the buffer untouched if the pool is not running or the strong source fails.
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
  // The output is the XOR of two readings, with the pool inverted and polled in between, so raw
  // pool bytes are not handed out. For 32 bytes from position 0, bytes 0 to 31 are combined with
  // the later bytes 32 to 63, and read_pos ends at 64.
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
  // Only a key release with a repeat count of 1 and no context bit counts, so holding a key down
  // adds nothing.
  if (!key_up || context || repeat != 1) return 0;
  uint32_t c;
  {
    std::lock_guard<std::mutex> h(g_history_lock);
    // After two releases of the same key, a third is ignored until another key comes between.
    if (scan == g_keys.scan[0] && scan == g_keys.scan[1]) return 0;
    uint32_t now = tick_count();
    // Previous minus current, modulo 2^32: ticks 1000 and then 1016 give 0xFFFFFFF0.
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
    // An event equal to either of the last two adds nothing. Unlike the key history, this one
    // moves on for rejected events too.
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

// Each of the 13 steps replaces 20 bytes with a compression that has them as chaining value and
// the 64 bytes from there on as message, so later steps build on earlier results. The buffer needs
// kPoolSize + 4 bytes.
void mix(uint8_t* pool) {
  static_assert(kPoolSize == 256);
  uint32_t block[16], h[5];
  for (int step = 0; step <= 240; step += 20) {
    // Pool bytes step .. step+63, wrapping at 256, as little-endian words
    // (no byte swap).
    const size_t first = std::min<size_t>(64, kPoolSize - size_t(step));
    // At step 240 this copies 16 bytes, and the other 48 come from the start of the pool.
    std::memcpy(block, pool + step, first);
    std::memcpy(reinterpret_cast<uint8_t*>(block) + first, pool, 64 - first);
    // Step 240 also reads bytes 256 to 259, so these four carry state from one mix to the next,
    // although rand_get_bytes never reads them out.
    std::memcpy(h, pool + step, 20);
    sha1_compress(h, block);
    std::memcpy(pool + step, h, 20);  // step 240 reaches bytes 256..259
  }
  secure_wipe(block, sizeof block);
  secure_wipe(h, sizeof h);
}

Stats stats() {
  std::lock_guard<std::mutex> l(P().lock);
  return P().stats;
}

void set_strong_source(StrongSource s) {
  std::lock_guard<std::mutex> l(P().lock);
  P().strong = s ? s : system_source;
}

}  // namespace rand_pool_detail
