// The soft key's shared pieces: the registry store of one account, the
// logon channel between the soft-key logon tool and the soft-key plug-in,
// and the names of the named objects of the hand-over.
#pragma once
#include "win32/types.h"

// Registry root of the store, below HKEY_LOCAL_MACHINE: one subkey per
// account, whose subkey "license" holds the sealed record as its default value.
#define SOFTKEY_STORE_ROOT "Software\\Morvane\\Vandu\\SoftKey"
#define SOFTKEY_SEALED_RECORD_SIZE 160

#define SOFTKEY_CHANNEL_NAME "Global\\MORVANESOFTKEYMEMORY"
#define SOFTKEY_EVENT_SIGNAL "Global\\MORVANE_EVENT_SOFT_SIGNAL"              // auto-reset
#define SOFTKEY_EVENT_SIGNAL_STATE "Global\\MORVANE_EVENT_SOFT_SIGNAL_STATE"  // manual-reset
#define SOFTKEY_CHANNEL_SIZE 1024

// The channel key text is a setting shared by the logon tool and the plug-in:
// REG_SZ value "SoftKeyChannelKey" of HKEY_LOCAL_MACHINE\Software\Morvane\Vandu,
// default "TRAVELBOXHUNTER_ZOLA". Its first 32 characters, zero-padded to
// 32 bytes, are the AES-256 key.
#define SOFTKEY_CHANNEL_KEY_PATH "Software\\Morvane\\Vandu"
#define SOFTKEY_CHANNEL_KEY_VALUE "SoftKeyChannelKey"
#define SOFTKEY_CHANNEL_KEY_DEFAULT "TRAVELBOXHUNTER_ZOLA"

// One soft-key account in the registry. Made by CreateRegManager, ended by
// Release. Holds no registry handle between calls. A store made without an
// account answers FALSE to everything.
class SoftKeyStore {
 protected:
  /* 0 */ virtual ~SoftKeyStore() = default;

 public:
  /* 1 */ virtual BOOL Reserved1() = 0;
  // TRUE when an account of exactly this name (case-insensitive, as
  // registry names are) exists below the store's root.
  /* 2 */ virtual BOOL AccountExists(const char* account) = 0;
  // Sets the default value of the existing account key; creates nothing.
  /* 3 */ virtual BOOL WriteKeyBlob(const void* blob, int size) = 0;
  // Creates the account key path as needed and sets its default value.
  /* 4 */ virtual BOOL WriteAll(const void* blob, int size, const void* r1 = nullptr, const void* r2 = nullptr,
                                const void* r3 = nullptr, const void* r4 = nullptr, const void* r5 = nullptr,
                                const void* r6 = nullptr, const void* r7 = nullptr) = 0;
  // TRUE when the account key opens and its value reads into 160 bytes.
  /* 5 */ virtual BOOL HasKeyBlob() = 0;
  // size must be at least 160; *length gets the value's length.
  /* 6 */ virtual BOOL ReadKeyBlob(void* buffer, unsigned size, unsigned* length) = 0;
  /* 7 */ virtual BOOL Reserved7() = 0;
  /* 8 */ virtual BOOL Reserved8() = 0;
  /* 9 */ virtual BOOL Reserved9() = 0;
  /* 10 */ virtual BOOL Reserved10() = 0;
  /* 11 */ virtual BOOL Reserved11() = 0;
  /* 12 */ virtual BOOL Reserved12() = 0;
  /* 13 */ virtual BOOL Reserved13() = 0;
  /* 14 */ virtual void Release() = 0;
};

// Exports of Vaultstore and mVCreateKey (C linkage, looked up by name).
// SoftKeyStore* CreateRegManager(const char* account): NULL only when out of memory.
typedef SoftKeyStore* (*CREATE_REG_MANAGER)(const char* account);
// int CreateKeyItem(void* out, unsigned outSize, const char* identity,
//                   const char* rootKey, int typeByte, const void* block, int blockSize):
// builds the plain SoftKeyRecord into out and answers 160, or 0 (nothing
// written) when outSize < 160, rootKey has fewer than 47 characters or
// blockSize is not 16.
typedef int (*CREATE_KEY_ITEM)(void* out, unsigned outSize, const char* identity, const char* rootKey, int typeByte,
                               const void* block, int blockSize);

// The named 1024-byte mapping through which the logon tool hands a logon
// to the soft-key plug-in. Data passes as AES-256 ECB blocks; a tail
// shorter than 16 bytes passes in the clear.
class SharedMemoryChannel {
 public:
  explicit SharedMemoryChannel(const char* name) : m_name(name) {}
  SharedMemoryChannel(const SharedMemoryChannel&) = delete;
  SharedMemoryChannel& operator=(const SharedMemoryChannel&) = delete;
  virtual ~SharedMemoryChannel();

  // Creates the mapping (1024 bytes, open to the creating user and SYSTEM
  // only) and keeps the handle. One that exists is kept only when the
  // calling user made it; another's is refused (ERROR_ACCESS_DENIED).
  BOOL Create();
  // Opens an existing mapping only and keeps the handle (the service's side:
  // it holds the logon tool's mapping while a logon is in force).
  BOOL Open();
  void Close();
  // Copies length bytes from the channel's start and decrypts their whole
  // blocks. FALSE for length > 1024 or when the mapping cannot be opened.
  // Read and Write use the kept mapping, or else open it by name.
  BOOL Read(void* data, unsigned length);
  // Seals a copy of the whole blocks of data and writes length bytes at the
  // channel's start; data is left unchanged. FALSE for length > 1024.
  BOOL Write(const void* data, unsigned length);
  BOOL WriteText(const char* text);

 private:
  HANDLE m_hMapping = nullptr;
  const char* m_name;
};

// The channel key: the setting's value (or its default) zero-padded to 32 bytes.
void GetSoftKeyChannelKey(BYTE key[32]);
