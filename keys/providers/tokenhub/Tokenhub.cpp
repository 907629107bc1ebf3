// Tokenhub: the provider of the hardware key types. VanduGetMisc hands out
// one entry per key type; each registers its static KEYS_INFO with the host.
#include <array>
#include <new>
#include <string>
#include <vector>
#include <cstring>
#include <type_traits>
#include <utility>

#include <windows.h>

#include "CmdUsbKey.h"
#include "DeviceAccess.h"
#include "KeyPlugin.h"
#include "MiscUsbKey.h"

namespace {

constexpr GUID kGuidDevinterfaceDisk = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
constexpr GUID kGuidPellarUsb = {0x25C8BE3E, 0x184F, 0x4E06, {0x9A, 0x4E, 0x5D, 0x03, 0x6F, 0xD1, 0x0C, 0x8C}};
constexpr GUID kGuidHidClass = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// Callbacks stored by init; entries 0 and 1 share one set, as do 5 and 6.
struct Callbacks {
  KEY_DEVICE_EVENT_CALLBACK onDeviceEvent = nullptr;
  KEY_TYPE_CALLBACK onAdd = nullptr;
  KEY_TYPE_CALLBACK onRemove = nullptr;
};
Callbacks g_callbacks[8];
constexpr int kCallbackSet[10] = {0, 0, 1, 2, 3, 4, 4, 5, 6, 7};

void AddAll(DEVICE_PATH_LIST* list, const std::vector<std::string>& paths) {
  for (const auto& p : paths) list->Add(p.c_str());
}

template <class Check>
void ListChecked(DEVICE_PATH_LIST* list, const GUID& cls, Check check) {
  for (const auto& p : tokenhub::ListInterfaces(cls))
    if (check(p.c_str())) list->Add(p.c_str());
}

template <const char* Model>
bool IsModelDisk(const char* path) {
  return tokenhub::CheckDisk(path, 5, [](const unsigned char* data) {
    int major, minor;
    return tokenhub::ParseModel(data, Model, &major, &minor);
  });
}

constexpr char kKvDrm[] = "KvDrmKey";
constexpr char kQwnl[] = "QWNLKey";
constexpr char kFlashkey[] = "flashkey";

template <const char* Model>
void ListModelDisks(DEVICE_PATH_LIST* list, KEYS_INFO*) {
  ListChecked(list, kGuidDevinterfaceDisk, IsModelDisk<Model>);
}

void ListPlainClass(DEVICE_PATH_LIST* list, KEYS_INFO*) {
  list->RemoveAll();
  AddAll(list, tokenhub::ListInterfaces(kGuidPellarUsb));
}

void ListMorvaneDisks(DEVICE_PATH_LIST* list, KEYS_INFO*) {
  ListChecked(list, kGuidDevinterfaceDisk,
              [](const char* p) { return tokenhub::CheckDisk(p, 5, tokenhub::IsMorvaneVendor); });
}

void ListBackupKeys(DEVICE_PATH_LIST* list, KEYS_INFO*) {
  ListChecked(list, kGuidDevinterfaceDisk,
              [](const char* p) { return tokenhub::CheckDisk(p, 1, tokenhub::IsBackupKey); });
}

void ListSorrelKeys(DEVICE_PATH_LIST* list, KEYS_INFO*) {
  ListChecked(list, kGuidHidClass, [](const char* p) { return tokenhub::HidAttributesMatch(p, 0x1BC0, 0x1001); });
}

// The second HID key, through its plug-in's exports. The key keeps its
// last answer until the next request, so the challenge proves a key once,
// at its arrival (an ejected key, which was left holding the answer, is
// refused until it is plugged in again); after that the key is present as
// long as its device is, which a repeated challenge could not tell (a
// second check in a row, or one between the plug-in's chunk request and
// its answer, would see the key as gone).
using tokenhub::kChallengeWord;
using tokenhub::kExpectedAnswer;
template <bool Prove>
void ListJxKeys(DEVICE_PATH_LIST* list, KEYS_INFO*) {
  HMODULE plugin = LoadLibraryA("Featfob.dll");
  if (!plugin) return;
  auto get =
      reinterpret_cast<tokenhub::GET_BACKUP_KEY>(reinterpret_cast<void*>(GetProcAddress(plugin, "get_backup_key")));
  auto write = reinterpret_cast<tokenhub::WRITE_IN>(reinterpret_cast<void*>(GetProcAddress(plugin, "write_in")));
  auto read = reinterpret_cast<tokenhub::READ_OUT>(reinterpret_cast<void*>(GetProcAddress(plugin, "read_out")));
  char id[256] = {};
  uint32_t word = 0;
  if (get && write && read && get(id) &&
      (!Prove || (read(id, &word) && word != kExpectedAnswer && write(id, kChallengeWord) && read(id, &word) &&
                  word == kExpectedAnswer))) {
    id[sizeof id - 1] = 0;
    list->Add(id);
  }
  FreeLibrary(plugin);
}

template <class Item>
USB_KEY* CreateItem() {
  auto* key = new (std::nothrow) Item();
  if (!key) return nullptr;
  if constexpr (std::is_base_of_v<MISC_USB_KEY, Item>) {
    if (!key->LoadDevicePlugin()) {
      delete key;
      return nullptr;
    }
  }
  key->AddRef();
  return key;
}

// The watcher of a pseudo class: a change (set by the disk type's
// OnDeviceChange) that stop does not follow within 50 ms is reported as an
// arrival under the pseudo class, for the watcher entry to list the disks.
struct Watcher {
  const GUID* pseudoClass;
  int callbackSet;
  bool vendorLibrary;  // binds keyAssist.dll and waits for OpenUSBDisk
  HANDLE hChange = nullptr;
  HANDLE hThread = nullptr;
};
Watcher g_watchers[2] = {{&KEY_TYPE_GUID_WATCH_KVDRM, 0, true}, {&KEY_TYPE_GUID_WATCH_QWNL, 4, false}};

extern KEYS_INFO g_types[10];

void ReportArrival(const Watcher& w) {
  const Callbacks& cb = g_callbacks[w.callbackSet];
  if (!cb.onDeviceEvent) return;
  DEV_BROADCAST_DEVICEINTERFACE_A record;
  std::memset(&record, 0, sizeof record);
  record.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record.dbcc_classguid = *w.pseudoClass;
  cb.onDeviceEvent(1, &record);
}

template <int N>
DWORD WINAPI WatchThread(LPVOID) {
  Watcher& w = g_watchers[N];
  KEYS_INFO& type = g_types[N == 0 ? 1 : 6];
  typedef HANDLE (*OpenUsbDisk)();
  typedef void (*CloseUsbDisk)(HANDLE);
  HMODULE vendor = nullptr;
  OpenUsbDisk openDisk = nullptr;
  CloseUsbDisk closeDisk = nullptr;
  bool run = true;
  if (w.vendorLibrary) {
    vendor = LoadLibraryA("keyAssist.dll");
    if (vendor) {
      openDisk = reinterpret_cast<OpenUsbDisk>(reinterpret_cast<void*>(GetProcAddress(vendor, "OpenUSBDisk")));
      closeDisk = reinterpret_cast<CloseUsbDisk>(reinterpret_cast<void*>(GetProcAddress(vendor, "CloseUSBDisk")));
    }
    run = openDisk && closeDisk;
  }
  HANDLE waits[2] = {type.hDemonStop, w.hChange};
  while (run) {
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
    if (WaitForSingleObject(type.hDemonStop, 50) != WAIT_TIMEOUT) break;
    if (openDisk) {
      HANDLE disk = openDisk();
      if (!disk) continue;  // not ready yet: change stays set, try again in 50 ms
      closeDisk(disk);
    }
    ReportArrival(w);
    ResetEvent(w.hChange);
  }
  if (vendor) FreeLibrary(vendor);
  SetEvent(type.hDemonDone);
  return 0;
}

template <int N>
int StartWatcher() {
  Watcher& w = g_watchers[N];
  KEYS_INFO& type = g_types[N == 0 ? 1 : 6];
  if (!type.hDemonDone) {
    type.hDemonDone = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    type.hDemonStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    w.hChange = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  if (w.hThread || !type.hDemonDone || !type.hDemonStop || !w.hChange) return 1;
  ResetEvent(type.hDemonDone);
  ResetEvent(type.hDemonStop);
  w.hThread = CreateThread(nullptr, 0, WatchThread<N>, nullptr, 0, nullptr);
  if (!w.hThread) SetEvent(type.hDemonDone);
  return 1;
}

// Waits for the thread itself, so the library may be unloaded right after.
template <int N>
int StopWatcher() {
  Watcher& w = g_watchers[N];
  KEYS_INFO& type = g_types[N == 0 ? 1 : 6];
  if (!w.hThread) return 1;
  SetEvent(type.hDemonStop);
  WaitForSingleObject(type.hDemonDone, INFINITE);
  WaitForSingleObject(w.hThread, INFINITE);
  CloseHandle(w.hThread);
  w.hThread = nullptr;
  return 1;
}

// A disk of the watcher's model wakes it; no path is added.
template <int N, const char* Model>
void WakeWatcher(DEVICE_PATH_LIST*, KEYS_INFO*) {
  for (const auto& p : tokenhub::ListInterfaces(kGuidDevinterfaceDisk))
    if (IsModelDisk<Model>(p.c_str())) {
      if (g_watchers[N].hChange) SetEvent(g_watchers[N].hChange);
      return;
    }
}

KEYS_INFO g_types[10] = {
    {WakeWatcher<0, kKvDrm>, ListModelDisks<kKvDrm>, CreateItem<KVDRM_USB_KEY>, kGuidDevinterfaceDisk, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {ListModelDisks<kKvDrm>, ListModelDisks<kKvDrm>, CreateItem<KVDRM_USB_KEY>, KEY_TYPE_GUID_WATCH_KVDRM,
     StartWatcher<0>, StopWatcher<0>, nullptr, nullptr, nullptr},
    {ListPlainClass, ListPlainClass, CreateItem<PELLAR_USB_KEY>, kGuidPellarUsb, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {ListMorvaneDisks, ListMorvaneDisks, CreateItem<PELLAR_STOR_KEY>, kGuidDevinterfaceDisk, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {ListModelDisks<kFlashkey>, ListModelDisks<kFlashkey>, CreateItem<FLASHKEY_USB_KEY>, kGuidDevinterfaceDisk, nullptr,
     nullptr, nullptr, nullptr, nullptr},
    {WakeWatcher<1, kQwnl>, ListModelDisks<kQwnl>, CreateItem<QWNL_USB_KEY>, kGuidDevinterfaceDisk, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {ListModelDisks<kQwnl>, ListModelDisks<kQwnl>, CreateItem<QWNL_USB_KEY>, KEY_TYPE_GUID_WATCH_QWNL, StartWatcher<1>,
     StopWatcher<1>, nullptr, nullptr, nullptr},
    {ListBackupKeys, ListBackupKeys, CreateItem<BACKUP_USB_KEY>, kGuidDevinterfaceDisk, nullptr, nullptr, nullptr,
     nullptr, nullptr},
    {ListSorrelKeys, ListSorrelKeys, CreateItem<SORREL_USB_KEY>, kGuidHidClass, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {ListJxKeys<true>, ListJxKeys<false>, CreateItem<JX_USB_KEY>, kGuidHidClass, nullptr, nullptr, nullptr, nullptr,
     nullptr},
};

template <int N>
int EntryInit(void*, KEY_DEVICE_EVENT_CALLBACK onDeviceEvent, KEY_TYPE_CALLBACK onAdd, KEY_TYPE_CALLBACK onRemove) {
  g_callbacks[kCallbackSet[N]] = {onDeviceEvent, onAdd, onRemove};
  return 1;
}

template <int N>
int EntryStart(void* host) {
  const Callbacks& cb = g_callbacks[kCallbackSet[N]];
  return cb.onAdd ? cb.onAdd(host, &g_types[N]) : 0;
}

template <int N>
int EntryStop(void* host) {
  const Callbacks& cb = g_callbacks[kCallbackSet[N]];
  return cb.onRemove ? cb.onRemove(host, &g_types[N]) : 0;
}

template <int... N>
constexpr std::array<KEY_PLUGIN_ENTRY, sizeof...(N)> MakeEntries(std::integer_sequence<int, N...>) {
  return {{{EntryInit<N>, EntryStart<N>, EntryStop<N>}...}};
}
const auto g_entries = MakeEntries(std::make_integer_sequence<int, 10>());

}  // namespace

extern "C" __attribute__((visibility("default"))) int VanduGetMisc(int kind, unsigned capacity, void* out) {
  if (!out) return 0;
  if (kind == VANDU_MISC_COUNT) {
    *static_cast<int32_t*>(out) = static_cast<int32_t>(g_entries.size());
    return 1;
  }
  if (kind == VANDU_MISC_ENTRIES) {
    if (capacity < g_entries.size()) return 0;
    std::memcpy(out, g_entries.data(), sizeof(KEY_PLUGIN_ENTRY) * g_entries.size());
    return 1;
  }
  return 0;
}

static_assert(std::is_same_v<decltype(&VanduGetMisc), VANDU_GET_MISC>);
