// The soft key's key item: unseals the account's record from the registry
// store with the password that the logon tool handed over.
#pragma once
#include <string>

#include "KeyRecords.h"
#include "Secret.h"
#include "keycore/KeyItemBase.h"

class SOFTKEY_ITEM final : public keycore::KeyItemBase {
 public:
  SOFTKEY_ITEM();
  ~SOFTKEY_ITEM() override;

  BOOL IsInitialize() override { return 1; }
  BOOL SetKeyDeviceName(const char* path) override;
  BOOL Test_Key_Password(const char* password) override;
  BOOL Login(const char* password) override;
  BOOL SetDevicePath(const char* path) override;
  const char* GetDevicePath() override { return m_account.c_str(); }
  BOOL Change_Password(const char* newPassword) override;
  BOOL Query_Identity(char* buffer, unsigned size) override;
  BOOL Decrypt_Data_Key(const void* in, int length, void* out) override;
  BOOL Encrypt_Data_Key(const void* in, int length, void* out) override;
  BOOL Backup(KEY_DATA_RECORD** record, const char* passPhrase, unsigned* length) override;
  void GetVersion(int* major, int* minor) override;
  BOOL Set_Capability(const void* block, int length) override;
  BOOL Query_Capability(void* buffer, unsigned size) override;
  BOOL QueryCapabilityFlag() override { return 0; }
  BOOL IsLogonKey() override { return m_bSoftLogon; }
  void SetLogonKey(BOOL logon) override { m_bSoftLogon = logon; }
  int GetEA() override { return 4; }
  BOOL flush_immediate() override { return 1; }
  BOOL Eject_Key(int*) override { return 0; }
  const GUID* GetKeyTypeGuid() override;

 private:
  // Seals the record under password and rewrites the account's value.
  BOOL StoreRecord(const char* password);
  BOOL WriteSealed(const SoftKeyRecord& record, const char* password);

  // Key material, in the item's locked secret storage.
  struct Secrets {
    SoftKeyRecord record;  // as unsealed
    BYTE rootKey[32];      // first 32 bytes of the root-key text
    char password[32];     // the logon password
    BYTE capability[32];
  };
  vandu::Secret m_storage{sizeof(Secrets)};
  Secrets& m_s = *m_storage.As<Secrets>();
  int m_nMinor = 1;  // versions written into key data records
  int m_nMajor = 2;
  BOOL m_bSoftLogon = FALSE;
  std::string m_account;  // the device path
};
