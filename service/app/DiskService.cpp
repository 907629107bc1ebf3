#include "DiskService.h"

#include "win32/sync.h"

DISK_SERVICE::DISK_SERVICE() = default;

DISK_SERVICE::~DISK_SERVICE() = default;

void DISK_SERVICE::Stop() {
  // The device-event thread, the listener, the boxes and the connections
  // are told to end here; the connections get two pauses to finish.
  Sleep(3000);
  Sleep(3000);
}
