// Kernel objects and waits: events, mutexes, semaphores, threads, critical
// sections, APCs and alertable waits, named objects shared through the
// machine host, and file mappings.
//
// Unnamed objects live in the process. Named objects ("Global\X", "Local\X"
// or plain "X", which means "Local\X") live in the machine host and are
// shared by every process of the machine; "Local\" is one logon session
// (VANDU_SESSION, default "0", the session of the console user and the
// services as on Windows XP). Object names are case-sensitive. A named object
// lives while any handle to it is open in any process; a process that ends
// loses its handles, and a named mutex its thread or process held becomes
// abandoned.
//
// Security: an object created with default security (no attributes, or no
// descriptor) can be opened by its creator's user and by SYSTEM only; a
// descriptor whose DACL is NULL opens it to every user. The user is the
// process identity (VANDU_USER, default the host user).
//
// Sleep and SleepEx multiply their time by VANDU_SLEEP_SCALE when set (for
// example 0.01 in tests), so fixed delays of programs do not slow tests.
// Wait time-outs are never scaled.
#pragma once
#include <cstddef>

#include "win32/base.h"
#include "win32/types.h"

#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259u
#endif

// Object access rights.
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define MUTEX_MODIFY_STATE 0x0001u
#define MUTEX_ALL_ACCESS 0x001F0001u
#define SEMAPHORE_MODIFY_STATE 0x0002u
#define SEMAPHORE_ALL_ACCESS 0x001F0003u
#define THREAD_ALL_ACCESS 0x001FFFFFu

#define CREATE_EVENT_MANUAL_RESET 0x00000001u
#define CREATE_EVENT_INITIAL_SET 0x00000002u

// Security descriptors. Named events, mutexes, semaphores and sections are
// made with the DACL given: none (the creator's default: its user and
// SYSTEM), a present NULL DACL (everyone, everything) or an access list,
// whose entries the machine host checks against the identity it gave each
// opener (Everyone, Users, INTERACTIVE, SYSTEM, Administrators, OWNER
// RIGHTS and users' own SIDs; GetTokenInformation names a process's own).
// Opening asks for rights; creating an existing object asks for all of
// them; a right not granted fails with ERROR_ACCESS_DENIED.
#define SECURITY_DESCRIPTOR_REVISION 1
typedef struct _SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PVOID Owner;
  PVOID Group;
  PVOID Sacl;
  PVOID Dacl;
} SECURITY_DESCRIPTOR, *PSECURITY_DESCRIPTOR;
#define SE_DACL_PRESENT 0x0004u
#define SE_DACL_DEFAULTED 0x0008u
// A DACL that is present and not NULL protects a file or folder: only its
// owner (its creator), administrators and SYSTEM may open, delete or rename
// it and what is made inside it (the entries' contents are not modelled).
typedef struct _ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
} ACL, *PACL;
#define ACL_REVISION 2
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl, BOOL daclDefaulted);

// Events, mutexes, semaphores.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
// ERROR_NOT_OWNER unless the calling thread owns the mutex.
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCSTR name);
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCWSTR name);
HANDLE OpenSemaphoreA(DWORD access, BOOL inherit, LPCSTR name);
HANDLE OpenSemaphoreW(DWORD access, BOOL inherit, LPCWSTR name);
// ERROR_TOO_MANY_POSTS when the count would pass the maximum (nothing changes).
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

inline HANDLE CreateEvent(LPSECURITY_ATTRIBUTES a, BOOL m, BOOL i, LPCSTR n) { return CreateEventA(a, m, i, n); }
inline HANDLE CreateEvent(LPSECURITY_ATTRIBUTES a, BOOL m, BOOL i, LPCWSTR n) { return CreateEventW(a, m, i, n); }
inline HANDLE CreateEvent(LPSECURITY_ATTRIBUTES a, BOOL m, BOOL i, std::nullptr_t) {
  return CreateEventA(a, m, i, nullptr);
}
inline HANDLE OpenEvent(DWORD a, BOOL i, LPCSTR n) { return OpenEventA(a, i, n); }
inline HANDLE CreateMutex(LPSECURITY_ATTRIBUTES a, BOOL o, LPCSTR n) { return CreateMutexA(a, o, n); }
inline HANDLE CreateMutex(LPSECURITY_ATTRIBUTES a, BOOL o, std::nullptr_t) { return CreateMutexA(a, o, nullptr); }
inline HANDLE OpenMutex(DWORD a, BOOL i, LPCSTR n) { return OpenMutexA(a, i, n); }
inline HANDLE CreateSemaphore(LPSECURITY_ATTRIBUTES a, LONG i, LONG m, LPCSTR n) {
  return CreateSemaphoreA(a, i, m, n);
}
inline HANDLE CreateSemaphore(LPSECURITY_ATTRIBUTES a, LONG i, LONG m, std::nullptr_t) {
  return CreateSemaphoreA(a, i, m, nullptr);
}
inline HANDLE OpenSemaphore(DWORD a, BOOL i, LPCSTR n) { return OpenSemaphoreA(a, i, n); }

// Waits. WaitForMultipleObjects with waitAll acquires every object at once or
// none. A wait mixing named and unnamed objects works for "any"; with
// waitAll the objects must be all named or all unnamed (else
// ERROR_NOT_SUPPORTED).
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);
DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, BOOL alertable);
void Sleep(DWORD milliseconds);
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

// Threads.
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);
typedef void(CALLBACK* PAPCFUNC)(ULONG_PTR parameter);
#define CREATE_SUSPENDED 0x00000004u
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId);
// Starts a thread created with CREATE_SUSPENDED; the previous suspend count.
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetCurrentThreadId();
[[noreturn]] void ExitThread(DWORD exitCode);
// APCs run in the order queued, on the target thread, when it next waits
// alertably; that wait then returns WAIT_IO_COMPLETION.
DWORD QueueUserAPC(PAPCFUNC function, HANDLE thread, ULONG_PTR data);

// Re-entrant critical sections.
// The storage is opaque: the lock it holds is the platform's.
typedef struct _CRITICAL_SECTION {
  alignas(8) unsigned char Opaque[48];
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// File mappings backed by the paging file (hFile INVALID_HANDLE_VALUE). A
// named mapping is the same memory in every process that maps it.
#ifndef PAGE_READONLY
#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_EXECUTE_READWRITE 0x40u
#endif
#define SEC_COMMIT 0x08000000u
#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name);
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name);
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
HANDLE OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID base);
