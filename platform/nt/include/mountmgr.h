// The mount manager's requests and the mounted-device queries it sends to
// volumes, with the layouts the system's mount-manager interface defines.
#pragma once
#include "ntddk.h"

enum : ULONG {
  IOCTL_MOUNTDEV_QUERY_UNIQUE_ID = 0x4D0000,
  IOCTL_MOUNTDEV_QUERY_DEVICE_NAME = 0x4D0008,
  IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME = 0x4D000C,
  IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION = 0x6D402C,
  IOCTL_MOUNTMGR_CREATE_POINT = 0x6DC000,
  IOCTL_MOUNTMGR_DELETE_POINTS = 0x6DC004,
};

struct MOUNTMGR_CREATE_POINT_INPUT {
  USHORT SymbolicLinkNameOffset;
  USHORT SymbolicLinkNameLength;
  USHORT DeviceNameOffset;
  USHORT DeviceNameLength;
};
static_assert(sizeof(MOUNTMGR_CREATE_POINT_INPUT) == 8);

struct MOUNTMGR_MOUNT_POINT {
  ULONG SymbolicLinkNameOffset;
  USHORT SymbolicLinkNameLength;
  USHORT Reserved1;
  ULONG UniqueIdOffset;
  USHORT UniqueIdLength;
  USHORT Reserved2;
  ULONG DeviceNameOffset;
  USHORT DeviceNameLength;
  USHORT Reserved3;
};
static_assert(sizeof(MOUNTMGR_MOUNT_POINT) == 24);
