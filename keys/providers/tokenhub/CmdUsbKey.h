// The hub's key items for command-protocol keys: the key keeps its secrets
// and answers 64-byte command frames; the item only frames commands.
#pragma once
#include <string>

#include "SynLock.h"
#include "UsbKey.h"

class CMD_USB_KEY : public USB_KEY {
 public:
  CMD_USB_KEY();
  ~CMD_USB_KEY() override;

  BOOL IsInitialize() override { return m_bRecognised; }
  BOOL SetKeyDeviceName(const char* path) override;
  BOOL Clear_Key() override;
  BOOL Test_Key_Password(const char* password) override;
  BOOL Login(const char* password) override;
  BOOL SetDevicePath(const char* path) override {
    m_strDevicePath = path ? path : "";
    return 1;
  }
  const char* GetDevicePath() override { return m_strDevicePath.c_str(); }
  BOOL Change_Password(const char* newPassword) override;
  BOOL Query_Identity(char* buffer, unsigned size) override;
  BOOL Decrypt_Data_Key(const void* in, int length, void* out) override;
  BOOL Encrypt_Data_Key(const void* in, int length, void* out) override;
  BOOL Setup_Key(const char* text) override;
  BOOL Backup(KEY_DATA_RECORD** record, const char* passPhrase, unsigned* length) override;
  BOOL Restore_Root_Key(const KEY_DATA_RECORD* record, const char* passPhrase) override;
  BOOL Restore_Key(const KEY_DATA_RECORD* record, const char* passPhrase) override;
  void GetVersion(int* major, int* minor) override;
  BOOL Set_Capability(const void* block, int length) override;
  BOOL Query_Capability(void* buffer, unsigned size) override;
  BOOL QueryCapabilityFlag() override { return !(m_capability[5] & 1); }
  int GetEA() override { return m_capability[3] >= 1 && m_capability[3] <= 7 ? m_capability[3] : 4; }
  BOOL Query_Domain_Key_Index(unsigned* index) override { return Number(161, index); }
  BOOL Set_Domain_Key_Index(unsigned index) override { return SetNumber(162, index); }
  BOOL Subkey_Move_Next(unsigned* position) override { return Number(163, position); }
  BOOL Subkey_Move_First(unsigned* position) override { return Number(164, position); }
  BOOL Add_Sub_Key(const KEY_DATA_RECORD* record, const void* description, const char* passPhrase,
                   unsigned* index) override;
  BOOL Subkey_Query_Key_Identity(char* text, const char*) override { return TextOf(165, text); }
  BOOL Subkey_Query_Key_Desc(char* text, const char*) override { return TextOf(166, text); }
  BOOL Subkey_Change_Key_Desc(unsigned index, const void* description, int length) override;
  BOOL Subkey_Query_Total_Subkey_Space(unsigned* count) override { return Number(167, count); }
  BOOL Subkey_Set_Total_Subkey_Space(unsigned count) override { return SetNumber(168, count); }
  BOOL Subkey_Delete_Key(unsigned index) override { return SetNumber(176, index); }
  BOOL Eject_Key(int* state) override {
    if (state) *state = 1;
    return FALSE;
  }

  /* 58 */ virtual BOOL doTransaction(const void* request, int requestLength, void* reply, int replyLength) = 0;
  /* 59 */ virtual BOOL IdentifyDevice(HANDLE device, int* major, int* minor, int* error) = 0;

 protected:
  // One command: the request gets the logon number (0 for the commands sent
  // before a logon) and the code; false on a failed exchange.
  BOOL Command(uint8_t code, const uint8_t* data, size_t length, uint8_t reply[64], bool withLogon = true);
  BOOL Number(uint8_t code, unsigned* out);
  BOOL SetNumber(uint8_t code, unsigned value);
  BOOL TextOf(uint8_t code, char* text);
  BOOL PassPhrase(const char* passPhrase, uint8_t check[8]);
  BOOL Restore(const KEY_DATA_RECORD* record, const char* passPhrase, bool capability);
  // The text and its NUL at byte 5; false when it does not fit.
  static bool PutText(uint8_t* data, size_t room, const char* text);

  int m_nMinor = 0, m_nMajor = 0;
  uint32_t m_nLogon = 0;
  std::string m_strIdentity, m_strSecond;
  HANDLE m_hDevice = INVALID_HANDLE_VALUE;
  BOOL m_bKeepHandle = TRUE;
  uint8_t m_capability[32];
  SynLock m_lock;
  BOOL m_bRecognised = FALSE;
};

class PELLAR_USB_KEY : public CMD_USB_KEY {
 public:
  BOOL doTransaction(const void* request, int requestLength, void* reply, int replyLength) override;
  BOOL IdentifyDevice(HANDLE device, int* major, int* minor, int* error) override;
  const GUID* GetKeyTypeGuid() override;
};

class PELLAR_STOR_KEY : public CMD_USB_KEY {
 public:
  BOOL SetKeyDeviceName(const char* path) override;
  BOOL doTransaction(const void* request, int requestLength, void* reply, int replyLength) override;
  BOOL IdentifyDevice(HANDLE device, int* major, int* minor, int* error) override;
  const GUID* GetKeyTypeGuid() override;
};
