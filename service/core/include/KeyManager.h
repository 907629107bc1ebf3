// The service's key manager: host of the key-item providers, owner of the one
// present key item, and the service plug-ins that follow the key's life.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "KeyPlugin.h"
#include "SynLock.h"
#include "UsbKey.h"

class PLUGIN_MANAGER;

// A service plug-in: hears of the key item's arrival, departure, logon,
// logout and capability changes. It must not call the key manager's
// wrappers (the key lock may be held); it uses the key item it is handed.
class SERVICE_PLUGIN {
 public:
  virtual ~SERVICE_PLUGIN() = default;
  virtual BOOL OnKeyArrive(USB_KEY* key) = 0;
  virtual void OnKeyLeave(USB_KEY* key) = 0;
  virtual const char* GetName() { return m_name.c_str(); }
  virtual BOOL OnLogin(USB_KEY* key) = 0;
  virtual void OnLogout(USB_KEY* key) = 0;
  virtual void OnCapability(USB_KEY* key) = 0;

  std::string m_name;
  PLUGIN_MANAGER* m_owner = nullptr;
};

// The network-guard device "morvane_netguard" and its two control codes.
inline constexpr DWORD IOCTL_NETGUARD_ENABLE = 0x222004;
inline constexpr DWORD IOCTL_NETGUARD_DISABLE = 0x222008;
BOOL IsNetGuardInstalled();

// Switches the network guard by bit 0 of byte 4 of the key's capability block.
class NET_PLUGIN : public SERVICE_PLUGIN {
 public:
  NET_PLUGIN() { m_name = "NET PLUGIN"; }
  BOOL OnKeyArrive(USB_KEY*) override { return FALSE; }
  void OnKeyLeave(USB_KEY*) override {}
  BOOL OnLogin(USB_KEY* key) override;
  void OnLogout(USB_KEY* key) override;
  void OnCapability(USB_KEY* key) override;
};

class PLUGIN_MANAGER {
 public:
  PLUGIN_MANAGER();
  virtual void NotifyKeyArrive(USB_KEY* key);
  virtual void NotifyKeyLeave(USB_KEY* key);
  virtual void NotifyLogin(USB_KEY* key);
  virtual void NotifyLogout(USB_KEY* key);
  virtual ~PLUGIN_MANAGER();
  PLUGIN_MANAGER(const PLUGIN_MANAGER&) = delete;
  PLUGIN_MANAGER& operator=(const PLUGIN_MANAGER&) = delete;

  void NotifyCapability(USB_KEY* key);
  BOOL IsNetPluginInstalled() { return IsNetGuardInstalled(); }

 private:
  template <class F>
  void ForEach(F f);

  SynLock m_plugin_lock;
  std::vector<SERVICE_PLUGIN*> m_service_plugins;
};

// Registers device-interface notifications of one class for a recipient.
typedef HANDLE (*REGISTER_NOTIFICATION)(HANDLE recipient, const GUID* classGuid);
typedef void (*UNREGISTER_NOTIFICATION)(HANDLE registration);

class USB_KEY_MANAGER : public PLUGIN_MANAGER {
 public:
  // The provider libraries loaded, in this order, when none are named.
  static const char* const kProviderLibraries[];

  USB_KEY_MANAGER(KEY_DEVICE_EVENT_CALLBACK postDeviceEvent, BOOL noDemon, REGISTER_NOTIFICATION reg,
                  UNREGISTER_NOTIFICATION unreg);
  ~USB_KEY_MANAGER() override;
  virtual BOOL SetOccupied(BOOL flag);

  // Fills the data-key seed from the entropy pool (started when needed).
  void SeedRandomBlock();
  // Loads and starts the providers (nullptr-terminated list of library
  // names; nullptr = kProviderLibraries).
  void LoadKeyPlugins(const char* const* libraries);

  // Device handling, on the device-event thread and at start.
  static BOOL Notify_Routine(USB_KEY_MANAGER* manager, BOOL arrive, const GUID* classGuid, const char* name);
  BOOL Refresh_Device_Array();
  void RemoveKey();
  void Register_PNP_Msg(HANDLE statusHandle);
  void Unregister_PNP_Msg();

  // Logon and state.
  BOOL Login(const char* password);
  BOOL Logout();
  BOOL HaveActiveKey();
  std::string GetIdentityString();
  BOOL CompareKeyPath(const char* path);

  // Adds the bytes to the data-key seed (XOR of exactly 128 bytes).
  BOOL MixRandomBlock(const unsigned char* bytes, int length);

  // Key-operation wrappers: the present key item's operation under the key
  // lock; the no-key value without a key item.
  BOOL Backup(KEY_DATA_RECORD** out, const char* passPhrase, unsigned* length);
  int Create_Data_Key(char* out, int length);
  BOOL Decrypt_Data_Key(const void* in, int length, void* out);
  BOOL Encrypt_Data_Key(const void* in, int length, void* out);
  int GetEA();
  int GetEALength();
  BOOL Test_Key_Password(const char* password);
  BOOL Change_Password(const char* newPassword);
  BOOL GetPassword(char* buffer, unsigned size);
  BOOL Query_Capability(void* buffer, unsigned size);
  BOOL Set_Capability(const void* block, int length);
  BOOL Query_Identity(char* buffer, unsigned size);
  BOOL GetVersion(int* major, int* minor);
  BOOL IsLogonKey();
  BOOL IsInitialize();
  BOOL HasFlashDisk();
  BOOL flush_immediate();
  BOOL Setup_Key(const char* text);
  BOOL Restore_Key(const KEY_DATA_RECORD* record, const char* passPhrase);
  BOOL Query_Domain_Key_Index(unsigned* index);
  BOOL Set_Domain_Key_Index(unsigned index);
  BOOL Subkey_Move_First(unsigned* position);
  BOOL Subkey_Move_Next(unsigned* position);
  BOOL Subkey_Query_Key_Identity(char* text, const char* secondText);
  BOOL Subkey_Query_Key_Desc(char* text, const char* secondText);
  BOOL Subkey_Query_Total_Subkey_Space(unsigned* count);
  BOOL Subkey_Set_Total_Subkey_Space(unsigned count);
  BOOL Add_Sub_Key(const KEY_DATA_RECORD* record, const void* description, const char* passPhrase, unsigned* index);
  BOOL Subkey_Delete_Key(unsigned index);
  BOOL Subkey_Change_Key_Desc(unsigned index, const void* description, int length);
  BOOL Eject_Key(int* state);

  // Key types registered by the providers (for tests and tracing).
  size_t KeyTypeCount();

 private:
  struct PLUGIN_RECORD {
    HMODULE module;
    KEY_PLUGIN_ENTRY entry;
  };
  static int OnAddKeyType(void* host, KEYS_INFO* type);
  static int OnRemoveKeyType(void* host, KEYS_INFO* type);
  void UnloadKeyPlugins();
  BOOL DoWithArrive(const GUID* classGuid);
  BOOL DoWithLeave(const GUID* classGuid);
  BOOL Refresh_Device(KEYS_INFO* type);
  BOOL SetKeyDeviceName(const char* path, KEYS_INFO* type);
  BOOL test_has_device_left(KEYS_INFO* type);
  // Runs f(key) under the key lock; `none` without a key item.
  template <class R, class F>
  R WithKey(R none, F f);

  std::string m_identity;
  std::string m_device_path;
  GUID m_key_type_guid{};
  BOOL m_no_demon;
  KEY_DEVICE_EVENT_CALLBACK m_post_device_event;
  REGISTER_NOTIFICATION m_register_notification;
  UNREGISTER_NOTIFICATION m_unregister_notification;
  unsigned char m_random_block[128];
  std::vector<PLUGIN_RECORD> m_plugins;
  SynLock m_type_lock;
  SynLock m_key_lock;
  std::vector<KEYS_INFO*> m_key_types;
  volatile BOOL m_key_present = FALSE;
  USB_KEY* m_current_key = nullptr;
};

class CNamedEvent;
// "MV_KEY_EXIST", made by the program before the service core.
extern CNamedEvent s_KeyEvent;

// The key manager of the service: "MV_KEY_EXIST" follows the present key.
class CKeyService : public USB_KEY_MANAGER {
 public:
  // Ends the process with exit code 1, before any provider is loaded, when
  // "MV_KEY_EXIST" already existed (another service process owns the keys);
  // else loads and starts the providers.
  CKeyService(KEY_DEVICE_EVENT_CALLBACK postDeviceEvent, BOOL noDemon, REGISTER_NOTIFICATION reg,
              UNREGISTER_NOTIFICATION unreg, const char* const* libraries = nullptr);
  ~CKeyService() override;
  BOOL SetOccupied(BOOL flag) override;
};
