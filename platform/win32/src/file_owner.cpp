// The owner of protected files and folders, and the check that only it, administrators and SYSTEM reach them.
#include "file_owner.h"

#include <sys/xattr.h>

#include "win32/process.h"

namespace vandu {
namespace {

constexpr const char* kOwner = "user.vandu.owner";

bool OwnerOf(const std::string& host, std::string* owner, int dirFd = -1, const std::string& name = {}) {
  char buf[256];
  ssize_t n = detail::GetXattrAt(dirFd, name, host, kOwner, buf, sizeof buf);
  if (n < 0) return false;
  owner->assign(buf, static_cast<size_t>(n));
  return true;
}

DWORD OwnerAccess(const std::string& host, int dirFd, const std::string& name) {
  std::string owner;
  if (!OwnerOf(host, &owner, dirFd, name)) return 0;  // not protected: who asks does not matter
  const Identity& me = CurrentIdentity();
  if (me.admin || me.system) return 0;
  return owner == me.user ? 0 : ERROR_ACCESS_DENIED;
}

std::string Parent(const std::string& host) {
  size_t slash = host.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : host.substr(0, slash);
}

}  // namespace

bool ProtectingDacl(LPSECURITY_ATTRIBUTES sa) {
  if (!sa || !sa->lpSecurityDescriptor) return false;
  auto* sd = static_cast<SECURITY_DESCRIPTOR*>(sa->lpSecurityDescriptor);
  return (sd->Control & SE_DACL_PRESENT) && sd->Dacl != nullptr;
}

bool ParentProtected(const std::string& host) {
  std::string owner;
  return OwnerOf(Parent(host), &owner);
}

bool ParentProtected(const detail::Resolved& r) {
  std::string owner;
  static const std::string kSelf = ".";
  return r.self ? OwnerOf(Parent(r.host), &owner) : OwnerOf(Parent(r.host), &owner, r.dirFd, kSelf);
}

void MarkProtected(const std::string& host, int fd) {
  const std::string& user = CurrentIdentity().user;
  if (fd >= 0)
    fsetxattr(fd, kOwner, user.data(), user.size(), 0);
  else
    setxattr(host.c_str(), kOwner, user.data(), user.size(), 0);
}

DWORD CheckOwnerAccess(const std::string& host) { return OwnerAccess(host, -1, {}); }

DWORD CheckOwnerAccess(const detail::Resolved& r) { return OwnerAccess(r.host, r.ObjectDir(), r.ObjectName()); }

}  // namespace vandu
