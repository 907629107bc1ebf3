// Records of key material that leave the process: the key data record (the
// backup of a key), the soft-key record and the soft-key logon hand-over.
// All are packed, little-endian, of fixed size.
#pragma once
#include "win32/types.h"

#pragma pack(push, 1)

// Backup of a key: root key, identity and capability block, SM4-ECB
// encrypted under the pass phrase padded with '0' to 16 characters.
struct KEY_DATA_RECORD {
  DWORD CheckValue;  // CRC-32 of the encrypted check block
  DWORD Zero1;
  BYTE RootKey[48];   // encrypted, 3 blocks
  BYTE Identity[48];  // encrypted, 3 blocks
  DWORD MajorVersion;
  DWORD MinorVersion;
  DWORD CapabilityLength;  // 32
  BYTE Capability[32];     // encrypted, 2 blocks
  BYTE Zero2[32];
};
static_assert(sizeof(KEY_DATA_RECORD) == 180);

// The plain soft-key record of one account.
struct SoftKeyRecord {
  char ProvingText[16];  // SOFTKEY_PROVING_TEXT and a NUL
  char RootKey[48];      // at most 47 characters, NUL-terminated
  char Identity[48];     // at most 47 characters, NUL-terminated
  BYTE Capability[32];   // 0xFF but byte 2, the type byte
  BYTE Block[16];        // given by the record's creator
};
static_assert(sizeof(SoftKeyRecord) == 160);

// What the logon tool writes at the start of the logon channel (sealed).
struct LogonHandoffRecord {
  BYTE Sequence[32];  // the byte values 0..31
  char Account[64];   // at most 31 characters, NUL-padded
  char Password[32];  // exactly 8 characters (cut or blank-padded), NUL-padded
  BYTE Zero[32];
};
static_assert(sizeof(LogonHandoffRecord) == 160);

#pragma pack(pop)

// The 8-character check text of key data records.
#define KEY_RECORD_CHECK_TEXT "MVKEYREC"
// The 15-character text at the start of every soft-key record.
#define SOFTKEY_PROVING_TEXT "MORVANE_SOFTKEY"

// Key of a key data record: sixteen '0' with the pass phrase's first
// characters (at most 16) over them.
void pad_key_text(const char* passPhrase, BYTE key[16]);

// Sealing key of a soft-key record: sixteen blanks with the password's
// first characters (at most 16) over them.
void PadKeyPassword(const char* password, BYTE key[16]);

// Builds the key data record into *record. When *length is below 180 sets it
// to 0 and answers FALSE; else sets it to 180 and answers TRUE. rootKey and
// identity are 48 bytes, capability 32, taken as they stand.
BOOL build_key_data_record(KEY_DATA_RECORD** record, const char* passPhrase, unsigned* length, unsigned major,
                           unsigned minor, const void* rootKey, const void* identity, const void* capability);

// The check value a reader expects for a pass phrase and versions.
DWORD key_data_record_check_value(const char* passPhrase, unsigned major, unsigned minor);

// Seals / unseals a soft-key record (SM4-ECB, 10 blocks, PadKeyPassword key).
// Sealing writes the proving text into the sealed copy's first 16 bytes.
void SealSoftKeyRecord(const SoftKeyRecord& plain, const char* password, BYTE sealed[160]);
// TRUE when the result starts with the proving text (case-insensitive);
// *plain is written only then.
BOOL UnsealSoftKeyRecord(const BYTE sealed[160], const char* password, SoftKeyRecord* plain);

// Builds the logon hand-over: FALSE for an account longer than 31 characters.
BOOL MakeLogonHandoffRecord(const char* account, const char* password, LogonHandoffRecord* record);
// TRUE when the record's first 128 bytes hold a hand-over: the byte values
// 16..31 in the second block (the first may be spoiled) and NUL-terminated
// texts.
BOOL IsLogonHandoffRecord(const LogonHandoffRecord* record);
