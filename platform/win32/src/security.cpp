// Security identifiers and access lists, as the documented binary layouts.
#include <cstdlib>
#include <cstring>

#include "win32/base.h"
#include "win32/process.h"
#include "win32/security.h"

namespace {

// Builds, checks and evaluates Windows SIDs and access lists as packed bytes. A SID is a revision,
// a count, six authority bytes and that many 32-bit values, so two sub-authorities make 16 bytes.
// AddAce appends entries to a list that UsedBytes has walked and bounded, and GetAce relies on the
// same check. AccessGranted walks a raw list on its own, matches each entry's SID against the
// current identity and returns the registry rights that remain.
size_t SidLength(const BYTE* sid) { return 8 + 4u * sid[1]; }

// room is the number of readable bytes at sid. It is tested before any byte is read, and the full
// length before the sub-authorities are.
bool SidMatches(const BYTE* sid, size_t room, BYTE authority, std::initializer_list<DWORD> rids) {
  if (room < 8 || sid[0] != SID_REVISION || sid[1] != rids.size() || SidLength(sid) > room) return false;
  for (int i = 0; i < 5; ++i)
    if (sid[2 + i] != 0) return false;
  // The authority is a big-endian six-byte number, so a small value has five zero bytes and then
  // its own in sid[7].
  if (sid[7] != authority) return false;
  size_t k = 0;
  for (DWORD r : rids) {
    DWORD v;
    std::memcpy(&v, sid + 8 + 4 * k++, 4);
    if (v != r) return false;
  }
  return true;
}

// Whether the SID names a group or account the caller belongs to.
bool Applies(const BYTE* sid, size_t room, const vandu::Identity& me) {
  if (SidMatches(sid, room, 1, {SECURITY_WORLD_RID})) return true;
  if (SidMatches(sid, room, 5, {SECURITY_INTERACTIVE_RID})) return !me.system;
  if (SidMatches(sid, room, 5, {SECURITY_LOCAL_SYSTEM_RID})) return me.system;
  if (SidMatches(sid, room, 5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS})) return me.admin || me.system;
  if (SidMatches(sid, room, 5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS})) return true;
  // Any other SID counts as not the caller's, so AccessGranted ignores its entries, whether they
  // allow or deny.
  return false;
}

// Replaces generic bits with the registry rights they stand for, so that masks can be compared bit
// by bit. GENERIC_READ becomes KEY_READ; GENERIC_EXECUTE is dropped and adds nothing.
ACCESS_MASK Generic(ACCESS_MASK m) {
  if (m & GENERIC_ALL) m |= KEY_ALL_ACCESS;
  if (m & GENERIC_READ) m |= KEY_READ;
  if (m & GENERIC_WRITE) m |= KEY_WRITE;
  return m & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
}

}  // namespace

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD s0, DWORD s1, DWORD s2, DWORD s3,
                              DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (!authority || !sid || count == 0 || count > 8) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  // The caller owns this block and releases it with FreeSid. A count of 2 takes 16 bytes.
  auto* p = static_cast<BYTE*>(std::calloc(1, 8 + 4u * count));
  if (!p) return SetLastError(ERROR_NOT_ENOUGH_MEMORY), FALSE;
  p[0] = SID_REVISION;
  p[1] = count;
  std::memcpy(p + 2, authority->Value, 6);
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  std::memcpy(p + 8, subs, 4u * count);
  *sid = p;
  return TRUE;
}

PVOID FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

DWORD GetLengthSid(PSID sid) { return sid ? static_cast<DWORD>(SidLength(static_cast<BYTE*>(sid))) : 0; }

// Looks only at the revision and count bytes. It cannot know how much memory lies behind the
// pointer, so the caller must supply a whole SID.
BOOL IsValidSid(PSID sid) {
  auto* p = static_cast<BYTE*>(sid);
  return p && p[0] == SID_REVISION && p[1] <= SID_MAX_SUB_AUTHORITIES;
}

BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) return FALSE;
  size_t n = SidLength(static_cast<BYTE*>(a));
  // Equal lengths are required first, so memcmp never reads past the shorter SID.
  return n == SidLength(static_cast<BYTE*>(b)) && std::memcmp(a, b, n) == 0;
}

// Returns the offset just past the last entry, or SIZE_MAX when an entry does not fit in AclSize.
// An empty list gives sizeof(ACL).
static size_t UsedBytes(const ACL* acl) {
  const BYTE* base = reinterpret_cast<const BYTE*>(acl);
  size_t at = sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; ++i) {
    ACE_HEADER h;
    if (at + sizeof h > acl->AclSize) return SIZE_MAX;
    std::memcpy(&h, base + at, sizeof h);
    // An entry smaller than its own header is refused; a size of zero would leave the walk
    // standing still.
    if (h.AceSize < sizeof h || at + h.AceSize > acl->AclSize) return SIZE_MAX;
    at += h.AceSize;
  }
  return at;
}

BOOL IsValidAcl(PACL acl) { return acl && acl->AclRevision == ACL_REVISION && UsedBytes(acl) != SIZE_MAX; }

static BOOL AddAce(PACL acl, DWORD revision, BYTE type, DWORD mask, PSID sid);

// Entries are appended in call order, and AccessGranted lets the first match decide, so a denial
// must be added before the grant it limits.
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_ALLOWED_ACE_TYPE, mask, sid);
}

BOOL AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
  return AddAce(acl, revision, ACCESS_DENIED_ACE_TYPE, mask, sid);
}

static BOOL AddAce(PACL acl, DWORD revision, BYTE type, DWORD mask, PSID sid) {
  if (!IsValidAcl(acl) || revision != ACL_REVISION || !IsValidSid(sid))
    return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  size_t at = UsedBytes(acl);
  size_t sidLen = GetLengthSid(sid);
  // ACCESS_ALLOWED_ACE already contains the SID's first DWORD, which is taken off before the real
  // length is added. A 16-byte SID gives 12 - 4 + 16 = 24, already a multiple of four. Denied
  // entries have the same layout.
  size_t size = (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sidLen + 3) & ~size_t(3);
  if (at + size > acl->AclSize) return SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED), FALSE;
  BYTE* p = reinterpret_cast<BYTE*>(acl) + at;
  ACE_HEADER h{type, 0, static_cast<WORD>(size)};
  std::memset(p, 0, size);
  std::memcpy(p, &h, sizeof h);
  std::memcpy(p + 4, &mask, 4);
  std::memcpy(p + 8, sid, sidLen);
  // Counted last, once the entry's bytes are in place.
  ++acl->AceCount;
  return TRUE;
}

BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
  if (!IsValidAcl(acl) || !ace || index >= acl->AceCount) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  BYTE* base = reinterpret_cast<BYTE*>(acl);
  size_t at = sizeof(ACL);
  // No bounds tests are needed here, because IsValidAcl has walked every entry. The result points
  // into the list itself, not to a copy.
  for (DWORD i = 0; i < index; ++i) {
    ACE_HEADER h;
    std::memcpy(&h, base + at, sizeof h);
    at += h.AceSize;
  }
  *ace = base + at;
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl, LPBOOL defaulted) {
  if (!sd || !present || !dacl) return SetLastError(ERROR_INVALID_PARAMETER), FALSE;
  WORD control = sd->Control;
  *present = (control & SE_DACL_PRESENT) ? TRUE : FALSE;
  if (defaulted) *defaulted = (control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  if (!*present) {
    *dacl = nullptr;
  } else if (control & SE_SELF_RELATIVE) {
    // Self-relative: four 32-bit offsets after the first four bytes.
    DWORD offset;
    // The DACL's offset is the fourth, after owner, group and SACL: 4 + 3 * 4 = 16. A zero offset
    // gives a null DACL while *present stays TRUE.
    std::memcpy(&offset, reinterpret_cast<BYTE*>(sd) + 16, 4);
    *dacl = offset ? reinterpret_cast<PACL>(reinterpret_cast<BYTE*>(sd) + offset) : nullptr;
  } else {
    *dacl = static_cast<PACL>(sd->Dacl);
  }
  return TRUE;
}

ACCESS_MASK vandu::AccessGranted(const void* data, size_t size) {
  if (!data || size < sizeof(ACL)) return 0;
  ACL acl;
  // Copied out, as the headers and masks below are, because data need not be aligned.
  std::memcpy(&acl, data, sizeof acl);
  if (acl.AclSize > size) return 0;
  const vandu::Identity& me = vandu::CurrentIdentity();
  const BYTE* base = static_cast<const BYTE*>(data);
  ACCESS_MASK allowed = 0, denied = 0;
  size_t at = sizeof(ACL);
  for (WORD i = 0; i < acl.AceCount; ++i) {
    ACE_HEADER h;
    if (at + sizeof h > acl.AclSize) break;
    std::memcpy(&h, base + at, sizeof h);
    // Twelve bytes cover the header, the mask and the start of a SID. A malformed entry ends the
    // walk, and rights gathered before it still count.
    if (h.AceSize < 12 || at + h.AceSize > acl.AclSize) break;
    ACCESS_MASK mask;
    std::memcpy(&mask, base + at + 4, 4);
    if (Applies(base + at + 8, h.AceSize - 8, me)) {
      // The first entry to grant or deny a right decides it.
      ACCESS_MASK m = Generic(mask);
      // If KEY_WRITE is denied first and KEY_ALL_ACCESS allowed next, the result is KEY_ALL_ACCESS
      // without the KEY_WRITE bits. In the reverse order everything is granted.
      if (h.AceType == ACCESS_ALLOWED_ACE_TYPE) allowed |= m & ~denied;
      if (h.AceType == ACCESS_DENIED_ACE_TYPE) denied |= m & ~allowed;
    }
    at += h.AceSize;
  }
  return allowed;
}
