// What the virtual-disk driver needs of the machine beyond the kernel layer:
// the image file's times set back, and the identity of the requesting process.
#pragma once
#include "ntddk.h"

namespace vdisk_platform {

// Sets the last-access and last-write times of the file named by an NT path
// ("\??\X:\..."); STATUS_OBJECT_NAME_INVALID when the path names no file.
NTSTATUS SetFileTimes(PCWSTR ntPath, const FILE_BASIC_INFORMATION& times);

// Whether the process that issued the current request runs as LocalSystem
// or as an administrator (requests of the host itself count as such).
bool RequestorIsPrivileged();

// Keeps memory that holds secrets out of swap (and out of core dumps).
bool LockSecret(void* p, size_t n);

}  // namespace vdisk_platform
