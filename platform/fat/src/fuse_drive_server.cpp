// Registers the FUSE front end as the drive server when its library loads.
#include "fat/drive_hook.h"
#include "fat/drive_server.h"

namespace vandu::fat {
namespace {

const DriveServer kFuseServer{MountFatDrive, LockFatDrive, UnlockFatDrive, DismountFatDrive, SetFatDriveLabelStatus};

[[maybe_unused]] const bool g_registered = (RegisterDriveServer(&kFuseServer), true);

}  // namespace
}  // namespace vandu::fat
