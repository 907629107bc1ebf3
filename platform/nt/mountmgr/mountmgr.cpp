// mountmgr: the machine's mount manager. A volume's drive-letter mount point
// becomes a drive of the machine's drive table, which every process sees
// (GetLogicalDrives, GetDriveType); the point's removal takes it away.
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "win32/files.h"
#include "win32/machine.h"
// after the user-mode headers, whose definitions it shares
#include "ntddk.h"
#include "mountmgr.h"

namespace {

PDEVICE_OBJECT g_device;

// The letter of "\DosDevices\X:" (or "\??\X:"); 0 for any other name.
char DriveLetter(const uint8_t* name, USHORT bytes) {
  std::u16string s(reinterpret_cast<const char16_t*>(name), bytes / 2);
  for (std::u16string prefix : {u"\\DosDevices\\", u"\\??\\"})
    if (s.size() == prefix.size() + 2 && s.compare(0, prefix.size(), prefix) == 0 && s.back() == u':') {
      char16_t c = s[prefix.size()];
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      return c >= u'A' && c <= u'Z' ? static_cast<char>(c) : 0;
    }
  return 0;
}

std::string DriveFolder(char letter) { return vandu::MachinePath(std::string("drives/") + letter); }

NTSTATUS CreatePoint(const uint8_t* in, ULONG length) {
  MOUNTMGR_CREATE_POINT_INPUT p;
  if (length < sizeof p) return STATUS_INVALID_PARAMETER;
  std::memcpy(&p, in, sizeof p);
  if (ULONG(p.SymbolicLinkNameOffset) + p.SymbolicLinkNameLength > length ||
      ULONG(p.DeviceNameOffset) + p.DeviceNameLength > length)
    return STATUS_INVALID_PARAMETER;
  char letter = DriveLetter(in + p.SymbolicLinkNameOffset, p.SymbolicLinkNameLength);
  if (!letter) return STATUS_INVALID_PARAMETER;
  if (vandu::FindDrive(letter)) return STATUS_OBJECT_NAME_COLLISION;
  std::u16string device(reinterpret_cast<const char16_t*>(in + p.DeviceNameOffset), p.DeviceNameLength / 2);
  UNICODE_STRING name{p.DeviceNameLength, p.DeviceNameLength, device.data()};
  PFILE_OBJECT file;
  PDEVICE_OBJECT target;
  if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, 0, &file, &target))) return STATUS_OBJECT_NAME_NOT_FOUND;
  const bool removable = target->Characteristics & FILE_REMOVABLE_MEDIA;
  const bool readOnly = target->Characteristics & FILE_READ_ONLY_DEVICE;
  ObDereferenceObject(file);
  vandu::DriveInfo d;
  d.letter = letter;
  d.hostRoot = DriveFolder(letter);
  d.type = removable ? DRIVE_REMOVABLE : DRIVE_FIXED;
  // The open above mounts the volume's file system, which serves the drive
  // at its folder. A volume none took stays raw: its letter never leads to
  // a plain host folder, where what is written would bypass the volume.
  d.fsName = vandu::kRawFsName;
  if (std::optional<vandu::DriveInfo> served = vandu::FindDrive(letter)) {
    d.hostRoot = served->hostRoot;
    d.fsName = served->fsName;
    d.label = served->label;
    d.serial = served->serial;
  }
  d.readOnly = readOnly;
  vandu::RecordMountPoint(letter);
  return vandu::AddDrive(d) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS DeletePoints(const uint8_t* in, ULONG length) {
  MOUNTMGR_MOUNT_POINT p;
  if (length < sizeof p) return STATUS_INVALID_PARAMETER;
  std::memcpy(&p, in, sizeof p);
  if (p.SymbolicLinkNameOffset + ULONG(p.SymbolicLinkNameLength) > length) return STATUS_INVALID_PARAMETER;
  char letter = DriveLetter(in + p.SymbolicLinkNameOffset, p.SymbolicLinkNameLength);
  if (!letter || !vandu::FindDrive(letter)) return STATUS_OBJECT_NAME_NOT_FOUND;
  vandu::RemoveDrive(letter);
  ::rmdir(DriveFolder(letter).c_str());  // only when nothing was left in it
  vandu::ForgetMountPoint(letter);
  return STATUS_SUCCESS;
}

NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS st = STATUS_SUCCESS;
  if (sl->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
    const auto* in = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    const ULONG length = sl->Parameters.DeviceIoControl.InputBufferLength;
    switch (sl->Parameters.DeviceIoControl.IoControlCode) {
      case IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION: break;
      case IOCTL_MOUNTMGR_CREATE_POINT: st = CreatePoint(in, length); break;
      case IOCTL_MOUNTMGR_DELETE_POINTS: st = DeletePoints(in, length); break;
      default: st = STATUS_INVALID_DEVICE_REQUEST; break;
    }
  }
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return st;
}

void Unload(PDRIVER_OBJECT) {
  if (g_device) IoDeleteDevice(g_device);
  g_device = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (UCHAR m : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL})
    driver->MajorFunction[m] = Dispatch;
  driver->DriverUnload = Unload;
  // Loaded once as a host starts: no point of this host exists yet.
  vandu::ClearDeadMountPoints();
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\MountPointManager");
  NTSTATUS st = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_device);
  if (NT_SUCCESS(st)) g_device->Flags &= ~DO_DEVICE_INITIALIZING;
  return st;
}
