// SetTwoGroupKeyAccess: the uninstall key's access list of INTERACTIVE and Administrators.
#include "KeyAccess.h"

#include <vector>

// Replaces the key's access list with two allow entries, giving `mask` to INTERACTIVE and to
// Administrators; nobody else is granted access by it. The key must exist. FALSE means a step
// failed.
BOOL SetTwoGroupKeyAccess(HKEY root, const char* name, DWORD mask) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, name, 0, WRITE_DAC, &key) != ERROR_SUCCESS) return FALSE;
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID interactive = nullptr, admins = nullptr;
  BOOL ok =
      AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &interactive) &&
      AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins);
  if (ok) {
    // 24 is the 8-byte list header plus 8 bytes for each entry ahead of its SID; with SIDs of 12
    // and 16 bytes the list takes 52. The descriptor only points to it, so it must outlive
    // RegSetKeySecurity.
    std::vector<BYTE> acl(24 + GetLengthSid(interactive) + GetLengthSid(admins));
    auto* list = reinterpret_cast<PACL>(acl.data());
    SECURITY_DESCRIPTOR sd;
    ok = InitializeAcl(list, static_cast<DWORD>(acl.size()), ACL_REVISION) &&
         AddAccessAllowedAce(list, ACL_REVISION, mask, interactive) &&
         AddAccessAllowedAce(list, ACL_REVISION, mask, admins) &&
         InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&sd, TRUE, list, FALSE) &&
         RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &sd) == ERROR_SUCCESS;
  }
  if (interactive) FreeSid(interactive);
  if (admins) FreeSid(admins);
  RegCloseKey(key);
  return ok;
}
