// Device-interface notification registrations of the key types' classes:
// key types of one class share one registration with the system.
#include <cstdlib>
#include <cstring>
#include <new>

#include <windows.h>

#include "DiskService.h"
#include "win32/setupapi.h"

namespace {

// Keeps one system registration for each device-interface class and counts its users. Registering
// looks the class up in a circular list and either raises the count or creates a node;
// unregistering lowers the count and drops the node at zero. The handle given out is the node's
// own pointer, so it may go only to UnregisterInterfaceNotification.
struct INTERFACE_NOTIFICATION {
  GUID classGuid;
  INTERFACE_NOTIFICATION* next;
  INTERFACE_NOTIFICATION* previous;
  HDEVNOTIFY handle;
  uint32_t count;
};

// The process-wide list, through a static sentinel; touched only by the
// service-main thread.
INTERFACE_NOTIFICATION g_sentinel = {{}, &g_sentinel, &g_sentinel, nullptr, 0};

}  // namespace

HANDLE RegisterInterfaceNotification(HANDLE recipient, const GUID* classGuid) {
  if (!classGuid) return nullptr;
  for (INTERFACE_NOTIFICATION* n = g_sentinel.next; n != &g_sentinel; n = n->next)
    if (std::memcmp(&n->classGuid, classGuid, sizeof(GUID)) == 0) {
      ++n->count;
      return reinterpret_cast<HANDLE>(n);
    }
  auto* n = new (std::nothrow) INTERFACE_NOTIFICATION{*classGuid, nullptr, nullptr, nullptr, 0};
  if (!n) return nullptr;
  unsigned char filter[40] = {};
  DEV_BROADCAST_DEVICEINTERFACE_A head{};
  head.dbcc_size = sizeof filter;
  head.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  head.dbcc_classguid = *classGuid;
  // Only the 28 bytes before dbcc_name are copied; the other 12 of the 40 stay zero.
  std::memcpy(filter, &head, offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name));
  n->handle = RegisterDeviceNotificationA(recipient, filter, DEVICE_NOTIFY_SERVICE_HANDLE);
  if (!n->handle) {
    delete n;
    return nullptr;
  }
  // Linked only after the system accepted the registration, so a failure leaves the list
  // unchanged.
  n->next = g_sentinel.next;
  n->previous = &g_sentinel;
  g_sentinel.next->previous = n;
  g_sentinel.next = n;
  n->count = 1;
  return reinterpret_cast<HANDLE>(n);
}

void UnregisterInterfaceNotification(HANDLE registration) {
  auto* n = static_cast<INTERFACE_NOTIFICATION*>(registration);
  if (!n) return;
  // With two users the first call leaves 1 and returns; the second reaches 0 and unlinks the node.
  if (n->count > 0) --n->count;
  if (n->count >= 1) return;
  n->previous->next = n->next;
  n->next->previous = n->previous;
  if (n->handle) UnregisterDeviceNotification(n->handle);
  delete n;
}
