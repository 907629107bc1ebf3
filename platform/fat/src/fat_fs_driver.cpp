// fatfs: the FAT file system as a file-system driver of the machine's I/O
// manager. It registers itself; every virtual volume is offered to it when
// first opened; it takes the volumes with a FAT boot sector and serves each
// at its drive letter through the drive server (fat/drive_server.h). On a
// volume it answers the lock, unlock and dismount requests and the label
// request, and passes the volume's other requests down to the disk.
#include <cstring>
#include <string>

#include "fat/drive_server.h"
#include "fat/volume_device.h"
#include "win32/codepage.h"
#include "win32/base.h"
#include "win32/errors.h"
#include "win32/volume_control.h"
// after the user-mode headers, whose definitions it shares
#include "mountmgr.h"
#include "ntifs.h"

namespace {

// The extension of the file system's device for one volume.
struct FAT_VOLUME {
  PDEVICE_OBJECT disk;  // referenced until the dismount
  PVPB vpb;
  char letter;
  const vandu::fat::DriveServer* server;  // serves the volume at its letter
  volatile LONG opens;                    // open files of the volume through the I/O manager
  volatile LONG dismounted;
  PFILE_OBJECT locker;  // the file that holds the lock
};

PDRIVER_OBJECT g_driver;
PDEVICE_OBJECT g_control;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// The letter of the disk's drive link, as the disk suggests it; 0 when it
// has none (such a volume is left raw: the drive's folder is named by it).
char SuggestedLetter(PDEVICE_OBJECT disk) {
  uint8_t out[64] = {};
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, disk, nullptr, 0, out, sizeof out,
                                           FALSE, &done, &iosb);
  if (!irp) return 0;
  NTSTATUS st = IoCallDriver(disk, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  if (!NT_SUCCESS(st)) return 0;
  USHORT bytes;
  std::memcpy(&bytes, out + 2, 2);
  if (bytes > sizeof out - 4 || bytes < 4) return 0;
  std::u16string name(bytes / 2, u'\0');
  std::memcpy(name.data(), out + 4, bytes);
  const std::u16string prefix = u"\\DosDevices\\";
  if (name.size() != prefix.size() + 2 || name.compare(0, prefix.size(), prefix) != 0 || name.back() != u':') return 0;
  const char16_t c = name[prefix.size()];
  return c >= u'A' && c <= u'Z' ? static_cast<char>(c) : 0;
}

NTSTATUS Mount(PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PVPB vpb = sl->Parameters.MountVolume.Vpb;
  PDEVICE_OBJECT disk = sl->Parameters.MountVolume.DeviceObject;
  const vandu::fat::DriveServer* server = vandu::fat::RegisteredDriveServer();
  if (!server) return STATUS_UNRECOGNIZED_VOLUME;
  const char letter = SuggestedLetter(disk);
  if (!letter) return STATUS_UNRECOGNIZED_VOLUME;
  auto sectors = vandu::fat::DiskUnderVolume(disk, (disk->Characteristics & FILE_READ_ONLY_DEVICE) != 0);
  if (!sectors) return STATUS_UNRECOGNIZED_VOLUME;
  PDEVICE_OBJECT volume;
  NTSTATUS st = IoCreateDevice(g_driver, sizeof(FAT_VOLUME), nullptr, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &volume);
  if (!NT_SUCCESS(st)) return st;
  auto* v = static_cast<FAT_VOLUME*>(volume->DeviceExtension);
  std::memset(v, 0, sizeof *v);
  v->disk = disk;
  v->vpb = vpb;
  v->letter = letter;
  v->server = server;
  volume->StackSize = static_cast<CCHAR>(disk->StackSize + 1);
  volume->Flags |= DO_DIRECT_IO;
  volume->Characteristics = disk->Characteristics;
  if (!server->mount(std::move(sectors), letter)) {
    IoDeleteDevice(volume);
    return STATUS_UNRECOGNIZED_VOLUME;
  }
  ObReferenceObject(disk);
  volume->Flags &= ~DO_DEVICE_INITIALIZING;
  vpb->DeviceObject = volume;
  return STATUS_SUCCESS;
}

// The file system leaves the volume, flushed; later opens find it raw.
NTSTATUS Dismount(PDEVICE_OBJECT volume, FAT_VOLUME* v) {
  if (InterlockedExchange(&v->dismounted, 1)) return STATUS_SUCCESS;
  BOOL flushed = v->server->dismount(v->letter);
  KIRQL irql;
  IoAcquireVpbSpinLock(&irql);
  v->vpb->Flags &= ~VPB_MOUNTED;
  v->vpb->DeviceObject = nullptr;
  IoReleaseVpbSpinLock(irql);
  ObDereferenceObject(v->disk);
  IoDeleteDevice(volume);  // goes once its last file is closed
  return flushed ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
}

// Files open on the drive, or other opens of the volume, keep it from being
// locked. A handle closed just before may reach the file system a moment
// later, so the lock waits briefly for other opens of the volume to end.
NTSTATUS LockVolume(FAT_VOLUME* v, PFILE_OBJECT file) {
  LARGE_INTEGER step;
  step.QuadPart = -100000;  // 10 ms
  for (int i = 0; i < 30 && v->opens > 1; ++i) KeDelayExecutionThread(KernelMode, FALSE, &step);
  if (v->opens > 1 || v->locker) return STATUS_ACCESS_DENIED;
  if (!v->server->lock(v->letter)) return STATUS_ACCESS_DENIED;
  v->locker = file;
  return STATUS_SUCCESS;
}

NTSTATUS SetLabel(FAT_VOLUME* v, const void* input, ULONG length) {
  if (length % 2 || length > vandu::kVolumeLabelMaxChars * 2 || (length && !input)) return STATUS_OBJECT_NAME_INVALID;
  std::u16string label(length / 2, u'\0');
  if (length) std::memcpy(label.data(), input, length);
  return v->server->setLabel(v->letter, label);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  const UCHAR major = sl->MajorFunction;
  if (device == g_control) {
    if (major == IRP_MJ_FILE_SYSTEM_CONTROL && sl->MinorFunction == IRP_MN_MOUNT_VOLUME)
      return Complete(irp, Mount(irp));
    if (major == IRP_MJ_CREATE || major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE)
      return Complete(irp, STATUS_SUCCESS);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  auto* v = static_cast<FAT_VOLUME*>(device->DeviceExtension);
  switch (major) {
    case IRP_MJ_CREATE:
      if (v->dismounted) return Complete(irp, STATUS_IO_DEVICE_ERROR);
      InterlockedIncrement(&v->opens);
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLEANUP:
      // The lock goes with the handle that took it.
      if (v->locker == sl->FileObject) {
        v->locker = nullptr;
        if (!v->dismounted) v->server->unlock(v->letter);
      }
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE: InterlockedDecrement(&v->opens); return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_FILE_SYSTEM_CONTROL: {
      if (v->dismounted) return Complete(irp, STATUS_SUCCESS);
      switch (sl->Parameters.FileSystemControl.FsControlCode) {
        case FSCTL_LOCK_VOLUME: return Complete(irp, LockVolume(v, sl->FileObject));
        case FSCTL_UNLOCK_VOLUME:
          if (v->locker != sl->FileObject) return Complete(irp, STATUS_NOT_LOCKED);
          v->locker = nullptr;
          v->server->unlock(v->letter);
          return Complete(irp, STATUS_SUCCESS);
        case FSCTL_DISMOUNT_VOLUME: return Complete(irp, Dismount(device, v));
        default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
      }
    }
    default: break;
  }
  if (v->dismounted) return Complete(irp, STATUS_IO_DEVICE_ERROR);
  if (major == IRP_MJ_DEVICE_CONTROL && sl->Parameters.DeviceIoControl.IoControlCode == vandu::kIoctlVolumeSetLabel)
    return Complete(irp,
                    SetLabel(v, irp->AssociatedIrp.SystemBuffer, sl->Parameters.DeviceIoControl.InputBufferLength));
  // Everything else is the disk's.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(v->disk, irp);
}

void Unload(PDRIVER_OBJECT) {
  if (!g_control) return;
  IoUnregisterFileSystem(g_control);
  IoDeleteDevice(g_control);
  g_control = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (UCHAR m : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_FLUSH_BUFFERS,
                  IRP_MJ_DEVICE_CONTROL, IRP_MJ_FILE_SYSTEM_CONTROL})
    driver->MajorFunction[m] = Dispatch;
  driver->DriverUnload = Unload;
  g_driver = driver;
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Fat");
  NTSTATUS st = IoCreateDevice(driver, 0, &name, FILE_DEVICE_DISK_FILE_SYSTEM, 0, FALSE, &g_control);
  if (!NT_SUCCESS(st)) return st;
  g_control->Flags &= ~DO_DEVICE_INITIALIZING;
  IoRegisterFileSystem(g_control);
  return STATUS_SUCCESS;
}
