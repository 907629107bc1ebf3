// VIRTUAL_DRIVER::RemoveDosDevice: takes away one DOS device name, only
// while it still points to the given NT target.
#include "VirtualDriver.h"

BOOL VIRTUAL_DRIVER::RemoveDosDevice(const char* target, const char* name) {
  return DefineDosDeviceA(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, name, target)
             ? TRUE
             : FALSE;
}
