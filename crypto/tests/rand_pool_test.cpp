// Entropy pool tests: the stir's definition, polls, a missing strong source, input hooks, threads.
#include "crypto/rand_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "../src/rand_pool_internal.h"
#include "crypto/hash.h"
#include "vandu/testing/fresh_machine.h"
#include "win32/sync.h"
#include "win32/user.h"

namespace rpd = rand_pool_detail;

namespace {

// The slow poll reads the registry: a machine of the test's own.
vandu::test::FreshMachine g_machine("vandu-randpool");

bool failing_source(void*, size_t) { return false; }

// Fails after the first call: start succeeds, the slow poll does not.
int g_calls = 0;
bool fails_later(void* p, size_t n) {
  if (g_calls++ > 0) return false;
  std::memset(p, 0x42, n);
  return true;
}

class RandPool : public ::testing::Test {
 protected:
  void TearDown() override {
    rand_pool_stop();
    rpd::set_strong_source(nullptr);
  }
};

// The stir against its definition: for steps 0, 20, ..., 240 the 64 bytes
// from the step (wrapping at 256) as little-endian words compress the 20
// bytes at the step, which step 240 takes from bytes 240..259.
TEST(RandPoolMix, FollowsItsDefinition) {
  uint8_t pool[260], want[260];
  for (int i = 0; i < 260; ++i) pool[i] = uint8_t(i * 37 + 11);
  std::memcpy(want, pool, sizeof pool);
  for (int round = 0; round < 3; ++round) {
    for (int step = 0; step <= 240; step += 20) {
      uint32_t w[16], h[5];
      for (int i = 0; i < 16; ++i) {
        w[i] = 0;
        for (int b = 0; b < 4; ++b) w[i] |= uint32_t(want[(step + 4 * i + b) % 256]) << (8 * b);
      }
      for (int i = 0; i < 5; ++i)
        h[i] = uint32_t(want[step + 4 * i]) | uint32_t(want[step + 4 * i + 1]) << 8 |
               uint32_t(want[step + 4 * i + 2]) << 16 | uint32_t(want[step + 4 * i + 3]) << 24;
      sha1_compress(h, w);
      for (int i = 0; i < 20; ++i) want[step + i] = uint8_t(h[i / 4] >> (8 * (i % 4)));
    }
    rpd::mix(pool);
    ASSERT_EQ(std::memcmp(pool, want, sizeof pool), 0) << "round " << round;
  }
}

TEST_F(RandPool, LengthsAndFreshBytes) {
  ASSERT_EQ(rand_pool_init(), 0);
  ASSERT_EQ(rand_pool_init(), 0);  // already running
  uint8_t buf[300];
  std::memset(buf, 0xEE, sizeof buf);
  ASSERT_EQ(rand_get_bytes(buf, 300, 0), 0);
  for (int i = 256; i < 300; ++i) ASSERT_EQ(buf[i], 0xEE) << i;
  uint8_t again[256];
  ASSERT_EQ(rand_get_bytes(again, 256, 0), 0);
  EXPECT_NE(std::memcmp(buf, again, 256), 0);
  std::set<uint8_t> distinct(again, again + 256);
  EXPECT_GT(distinct.size(), 100u);

  uint8_t none[4] = {1, 2, 3, 4};
  EXPECT_EQ(rand_get_bytes(none, 0, 0), 0);
  EXPECT_EQ(rand_get_bytes(none, -5, 0), 0);
  EXPECT_EQ(none[0], 1);
  EXPECT_EQ(none[3], 4);
}

TEST_F(RandPool, SlowPollOnFirstUseAndWhenForced) {
  ASSERT_EQ(rand_pool_init(), 0);
  uint64_t before = rpd::stats().slow_polls;
  uint8_t b[32];
  ASSERT_EQ(rand_get_bytes(b, 32, 0), 0);
  EXPECT_EQ(rpd::stats().slow_polls, before + 1);
  ASSERT_EQ(rand_get_bytes(b, 32, 0), 0);
  EXPECT_EQ(rpd::stats().slow_polls, before + 1);
  ASSERT_EQ(rand_get_bytes(b, 32, 1), 0);
  EXPECT_EQ(rpd::stats().slow_polls, before + 2);
}

TEST_F(RandPool, NoStrongSourceIsAnError) {
  rpd::set_strong_source(failing_source);
  EXPECT_EQ(rand_pool_init(), 1);
  uint8_t b[16] = {};
  EXPECT_EQ(rand_get_bytes(b, 16, 0), 1);  // not started
  for (uint8_t x : b) EXPECT_EQ(x, 0);

  // A failed start leaves the pool stopped, so a later start tries anew.
  rpd::set_strong_source(nullptr);
  EXPECT_EQ(rand_pool_init(), 0);
  EXPECT_EQ(rand_get_bytes(b, 16, 0), 0);
  rand_pool_stop();

  // The source failing at the slow poll fails the request, every time.
  g_calls = 0;
  rpd::set_strong_source(fails_later);
  ASSERT_EQ(rand_pool_init(), 0);
  std::memset(b, 0, sizeof b);
  EXPECT_EQ(rand_get_bytes(b, 16, 0), 1);
  EXPECT_EQ(rand_get_bytes(b, 16, 0), 1);
  for (uint8_t x : b) EXPECT_EQ(x, 0);
}

TEST_F(RandPool, KeyboardAndMouseEvents) {
  ASSERT_EQ(rand_pool_init(), 0);
  // Input bytes only: the poll thread adds its own meanwhile.
  auto added = [] { return rpd::stats().input_bytes; };
  auto key = [](uint32_t scan, bool up, uint32_t repeat, bool context = false) {
    return (up ? 0x80000000u : 0) | (context ? 0x20000000u : 0) | (scan << 16) | repeat;
  };
  struct {
    uint32_t flags;
    int code;
    uint64_t adds;
  } cases[] = {
      {key(0x1E, false, 1), 0, 0},       // key down
      {key(0x1E, true, 2), 0, 0},        // repeated
      {key(0x1E, true, 1, true), 0, 0},  // context bit
      {key(0x1E, true, 1), -1, 0},       // negative hook code
      {key(0x1E, true, 1), 0, 8},        // released
      {key(0x1E, true, 1), 0, 8},        // again: one earlier scan code differs
      {key(0x1E, true, 1), 0, 0},        // a third time: both equal
      {key(0x30, true, 1), 0, 8},
  };
  for (auto& c : cases) {
    uint64_t before = added();
    EXPECT_EQ(rand_keyboard_hook(c.code, c.flags), 0);
    EXPECT_EQ(added() - before, c.adds) << std::hex << c.flags;
  }
  RAND_MOUSE_EVENT a{10, 20, 0x1234, 1, 0}, b{11, 20, 0x1234, 1, 0};
  uint64_t before = added();
  rand_mouse_hook(0, &a);
  EXPECT_EQ(added() - before, 8u);
  rand_mouse_hook(0, &a);  // same event as the last one
  rand_mouse_hook(-1, &b);
  EXPECT_EQ(added() - before, 8u);
  rand_mouse_hook(0, &b);
  EXPECT_EQ(added() - before, 16u);
}

int g_older_calls = 0;
LRESULT CALLBACK older_hook(int, WPARAM, LPARAM) {
  ++g_older_calls;
  return 5;
}

// The pool's own hooks on the starting thread take the same events, and the
// hooks installed before them still see every event.
TEST_F(RandPool, HooksOfTheStartingThread) {
  HHOOK older = SetWindowsHookEx(WH_KEYBOARD, older_hook, nullptr, GetCurrentThreadId());
  ASSERT_EQ(rand_pool_init(), 0);
  auto added = [] { return rpd::stats().input_bytes; };
  const LPARAM released = LPARAM(0x80000000u | (0x1Fu << 16) | 1);
  uint64_t before = added();
  EXPECT_EQ(vandu::CallHooks(WH_KEYBOARD, HC_ACTION, 'S', released), 5);
  EXPECT_EQ(g_older_calls, 1);
  EXPECT_EQ(added() - before, 8u);
  MOUSEHOOKSTRUCT m{{40, 50}, reinterpret_cast<HWND>(uintptr_t(0x10001)), 1, 0};
  EXPECT_EQ(vandu::CallHooks(WH_MOUSE, HC_ACTION, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&m)), 0);
  EXPECT_EQ(added() - before, 16u);
  std::thread([&] { vandu::CallHooks(WH_MOUSE, HC_ACTION, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&m)); }).join();
  m.pt.x = 41;
  std::thread([&] { vandu::CallHooks(WH_MOUSE, HC_ACTION, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&m)); }).join();
  EXPECT_EQ(added() - before, 16u);  // other threads' events are not the pool's
  rand_pool_stop();
  g_older_calls = 0;
  EXPECT_EQ(vandu::CallHooks(WH_KEYBOARD, HC_ACTION, 'S', released), 5);
  EXPECT_EQ(g_older_calls, 1);
  EXPECT_EQ(vandu::CallHooks(WH_MOUSE, HC_ACTION, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&m)), 0);
  UnhookWindowsHookEx(older);
}

// The service never stops its pool: the process must still end cleanly.
TEST_F(RandPool, RunningPoolAtExit) {
  EXPECT_EXIT(
      {
        uint8_t b[8];
        if (rand_pool_init() != 0 || rand_get_bytes(b, 8, 0) != 0) std::exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RandPool, ConcurrentCallers) {
  ASSERT_EQ(rand_pool_init(), 0);
  std::vector<std::thread> t;
  std::vector<std::vector<uint8_t>> out(4, std::vector<uint8_t>(64));
  for (int i = 0; i < 4; ++i)
    t.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k) ASSERT_EQ(rand_get_bytes(out[i].data(), 64, 0), 0);
      rand_keyboard_hook(0, 0x80000001u | uint32_t(i) << 16);
    });
  for (auto& th : t) th.join();
  for (int i = 1; i < 4; ++i) EXPECT_NE(out[0], out[i]);
}

}  // namespace
