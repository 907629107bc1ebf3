// Folders private to the calling user: made new with an access list for
// their owner, administrators and SYSTEM; one that exists already is taken
// only when it is the caller's own private folder.
#pragma once
#include <string>

#include <windows.h>

// Makes `path` private to the caller, or keeps it when it exists and is
// already the caller's private folder (owned by the caller, or by the
// Administrators when the caller is one, with a DACL that is present and
// not NULL). FALSE otherwise, with ERROR_ACCESS_DENIED for a folder someone
// else made or left open, ERROR_DIRECTORY for a file of that name.
// *created (when given) tells whether this call made it.
BOOL MakePrivateFolder(const char* path, bool* created = nullptr);

// Whether `path` is a folder private to the caller (as above).
BOOL IsOwnPrivateFolder(const char* path);
