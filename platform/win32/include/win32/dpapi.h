// Data protection: CryptProtectData seals a secret so that only the same
// user on the same machine can open it again with CryptUnprotectData.
//
// Each user of the machine has a 32-byte key of its own in the machine's
// "protect" folder (made on first use from the system's random generator,
// kept in a file of mode 0600 in a folder of mode 0700); the machine has an
// identity of its own beside them. A blob is sealed with ChaCha20-Poly1305
// (RFC 8439) under the user's key; the machine identity, the user's name,
// the description and the optional entropy are authenticated with it. A
// blob of another user or another machine, a changed byte or other entropy
// does not open.
#pragma once
#include <cstddef>
#include <cstdint>

#include "win32/types.h"

typedef struct HWND__* HWND;

typedef struct _CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
} DATA_BLOB, CRYPT_INTEGER_BLOB, *PDATA_BLOB;

typedef struct _CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize;
  DWORD dwPromptFlags;
  HWND hwndApp;
  LPCWSTR szPrompt;
} CRYPTPROTECT_PROMPTSTRUCT, *PCRYPTPROTECT_PROMPTSTRUCT;

#define CRYPTPROTECT_UI_FORBIDDEN 0x1
#define CRYPTPROTECT_LOCAL_MACHINE 0x4

#ifndef NTE_BAD_DATA
#define NTE_BAD_DATA ((DWORD)0x80090005L)
#endif
#ifndef NTE_BAD_KEY_STATE
#define NTE_BAD_KEY_STATE ((DWORD)0x8009000BL)
#endif

// The output's pbData is freed with LocalFree. Prompts are not shown (the
// prompt structure is ignored); machine-wide protection
// (CRYPTPROTECT_LOCAL_MACHINE) is not offered: ERROR_NOT_SUPPORTED.
BOOL CryptProtectData(DATA_BLOB* in, LPCWSTR description, DATA_BLOB* entropy, PVOID reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out);
// Fails with NTE_BAD_KEY_STATE for a blob of another user or machine, and
// with ERROR_INVALID_DATA for a blob that is damaged or was sealed with
// other entropy; `description` (optional) gets a LocalAlloc copy of the
// sealed description.
BOOL CryptUnprotectData(DATA_BLOB* in, LPWSTR* description, DATA_BLOB* entropy, PVOID reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* out);

namespace vandu::aead {
// ChaCha20-Poly1305 of RFC 8439: `out` gets the ciphertext followed by the
// 16-byte tag (size + 16 bytes); Open answers false (and writes nothing
// usable) when the tag does not match.
void Seal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aadSize, const uint8_t* in,
          size_t size, uint8_t* out);
bool Open(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* aad, size_t aadSize, const uint8_t* in,
          size_t size, uint8_t* out);
}  // namespace vandu::aead
