// Private folders: made new for their owner, administrators and SYSTEM, or taken only when already the caller's.
#include "PrivateFolder.h"

#include "win32/security.h"

namespace {

// The calling user's SID into buf.
PSID CallerSid(BYTE* buf, DWORD room) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD n = 0;
  const BOOL ok = GetTokenInformation(token, TokenUser, buf, room, &n);
  CloseHandle(token);
  return ok ? reinterpret_cast<TOKEN_USER*>(buf)->User.Sid : nullptr;
}

}  // namespace

BOOL IsOwnPrivateFolder(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return FALSE;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoA(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return FALSE;
  alignas(8) BYTE buf[128];
  const PSID me = CallerSid(buf, sizeof buf);
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  BOOL admin = FALSE;
  BOOL own = dacl && me && EqualSid(owner, me);
  if (!own && dacl &&
      AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                               &admins)) {
    own = EqualSid(owner, admins) && CheckTokenMembership(nullptr, admins, &admin) && admin;
    FreeSid(admins);
  }
  LocalFree(sd);
  return own;
}

BOOL MakePrivateFolder(const char* path, bool* created) {
  if (created) *created = false;
  ACL dacl;
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  InitializeAcl(&dacl, sizeof dacl, ACL_REVISION);
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&sd, TRUE, &dacl, FALSE);
  if (CreateDirectoryA(path, &sa)) {
    if (created) *created = true;
    return TRUE;
  }
  const DWORD made = GetLastError();
  if (made != ERROR_ALREADY_EXISTS) return FALSE;
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  if (IsOwnPrivateFolder(path)) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return TRUE;
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
