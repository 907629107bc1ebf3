// The machine host's hook between volume devices and drive letters: a
// volume with a FAT boot sector that gets a letter is served at the drive's
// folder until it is dismounted.
#pragma once
#include <memory>

#include "fat/sector_device.h"
#include "win32/types.h"

namespace vandu::fat {

// Mounts the volume's file system as drive `letter` and records its file
// system name, label and serial in the drive table. FALSE with the last
// error: ERROR_UNRECOGNIZED_VOLUME when the boot sector is not FAT's,
// ERROR_ALREADY_EXISTS when the letter is served already.
BOOL MountFatDrive(std::shared_ptr<SectorDevice> device, char letter);
// FSCTL_LOCK_VOLUME: flushes and refuses new opens; FALSE with
// ERROR_ACCESS_DENIED while a file on the drive is open.
BOOL LockFatDrive(char letter);
BOOL UnlockFatDrive(char letter);
// FSCTL_DISMOUNT_VOLUME or the volume's removal: flushes everything, then
// stops serving the folder.
BOOL DismountFatDrive(char letter);
bool FatDriveMounted(char letter);

}  // namespace vandu::fat
