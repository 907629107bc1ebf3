// The key item: the one object through which the service uses a key,
// whatever the key is. Providers create key items and hand them to the
// service, which calls their operations through the fixed slot order below;
// the slot order must not change.
#pragma once
#include <atomic>
#include <string>

#include "win32/types.h"

struct KEY_DATA_RECORD;

#pragma pack(push, 1)
// The key's 32-byte capability block.
struct CAPABILITY_BLOCK {
  BYTE Reserved0[3];
  BYTE CipherId;         // cipher-set id of new safe boxes (1..7; anything else means 4)
  BYTE NetworkFlags;     // bit 0: let network traffic through while logged on
  BYTE CapabilityFlags;  // bit 0: inverse of QueryCapabilityFlag
  BYTE Reserved6[26];
};
#pragma pack(pop)
static_assert(sizeof(CAPABILITY_BLOCK) == 32);

// Reference counting runs below zero: AddRef decrements, Release increments
// and destroys the item when the count comes back to 0. A new item has count
// 0; its creator takes one reference (-1), so the holder's one Release frees it.
class USB_KEY {
 public:
  USB_KEY() = default;
  USB_KEY(const USB_KEY&) = delete;
  USB_KEY& operator=(const USB_KEY&) = delete;

  /* 0 */ virtual ~USB_KEY();
  /* 1 */ virtual LONG AddRef();
  /* 2 */ virtual LONG Release();
  /* 3 */ virtual BOOL IsInitialize() = 0;
  /* 4 */ virtual BOOL SetKeyDeviceName(const char* path) = 0;
  /* 5 */ virtual BOOL Clear_Key() = 0;
  /* 6 */ virtual BOOL Test_Key_Password(const char* password) = 0;
  /* 7 */ virtual BOOL Login(const char* password) = 0;
  /* 8 */ virtual BOOL SetDevicePath(const char* path) = 0;
  /* 9 */ virtual const char* GetDevicePath() = 0;
  /* 10 */ virtual BOOL Logout();
  /* 11 */ virtual BOOL Change_Password(const char* newPassword) = 0;
  /* 12 */ virtual BOOL Query_Identity(char* buffer, unsigned size) = 0;
  /* 13 */ virtual BOOL Decrypt_Data_Key(const void* in, int length, void* out) = 0;
  /* 14 */ virtual BOOL Encrypt_Data_Key(const void* in, int length, void* out) = 0;
  /* 15 */ virtual BOOL Setup_Key(const char* text) = 0;
  /* 16 */ virtual BOOL Backup(KEY_DATA_RECORD** record, const char* passPhrase, unsigned* length) = 0;
  /* 17 */ virtual BOOL Restore_Root_Key(const KEY_DATA_RECORD* record, const char* passPhrase) = 0;
  /* 18 */ virtual BOOL Restore_Key(const KEY_DATA_RECORD* record, const char* passPhrase) = 0;
  /* 19 */ virtual void GetVersion(int* major, int* minor) = 0;
  /* 20 */ virtual BOOL Set_Capability(const void* block, int length) = 0;
  /* 21 */ virtual BOOL Query_Capability(void* buffer, unsigned size) = 0;
  /* 22 */ virtual BOOL Reserved22();
  /* 23 */ virtual BOOL QueryCapabilityFlag() = 0;
  /* 24 */ virtual BOOL IsLogonKey();
  /* 25 */ virtual void SetLogonKey(BOOL logon);
  /* 26 */ virtual int GetEA() = 0;
  /* 27 */ virtual BOOL HasFlashDisk();
  /* 28 */ virtual int GetEALength();
  /* 29 */ virtual BOOL Reserved29();
  /* 30 */ virtual BOOL Reserved30();
  /* 31 */ virtual BOOL Reserved31();
  /* 32 */ virtual BOOL Reserved32();
  /* 33 */ virtual BOOL Reserved33();
  /* 34 */ virtual BOOL Reserved34();
  /* 35 */ virtual BOOL Reserved35();
  /* 36 */ virtual BOOL flush_immediate();
  /* 37 */ virtual BOOL Reserved37();
  /* 38 */ virtual BOOL Reserved38();
  /* 39 */ virtual BOOL Reserved39();
  /* 40 */ virtual BOOL Reserved40();
  /* 41 */ virtual BOOL Reserved41();
  /* 42 */ virtual BOOL Reserved42();
  // Writes `length` letters (a-z, A-Z) drawn from the entropy pool to out.
  // Answers 1; 0 when the pool cannot give random bytes (nothing written).
  // The seed is not needed for the letters; length must not exceed seedLength.
  /* 43 */ virtual int Create_Data_Key(char* out, int length, const unsigned char* seed, int seedLength);
  /* 44 */ virtual BOOL Query_Domain_Key_Index(unsigned* index) = 0;
  /* 45 */ virtual BOOL Set_Domain_Key_Index(unsigned index) = 0;
  /* 46 */ virtual BOOL Subkey_Move_Next(unsigned* position) = 0;
  /* 47 */ virtual BOOL Subkey_Move_First(unsigned* position) = 0;
  /* 48 */ virtual BOOL Add_Sub_Key(const KEY_DATA_RECORD* record, const void* description, const char* passPhrase,
                                    unsigned* index) = 0;
  /* 49 */ virtual BOOL Subkey_Query_Key_Identity(char* text, const char* secondText) = 0;
  /* 50 */ virtual BOOL Subkey_Query_Key_Desc(char* text, const char* secondText) = 0;
  /* 51 */ virtual BOOL Subkey_Change_Key_Desc(unsigned index, const void* description, int length) = 0;
  /* 52 */ virtual BOOL Subkey_Query_Total_Subkey_Space(unsigned* count) = 0;
  /* 53 */ virtual BOOL Subkey_Set_Total_Subkey_Space(unsigned count) = 0;
  /* 54 */ virtual BOOL Subkey_Delete_Key(unsigned index) = 0;
  /* 55 */ virtual BOOL Eject_Key(int* state) = 0;
  /* 56 */ virtual const GUID* GetKeyTypeGuid() = 0;
  /* 57 */ virtual BOOL GetPassword(char* buffer, unsigned size);

 protected:
  BOOL m_bLogon = FALSE;
  DWORD m_dwReserved1 = 1;
  DWORD m_dwReserved2 = 0;
  LONG m_nLogonCount = 0;
  std::string m_strDevicePath;

 private:
  std::atomic<LONG> m_nRefCount{0};
};
