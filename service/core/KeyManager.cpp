// The key manager: providers and the present key item, device events, and the network-guard plug-in.
#include "KeyManager.h"

#include <cstring>
#include <new>

#include "DebugTrace.h"
#include "NamedEvent.h"
#include "ServiceUtil.h"
#include "crypto/rand_pool.h"
#include "crypto/secure.h"
#include "win32/crtstring.h"

namespace {

// Tracks the one USB key that may be present and carries the service's requests to it. Provider
// libraries register key types through OnAddKeyType. A device event enters at Notify_Routine,
// which looks for a new key on arrival, or checks on departure that the known path is gone.
// Requests reach the key item under m_key_lock, mostly through WithKey. Where m_type_lock and
// m_key_lock are both held, m_type_lock is taken first. On departure the present flag is cleared
// first and RemoveKey drops the item later. CKeyService adds a named event that follows the flag.
class PathList : public DEVICE_PATH_LIST {
 public:
  int Count() override { return static_cast<int>(m_paths.size()); }
  int Add(const char* path) override {
    m_paths.emplace_back(path ? path : "");
    return Count() - 1;
  }
  void RemoveAll() override { m_paths.clear(); }
  // An index out of range gives null; a returned pointer lasts only until the list next changes.
  const char* GetAt(int index) override {
    return index >= 0 && index < Count() ? m_paths[static_cast<size_t>(index)].c_str() : nullptr;
  }
  void RemoveAt(int index, int count) override {
    if (index < 0 || count <= 0 || index >= Count()) return;
    // The range is cut at the end of the list: with 5 paths, index 3 and count 10 give end 5, so
    // the last two go.
    const int end = std::min(Count(), index + count);
    m_paths.erase(m_paths.begin() + index, m_paths.begin() + end);
  }

 private:
  std::vector<std::string> m_paths;
};

bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// RAII over a SynLock; a lock that cannot be taken excludes nobody, so the
// guarded work is skipped.
class Held {
 public:
  explicit Held(SynLock& lock) : m_lock(lock), m_held(lock.Lock()) {}
  ~Held() {
    if (m_held) m_lock.Unlock();
  }
  explicit operator bool() const { return m_held; }
  void Release() {
    if (m_held) m_lock.Unlock();
    // Cleared so that the destructor does not unlock a second time.
    m_held = FALSE;
  }

 private:
  SynLock& m_lock;
  BOOL m_held;
};

// Null stands for a driver that cannot be opened; otherwise the caller closes the handle.
HANDLE OpenNetGuard() {
  HANDLE h = nullptr;
  return OpenDriverDevice("morvane_netguard", &h) ? h : nullptr;
}

BOOL SendNetGuard(HANDLE device, DWORD code) {
  // DeviceIoControl needs somewhere to put the byte count when no OVERLAPPED is passed, even
  // though the command carries no data.
  DWORD returned = 0;
  return DeviceIoControl(device, code, nullptr, 0, nullptr, 0, &returned, nullptr);
}

}  // namespace

// --- Service plug-ins ----------------------------------------------------------

BOOL IsNetGuardInstalled() {
  // Installed means here that the driver's device can be opened at this moment.
  HANDLE h = OpenNetGuard();
  if (!h) return FALSE;
  CloseHandle(h);
  return TRUE;
}

// The open is only a probe for the result; the handle is closed again before OnCapability opens
// its own and sends the command.
BOOL NET_PLUGIN::OnLogin(USB_KEY* key) {
  HANDLE h = OpenNetGuard();
  if (!h) return FALSE;
  CloseHandle(h);
  OnCapability(key);
  return TRUE;
}

void NET_PLUGIN::OnCapability(USB_KEY* key) {
  HANDLE h = OpenNetGuard();
  if (!h) return;
  unsigned char block[64] = {};
  // Bit 0 of byte 4 decides: 0x03 there sends enable, 0x02 sends disable. When there is no key or
  // the query fails, nothing is sent and the driver stays as it was.
  if (key && key->Query_Capability(block, sizeof block))
    SendNetGuard(h, (block[4] & 1) ? IOCTL_NETGUARD_ENABLE : IOCTL_NETGUARD_DISABLE);
  CloseHandle(h);
}

// Sends enable without asking the key, which RemoveKey has already detached and which may be
// unplugged. This undoes a disable sent earlier for that key.
void NET_PLUGIN::OnLogout(USB_KEY*) {
  HANDLE h = OpenNetGuard();
  if (!h) return;
  SendNetGuard(h, IOCTL_NETGUARD_ENABLE);
  CloseHandle(h);
}

// The manager owns the plug-ins in this list; its destructor deletes them.
PLUGIN_MANAGER::PLUGIN_MANAGER() {
  auto* net = new NET_PLUGIN();
  net->m_owner = this;
  m_service_plugins.push_back(net);
}

PLUGIN_MANAGER::~PLUGIN_MANAGER() {
  Held lock(m_plugin_lock);
  for (SERVICE_PLUGIN* p : m_service_plugins) delete p;
  m_service_plugins.clear();
}

// The callbacks run on the caller's thread with m_plugin_lock held, so a slow plug-in delays other
// notifications. If the lock cannot be taken, no plug-in is told.
template <class F>
void PLUGIN_MANAGER::ForEach(F f) {
  Held lock(m_plugin_lock);
  if (!lock) return;
  for (SERVICE_PLUGIN* p : m_service_plugins) f(p);
}

void PLUGIN_MANAGER::NotifyKeyArrive(USB_KEY* key) {
  ForEach([key](SERVICE_PLUGIN* p) { p->OnKeyArrive(key); });
}
void PLUGIN_MANAGER::NotifyKeyLeave(USB_KEY* key) {
  ForEach([key](SERVICE_PLUGIN* p) { p->OnKeyLeave(key); });
}
void PLUGIN_MANAGER::NotifyLogin(USB_KEY* key) {
  // The result of OnLogin is dropped, so a plug-in cannot refuse a login.
  ForEach([key](SERVICE_PLUGIN* p) { p->OnLogin(key); });
}
void PLUGIN_MANAGER::NotifyLogout(USB_KEY* key) {
  ForEach([key](SERVICE_PLUGIN* p) { p->OnLogout(key); });
}
void PLUGIN_MANAGER::NotifyCapability(USB_KEY* key) {
  ForEach([key](SERVICE_PLUGIN* p) { p->OnCapability(key); });
}

// --- Key manager -----------------------------------------------------------------

const char* const USB_KEY_MANAGER::kProviderLibraries[] = {"Phantomfob.dll", "Tokenhub.dll", nullptr};

USB_KEY_MANAGER::USB_KEY_MANAGER(KEY_DEVICE_EVENT_CALLBACK postDeviceEvent, BOOL noDemon, REGISTER_NOTIFICATION reg,
                                 UNREGISTER_NOTIFICATION unreg)
    : m_no_demon(noDemon),
      m_post_device_event(postDeviceEvent),
      m_register_notification(reg),
      m_unregister_notification(unreg) {
  USB_KEY_MANAGER::SetOccupied(FALSE);
  std::memset(m_random_block, 0, sizeof m_random_block);
}

// CKeyService's constructor calls this before LoadKeyPlugins, so seeding comes before a provider
// can bring in a key.
void USB_KEY_MANAGER::SeedRandomBlock() {
  // The data-key seed comes from the entropy pool; clients may only add to it.
  if (rand_pool_init() != 0 || rand_get_bytes(m_random_block, sizeof m_random_block, 0) != 0)
    DebugTrace("USB_KEY_MANAGER: the entropy pool gives no seed.\n");
}

USB_KEY_MANAGER::~USB_KEY_MANAGER() {
  // A key item still present is released while its library is loaded.
  if (m_current_key) m_current_key->Release();
  m_current_key = nullptr;
  {
    Held lock(m_type_lock);
    for (KEYS_INFO* type : m_key_types) {
      // StopDemon comes before the handles are closed and the libraries freed, since provider code
      // still running could need both.
      if (!m_no_demon && type->StopDemon) type->StopDemon();
      if (type->hDemonStop) CloseHandle(type->hDemonStop);
      if (type->hDemonDone) CloseHandle(type->hDemonDone);
      type->hDemonStop = type->hDemonDone = nullptr;
    }
    // Kept out of the loop above: a provider's stop can call OnRemoveKeyType, which erases from
    // m_key_types and would invalidate the loop's iterator.
    UnloadKeyPlugins();
  }
  // The block is the seed for data keys, so its last state is not left in memory.
  secure_wipe(m_random_block, sizeof m_random_block);
}

// Changes of presence go through this method rather than straight to the flag, so that CKeyService
// can keep its event in step.
BOOL USB_KEY_MANAGER::SetOccupied(BOOL flag) {
  m_key_present = flag ? TRUE : FALSE;
  return TRUE;
}

// Works in three passes: collect the entries of every library, initialise them all, then start
// them all. A null argument selects the built-in list, and a null pointer ends either list. A
// library that does not load or gives no usable entries is skipped without stopping the rest.
void USB_KEY_MANAGER::LoadKeyPlugins(const char* const* libraries) {
  if (!libraries) libraries = kProviderLibraries;
  for (; *libraries; ++libraries) {
    HMODULE first = LoadLibraryA(*libraries);
    if (!first) continue;
    auto getMisc = reinterpret_cast<VANDU_GET_MISC>(GetProcAddress(first, "VanduGetMisc"));
    int32_t count = 0;
    // The count sizes the array that the library fills next, so only 1 to 64 is accepted.
    if (!getMisc || !getMisc(VANDU_MISC_COUNT, 0, &count) || count <= 0 || count > 64) {
      FreeLibrary(first);
      continue;
    }
    std::vector<KEY_PLUGIN_ENTRY> entries(static_cast<size_t>(count));
    std::memset(entries.data(), 0, entries.size() * sizeof(KEY_PLUGIN_ENTRY));
    if (!getMisc(VANDU_MISC_ENTRIES, static_cast<unsigned>(count), entries.data())) {
      FreeLibrary(first);
      continue;
    }
    for (const KEY_PLUGIN_ENTRY& e : entries) {
      // Each entry holds a module reference of its own. A library with 3 entries is loaded 4 times
      // and freed once below, which leaves 3 references for the 3 FreeLibrary calls in
      // UnloadKeyPlugins.
      HMODULE ref = LoadLibraryA(*libraries);
      if (ref) m_plugins.push_back({ref, e});
    }
    FreeLibrary(first);
  }
  // No entry is started until every one with an init function has been given the host callbacks.
  for (PLUGIN_RECORD& r : m_plugins)
    if (r.entry.init) r.entry.init(this, m_post_device_event, OnAddKeyType, OnRemoveKeyType);
  for (PLUGIN_RECORD& r : m_plugins)
    if (r.entry.start) r.entry.start(this);
}

void USB_KEY_MANAGER::UnloadKeyPlugins() {
  while (!m_plugins.empty()) {
    PLUGIN_RECORD r = m_plugins.front();
    // Must come before FreeLibrary, because the stop function lies in the module that may be
    // unloaded there.
    if (r.entry.stop) r.entry.stop(this);
    FreeLibrary(r.module);
    m_plugins.erase(m_plugins.begin());
  }
}

int USB_KEY_MANAGER::OnAddKeyType(void* host, KEYS_INFO* type) {
  auto* self = static_cast<USB_KEY_MANAGER*>(host);
  if (!self || !type) return 0;
  {
    Held lock(self->m_type_lock);
    if (!lock) return 0;
    // Only the pointer is stored, so the provider must keep the record alive while it is
    // registered.
    self->m_key_types.push_back(type);
  }
  // Runs after the lock is released, so provider code that waits for another thread does not hold
  // up users of the type list.
  if (!self->m_no_demon && type->StartDemon) type->StartDemon();
  return 1;
}

// Runs inside the destructor's locked region (stop), so it takes no lock.
int USB_KEY_MANAGER::OnRemoveKeyType(void* host, KEYS_INFO* type) {
  auto* self = static_cast<USB_KEY_MANAGER*>(host);
  if (!self || !type) return 0;
  for (auto it = self->m_key_types.begin(); it != self->m_key_types.end(); ++it) {
    if (SameGuid((*it)->ClassGuid, type->ClassGuid)) {
      self->m_key_types.erase(it);
      // The erase has invalidated the iterator, so the loop has to end here.
      break;
    }
  }
  return 1;
}

size_t USB_KEY_MANAGER::KeyTypeCount() {
  Held lock(m_type_lock);
  return m_key_types.size();
}

// TRUE means that the key state changed and the service must act on it. An arrival counts only
// while no key is present; a departure counts only while one is present and its class matches.
// These first tests run without a lock, so DoWithArrive and SetKeyDeviceName test the flag again.
BOOL USB_KEY_MANAGER::Notify_Routine(USB_KEY_MANAGER* manager, BOOL arrive, const GUID* classGuid, const char*) {
  if (!manager || !classGuid) return FALSE;
  if (arrive && manager->m_key_present) return FALSE;
  if (!arrive && !manager->m_key_present) return FALSE;
  if (!arrive && !SameGuid(*classGuid, manager->m_key_type_guid)) return FALSE;
  return arrive ? manager->DoWithArrive(classGuid) : manager->DoWithLeave(classGuid);
}

BOOL USB_KEY_MANAGER::DoWithArrive(const GUID* classGuid) {
  Held lock(m_type_lock);
  if (!lock) return FALSE;
  // Several types may share a class, so each match is tried until one of them yields a key.
  for (KEYS_INFO* type : m_key_types) {
    if (!SameGuid(type->ClassGuid, *classGuid) || m_key_present) continue;
    if (Refresh_Device(type)) return TRUE;
  }
  return FALSE;
}

BOOL USB_KEY_MANAGER::DoWithLeave(const GUID* classGuid) {
  Held lock(m_type_lock);
  if (!lock) return FALSE;
  // The event tells only that some device of the class has left. If a matching type still lists
  // the known path, it was another device, and the key stays.
  for (KEYS_INFO* type : m_key_types)
    if (SameGuid(type->ClassGuid, *classGuid) && test_has_device_left(type)) return FALSE;
  // Gone from here on: a client told of the departure finds no active key,
  // and no mount slips in between the unmount of every box and RemoveKey.
  Held key(m_key_lock);
  SetOccupied(FALSE);
  return TRUE;
}

// The provider fills the list with candidate paths, and the first one that a key item accepts
// wins. A type without OnDeviceChange offers none.
BOOL USB_KEY_MANAGER::Refresh_Device(KEYS_INFO* type) {
  PathList list;
  if (type->OnDeviceChange) type->OnDeviceChange(&list, type);
  for (int i = 0; i < list.Count(); ++i)
    if (SetKeyDeviceName(list.GetAt(i), type)) return TRUE;
  return FALSE;
}

// Needs no device event and no class: it asks each type in turn and stops at the first that brings
// in a key.
BOOL USB_KEY_MANAGER::Refresh_Device_Array() {
  Held lock(m_type_lock);
  if (!lock) return FALSE;
  for (KEYS_INFO* type : m_key_types)
    if (Refresh_Device(type)) return TRUE;
  return FALSE;
}

// TRUE means that the key's path is still listed, so the key has not left. A type without
// EnumDevices lists nothing and therefore never holds a departure back.
BOOL USB_KEY_MANAGER::test_has_device_left(KEYS_INFO* type) {
  PathList list;
  if (type->EnumDevices) type->EnumDevices(&list, type);
  for (int i = 0; i < list.Count(); ++i)
    if (CompareKeyPath(list.GetAt(i))) return TRUE;
  return FALSE;
}

BOOL USB_KEY_MANAGER::SetKeyDeviceName(const char* path, KEYS_INFO* type) {
  Held lock(m_key_lock);
  // Tested again under m_key_lock, so that two threads cannot both install a key.
  if (!lock || m_key_present) return FALSE;
  USB_KEY* key = type->CreateKey ? type->CreateKey() : nullptr;
  // The item is released when it rejects the path, and Refresh_Device goes on to the next one.
  if (!key || !key->SetKeyDeviceName(path)) {
    if (key) key->Release();
    m_current_key = nullptr;
    return FALSE;
  }
  m_device_path = path ? path : "";
  SetOccupied(TRUE);
  m_current_key = key;
  const GUID* g = key->GetKeyTypeGuid();
  // Notify_Routine compares departures with this GUID; the type's class stands in when the item
  // supplies none.
  m_key_type_guid = g ? *g : type->ClassGuid;
  // m_key_lock is still held, so RemoveKey on another thread cannot detach the item before the
  // plug-ins have seen it.
  NotifyKeyArrive(key);
  return TRUE;
}

BOOL USB_KEY_MANAGER::CompareKeyPath(const char* path) {
  Held lock(m_key_lock);
  // Case is ignored because Windows device paths can come back in different case for the same
  // device.
  return lock && path && _stricmp(path, m_device_path.c_str()) == 0;
}

// Detaches the item under the lock, then notifies and releases outside it. WithKey holds the same
// lock for a whole request, so after the pointer is cleared no such request still uses the item. A
// second caller finds null and has nothing to notify or release.
void USB_KEY_MANAGER::RemoveKey() {
  USB_KEY* old = nullptr;
  {
    Held lock(m_key_lock);
    old = m_current_key;
    SetOccupied(FALSE);
    m_current_key = nullptr;
  }
  if (old) {
    NotifyKeyLeave(old);
    // Only a key that had logged in is reported as logged out; NET_PLUGIN then sends its enable
    // command.
    if (old->IsLogonKey()) NotifyLogout(old);
    Held lock(m_key_lock);
    m_key_type_guid = GUID{};
    SetOccupied(FALSE);
  }
  // Comes last because both notifications above still use the item.
  if (old) old->Release();
}

void USB_KEY_MANAGER::Register_PNP_Msg(HANDLE statusHandle) {
  Held lock(m_type_lock);
  if (!lock || !m_register_notification) return;
  // Asks once for each type, even when two share a class: RegisterInterfaceNotification counts its
  // calls, and Unregister_PNP_Msg gives back one for each type.
  for (KEYS_INFO* type : m_key_types) type->hNotify = m_register_notification(statusHandle, &type->ClassGuid);
}

void USB_KEY_MANAGER::Unregister_PNP_Msg() {
  Held lock(m_type_lock);
  if (!lock || !m_unregister_notification) return;
  for (KEYS_INFO* type : m_key_types)
    if (type->hNotify) m_unregister_notification(type->hNotify);
}

// Success takes two steps: the key accepts the password, and its identity can be read. If either
// fails, the stored identity is cleared and the plug-ins are not told.
BOOL USB_KEY_MANAGER::Login(const char* password) {
  if (!m_key_present) return FALSE;
  Held lock(m_key_lock);
  if (!lock || !m_current_key) return FALSE;
  BOOL r = m_current_key->Login(password);
  char identity[100] = {};
  if (r) r = m_current_key->Query_Identity(identity, sizeof identity);
  if (r) {
    // Ends the text whatever the item wrote, which leaves at most 99 characters.
    identity[sizeof identity - 1] = 0;
    m_identity = identity;
    m_current_key->SetLogonKey(TRUE);
    NotifyLogin(m_current_key);
  } else {
    m_identity.clear();
  }
  return r;
}

BOOL USB_KEY_MANAGER::Logout() {
  Held lock(m_key_lock);
  // Comes before the key test, so the identity is forgotten even when there is no key to log out.
  m_identity.clear();
  if (!lock || !m_current_key) return FALSE;
  return m_current_key->Logout();
}

// Takes no lock and needs both tests: SetKeyDeviceName sets the flag before the pointer, while
// DoWithLeave clears the flag and leaves the pointer until RemoveKey.
BOOL USB_KEY_MANAGER::HaveActiveKey() { return m_key_present && m_current_key ? TRUE : FALSE; }

// Returns a copy made under the lock, so a later Login or Logout does not change what the caller
// holds.
std::string USB_KEY_MANAGER::GetIdentityString() {
  Held lock(m_key_lock);
  return m_identity;
}

BOOL USB_KEY_MANAGER::MixRandomBlock(const unsigned char* bytes, int) {
  if (!bytes) return FALSE;
  for (size_t i = 0; i < sizeof m_random_block; ++i) m_random_block[i] ^= bytes[i];
  return TRUE;
}

// Runs f with m_key_lock held, so the item cannot be detached during the request; a long request
// makes the others wait. The caller chooses what a missing key returns: GetEA gives -1,
// Create_Data_Key gives 0. Where that value is FALSE, it looks the same as a refusal by the key.
template <class R, class F>
R USB_KEY_MANAGER::WithKey(R none, F f) {
  Held lock(m_key_lock);
  // A key whose departure is known serves nothing more, though it is only
  // dropped once every box is unmounted.
  if (!lock || !m_key_present || !m_current_key) return none;
  return f(m_current_key);
}

BOOL USB_KEY_MANAGER::Backup(KEY_DATA_RECORD** out, const char* passPhrase, unsigned* length) {
  if (!out || !length) return FALSE;
  // The key item fills a buffer of ours; the caller frees it (delete[]) on success.
  auto* buffer = new (std::nothrow) uint8_t[190]();
  *out = reinterpret_cast<KEY_DATA_RECORD*>(buffer);
  *length = buffer ? 190 : 0;
  if (!buffer) return FALSE;
  BOOL r = WithKey(FALSE, [&](USB_KEY* k) { return k->Backup(out, passPhrase, length); });
  if (!r) {
    // A failed backup may have left part of the record behind. The wipe goes through buffer rather
    // than the out pointer, which the key item was also given and could have changed.
    secure_wipe(buffer, 190);
    delete[] buffer;
    *out = nullptr;
    *length = 0;
  }
  return r;
}

// The mixing happens inside WithKey, so two callers cannot stir the seed at the same time, and
// without a key the seed stays as it is.
int USB_KEY_MANAGER::Create_Data_Key(char* out, int length) {
  return WithKey(0, [&](USB_KEY* k) {
    // Fresh pool bytes stirred into the seed for every key.
    unsigned char fresh[sizeof m_random_block];
    // XOR adds to the seed instead of replacing it, so what clients mixed in still counts: a seed
    // byte 0x5A and a fresh byte 0x0F give 0x55.
    if (rand_get_bytes(fresh, sizeof fresh, 0) == 0)
      for (size_t i = 0; i < sizeof fresh; ++i) m_random_block[i] ^= fresh[i];
    secure_wipe(fresh, sizeof fresh);
    return k->Create_Data_Key(out, length, m_random_block, sizeof m_random_block);
  });
}

BOOL USB_KEY_MANAGER::Decrypt_Data_Key(const void* in, int length, void* out) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Decrypt_Data_Key(in, length, out); });
}
BOOL USB_KEY_MANAGER::Encrypt_Data_Key(const void* in, int length, void* out) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Encrypt_Data_Key(in, length, out); });
}
int USB_KEY_MANAGER::GetEA() {
  return WithKey(-1, [](USB_KEY* k) { return k->GetEA(); });
}
int USB_KEY_MANAGER::GetEALength() {
  return WithKey(-1, [](USB_KEY* k) { return k->GetEALength(); });
}
BOOL USB_KEY_MANAGER::Test_Key_Password(const char* password) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Test_Key_Password(password); });
}
BOOL USB_KEY_MANAGER::Change_Password(const char* newPassword) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Change_Password(newPassword); });
}
BOOL USB_KEY_MANAGER::GetPassword(char* buffer, unsigned size) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->GetPassword(buffer, size); });
}
BOOL USB_KEY_MANAGER::Query_Capability(void* buffer, unsigned size) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Query_Capability(buffer, size); });
}
BOOL USB_KEY_MANAGER::Set_Capability(const void* block, int length) {
  return WithKey(FALSE, [&](USB_KEY* k) {
    BOOL r = k->Set_Capability(block, length);
    // Sent whether or not the set succeeded. NET_PLUGIN reads the block from the key again, so it
    // follows what the key now reports, not what was asked for.
    NotifyCapability(k);
    return r;
  });
}
BOOL USB_KEY_MANAGER::Query_Identity(char* buffer, unsigned size) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Query_Identity(buffer, size); });
}
BOOL USB_KEY_MANAGER::GetVersion(int* major, int* minor) {
  return WithKey(FALSE, [&](USB_KEY* k) {
    // The item's call yields no result here, so TRUE tells only that a key was present.
    k->GetVersion(major, minor);
    return TRUE;
  });
}
BOOL USB_KEY_MANAGER::IsLogonKey() {
  return WithKey(FALSE, [](USB_KEY* k) { return k->IsLogonKey(); });
}
BOOL USB_KEY_MANAGER::IsInitialize() {
  return WithKey(FALSE, [](USB_KEY* k) { return k->IsInitialize(); });
}
BOOL USB_KEY_MANAGER::HasFlashDisk() {
  // Answers at once when no key is present, without waiting for a request that holds the lock.
  if (!m_key_present) return FALSE;
  return WithKey(FALSE, [](USB_KEY* k) { return k->HasFlashDisk(); });
}
BOOL USB_KEY_MANAGER::flush_immediate() {
  if (!m_key_present) return FALSE;
  return WithKey(TRUE, [](USB_KEY* k) { return k->flush_immediate(); });
}
BOOL USB_KEY_MANAGER::Setup_Key(const char* text) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Setup_Key(text); });
}
BOOL USB_KEY_MANAGER::Restore_Key(const KEY_DATA_RECORD* record, const char* passPhrase) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Restore_Key(record, passPhrase); });
}
BOOL USB_KEY_MANAGER::Query_Domain_Key_Index(unsigned* index) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Query_Domain_Key_Index(index); });
}
BOOL USB_KEY_MANAGER::Set_Domain_Key_Index(unsigned index) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Set_Domain_Key_Index(index); });
}
BOOL USB_KEY_MANAGER::Subkey_Move_First(unsigned* position) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Subkey_Move_First(position); });
}
BOOL USB_KEY_MANAGER::Subkey_Move_Next(unsigned* position) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Subkey_Move_Next(position); });
}
BOOL USB_KEY_MANAGER::Subkey_Query_Key_Identity(char* text, const char* secondText) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Subkey_Query_Key_Identity(text, secondText); });
}
BOOL USB_KEY_MANAGER::Subkey_Query_Key_Desc(char* text, const char* secondText) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Subkey_Query_Key_Desc(text, secondText); });
}
BOOL USB_KEY_MANAGER::Subkey_Query_Total_Subkey_Space(unsigned* count) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Subkey_Query_Total_Subkey_Space(count); });
}
BOOL USB_KEY_MANAGER::Subkey_Set_Total_Subkey_Space(unsigned count) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Subkey_Set_Total_Subkey_Space(count); });
}
BOOL USB_KEY_MANAGER::Add_Sub_Key(const KEY_DATA_RECORD* record, const void* description, const char* passPhrase,
                                  unsigned* index) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Add_Sub_Key(record, description, passPhrase, index); });
}
BOOL USB_KEY_MANAGER::Subkey_Delete_Key(unsigned index) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Subkey_Delete_Key(index); });
}
BOOL USB_KEY_MANAGER::Subkey_Change_Key_Desc(unsigned index, const void* description, int length) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Subkey_Change_Key_Desc(index, description, length); });
}
// Leaves the item in place; DISK_SERVICE::Eject_Key calls RemoveKey afterwards to drop it.
BOOL USB_KEY_MANAGER::Eject_Key(int* state) {
  return WithKey(FALSE, [&](USB_KEY* k) { return k->Eject_Key(state); });
}

// --- CKeyService -------------------------------------------------------------------

CKeyService::CKeyService(KEY_DEVICE_EVENT_CALLBACK postDeviceEvent, BOOL noDemon, REGISTER_NOTIFICATION reg,
                         UNREGISTER_NOTIFICATION unreg, const char* const* libraries)
    : USB_KEY_MANAGER(postDeviceEvent, noDemon, reg, unreg) {
  // A second service process leaves before any provider thread runs.
  if (s_KeyEvent.IsExist()) ExitProcess(1);
  // The base constructor cleared only the flag. This call resets the named event too, before
  // LoadKeyPlugins can bring in a key that sets it.
  SetOccupied(FALSE);
  SeedRandomBlock();
  LoadKeyPlugins(libraries);
}

CKeyService::~CKeyService() = default;

// The flag changes before the event, so code in this process that the event wakes finds the flag
// already set. Repeated calls with one value do no harm, and RemoveKey relies on that. An event
// that could not be opened is only traced; the result is still the base method's.
BOOL CKeyService::SetOccupied(BOOL flag) {
  BOOL r = USB_KEY_MANAGER::SetOccupied(flag);
  if (!s_KeyEvent.IsValid()) DebugTrace("(****)s_KeyEvent open failed.\n");
  if (flag) {
    DebugTrace("(****)CKeyService::SetOccupied TRUE.\n");
    s_KeyEvent.Set();
  } else {
    DebugTrace("(****)CKeyService::SetOccupied FALSE.\n");
    s_KeyEvent.Reset();
  }
  return r;
}
