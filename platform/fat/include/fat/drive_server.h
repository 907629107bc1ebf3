// What serves the files of mounted FAT volumes at their drive letters. The
// file-system driver (fatfs) reaches it only through this table, so that the
// driver links the FAT engine alone: the server (the FUSE front end,
// fat/drive_hook.h) registers itself when its library is loaded, which the
// I/O manager does before it loads the driver.
#pragma once
#include <memory>
#include <string_view>

#include "fat/sector_device.h"
#include "win32/types.h"

namespace vandu::fat {

struct DriveServer {
  // As MountFatDrive, LockFatDrive, UnlockFatDrive and DismountFatDrive
  // (FALSE with the last error), and SetFatDriveLabelStatus (an NTSTATUS).
  BOOL (*mount)(std::shared_ptr<SectorDevice> device, char letter);
  BOOL (*lock)(char letter);
  BOOL (*unlock)(char letter);
  BOOL (*dismount)(char letter);
  LONG (*setLabel)(char letter, std::u16string_view label);
};

// The server in this process, or null when none has registered.
const DriveServer* RegisteredDriveServer();
void RegisterDriveServer(const DriveServer* server);

}  // namespace vandu::fat
