// The owner of protected files and folders, and the check that only it, administrators and SYSTEM reach them.
#include "file_owner.h"

#include <sys/xattr.h>

#include <cstdlib>
#include <cstring>

#include "win32/hostcall.h"
#include "win32/process.h"
#include "win32/security.h"

namespace vandu {
namespace {

// Records who owns a protected object in extended attributes and checks callers against that
// record. MarkProtected writes the record; OwnerOf reads it, and OwnerAccess builds the access
// decision on it for the public checks. An object without a record is open to all callers as far
// as these checks go. GetNamedSecurityInfoA presents the same record as a Win32 owner and access
// list.
constexpr const char* kOwner = "user.vandu.owner";
constexpr const char* kOwnerAdmin = "user.vandu.owner.admin";  // "1": made by an administrator

// Returns false when no owner could be read. By default it goes by host path; a dirFd of 0 or more
// reads name within that folder instead.
bool OwnerOf(const std::string& host, std::string* owner, int dirFd = -1, const std::string& name = {}) {
  char buf[256];
  ssize_t n = detail::GetXattrAt(dirFd, name, host, kOwner, buf, sizeof buf);
  if (n < 0) return false;
  // The stored value has no terminating zero, so its length comes from the call.
  owner->assign(buf, static_cast<size_t>(n));
  return true;
}

DWORD OwnerAccess(const std::string& host, int dirFd, const std::string& name) {
  std::string owner;
  if (!OwnerOf(host, &owner, dirFd, name)) return 0;  // not protected: who asks does not matter
  const Identity& me = CurrentIdentity();
  // Administrators and SYSTEM pass before names are compared, whoever the owner is.
  if (me.admin || me.system) return 0;
  return owner == me.user ? 0 : ERROR_ACCESS_DENIED;
}

// Always yields a folder that can be opened: "/a/b" gives "/a", while "/a" and a name without a
// slash give "/".
std::string Parent(const std::string& host) {
  size_t slash = host.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : host.substr(0, slash);
}

}  // namespace

bool ProtectingDacl(LPSECURITY_ATTRIBUTES sa) {
  if (!sa || !sa->lpSecurityDescriptor) return false;
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
  // A list that is present but null grants access to everyone in Win32, so it does not count as
  // protecting. The entries themselves are not looked at.
  return (sd->Control & SE_DACL_PRESENT) && sd->Dacl != nullptr;
}

bool ParentProtected(const std::string& host) {
  std::string owner;
  return OwnerOf(Parent(host), &owner);
}

bool ParentProtected(const detail::Resolved& r) {
  std::string owner;
  static const std::string kSelf = ".";
  // "." within r.dirFd names the open parent folder itself; for r.self the parent is found by
  // path.
  return r.self ? OwnerOf(Parent(r.host), &owner) : OwnerOf(Parent(r.host), &owner, r.dirFd, kSelf);
}

void MarkProtected(const std::string& host, int fd) {
  const Identity& me = CurrentIdentity();
  const std::string& user = me.user;
  // SYSTEM is left out even when it also counts as administrator, so the Administrators group is
  // reported as owner only for other administrators.
  const bool admin = me.admin && !me.system;
  if (fd >= 0) {
    fsetxattr(fd, kOwner, user.data(), user.size(), 0);
    if (admin) fsetxattr(fd, kOwnerAdmin, "1", 1, 0);
  } else {
    setxattr(host.c_str(), kOwner, user.data(), user.size(), 0);
    if (admin) setxattr(host.c_str(), kOwnerAdmin, "1", 1, 0);
  }
}

// On false, neither output has been written.
bool ProtectedOwner(const std::string& host, std::string* owner, bool* byAdministrator) {
  if (!OwnerOf(host, owner)) return false;
  char flag = 0;
  *byAdministrator = getxattr(host.c_str(), kOwnerAdmin, &flag, 1) == 1 && flag == '1';
  return true;
}

DWORD CheckOwnerAccess(const std::string& host) { return OwnerAccess(host, -1, {}); }

DWORD CheckOwnerAccess(const detail::Resolved& r) { return OwnerAccess(r.host, r.ObjectDir(), r.ObjectName()); }

namespace detail {

// Builds a binary SID: revision, count of rids, a six-byte authority with its low byte last, then
// each rid little-endian. Authority 5 with {32, 544} gives 01 02 00 00 00 00 00 05 20 00 00 00 20
// 02 00 00, the Administrators group.
std::string SidBytes(uint8_t authority, std::initializer_list<uint32_t> rids) {
  std::string sid(8, '\0');
  sid[0] = 1;
  sid[1] = static_cast<char>(rids.size());
  sid[7] = static_cast<char>(authority);
  for (uint32_t r : rids)
    for (int i = 0; i < 4; ++i) sid.push_back(static_cast<char>(r >> (8 * i)));
  return sid;
}

// The SID the host gives a user name, or "" with the error in *error.
std::string UserSid(const std::string& user, DWORD* error) {
  // S-1-5-18 is fixed, so no host call is needed.
  if (user == "SYSTEM") return SidBytes(5, {18});
  hostcall::Reply r;
  if (!hostcall::Call(0x0108, wire::Writer().Str(user).str(), &r)) {
    *error = GetLastError();
    return {};
  }
  if (r.status != ERROR_SUCCESS) {
    *error = r.status;
    return {};
  }
  return wire::Reader(r.body).Str();
}

}  // namespace detail

// Checks the folder that would receive the entry, since the entry itself need not exist yet.
DWORD CheckCreateAccess(const detail::Resolved& r) {
  static const std::string kSelf = ".";
  return r.self ? OwnerAccess(Parent(r.host), -1, {}) : OwnerAccess(Parent(r.host), r.dirFd, kSelf);
}

}  // namespace vandu

DWORD GetNamedSecurityInfoA(LPCSTR name, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  constexpr SECURITY_INFORMATION kKnown = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  // Only owner and access list can be asked for, each with its output pointer; group and sacl must
  // be null.
  if (!name || type != SE_FILE_OBJECT || !info || (info & ~kKnown) || group || sacl || !descriptor ||
      ((info & OWNER_SECURITY_INFORMATION) && !owner) || ((info & DACL_SECURITY_INFORMATION) && !dacl))
    return ERROR_INVALID_PARAMETER;
  vandu::detail::WideArg wide(name);
  vandu::detail::Resolved r;
  if (DWORD e = vandu::detail::Resolve(wide.value, r)) return e;
  if (!r.exists) return r.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  std::string user;
  bool byAdministrator = false;
  const bool isProtected = vandu::ProtectedOwner(r.host, &user, &byAdministrator);
  // S-1-0-0, nobody, stands as owner of an object that is not protected.
  std::string ownerSid = vandu::detail::SidBytes(0, {0});
  if (isProtected && byAdministrator) {
    ownerSid = vandu::detail::SidBytes(5, {32, 544});
  } else if (isProtected) {
    DWORD error = ERROR_SUCCESS;
    ownerSid = vandu::detail::UserSid(user, &error);
    if (ownerSid.empty()) return error;
  }
  // The access list of a protected object: its owner, SYSTEM, the Administrators.
  const std::string aces[] = {ownerSid, vandu::detail::SidBytes(5, {18}), vandu::detail::SidBytes(5, {32, 544})};
  DWORD aclSize = sizeof(ACL);
  // The ACE structure already contains the first DWORD of its SID, which is subtracted to avoid
  // counting it twice. With Win32's sizes and an administrator's object: 8 + 24 + 20 + 24 = 76
  // bytes.
  for (const auto& sid : aces) aclSize += static_cast<DWORD>(sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + sid.size());
  // Descriptor, owner SID and access list share one block, so *owner and *dacl point into
  // *descriptor and live only as long as it does.
  auto* block = static_cast<BYTE*>(std::calloc(1, sizeof(SECURITY_DESCRIPTOR) + ownerSid.size() + aclSize));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* sd = reinterpret_cast<SECURITY_DESCRIPTOR*>(block);
  sd->Revision = SECURITY_DESCRIPTOR_REVISION;
  BYTE* sidAt = block + sizeof(SECURITY_DESCRIPTOR);
  std::memcpy(sidAt, ownerSid.data(), ownerSid.size());
  sd->Owner = sidAt;
  // Set in both cases: for an unprotected object Dacl stays null from calloc, which in Win32 means
  // full access for everyone.
  sd->Control = SE_DACL_PRESENT;
  if (isProtected) {
    auto* acl = reinterpret_cast<PACL>(sidAt + ownerSid.size());
    InitializeAcl(acl, aclSize, ACL_REVISION);
    for (const auto& sid : aces) AddAccessAllowedAce(acl, ACL_REVISION, 0x001F01FFu, const_cast<char*>(sid.data()));
    sd->Dacl = acl;
  }
  if (owner) *owner = sd->Owner;
  if (dacl) *dacl = static_cast<PACL>(sd->Dacl);
  *descriptor = sd;
  return ERROR_SUCCESS;
}
