// The calling process's token and the owners of named objects, as the
// machine host knows them.
#include <cstdlib>
#include <cstring>

#include "win32/kobject.h"
#include "sync_internal.h"
#include "win32/hostcall.h"
#include "win32/process.h"
#include "win32/security.h"

namespace {

// Answers token and ownership queries with what the machine host knows. The token object carries
// no data: GetTokenInformation only checks the handle's type, then asks the host for the user SID.
// CheckTokenMembership settles three well-known SIDs from CurrentIdentity and compares others with
// that user SID. Returned SIDs are copied right behind the structure that points to them, so each
// result is a single block.
enum : uint32_t {
  kObjOwner = 0x0106,
  kObjTokenUser = 0x0107,
};

class TokenObject : public vandu::KObject {
 public:
  const char* TypeName() const override { return "Token"; }
};

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  if (!token) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  (void)access;
  // Compared by value with what GetCurrentProcess returns; other handles are refused.
  if (process != GetCurrentProcess()) return SetLastError(ERROR_NOT_SUPPORTED), FALSE;
  *token = vandu::InsertHandle(std::make_shared<TokenObject>());
  return *token ? TRUE : FALSE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, LPVOID info, DWORD length,
                         PDWORD returnLength) {
  if (!vandu::LookupHandleAs<TokenObject>(token)) return SetLastError(ERROR_INVALID_HANDLE), FALSE;
  if (infoClass != TokenUser || !returnLength) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  vandu::hostcall::Reply r;
  if (!vandu::hostcall::Call(kObjTokenUser, {}, &r)) return FALSE;
  if (r.status != ERROR_SUCCESS) return SetLastError(r.status), FALSE;
  const std::string sid = vandu::wire::Reader(r.body).Str();
  // The size is stored before the buffer is checked, so a caller can pass a null info, read the
  // size and call again. A 12-byte SID needs sizeof(TOKEN_USER) + 12.
  const DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER) + sid.size());
  *returnLength = need;
  if (!info || length < need) return SetLastError(ERROR_INSUFFICIENT_BUFFER), FALSE;
  auto* user = static_cast<TOKEN_USER*>(info);
  BYTE* sidAt = static_cast<BYTE*>(info) + sizeof(TOKEN_USER);
  std::memcpy(sidAt, sid.data(), sid.size());
  // Points into the caller's own buffer, so the SID lives only as long as that buffer.
  user->User.Sid = sidAt;
  user->User.Attributes = 0;
  return TRUE;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, LPBOOL isMember) {
  if (token || !sid || !isMember || !IsValidSid(sid)) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  const auto* s = static_cast<const SID*>(sid);
  const BYTE authority = s->IdentifierAuthority.Value[5];
  const vandu::Identity& me = vandu::CurrentIdentity();
  // The count must match as well as each value: S-1-5-32-544 matches {32, 544}, but S-1-5-32 fails
  // on the count.
  auto is = [&](BYTE a, std::initializer_list<DWORD> rids) {
    if (authority != a || s->SubAuthorityCount != rids.size()) return false;
    size_t i = 0;
    for (DWORD r : rids)
      if (s->SubAuthority[i++] != r) return false;
    return true;
  };
  if (is(1, {SECURITY_WORLD_RID})) return *isMember = TRUE, TRUE;
  if (is(5, {SECURITY_LOCAL_SYSTEM_RID})) return *isMember = me.system, TRUE;
  if (is(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS})) return *isMember = me.admin || me.system, TRUE;
  // Read back as a TOKEN_USER, which holds a pointer, hence the alignment. A SID takes at most 68
  // bytes, so it fits behind the structure.
  alignas(8) BYTE buf[128];
  HANDLE own = nullptr;
  DWORD n = 0;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return FALSE;
  const BOOL ok = GetTokenInformation(own, TokenUser, buf, sizeof buf, &n);
  // Closed before the result is looked at, so the handle is released on failure too.
  CloseHandle(own);
  if (!ok) return FALSE;
  *isMember = EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, sid);
  return TRUE;
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                      PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (type != SE_KERNEL_OBJECT || info != OWNER_SECURITY_INFORMATION || !owner || !descriptor || group || dacl || sacl)
    return ERROR_INVALID_PARAMETER;
  auto obj = vandu::LookupHandleAs<vandu::RemoteObject>(handle);
  if (!obj) return ERROR_INVALID_HANDLE;
  vandu::hostcall::Reply r;
  // This function returns its error code, so a failed call's code is fetched from GetLastError.
  if (!vandu::hostcall::CallOn(obj->generation, kObjOwner, vandu::wire::Writer().U64(obj->id).str(), &r, {}, false))
    return GetLastError();
  if (r.status != ERROR_SUCCESS) return r.status;
  const std::string sid = vandu::wire::Reader(r.body).Str();
  // Descriptor and SID share one block that passes to the caller: *owner points inside it and dies
  // with *descriptor. The zero fill leaves the fields not set below empty.
  auto* block = static_cast<BYTE*>(std::calloc(1, sizeof(SECURITY_DESCRIPTOR) + sid.size()));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* sd = reinterpret_cast<SECURITY_DESCRIPTOR*>(block);
  sd->Revision = SECURITY_DESCRIPTOR_REVISION;
  BYTE* sidAt = block + sizeof(SECURITY_DESCRIPTOR);
  std::memcpy(sidAt, sid.data(), sid.size());
  sd->Owner = sidAt;
  *owner = sidAt;
  *descriptor = sd;
  return ERROR_SUCCESS;
}
