// The service core: the one object that owns key items, boxes and client
// connections. Its parts (device-event thread, listening transport, box
// list, folder guard) plug in here; the key manager is built first.
#pragma once
#include "KeyService.h"

class DISK_SERVICE {
 public:
  DISK_SERVICE();
  ~DISK_SERVICE();
  DISK_SERVICE(const DISK_SERVICE&) = delete;
  DISK_SERVICE& operator=(const DISK_SERVICE&) = delete;

  // Takes the service down in order and returns; the process then ends
  // from main, once no thread of the service runs any more.
  void Stop();

  CKeyService m_key_manager;
};
