// DISK_SERVICE: the core of the safe-box service. It owns the client
// connections, the device-event queue and its thread, the storage-folder
// guard and the key manager, and fans notifications out to every client.
#pragma once
#include <windows.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "FolderGuard.h"
#include "KeyManager.h"
#include "ServiceProtocol.h"
#include "SynLock.h"

class CCom;
class ManagerItem;

// One queued device event.
struct DEVICE_EVENT {
  GUID classGuid;
  uint32_t arrive;
  std::string name;
};

inline constexpr DWORD SERVICE_PORT = 7740;

class DISK_SERVICE {
  // Declared first: a provider may post a device event while the key
  // manager is being built, so the service and its queue exist by then.
  struct SelfRegistration {
    explicit SelfRegistration(DISK_SERVICE* self);
  } m_registration;
  std::mutex m_event_lock;
  std::deque<DEVICE_EVENT> m_device_events;
  HANDLE m_event_signal = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  volatile uint32_t m_event_quit = 0;
  HANDLE m_event_thread = nullptr;

  std::vector<ManagerItem*> m_managers;
  SynLock m_manager_lock;
  CCom* m_listen_com = nullptr;
  HANDLE m_accept_thread = nullptr;
  DWORD m_listen_port = 0;

  static DWORD WINAPI AcceptProc(LPVOID param);
  static DWORD WINAPI DeviceEventProc(LPVOID param);

 public:
  FOLDER_GUARD m_folder_guard;
  CKeyService m_key_manager;

  // listen: the listening transport (nullptr = one from the transport
  // factory); providers: the provider libraries (nullptr = the fixed table).
  explicit DISK_SERVICE(CCom* listen = nullptr, const char* const* providers = nullptr);
  virtual ~DISK_SERVICE();
  DISK_SERVICE(const DISK_SERVICE&) = delete;
  DISK_SERVICE& operator=(const DISK_SERVICE&) = delete;

  // Connections.
  BOOL StartListen(DWORD port = SERVICE_PORT);
  void AddManagerItem(ManagerItem* item);
  void RemoveManagerItem(ManagerItem* item);
  size_t ConnectionCount();
  void LockManagers() { m_manager_lock.Lock(); }
  void UnlockManagers() { m_manager_lock.Unlock(); }

  // Notifications to every connection.
  void Notify(const MESSAGE_HEADER& header, const void* payload);
  void Native_Notify_Key_Arrived();
  void Native_Notify_Key_Leave();

  // Device events.
  void StartDeviceEventThread();
  void QueueDeviceEvent(const GUID* classGuid, const char* name, uint32_t arrive);
  BOOL HandleDeviceArriveAndLeave(const DEVICE_EVENT& event);
  void Report_Key_Event();
  BOOL Eject_Key(uint32_t* out);
  BOOL RemoveUsbKey(uint32_t* out);

  void GetRealLogicalDrives(uint8_t table[26]);
  BOOL MixRandomBlock(const unsigned char* bytes, uint32_t length);

  // Takes the service down in order and returns once no thread of it runs:
  // the device-event and accept threads are joined, every connection is
  // told to end and waited for (at most the two pauses of 3,000 ms), the
  // folder guard is stopped.
  void Stop();

};

// The device-event callback of the providers and the control handler.
int PostDeviceEvent(int arrive, const DEV_BROADCAST_DEVICEINTERFACE_A* record);
