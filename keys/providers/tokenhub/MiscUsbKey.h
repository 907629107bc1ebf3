// The hub's key items over device plug-ins: flash keys whose controller
// keeps a private area and two HID keys. The key data (root key, identity,
// capability block) lives in the key sector, encrypted under a text derived
// from the key password.
#pragma once
#include <string>

#include "Secret.h"
#include "KeyDeviceOps.h"
#include "keycore/KeyItemBase.h"
#include "keycore/KeySector.h"

class MISC_USB_KEY : public keycore::KeyItemBase {
 public:
  explicit MISC_USB_KEY(const char* pluginFile);
  ~MISC_USB_KEY() override;

  BOOL IsInitialize() override { return m_bRecognised; }
  BOOL SetKeyDeviceName(const char* path) override;
  BOOL Test_Key_Password(const char* password) override;
  BOOL Login(const char* password) override;
  BOOL SetDevicePath(const char* path) override;
  const char* GetDevicePath() override { return m_strDevicePath.c_str(); }
  BOOL Change_Password(const char* newPassword) override;
  BOOL Query_Identity(char* buffer, unsigned size) override;
  BOOL Decrypt_Data_Key(const void* in, int length, void* out) override;
  BOOL Encrypt_Data_Key(const void* in, int length, void* out) override;
  BOOL Backup(KEY_DATA_RECORD** record, const char* passPhrase, unsigned* length) override;
  void GetVersion(int* major, int* minor) override;
  BOOL Set_Capability(const void* block, int length) override;
  BOOL Query_Capability(void* buffer, unsigned size) override;
  BOOL QueryCapabilityFlag() override;
  int GetEA() override;
  BOOL flush_immediate() override { return FlushKeySector(); }
  // No sub-key store: an empty one as far as its index, positions and
  // size go; every other sub-key operation fails.
  BOOL Query_Domain_Key_Index(unsigned* index) override { return Zero(index); }
  BOOL Set_Domain_Key_Index(unsigned index) override { return index == 0; }
  BOOL Subkey_Move_Next(unsigned* position) override { return Zero(position); }
  BOOL Subkey_Move_First(unsigned* position) override { return Zero(position); }
  BOOL Subkey_Set_Total_Subkey_Space(unsigned count) override { return count == 0; }
  BOOL Eject_Key(int* state) override;

  /* 58 */ virtual BOOL ReadKeySector(int* badPassword);
  /* 59 */ virtual BOOL IdentifyDevice(HANDLE device, int* major, int* minor, int* error) = 0;
  /* 60 */ virtual BOOL WriteKeySector();
  /* 61 */ virtual BOOL FlushKeySector();
  /* 62 */ virtual BOOL ReadSectors(unsigned first, unsigned count, void* buffer);
  /* 63 */ virtual BOOL WriteSectors(unsigned first, unsigned count, const void* buffer);
  /* 64 */ virtual BOOL LoadDevicePlugin();

  // For tests: the key area and the flags as they stand.
  const BYTE* KeyArea() const { return m_s.keyArea; }
  BOOL Changed() const { return m_bChanged; }

 protected:
  // The private-area sectors that hold the key sector's copies.
  virtual const unsigned* Copies(unsigned* count) const;
  BOOL CloseDevice();
  BOOL BuildAndWrite(unsigned copies);
  // The write of a password change, under the new key text.
  virtual BOOL WriteAfterPasswordChange() { return WriteKeySector(); }
  BOOL IsLoggedOn() { return m_bOpen && IsLogonKey(); }
  // Whether the plug-in's last error (get_last_error of no handle) after a
  // failed open_device says it drives no such device, not that the password
  // is wrong. Plug-ins differ in their codes: by default every failure is a
  // refused password.
  virtual BOOL NoDeviceDriven(int) { return FALSE; }
  static BOOL Zero(unsigned* out) {
    if (out) *out = 0;
    return 1;
  }

  KEY_DEVICE_OPS m_ops{};
  HMODULE m_hPlugin = nullptr;
  const char* m_pluginFile;
  BOOL m_bChanged = FALSE;
  struct Secrets {
    char password[128];
    char devicePassword[43];
    char keyText[43];
    BYTE lastRead[16];
    BYTE keyArea[keycore::kKeyAreaSize];
  };
  vandu::Secret m_storage{sizeof(Secrets)};  // locked, wiped when the item goes
  Secrets& m_s = *m_storage.As<Secrets>();
  BOOL m_bOpen = FALSE;
  KEY_DEVICE_HANDLE m_hDevice = nullptr;
  int m_nMajor = 2, m_nMinor = 4;
  BOOL m_bRecognised = FALSE;
  BOOL m_bSectorRead = FALSE;
  std::string m_strExtra;
};

// Flash key of INQUIRY model "flashkey", key sector in four copies.
class FLASHKEY_USB_KEY : public MISC_USB_KEY {
 public:
  explicit FLASHKEY_USB_KEY(const char* plugin = "Genfob.dll") : MISC_USB_KEY(plugin) {}
  BOOL IdentifyDevice(HANDLE device, int* major, int* minor, int* error) override;
  BOOL HasFlashDisk() override { return 1; }
  const GUID* GetKeyTypeGuid() override;

 protected:
  BOOL NoDeviceDriven(int code) override;
};

// Taken on the watcher's word: the path is accepted as it is, version 2.3.
class QWNL_USB_KEY : public FLASHKEY_USB_KEY {
 public:
  explicit QWNL_USB_KEY(const char* plugin = "Cobalink.dll") : FLASHKEY_USB_KEY(plugin) {}
  BOOL SetKeyDeviceName(const char* path) override;

 protected:
  BOOL NoDeviceDriven(int) override { return FALSE; }
};
class KVDRM_USB_KEY : public QWNL_USB_KEY {
 public:
  KVDRM_USB_KEY() : QWNL_USB_KEY("Vendfob.dll") {}
};

// Single-copy keys: the backup key (INQUIRY test) and the first HID key.
class BACKUP_USB_KEY : public MISC_USB_KEY {
 public:
  BACKUP_USB_KEY() : MISC_USB_KEY("Cmdfob.dll") {}
  BOOL IdentifyDevice(HANDLE device, int* major, int* minor, int* error) override;
  const GUID* GetKeyTypeGuid() override;

 protected:
  const unsigned* Copies(unsigned* count) const override;
};
class SORREL_USB_KEY : public BACKUP_USB_KEY {
 public:
  SORREL_USB_KEY();
  BOOL SetKeyDeviceName(const char* path) override;
  BOOL IdentifyDevice(HANDLE, int* major, int* minor, int* error) override;
  const GUID* GetKeyTypeGuid() override;
};

// The second HID key: its fields at fixed offsets of the key's memory.
class JX_USB_KEY : public MISC_USB_KEY {
 public:
  JX_USB_KEY() : MISC_USB_KEY("Featfob.dll") { m_nMinor = 5; }
  BOOL SetKeyDeviceName(const char* path) override;
  BOOL IdentifyDevice(HANDLE, int*, int*, int* error) override {
    *error = 0;
    return TRUE;
  }
  BOOL ReadKeySector(int* badPassword) override;
  BOOL WriteKeySector() override;
  BOOL FlushKeySector() override { return WriteKeySector(); }
  BOOL Eject_Key(int* state) override;
  BOOL ReadSectors(unsigned, unsigned, void*) override { return 0; }
  BOOL WriteSectors(unsigned, unsigned, const void*) override { return 0; }
  const GUID* GetKeyTypeGuid() override;

 protected:
  BOOL WriteAfterPasswordChange() override { return WriteFields(1); }

 private:
  BOOL WriteFields(size_t firstField);
};
