// Named objects private to the calling user: made for the user and SYSTEM, taken only if the user made them.
#include "keycore/PrivateObject.h"

#include <cstring>

namespace keycore {

namespace {

// The calling user's SID into buf (room bytes).
bool CallerSid(BYTE* buf, DWORD room, PSID* sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD n = 0;
  const BOOL ok = GetTokenInformation(token, TokenUser, buf, room, &n);
  CloseHandle(token);
  if (!ok) return false;
  *sid = reinterpret_cast<TOKEN_USER*>(buf)->User.Sid;
  return true;
}

}  // namespace

PrivateAttributes::PrivateAttributes() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID user = nullptr;
  auto* acl = reinterpret_cast<PACL>(m_acl);
  m_ok = CallerSid(m_user, sizeof m_user, &user) &&
         AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &m_system) &&
         InitializeAcl(acl, sizeof m_acl, ACL_REVISION) && AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, user) &&
         AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, m_system) &&
         InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&m_sd, TRUE, acl, FALSE);
  m_sa.nLength = sizeof m_sa;
  m_sa.lpSecurityDescriptor = &m_sd;
  m_sa.bInheritHandle = FALSE;
}

PrivateAttributes::~PrivateAttributes() {
  if (m_system) FreeSid(m_system);
}

bool OwnedByCaller(HANDLE object) {
  alignas(8) BYTE buf[128];
  PSID me = nullptr;
  if (!CallerSid(buf, sizeof buf, &me)) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
      ERROR_SUCCESS)
    return false;
  const bool same = EqualSid(owner, me);
  LocalFree(sd);
  return same;
}

HANDLE KeepIfOwn(HANDLE made) {
  if (!made) return nullptr;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return made;
  if (OwnedByCaller(made)) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return made;
  }
  CloseHandle(made);
  SetLastError(ERROR_ACCESS_DENIED);
  return nullptr;
}

}  // namespace keycore
