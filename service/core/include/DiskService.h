// DISK_SERVICE: the core of the safe-box service. It owns the client
// connections, the device-event queue and its thread, the storage-folder
// guard and the key manager, and fans notifications out to every client.
#pragma once
#include <windows.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BoxRegistry.h"
#include "FolderGuard.h"
#include "KeyManager.h"
#include "PeerGuard.h"
#include "ServiceProtocol.h"
#include "SynLock.h"
#include "VirtualDriver.h"

class CCom;
class ManagerItem;

// One queued device event.
struct DEVICE_EVENT {
  GUID classGuid;
  uint32_t arrive;
  std::string name;
};

inline constexpr DWORD SERVICE_PORT = 7740;

// Mount error codes (MOUNT_RESULT::state).
enum : uint32_t {
  MOUNT_ERROR_NONE = 0,
  MOUNT_ERROR_LETTER_IN_USE = 1,
  MOUNT_ERROR_KEY = 2,
  MOUNT_ERROR_COMPRESSION = 3,
  MOUNT_ERROR_ALREADY_MOUNTED = 4,
};

// WM_FORMAT_THREAD_END codes of a creation that fails before or after the
// image is made (the image itself: 0 or -1).
enum : int32_t {
  CREATE_END_BAD_PARAMETERS = -4,
  CREATE_END_NO_FOLDER = -6,
  CREATE_END_KEY_FAILED = -7,
  CREATE_END_NO_KEY = -10,
  CREATE_END_NOT_LOGGED_ON = -11,
  CREATE_END_NOT_RECORDED = -12,
};

// A box name: at most 23 bytes of the local code page, no control
// characters, none of \ / : * ? " < > |, and no double-byte character cut in two.
bool IsValidBoxName(const char* name);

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
  SynLock m_disklist_lock;
  // Image paths chosen by creations still under way.
  std::mutex m_creating_lock;
  std::set<std::string> m_creating;
  // A free letter is chosen and taken by the mount in one step: two mounts
  // at once would otherwise choose the same letter. Taken after the box
  // list's lock, before the connections'.
  std::mutex m_mount_lock;
  CCom* m_listen_com = nullptr;
  HANDLE m_accept_thread = nullptr;
  DWORD m_listen_port = 0;

  // Volumes the driver held when this service started, bit 0 = A: a
  // service that ended without stopping left them open. Under
  // m_unclaimed_lock, taken alone.
  std::mutex m_unclaimed_lock;
  DWORD m_unclaimed = 0;
  HANDLE m_claim_stop = nullptr;
  HANDLE m_claim_thread = nullptr;
  DWORD m_claim_ms = 0;

  static DWORD WINAPI AcceptProc(LPVOID param);
  static DWORD WINAPI DeviceEventProc(LPVOID param);
  static DWORD WINAPI ClaimProc(LPVOID param);
  void ForgetUnclaimed(DWORD mask);

 public:
  FOLDER_GUARD m_folder_guard;
  CKeyService m_key_manager;
  LOGON_GUARD m_logon_guard;
  // The safe-box registry of the logged-on identity; under m_disklist_lock.
  BOX_REGISTRY m_DiskList;
  VIRTUAL_DRIVER m_VirtualDriver;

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
  static MESSAGE_HEADER NotifyHeader(uint16_t code, uint32_t length);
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
  // Drives reported added (TRUE) or removed by a client; bit 0 = A.
  void NativeDriveMounted(uint32_t mask, BOOL added);

  // The registry. Lock order: box list, then connections, then one
  // connection's send lock.
  void LockDiskList() { m_disklist_lock.Lock(); }
  void UnlockDiskList() { m_disklist_lock.Unlock(); }
  // The entry at a registry position with the box-list lock held, or
  // nullptr (the lock not held) when there is none.
  DISK_ENTRY* LockEntry(int32_t index);
  BOOL LoadDiskInfo(const char* identity);
  BOOL LoadDiskListInfo();
  // A copy of the registry, 583 bytes per box.
  std::vector<uint8_t> GetDisksList();
  // At most `max` records from position `first` on.
  std::vector<uint8_t> GetDisksPage(size_t first, size_t max);
  BOOL GetVolomeState();
  // The logged-on identity, or "" when there is none or it names no plain file.
  std::string LoggedOnIdentity();

  // Mounting. MountDisk answers the letter the box is mounted on, 0 when it
  // is not (error: a MOUNT_ERROR_* code).
  char MountDisk(const DISK_ENTRY& entry, uint32_t* mask, uint8_t broadcast, BOOL otherAllowed, uint32_t* error);
  void MountDriversByIdentify(const char* identity);
  void MountDriversByIdentify(const char* identity, std::vector<MOUNT_RESULT>* results);
  BOOL MountDriveByIndex(uint32_t index, BOOL otherAllowed, MOUNT_RESULT* result);
  BOOL MountDriveByImagePath(const char* path, MOUNT_RESULT* result);
  BOOL UnmountDrive(char letter);
  void UnMountAll();

  // The volumes the driver still holds as the service starts have no owner
  // until a logon claims them: those the logged-on identity lists stay as
  // its open boxes once `claimMs` have passed; every other one, and all of
  // them when no key is logged on by then, is closed, flushed.
  static constexpr DWORD kClaimMs = 30000;
  void TakeBackVolumes(DWORD claimMs = kClaimMs);
  // Answers the volumes still waiting for their owner (bit 0 = A).
  DWORD UnclaimedVolumes();
  // Closes the volumes still waiting: keeps those of the logged-on identity.
  void CloseUnclaimed();

  // Creating, deleting and renaming. CreateDisk posts exactly one
  // WM_FORMAT_THREAD_END to the window, whatever the outcome.
  BOOL CreateDisk(ManagerItem* connection, uint32_t sizeMiB, const char* name, char hostLetter, uint32_t window,
                  char* fixedLetter);
  BOOL DeleteDisk(int32_t index);
  BOOL SetVDiskVolumeLabel(int32_t index, const char* label);
  BOOL SetVDiskMountDrive(int32_t index, char letter);

  // Box notifications to every connection.
  void Native_Notify_Disk_Mounted(char letter, uint8_t flag);
  void Native_Notify_Disk_All_Mounted(const std::vector<uint8_t>& records);
  void Native_Notify_Disk_All_Unmounted(uint32_t mask);
  void Native_Notify_Disk_Unmounted(char letter);
  void Native_Notify_Mount_Failed(const MOUNT_FAILED_RECORD& record);

  // Takes the service down in order and returns once no thread of it runs:
  // the device-event and accept threads are joined, every connection is
  // told to end and waited for (at most the two pauses of 3,000 ms), the
  // folder guard is stopped.
  void Stop();
};

// The device-event callback of the providers and the control handler.
int PostDeviceEvent(int arrive, const DEV_BROADCAST_DEVICEINTERFACE_A* record);
// The key manager's register functions: one system registration per
// device-interface class, counted over the key types that share it.
HANDLE RegisterInterfaceNotification(HANDLE recipient, const GUID* classGuid);
void UnregisterInterfaceNotification(HANDLE registration);
