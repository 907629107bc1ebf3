// The process-wide entropy pool: 256 bytes in locked memory, stirred with
// the SHA-1 compression function after every byte that enters.  Sources: a
// fast poll of the message queue's values and the tick count (a poll thread
// every 5 s and twice per request), a slow poll of network statistics, disk
// performance counters and 25,600 bytes of the system's random generator
// (first request and on demand), and the keyboard and mouse events of the
// starting thread, taken by hooks.
#pragma once

#include <cstdint>

// Starts the pool; 0 when it runs (also when already started), 1 when it
// cannot start, including when the kernel's random generator does not answer.
int rand_pool_init();

// Writes min(length, 256) random bytes (nothing for length <= 0, which still
// polls and stirs).  Returns 0 on success; 1, writing nothing, when the pool
// is not started or the slow poll's strong source fails.
int rand_get_bytes(uint8_t* buffer, int length, int force_slow_poll);

// Stops the poll thread and wipes and frees the pool.
void rand_pool_stop();

// Input events, to be called by the GUI for every keyboard and mouse event
// of the thread that started the pool.  code < 0 events are ignored.
// key_flags is the Win32 keystroke word: repeat count (bits 0..15), scan
// code (16..23), context bit (29), transition bit (31, set on key-up).
int rand_keyboard_hook(int code, uint32_t key_flags);

struct RAND_MOUSE_EVENT {
  int32_t x, y;         // cursor position
  uint32_t window;      // window handle
  uint32_t hit_test;    // hit-test code
  uint32_t extra_info;  // extra information word
};
static_assert(sizeof(RAND_MOUSE_EVENT) == 20);

int rand_mouse_hook(int code, const RAND_MOUSE_EVENT* event);
