// Phantomfob: the soft-key provider. The logon tool writes a logon into the
// logon channel and raises two named events; the watcher turns them into
// device events for the host, and the soft key's one device path is the
// handed-over account while the logon is in force.
#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>

#include <windows.h>

#include "KeyPlugin.h"
#include "KeyRecords.h"
#include "SoftKey.h"
#include "SoftKeyItem.h"
#include "Secret.h"
#include "SoftKeyPlugin.h"
#include "keycore/KeyCipher.h"

namespace {

KEY_DEVICE_EVENT_CALLBACK g_onDeviceEvent = nullptr;
KEY_TYPE_CALLBACK g_onAddKeyType = nullptr;
KEY_TYPE_CALLBACK g_onRemoveKeyType = nullptr;

SharedMemoryChannel g_channel(SOFTKEY_CHANNEL_NAME);

// Made by the logon tool (open to its user and SYSTEM): the watcher opens
// them once they exist.
HANDLE g_hSignal = nullptr;             // auto-reset: the logon state has changed
std::atomic<HANDLE> g_hState{nullptr};  // manual-reset: set while a logon is in force
HANDLE g_hStop = nullptr;
HANDLE g_hThread = nullptr;

int NotifySoftKeyChange(int arrived) {
  if (g_onDeviceEvent) {
    DEV_BROADCAST_DEVICEINTERFACE_A record;
    std::memset(&record, 0, sizeof record);
    record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    record.dbcc_classguid = KEY_TYPE_GUID_SOFTKEY;
    g_onDeviceEvent(arrived, &record);
  }
  return 1;
}

bool StateSet() {
  HANDLE state = g_hState.load();
  return state && WaitForSingleObject(state, 0) == WAIT_OBJECT_0;
}

// The first 128 bytes of the channel, unsealed: a hand-over keeps the byte
// values 16..31 in its second block (the first may be spoiled by init) and
// NUL-terminated texts.
bool ReadHandoff(LogonHandoffRecord* r) {
  static_assert(offsetof(LogonHandoffRecord, Zero) == 128);
  if (!g_channel.Read(r, 128)) return false;
  const bool ok = IsLogonHandoffRecord(r);
  if (!ok) {
    OutputDebugStringA("Phantomfob: the logon channel holds no valid hand-over");
    SetLastError(ERROR_INVALID_DATA);
    SecureWipe(r, 128);
  }
  return ok;
}

BOOL CopyField(const char* field, size_t fieldSize, char* buffer, int size) {
  if (!buffer || size <= 0) return FALSE;
  const size_t n = std::min(strnlen(field, fieldSize), static_cast<size_t>(size - 1));
  std::memcpy(buffer, field, n);
  buffer[n] = 0;
  return TRUE;
}

void EnumSoftKeyDevices(DEVICE_PATH_LIST* list, KEYS_INFO*) {
  list->RemoveAll();
  char account[64];
  if (StateSet() && ReadLogonAccount(account, sizeof account)) list->Add(account);
}

USB_KEY* CreateSoftKeyItem() {
  USB_KEY* item = new (std::nothrow) SOFTKEY_ITEM();
  if (item) item->AddRef();
  return item;
}

constexpr DWORD kEventPollMs = 50;

void CloseIf(HANDLE& h);
void CloseIf(std::atomic<HANDLE>& h);

// Between logons the tool's events are looked at, not held: names that
// someone else made first then vanish with their maker, and the tool's own
// can be made again. False when stopped.
bool AwaitLogon(bool* signalled) {
  for (;;) {
    HANDLE signal = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, SOFTKEY_EVENT_SIGNAL);
    HANDLE state = signal ? OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, SOFTKEY_EVENT_SIGNAL_STATE) : nullptr;
    if (signal && state) {
      *signalled = WaitForSingleObject(signal, 0) == WAIT_OBJECT_0;
      if (WaitForSingleObject(state, 0) == WAIT_OBJECT_0) {
        // A logon in force: its mapping is held before the signal counts as
        // taken, since the tool lets go of its own once it is.
        g_channel.Open();
        g_hSignal = signal;
        g_hState = state;
        return true;
      }
    }
    CloseIf(signal);
    CloseIf(state);
    if (WaitForSingleObject(g_hStop, kEventPollMs) == WAIT_OBJECT_0) return false;
  }
}

DWORD WINAPI SoftSignalWatch(LPVOID) {
  for (;;) {
    bool signalled = false;
    if (!AwaitLogon(&signalled)) return 0;
    if (signalled) NotifySoftKeyChange(1);
    // Held while the logon lasts; a signal with the state clear ends it.
    HANDLE waits[2] = {g_hStop, g_hSignal};
    bool set = true;
    while (set) {
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
      set = StateSet();
      NotifySoftKeyChange(set ? 1 : 0);
    }
    g_channel.Close();
    CloseIf(g_hState);
    CloseIf(g_hSignal);
  }
}

void CloseIf(HANDLE& h) {
  if (h) CloseHandle(h);
  h = nullptr;
}

void CloseIf(std::atomic<HANDLE>& h) {
  if (HANDLE old = h.exchange(nullptr)) CloseHandle(old);
}

int StartSoftSignalWatch() {
  if (g_hThread) return 1;
  CloseIf(g_hSignal);
  CloseIf(g_hState);
  CloseIf(g_hStop);
  g_hStop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!g_hStop) {
    OutputDebugStringA("Phantomfob: the soft-key watcher cannot start");
    return 1;
  }
  g_hThread = CreateThread(nullptr, 0, SoftSignalWatch, nullptr, 0, nullptr);
  return 1;
}

// Waits for the watcher thread itself to end, so the library may be
// unloaded right after.
int StopSoftSignalWatch() {
  if (g_hThread) {
    SetEvent(g_hStop);
    WaitForSingleObject(g_hThread, INFINITE);
    CloseIf(g_hThread);
  }
  g_channel.Close();
  CloseIf(g_hStop);
  CloseIf(g_hSignal);
  CloseIf(g_hState);
  return 1;
}

KEYS_INFO g_softKeyInfo = {EnumSoftKeyDevices,
                           EnumSoftKeyDevices,
                           CreateSoftKeyItem,
                           KEY_TYPE_GUID_SOFTKEY,
                           StartSoftSignalWatch,
                           StopSoftSignalWatch,
                           nullptr,
                           nullptr,
                           nullptr};

int SoftInit(void*, KEY_DEVICE_EVENT_CALLBACK onDeviceEvent, KEY_TYPE_CALLBACK onAdd, KEY_TYPE_CALLBACK onRemove) {
  g_onDeviceEvent = onDeviceEvent;
  g_onAddKeyType = onAdd;
  g_onRemoveKeyType = onRemove;
  // The channel is the logon tool's (open to its user and SYSTEM only): the
  // service makes none, and clears one left behind.
  g_channel.WriteText("");
  return 1;
}

int SoftStart(void* host) { return g_onAddKeyType ? g_onAddKeyType(host, &g_softKeyInfo) : 0; }

int SoftStop(void* host) { return g_onRemoveKeyType ? g_onRemoveKeyType(host, &g_softKeyInfo) : 0; }

const KEY_PLUGIN_ENTRY g_entries[1] = {{SoftInit, SoftStart, SoftStop}};

}  // namespace

BOOL ReadLogonAccount(char* buffer, int size) {
  vandu::Secret storage(sizeof(LogonHandoffRecord));
  LogonHandoffRecord& r = *storage.As<LogonHandoffRecord>();
  if (!ReadHandoff(&r)) return FALSE;
  return CopyField(r.Account, sizeof r.Account, buffer, size);
}

BOOL ReadLogonPassword(char* buffer, int size) {
  vandu::Secret storage(sizeof(LogonHandoffRecord));
  LogonHandoffRecord& r = *storage.As<LogonHandoffRecord>();
  if (!ReadHandoff(&r)) return FALSE;
  return CopyField(r.Password, sizeof r.Password, buffer, size);
}

BOOL WipeLogonPassword() {
  vandu::Secret storage(sizeof(LogonHandoffRecord));
  LogonHandoffRecord& r = *storage.As<LogonHandoffRecord>();
  if (!ReadHandoff(&r)) return FALSE;
  SecureWipe(r.Password, sizeof r.Password);
  return g_channel.Write(&r, 128);
}

extern "C" __attribute__((visibility("default"))) int VanduGetMisc(int kind, unsigned capacity, void* out) {
  constexpr int count = sizeof g_entries / sizeof g_entries[0];
  if (!out) return 0;
  if (kind == VANDU_MISC_COUNT) {
    *static_cast<int32_t*>(out) = count;
    return 1;
  }
  if (kind == VANDU_MISC_ENTRIES) {
    if (static_cast<int>(capacity) < count) return 0;
    std::memcpy(out, g_entries, sizeof g_entries);
    return 1;
  }
  return 0;
}

static_assert(std::is_same_v<decltype(&VanduGetMisc), VANDU_GET_MISC>);
