// File-system drivers: registration, mounting a volume and the file-system
// control requests, as the I/O manager offers them.
//
// A disk device with the FILE_VIRTUAL_VOLUME characteristic gets a volume
// parameter block (VPB). When such a volume is opened and no file system is
// mounted on it, the I/O manager sends IRP_MJ_FILE_SYSTEM_CONTROL /
// IRP_MN_MOUNT_VOLUME to each registered file system in turn (loading the
// machine's file-system drivers first when none is registered) until one
// takes the volume: that one sets Vpb->DeviceObject to its own device for
// the volume, and opens of the volume go to that device from then on. None
// taking it leaves the volume raw: opens reach the disk device itself. Other
// disk devices of the machine (the simulated key devices) stay raw.
//
// A control code of device type FILE_DEVICE_FILE_SYSTEM (FSCTL_...) sent to
// an open volume arrives as IRP_MJ_FILE_SYSTEM_CONTROL / IRP_MN_USER_FS_REQUEST
// with Parameters.FileSystemControl.
#pragma once
#include "ntddk.h"

#define IRP_MN_USER_FS_REQUEST 0x00
#define IRP_MN_MOUNT_VOLUME 0x01

#define FSCTL_LOCK_VOLUME 0x00090018u
#define FSCTL_UNLOCK_VOLUME 0x0009001Cu
#define FSCTL_DISMOUNT_VOLUME 0x00090020u

#define STATUS_UNRECOGNIZED_VOLUME ((NTSTATUS)0xC000014FL)
#define STATUS_NOT_LOCKED ((NTSTATUS)0xC000002AL)

#define VPB_MOUNTED 0x0001
#define VPB_LOCKED 0x0002

typedef struct _VPB {
  SHORT Type;
  SHORT Size;
  USHORT Flags;
  PDEVICE_OBJECT DeviceObject;  // the file system's device for the volume
  PDEVICE_OBJECT RealDevice;    // the disk device
  ULONG ReferenceCount;
} VPB, *PVPB;

// A file system's control device enters or leaves the list of file systems
// that mounts are offered to.
void IoRegisterFileSystem(PDEVICE_OBJECT device);
void IoUnregisterFileSystem(PDEVICE_OBJECT device);

// Guards the VPBs' flags and devices; a file system that dismounts clears
// VPB_MOUNTED under it.
void IoAcquireVpbSpinLock(PKIRQL irql);
void IoReleaseVpbSpinLock(KIRQL irql);

// A file object on `device` without an open request: a file system's way to
// send requests to the disk under a volume. Released with ObDereferenceObject.
PFILE_OBJECT IoCreateStreamFileObject(PFILE_OBJECT file, PDEVICE_OBJECT device);
