// The Sorrel HID key's device library: device search, the serial-number
// test, the session and its masked feature reports, PIN login, zone reads
// and writes, PIN change.
#pragma once
#include <cstdint>

namespace sorrel {

// Library result codes.
enum : int {
  SRL_SUCCESS = 0,
  SRL_OPEN_DEVICE_FAILED = 1,
  SRL_FIND_DEVICE_FAILED = 2,
  SRL_INVALID_PARAMETER = 3,
  SRL_INVALID_BLOCK_NUMBER = 4,
  SRL_HARDWARE_COMMUNICATE_ERROR = 5,
  SRL_INVALID_PASSWORD = 6,
  SRL_ACCESS_DENIED = 7,
  SRL_ALREADY_OPENED = 8,
  SRL_ALLOCATE_MEMORY_FAILED = 9,
  SRL_INVALID_UPDATE_PACKAGE = 10,
  SRL_OTHER_ERROR = 11,
};
// The name of a code; nullptr for a code without one.
const char* CodeName(int code);

typedef uintptr_t SORREL_HANDLE;

int get_software_info(int* version);
int sorrel_open(uint32_t deviceCode, int index, SORREL_HANDLE* out);
int sorrel_close(SORREL_HANDLE h);
int sorrel_verify_pin(SORREL_HANDLE h, int zone, const uint8_t* pin);
int sorrel_read_zone(SORREL_HANDLE h, int zone, void* buffer);
int sorrel_write_zone(SORREL_HANDLE h, int zone, const void* buffer);
int sorrel_change_pin(SORREL_HANDLE h, int zone, const uint8_t* pin, int limit);

// The plug-in's device code: the first four serial characters, reversed.
constexpr uint32_t kDeviceCode = uint32_t{'V'} << 24 | uint32_t{'Q'} << 16 | uint32_t{'Z'} << 8 | '1';

}  // namespace sorrel
