// Disk requests of a volume device.
#pragma once
#include "mountmgr.h"
#include "ntdddisk.h"
#include "ntddk.h"

// What the disk requests read of a volume.
struct VDISK_DISK_VIEW {
  LONGLONG dataSize;
  LONGLONG cylinders;
  bool removable;
  bool readOnly;
  LONG drive;
};

// Answers one disk request; sets the IRP's Information and returns its status.
NTSTATUS vdisk_disk_request(PIRP irp, const VDISK_DISK_VIEW& volume);
