// The client interfaces of the safe-box service (library Svclink): one stub
// object per client answers IRemoteServiceStub (window registry and raw
// sends), IServiceConnection (connect, stop, notifications) and
// IRemoteService (one operation per request), with one reference count.
#pragma once
#include <windows.h>

#include <cstring>

#include "ServiceProtocol.h"

// Window messages posted for the service's notifications.
enum : UINT {
  WM_NOTIFY_DISK_MOUNTED = 1125,      // wParam drive letter, lParam 1 = announce the drive
  WM_NOTIFY_DISK_ALL_MOUNTED = 1126,  // wParam NotifyBuffer* (receiver releases), lParam bytes
  WM_NOTIFY_DISK_ALL_UNMOUNTED = 1127,
  WM_NOTIFY_DISK_UNMOUNTED = 1128,  // wParam drive letter
  WM_NOTIFY_SERVICE_LOST = 1129,
  WM_NOTIFY_MOUNT_FAILED = 1130,  // wParam MOUNT_FAILED_RECORD* (receiver deletes)
  WM_NOTIFY_PRE_KEY_ARRIVED = 1131,
  WM_NOTIFY_KEY_LEFT = 1132,     // to every registered window
  WM_NOTIFY_KEY_ARRIVED = 1133,  // to every registered window
  // The same numbers, posted to a creating window during a box creation.
  WM_FORMAT_TOTAL = 1125,       // wParam sectors to format
  WM_FORMAT_PROGRESS = 1126,    // wParam sector just written
  WM_FORMAT_THREAD_END = 1127,  // wParam 0, or a negative failure code
};

// One request and its response. The requesting operation owns it (usually
// on its stack); it frees the response payload, wiped, when destroyed.
struct PENDING_REQUEST {
  MESSAGE_HEADER request{};
  void* requestPayload = nullptr;  // not used by the client
  MESSAGE_HEADER response{};
  BYTE* responsePayload = nullptr;  // response.length bytes, new[]
  BOOL aborted = FALSE;
  HANDLE completion = nullptr;  // manual reset

  PENDING_REQUEST(uint8_t type, uint16_t code, uint32_t length) : request(MakeMessageHeader(type, 0, code, 0, length)) {
    completion = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  ~PENDING_REQUEST() {
    TakeResponse(MESSAGE_HEADER{}, nullptr);
    if (completion) CloseHandle(completion);
  }
  PENDING_REQUEST(const PENDING_REQUEST&) = delete;
  PENDING_REQUEST& operator=(const PENDING_REQUEST&) = delete;

  // Stores a response (its payload of header.length bytes, or null); the
  // payload held before is wiped and freed.
  void TakeResponse(const MESSAGE_HEADER& header, BYTE* payload) {
    if (responsePayload) {
      SecureWipe(responsePayload, response.length);
      delete[] responsePayload;
    }
    response = header;
    responsePayload = payload;
  }
};

// The payload of WM_NOTIFY_DISK_ALL_MOUNTED: the DISK_ENTRY records. The
// receiver of the message owns one reference.
class NotifyBuffer {
 public:
  virtual LONG AddRef() = 0;
  virtual LONG Release() = 0;
  virtual DWORD GetSize() = 0;  // payload length + 16, or 0 without data
  virtual BYTE GetAt(DWORD index) = 0;
  virtual BYTE* GetData() = 0;  // null when the data could not be allocated
  virtual ~NotifyBuffer() = default;
};

// A collection of fixed-size records that GetDisksList and
// MountDriversByIdentify2 fill (the client calls Add and RemoveAll only).
template <typename Record>
class RecordList {
 public:
  virtual int GetCount() = 0;
  virtual int Add(Record record) = 0;  // answers the new record's index
  virtual void RemoveAll() = 0;

 protected:
  ~RecordList() = default;
};

class IServiceConnection;
class IRemoteService;

// The stub's primary interface: the window registry and the raw sends.
class IRemoteServiceStub {
 public:
  virtual ~IRemoteServiceStub() = default;
  virtual LONG AddRef() = 0;
  virtual LONG Release() = 0;
  // The same window may stand twice; unregistering removes every entry.
  virtual void RegisterWindow(HWND window) = 0;
  virtual void UnregisterWindow(HWND window) = 0;
  virtual void BroadcastKeyLeft() = 0;
  virtual void BroadcastKeyArrived() = 0;
  // The same, for a window given by its 32-bit handle value.
  virtual void RegisterWindow(DWORD window) = 0;
  virtual void UnregisterWindow(DWORD window) = 0;
  virtual void CloseTransport() = 0;
  // Sends the record's request with `payload` (request.length bytes) and
  // waits for its response; FALSE when not connected, the send failed or
  // the connection ended first.
  virtual BOOL SendRequest(PENDING_REQUEST* record, const void* payload) = 0;
  // Sends the record's header (a TYPE_NOTIFY message) and payload; no answer.
  virtual BOOL SendReport(PENDING_REQUEST* record, const void* payload) = 0;
};

class IServiceConnection {
 public:
  virtual ~IServiceConnection() = default;
  virtual LONG AddRef() = 0;
  virtual LONG Release() = 0;
  virtual BOOL Disconnect() = 0;
  // The address (host byte order) is not used by the message channel.
  virtual BOOL Connect(DWORD address, WORD port) = 0;
  virtual BOOL Stop(DWORD unused) = 0;
  virtual BOOL IsConnected() = 0;
  // Starts the receive thread; without it no response is ever delivered.
  // `window` (or 0) receives every notification but the key broadcasts.
  virtual BOOL StartNotifications(HWND window) = 0;
  virtual IRemoteServiceStub* GetStub() = 0;
  virtual IRemoteService* GetRemoteService() = 0;
};

// Texts are ANSI and sent with their NUL. Results are TRUE only when the
// request went, the response came and its status is 0.
class IRemoteService {
 public:
  virtual ~IRemoteService() = default;
  virtual BOOL IsBackupKey() = 0;
  // The key's cipher choice for new boxes: 4 (128-bit) or 1 (256-bit).
  virtual int GetEA() = 0;
  virtual BOOL IsLoggedOn() = 0;
  virtual void SetLoggedOn(BOOL loggedOn) = 0;
  virtual IRemoteServiceStub* GetRegistry() = 0;
  virtual LONG AddRef() = 0;
  virtual LONG Release() = 0;
  // n bytes (a multiple of 16) unwrapped / wrapped by the logged-on key.
  virtual BOOL Decrypt_Data_Key(const BYTE* in, BYTE* out, DWORD n) = 0;
  virtual BOOL Encrypt_Data_Key(const BYTE* in, BYTE* out, DWORD n) = 0;
  virtual BOOL SetVDiskMountDrive(DWORD index, char drive) = 0;
  virtual BOOL CreateDisk2(DWORD sizeMiB, char fixedDrive, DWORD reserved1, DWORD reserved2, const char* name,
                           char hostDrive, HWND progressWindow) = 0;
  virtual BOOL flush_immediate() = 0;
  virtual BOOL Login(const char* password) = 0;
  virtual BOOL CreateDisk(DWORD sizeMiB, const char* name, char hostDrive, HWND progressWindow) = 0;
  virtual BOOL Backup(const char* passPhrase, BYTE* buffer, DWORD size, DWORD* length) = 0;
  virtual BOOL Query_Identity(char* buffer, DWORD size, DWORD* length) = 0;
  virtual BOOL GetVersion(DWORD* major, DWORD* minor) = 0;
  virtual BOOL HaveActiveKey() = 0;
  virtual BOOL MountDriversByIdentify() = 0;
  virtual BOOL GetRealLogicalDrives(BYTE* buffer, DWORD size) = 0;
  virtual BOOL DeleteDisk(DWORD index) = 0;
  virtual BOOL Test_Key_Password(const char* password) = 0;
  virtual BOOL Change_Password(const char* password) = 0;
  virtual BOOL Query_Capability(BYTE* buffer, DWORD size, DWORD* length) = 0;
  virtual BOOL IsInitialize() = 0;
  virtual BOOL Logout() = 0;
  virtual BOOL HasFlashDisk() = 0;
  virtual BOOL Set_Capability(const BYTE* block, DWORD length) = 0;
  virtual BOOL SetVDiskVolumeLabel(DWORD index, const char* name) = 0;
  virtual BOOL Restore_Key(const BYTE* keyDataRecord, const char* password) = 0;
  virtual BOOL Setup_Key(const char* text) = 0;
  virtual BOOL Eject_Key(DWORD* result) = 0;
  virtual BOOL RemoveKey(DWORD* result) = 0;
  virtual BOOL IsLogonKey() = 0;
  virtual BOOL UnMountAll() = 0;
  virtual BOOL LoadDiskListInfo() = 0;
  virtual BOOL MixRandomBlock(const BYTE* block128) = 0;
  virtual BOOL GetDisksList(RecordList<DISK_ENTRY>* list) = 0;
  virtual BOOL IsNetPluginInstalled() = 0;
  virtual BOOL MountDriveByImagePath(const char* imagePath, MOUNT_RESULT* result) = 0;
  virtual BOOL MountDriveByIndex(DWORD index, DWORD flag, MOUNT_RESULT* result) = 0;
  virtual BOOL NotifyMountDisks() = 0;
  virtual BOOL NativeDriveMounted(DWORD driveMask) = 0;
  virtual BOOL NativeDriveDismounted(DWORD driveMask) = 0;
  virtual BOOL MountDriversByIdentify2(RecordList<MOUNT_RESULT>* list) = 0;
  virtual BOOL SetPreKeyEvent(DWORD value) = 0;
  virtual BOOL ReportKeyArrived(DWORD value) = 0;
  virtual BOOL GetPassword(char* buffer, DWORD size, DWORD* length) = 0;
};

#define SVCLINK_API extern "C" __attribute__((visibility("default")))

// A new stub, not connected, with one reference; NULL when memory is short.
SVCLINK_API IServiceConnection* CreateRemoteServiceStub();
// A new stub connected to the service (port 7740) and listening without a
// notification window, with one reference; NULL when the service is not there.
SVCLINK_API IRemoteService* ConnectToService();
SVCLINK_API void RemoteKeyDbgInit(const char* text);
