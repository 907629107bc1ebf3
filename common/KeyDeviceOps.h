// The key-device operation table: what a device plug-in hands the hub
// through its one export fill_misc. A slot a plug-in does not provide
// stays NULL. Never leaves the process: native layout.
#pragma once
#include "win32/types.h"

// Gives device plug-ins of different kinds one C calling surface. A handle comes from open_device
// or open_drive, goes as first argument to every other slot, and ends with close_device.
typedef void* KEY_DEVICE_HANDLE;

// Slots are found by position, so reordering them or changing a signature breaks any plug-in not
// rebuilt with it. Check a slot for NULL before calling through it.
struct KEY_DEVICE_OPS {
  /* 0 */ char* (*get_product_string)(KEY_DEVICE_HANDLE h, char* out16);
  /* 1 */ BOOL (*set_product_string)(KEY_DEVICE_HANDLE h, const char* text);
  /* 2 */ char* (*get_vendor_string)(KEY_DEVICE_HANDLE h, char* out8);
  /* 3 */ BOOL (*set_vendor_string)(KEY_DEVICE_HANDLE h, const char* text);
  /* 4 */ KEY_DEVICE_HANDLE (*open_device)(const char* devicePassword);
  /* 5 */ KEY_DEVICE_HANDLE (*open_drive)(const char* devicePassword, int driveLetter);
  /* 6 */ void (*close_device)(KEY_DEVICE_HANDLE h);
  /* 7 */ unsigned (*get_private_size)(KEY_DEVICE_HANDLE h);
  /* 8 */ unsigned char (*get_key_kind)(KEY_DEVICE_HANDLE h, unsigned char* kind);
  /* 9 */ BOOL (*change_password)(KEY_DEVICE_HANDLE h, const char* oldPassword, const char* newPassword);
  /* 10 */ BOOL (*verify_password)(KEY_DEVICE_HANDLE h, const char* devicePassword);
  /* 11 */ int (*get_last_error)(KEY_DEVICE_HANDLE h);
  /* 12 */ BOOL (*read_sectors)(KEY_DEVICE_HANDLE h, unsigned first, void* buffer, unsigned count, int zero);
  /* 13 */ BOOL (*write_sectors)(KEY_DEVICE_HANDLE h, unsigned first, const void* buffer, unsigned count, int zero);
  /* 14 */ int (*load_iso_image)(KEY_DEVICE_HANDLE h, int area, const char* imagePath);
  /* 15 */ unsigned (*write_bytes)(KEY_DEVICE_HANDLE h, unsigned offset, const void* data, unsigned length);
  /* 16 */ unsigned (*read_bytes)(KEY_DEVICE_HANDLE h, unsigned offset, void* data, unsigned length);
};
// Slots 0 to 16 make 17 pointers, 136 bytes in a 64-bit build. This catches an added or dropped
// slot, but not two swapped ones.
static_assert(sizeof(KEY_DEVICE_OPS) == 17 * sizeof(void*));

// Only a pointer is passed, with no size, so the caller's table must have room for all 17 slots.
typedef int (*FILL_MISC)(KEY_DEVICE_OPS* table);
