// Protected files and folders: the owner recorded at creation (extended
// attribute user.vandu.owner) and the rule that only it, administrators and
// SYSTEM reach them.
#pragma once
#include <string>

#include "path_internal.h"
#include "win32/sync.h"
#include "win32/types.h"

namespace vandu {

// A security descriptor with a DACL that is present and not NULL.
bool ProtectingDacl(LPSECURITY_ATTRIBUTES sa);
// Whether the folder that holds `host` is protected.
bool ParentProtected(const std::string& host);
bool ParentProtected(const detail::Resolved& r);
// Records the caller as the owner of a new object (fd, or the path when < 0).
void MarkProtected(const std::string& host, int fd);
// The recorded owner of a protected object, and whether an administrator
// (not SYSTEM) made it; false when the object is not protected.
bool ProtectedOwner(const std::string& host, std::string* owner, bool* byAdministrator);
// 0, or ERROR_ACCESS_DENIED when the object is protected and the caller is
// neither its owner, an administrator nor SYSTEM.
DWORD CheckOwnerAccess(const std::string& host);
DWORD CheckOwnerAccess(const detail::Resolved& r);
// 0, or ERROR_ACCESS_DENIED when the folder that is to hold the new name
// `r` is protected and the caller is neither its owner, an administrator
// nor SYSTEM: nobody else makes files or folders in it.
DWORD CheckCreateAccess(const detail::Resolved& r);

}  // namespace vandu
