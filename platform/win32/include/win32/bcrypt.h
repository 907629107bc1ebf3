// The system's cryptographic random generator, callable from user mode and,
// at PASSIVE_LEVEL, from the kernel drivers.
#pragma once
#include "win32/types.h"

typedef LONG NTSTATUS;
typedef PVOID BCRYPT_ALG_HANDLE;

#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002u

#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#endif
#ifndef STATUS_INVALID_HANDLE
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#endif
#ifndef STATUS_INVALID_PARAMETER
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#endif
#ifndef STATUS_UNSUCCESSFUL
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#endif

// Fills buffer[0..size) from the host's kernel generator. Only the system
// preferred generator exists: algorithm must be NULL and flags
// BCRYPT_USE_SYSTEM_PREFERRED_RNG (else STATUS_INVALID_HANDLE or
// STATUS_INVALID_PARAMETER). STATUS_UNSUCCESSFUL when the generator fails;
// the buffer's contents are then undefined.
extern "C" NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG size, ULONG flags);
