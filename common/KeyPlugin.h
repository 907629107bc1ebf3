// Provider entry and key-type records: what a key-item provider library
// hands the service through its one export, VanduGetMisc.
//
// These records never leave the process (the service loads the provider
// library), so they use the native layout of this build.
#pragma once
#include "UsbKey.h"
#include "win32/setupapi.h"
#include "win32/types.h"

// The host's list of device-path texts, made for one OnDeviceChange or
// EnumDevices call. Paths keep the order in which they were added.
class DEVICE_PATH_LIST {
 public:
  virtual int Count() = 0;
  virtual int Add(const char* path) = 0;  // appends a copy
  virtual void RemoveAll() = 0;
  virtual const char* GetAt(int index) = 0;
  virtual void RemoveAt(int index, int count) = 0;
  virtual ~DEVICE_PATH_LIST() = default;
};

// One key type, static data of its provider; the host keeps a pointer to it
// while the library is loaded.
struct KEYS_INFO {
  void (*OnDeviceChange)(DEVICE_PATH_LIST* list, KEYS_INFO* self);
  void (*EnumDevices)(DEVICE_PATH_LIST* list, KEYS_INFO* self);
  USB_KEY* (*CreateKey)();  // a new key item with one reference taken, or NULL
  GUID ClassGuid;           // device-interface class of the type
  int (*StartDemon)();      // starts the type's watcher, or NULL
  int (*StopDemon)();       // ends it and waits for its end, or NULL
  HANDLE hNotify;           // the host's notification registration
  HANDLE hDemonStop;        // the watcher's stop event (closed by the host)
  HANDLE hDemonDone;        // the watcher's done event (closed by the host)
};

// arrived 1 = arrival, 0 = removal.
typedef int (*KEY_DEVICE_EVENT_CALLBACK)(int arrived, const DEV_BROADCAST_DEVICEINTERFACE_A* record);
typedef int (*KEY_TYPE_CALLBACK)(void* host, KEYS_INFO* type);

struct KEY_PLUGIN_ENTRY {
  int (*init)(void* host, KEY_DEVICE_EVENT_CALLBACK onDeviceEvent, KEY_TYPE_CALLBACK onAddKeyType,
              KEY_TYPE_CALLBACK onRemoveKeyType);
  int (*start)(void* host);  // registers the entry's key type
  int (*stop)(void* host);   // withdraws it
};

// VanduGetMisc kinds.
#define VANDU_MISC_ENTRIES 1  // copy the entries to out (capacity = room in entries)
#define VANDU_MISC_COUNT 2    // write the number of entries (32-bit) to out

// int VanduGetMisc(int kind, unsigned capacity, void* out), C linkage.
typedef int (*VANDU_GET_MISC)(int kind, unsigned capacity, void* out);

// Pseudo device classes of key types whose devices come under no class of
// their own; only the provider's watcher posts events under them.
inline constexpr GUID KEY_TYPE_GUID_WATCH_KVDRM = {
    0x00000001, 0x002F, 0x0001, {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}};
inline constexpr GUID KEY_TYPE_GUID_WATCH_QWNL = {
    0x00000001, 0x002F, 0x0003, {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}};
inline constexpr GUID KEY_TYPE_GUID_SOFTKEY = {
    0x00000001, 0x001F, 0x0001, {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}};
