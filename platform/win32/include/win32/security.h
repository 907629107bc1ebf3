// Security identifiers, access lists and the security of registry keys.
#pragma once
#include "win32/registry.h"
#include "win32/sync.h"
#include "win32/types.h"

#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u

typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;
#define SECURITY_NULL_SID_AUTHORITY \
  {                                 \
    { 0, 0, 0, 0, 0, 0 }            \
  }
#define SECURITY_WORLD_SID_AUTHORITY \
  {                                  \
    { 0, 0, 0, 0, 0, 1 }             \
  }
#define SECURITY_NT_AUTHORITY \
  {                           \
    { 0, 0, 0, 0, 0, 5 }      \
  }
#define SECURITY_WORLD_RID 0x00000000u
#define SECURITY_INTERACTIVE_RID 0x00000004u
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012u
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020u
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220u
#define DOMAIN_ALIAS_RID_USERS 0x00000221u

typedef struct _SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
} SID;
typedef PVOID PSID;
#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1, DWORD s2, DWORD s3,
                              DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
PVOID FreeSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL IsValidSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);

// Access lists (ACL, in sync.h): the header, then the entries (each an
// ACE_HEADER, the mask and the SID).
static_assert(sizeof(ACL) == 8);
typedef struct _ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
} ACE_HEADER;
#define ACCESS_ALLOWED_ACE_TYPE 0
#define ACCESS_DENIED_ACE_TYPE 1
typedef struct _ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
} ACCESS_ALLOWED_ACE;
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 12);

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL GetAce(PACL acl, DWORD index, LPVOID* ace);
BOOL IsValidAcl(PACL acl);

typedef DWORD SECURITY_INFORMATION;
#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u
#define SE_SELF_RELATIVE 0x8000u
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, LPBOOL present, PACL* dacl, LPBOOL defaulted);

// A key's access list replaces the rule of its hive for that key alone (not
// for its subkeys); a NULL access list removes it again. The handle needs
// WRITE_DAC; administrators, the keys' owners, may always open a key for
// READ_CONTROL and WRITE_DAC.
LONG RegSetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor);
// Gives the key's access list as a self-relative descriptor (no list: a
// descriptor without SE_DACL_PRESENT). The handle needs READ_CONTROL.
LONG RegGetKeySecurity(HKEY key, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor, LPDWORD size);

// Tokens: the calling process's own (GetCurrentProcess()), as the machine
// host knows it; TokenUser is the one class answered.
#define TOKEN_QUERY 0x0008u
typedef enum _TOKEN_INFORMATION_CLASS { TokenUser = 1 } TOKEN_INFORMATION_CLASS;
typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES;
typedef struct _TOKEN_USER {
  SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
// ERROR_INSUFFICIENT_BUFFER with *returnLength set when the buffer is short.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                         PDWORD returnLength);
// Whether the calling process's token (token must be null) holds `sid`:
// Everyone, SYSTEM (for SYSTEM), the Administrators (administrators and
// SYSTEM), or its own user.
BOOL CheckTokenMembership(HANDLE token, PSID sid, LPBOOL isMember);

// The owner (creator) of a named event, mutex, semaphore or section; the
// handle needs READ_CONTROL. *descriptor is one block, freed with LocalFree;
// *owner points into it. Answers a Win32 error code.
typedef enum _SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1, SE_KERNEL_OBJECT = 6 } SE_OBJECT_TYPE;
DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);
// The owner and DACL of a file or folder (SE_FILE_OBJECT; OWNER and/or
// DACL_SECURITY_INFORMATION). A protected one is owned by its creator (the
// Administrators group, S-1-5-32-544, when an administrator other than
// SYSTEM made it, as on Windows) and its DACL allows its owner, SYSTEM and
// the Administrators; an unprotected one has a NULL DACL (open to all) and
// the NULL SID (S-1-0-0) for owner. Answers a Win32 error code.
DWORD GetNamedSecurityInfoA(LPCSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);

namespace vandu {
// The rights an access list grants the calling process's identity: the
// entries for Everyone, for INTERACTIVE (any process but SYSTEM's), for
// SYSTEM and for the Administrators (administrators), denied entries
// taking away what they name.
ACCESS_MASK AccessGranted(const void* acl, size_t size);
}  // namespace vandu
