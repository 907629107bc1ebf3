// A key-item provider for tests: one key type whose one device is present
// while the named event "Global\VANDU_FAKEKEY_PRESENT" is set; setting
// "Global\VANDU_FAKEKEY_CHANGE" makes its watcher report an arrival or a
// removal. The key logs on with "secret12", names itself "FAKEKEY-0001"
// (or the first line of the host file that VANDU_FAKEKEY_IDENTITY_FILE
// names in the service's environment, read at each query),
// reports version 2.1 and wraps data keys in SM4-ECB under a fixed key.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include <windows.h>

#include "KeyPlugin.h"
#include "crypto/sm4.h"
#include "keycore/NullDacl.h"

namespace {

// Offers the host one key type through a C-style plug-in table. VanduGetMisc hands out g_entries,
// whose Init stores the host's callbacks and whose Start and Stop pass g_info to them. Through
// g_info the host can list devices, create a FAKE_KEY and start or stop the watcher. The watcher
// thread and ListDevices share g_present, so a report and a listing judge presence by the same
// event. Init has to run before Start, and StartWatch before a device can be seen.
constexpr GUID kFakeClass = {0x6b1d0f3e, 0x5a2c, 0x4e11, {0x9a, 0x10, 0x2f, 0x3c, 0x44, 0x55, 0x66, 0x77}};
constexpr char kPath[] = "\\\\?\\fakekey#0001";
const uint8_t kWrapKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                              0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

KEY_DEVICE_EVENT_CALLBACK g_post = nullptr;
KEY_TYPE_CALLBACK g_add = nullptr;
KEY_TYPE_CALLBACK g_remove = nullptr;
HANDLE g_present = nullptr, g_change = nullptr, g_stop = nullptr, g_thread = nullptr;

// False until StartWatch has opened the event. The zero timeout makes this a poll, and as the
// event is manual-reset, polling does not clear it.
bool Present() { return g_present && WaitForSingleObject(g_present, 0) == WAIT_OBJECT_0; }

class FAKE_KEY : public USB_KEY {
 public:
  BOOL IsInitialize() override { return TRUE; }
  BOOL SetKeyDeviceName(const char* path) override {
    // Accepts only the exact path ListDevices gives out; a refused path leaves the stored one as
    // it was.
    if (!path || std::strcmp(path, kPath) != 0) return FALSE;
    m_strDevicePath = path;
    return TRUE;
  }
  BOOL Clear_Key() override { return FALSE; }
  BOOL Test_Key_Password(const char* password) override { return password && m_password == password; }
  // Counts the logon but does not touch m_bLogon, on which Change_Password and Crypt depend.
  BOOL Login(const char* password) override {
    if (!Test_Key_Password(password)) return FALSE;
    ++m_nLogonCount;
    return TRUE;
  }
  BOOL SetDevicePath(const char* path) override { return SetKeyDeviceName(path); }
  const char* GetDevicePath() override { return m_strDevicePath.c_str(); }
  BOOL Change_Password(const char* p) override {
    if (!m_bLogon || !p) return FALSE;
    // Held in this object alone: a newly created FAKE_KEY starts with the built-in password again.
    m_password = p;
    return TRUE;
  }
  BOOL Query_Identity(char* buffer, unsigned size) override {
    std::string id = "FAKEKEY-0001";
    if (const char* file = std::getenv("VANDU_FAKEKEY_IDENTITY_FILE")) {
      std::string line;
      // A file that cannot be read, or whose first line is empty, leaves the built-in identity in
      // place.
      if (std::getline(std::ifstream(file), line) && !line.empty()) id = line;
    }
    // The terminating zero must fit too: the 12 characters of "FAKEKEY-0001" need a size of at
    // least 13. A smaller buffer is refused and left unwritten, not filled with a cut-off name.
    if (!buffer || size < id.size() + 1) return FALSE;
    std::memcpy(buffer, id.c_str(), id.size() + 1);
    return TRUE;
  }
  BOOL Decrypt_Data_Key(const void* in, int length, void* out) override { return Crypt(in, length, out, false); }
  BOOL Encrypt_Data_Key(const void* in, int length, void* out) override { return Crypt(in, length, out, true); }
  BOOL Setup_Key(const char*) override { return FALSE; }
  BOOL Backup(KEY_DATA_RECORD**, const char*, unsigned*) override { return FALSE; }
  BOOL Restore_Root_Key(const KEY_DATA_RECORD*, const char*) override { return FALSE; }
  BOOL Restore_Key(const KEY_DATA_RECORD*, const char*) override { return FALSE; }
  void GetVersion(int* major, int* minor) override {
    if (major) *major = 2;
    if (minor) *minor = 1;
  }
  BOOL Set_Capability(const void* block, int length) override {
    if (!block || length < 1) return FALSE;
    // Copies at most 32 bytes. A shorter block replaces only the front: with length 4, the other
    // 28 bytes keep their earlier values.
    std::memcpy(m_capability, block, length < 32 ? length : 32);
    return TRUE;
  }
  BOOL Query_Capability(void* buffer, unsigned size) override {
    if (!buffer || size < 32) return FALSE;
    std::memcpy(buffer, m_capability, 32);
    return TRUE;
  }
  BOOL QueryCapabilityFlag() override { return FALSE; }
  int GetEA() override { return 1; }
  BOOL Query_Domain_Key_Index(unsigned*) override { return FALSE; }
  BOOL Set_Domain_Key_Index(unsigned) override { return FALSE; }
  BOOL Subkey_Move_Next(unsigned*) override { return FALSE; }
  BOOL Subkey_Move_First(unsigned*) override { return FALSE; }
  BOOL Add_Sub_Key(const KEY_DATA_RECORD*, const void*, const char*, unsigned*) override { return FALSE; }
  BOOL Subkey_Query_Key_Identity(char*, const char*) override { return FALSE; }
  BOOL Subkey_Query_Key_Desc(char*, const char*) override { return FALSE; }
  BOOL Subkey_Change_Key_Desc(unsigned, const void*, int) override { return FALSE; }
  BOOL Subkey_Query_Total_Subkey_Space(unsigned*) override { return FALSE; }
  BOOL Subkey_Set_Total_Subkey_Space(unsigned) override { return FALSE; }
  BOOL Subkey_Delete_Key(unsigned) override { return FALSE; }
  BOOL Eject_Key(int* state) override {
    if (state) *state = 0;
    return TRUE;
  }
  const GUID* GetKeyTypeGuid() override { return &kFakeClass; }

 private:
  // Works on whole 16-byte blocks without padding, so a length of 32 makes two blocks and 20 is
  // refused. The output is as long as the input.
  BOOL Crypt(const void* in, int length, void* out, bool encrypt) {
    if (!m_bLogon || !in || !out || length <= 0 || length % 16) return FALSE;
    sm4_context ctx;
    std::memset(&ctx, 0, sizeof ctx);
    // The key must be in the context before sm4_set_key, which is given nothing else to take it
    // from.
    std::memcpy(ctx.key, kWrapKey, 16);
    sm4_set_key(&ctx);
    if (encrypt)
      sm4_encrypt_blocks(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), length / 16, &ctx);
    else
      sm4_decrypt_blocks(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), length / 16, &ctx);
    return TRUE;
  }

  std::string m_password = "secret12";
  uint8_t m_capability[32] = {};
};

void ListDevices(DEVICE_PATH_LIST* list, KEYS_INFO*) {
  // Emptied first, so an absent key yields an empty list and a reused list gathers no duplicates.
  list->RemoveAll();
  if (Present()) list->Add(kPath);
}

USB_KEY* CreateFakeKey() {
  USB_KEY* key = new (std::nothrow) FAKE_KEY();
  // The caller receives the object with this reference already taken; null means the allocation
  // failed.
  if (key) key->AddRef();
  return key;
}

DWORD WINAPI Watch(LPVOID) {
  // Stop comes first because the lowest signalled index wins: with both events set, the loop ends
  // without another report.
  HANDLE waits[2] = {g_stop, g_change};
  while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
    DEV_BROADCAST_DEVICEINTERFACE_A r;
    std::memset(&r, 0, sizeof r);
    r.dbcc_size = sizeof r;
    r.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    r.dbcc_classguid = kFakeClass;
    // Presence is read only now, so a test must set or reset the presence event before it raises
    // the change event. The structure carries the class but no device path.
    if (g_post) g_post(Present() ? 1 : 0, &r);
  }
  return 0;
}

int StartWatch() {
  // Open to every account: the test raises them from its own process.
  keycore::NullDaclAttributes sa;
  g_present = CreateEventA(sa.get(), TRUE, FALSE, "Global\\VANDU_FAKEKEY_PRESENT");
  // Auto-reset, so one wait uses up one signal; several raised before the thread wakes merge into
  // a single report. The presence event is manual-reset because it stands for a lasting state.
  g_change = CreateEventA(sa.get(), FALSE, FALSE, "Global\\VANDU_FAKEKEY_CHANGE");
  g_stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Started last, since Watch copies the stop and change handles as it begins.
  if (g_present && g_change && g_stop) g_thread = CreateThread(nullptr, 0, Watch, nullptr, 0, nullptr);
  return g_thread ? 1 : 0;
}

// Must not be called from within g_post: that runs on the watcher thread, which would then wait
// for itself. Also clears up after a start that got only part way, and a second call finds nothing
// to close.
int StopWatch() {
  if (g_thread) {
    SetEvent(g_stop);
    // The thread has to be gone before its events are closed, as it may still be waiting on them.
    WaitForSingleObject(g_thread, INFINITE);
    CloseHandle(g_thread);
  }
  for (HANDLE* h : {&g_thread, &g_stop, &g_change, &g_present}) {
    // The thread handle was closed above, so here it is only set to null.
    if (*h && h != &g_thread) CloseHandle(*h);
    *h = nullptr;
  }
  return 1;
}

KEYS_INFO g_info = {ListDevices, ListDevices, CreateFakeKey, kFakeClass, StartWatch,
                    StopWatch,   nullptr,     nullptr,       nullptr};

int Init(void*, KEY_DEVICE_EVENT_CALLBACK post, KEY_TYPE_CALLBACK add, KEY_TYPE_CALLBACK remove) {
  g_post = post;
  g_add = add;
  g_remove = remove;
  return 1;
}
// Answers 0 if Init supplied no callback. The host gets the address of g_info, which stays valid
// as long as the module is loaded.
int Start(void* host) { return g_add ? g_add(host, &g_info) : 0; }
int Stop(void* host) { return g_remove ? g_remove(host, &g_info) : 0; }

const KEY_PLUGIN_ENTRY g_entries[1] = {{Init, Start, Stop}};

}  // namespace

// Capacity counts entries, not bytes, and matters only when the table is asked for. An unknown
// kind or a capacity of 0 for the table returns 0 with the output untouched.
extern "C" __attribute__((visibility("default"))) int VanduGetMisc(int kind, unsigned capacity, void* out) {
  if (!out) return 0;
  if (kind == VANDU_MISC_COUNT) {
    *static_cast<int32_t*>(out) = 1;
    return 1;
  }
  if (kind == VANDU_MISC_ENTRIES && capacity >= 1) {
    std::memcpy(out, g_entries, sizeof g_entries);
    return 1;
  }
  return 0;
}
