// Mount manager requests, mounting and unmounting volumes.
#include <cstring>

#include "vdisk_internal.h"

namespace vexdisk {

// Creates and removes volume devices and ties each to its drive letter. A mount checks the record,
// creates the device, starts its worker thread and waits for the thread's verdict, and only then
// publishes the letter through the mount manager, if asked, and a drive link. An unmount locks and
// dismounts the file system, withdraws the letter, then stops the thread and deletes the device.
// Failed mounts share that last step, DeleteVolumeDevice. The device list is walked without
// locking here, so callers must hold the mutex.
NTSTATUS MountManagerRequest(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\MountPointManager");
  PFILE_OBJECT file;
  PDEVICE_OBJECT device;
  NTSTATUS st = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device);
  if (!NT_SUCCESS(st)) return st;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, device, const_cast<void*>(in), inLength, out, outLength, FALSE, &event,
                                           &iosb);
  if (!irp) {
    ObDereferenceObject(file);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The event and status block live on this stack, so a pending request must be waited for before
  // returning. The file reference is kept until then because it keeps the target device in place.
  st = IoCallDriver(device, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  ObDereferenceObject(file);
  return st;
}

// Arrival, then the drive letter's mount point. The point's outcome tells
// whether the letter is free.
NTSTATUS MountManagerAnnounce(VDISK_VOLUME_STATE* s) {
  const USHORT devBytes = static_cast<USHORT>(WideLen(s->deviceName, 32) * sizeof(WCHAR));
  uint8_t arrival[2 + 64];
  std::memcpy(arrival, &devBytes, 2);
  std::memcpy(arrival + 2, s->deviceName, devBytes);
  // The result is dropped: only the create-point request below decides whether the letter can be
  // used.
  MountManagerRequest(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, arrival, 2u + devBytes, nullptr, 0);
  WCHAR link[20];
  LinkName(s->drive, link);
  const USHORT linkBytes = static_cast<USHORT>(WideLen(link, 20) * sizeof(WCHAR));
  uint8_t point[8 + 40 + 64];
  // Offsets count from the start of the buffer and lengths are in bytes without terminators. For
  // drive 2 the link takes 28 bytes at offset 8 and the device name 44 bytes at offset 36, 80 in
  // all.
  MOUNTMGR_CREATE_POINT_INPUT hdr{8, linkBytes, static_cast<USHORT>(8 + linkBytes), devBytes};
  std::memcpy(point, &hdr, 8);
  std::memcpy(point + 8, link, linkBytes);
  std::memcpy(point + 8 + linkBytes, s->deviceName, devBytes);
  return MountManagerRequest(IOCTL_MOUNTMGR_CREATE_POINT, point, 8u + linkBytes + devBytes, nullptr, 0);
}

void MountManagerDeletePoint(VDISK_VOLUME_STATE* s) {
  WCHAR link[20];
  LinkName(s->drive, link);
  const USHORT linkBytes = static_cast<USHORT>(WideLen(link, 20) * sizeof(WCHAR));
  uint8_t in[24 + 40] = {};
  // The unique ID and device name stay empty, so points are matched by the link name alone. The
  // name follows the 24-byte structure directly.
  MOUNTMGR_MOUNT_POINT hdr{};
  hdr.SymbolicLinkNameOffset = 24;
  hdr.SymbolicLinkNameLength = linkBytes;
  std::memcpy(in, &hdr, sizeof hdr);
  std::memcpy(in + 24, link, linkBytes);
  uint8_t out[300];
  MountManagerRequest(IOCTL_MOUNTMGR_DELETE_POINTS, in, 24u + linkBytes, out, sizeof out);
}

// ---- mount and unmount -------------------------------------------------------------

void DeleteVolumeDevice(PDEVICE_OBJECT device) {
  VDISK_VOLUME_STATE* s = State(device);
  if (s->thread) {
    // The stop flag must be set before the semaphore wakes the worker, or it could go back to
    // waiting. The cipher context and the device extension may go only after the thread has ended,
    // since it works on both.
    InterlockedExchange(&s->stop, 1);
    KeReleaseSemaphore(&s->semaphore, IO_NO_INCREMENT, 1, FALSE);
    KeWaitForSingleObject(s->thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(s->thread);
    s->thread = nullptr;
  }
  if (s->ctx) crypto_context_free(s->ctx);
  s->ctx = nullptr;
  // IoDeleteDevice can put off the deletion while the device is still referenced; with the magic
  // cleared, IsVolume no longer accepts it meanwhile.
  s->magic = 0;
  IoDeleteDevice(device);
}

NTSTATUS vdisk_mount(VDISK_MOUNT_RECORD* rec) {
  if (rec->nDosDriveNo < 0 || rec->nDosDriveNo >= VDISK_DRIVES) return STATUS_INVALID_PARAMETER;
  // The path must end within its field and fit the prefix in front of it.
  const size_t pathLen = WideLen(rec->wszVolume, VDISK_MAX_PATH);
  if (pathLen == VDISK_MAX_PATH || pathLen <= 2) return STATUS_UNSUCCESSFUL;
  // A kernel device path (exact case) is opened as it stands: the box lives
  // on the device's sectors.
  const bool raw = pathLen >= 7 && std::memcmp(rec->wszVolume, u"\\Device", 14) == 0;
  // This cannot hold together with raw: the second character is a backslash here and a D there.
  const bool network = rec->wszVolume[0] == u'\\' && rec->wszVolume[1] == u'\\';
  if (!network && !raw && pathLen > 255) return STATUS_OBJECT_NAME_INVALID;
  VDISK_VOLUME_STATE parsed{};
  // Parsed before the device exists, so a bad path leaves nothing to undo.
  if (network && !netvol_parse_path(rec->wszVolume, &parsed)) return STATUS_UNSUCCESSFUL;

  WCHAR devName[32];
  const char* base = "\\Device\\VexDiskVolume";
  size_t i = 0;
  for (; base[i]; ++i) devName[i] = static_cast<WCHAR>(base[i]);
  devName[i++] = static_cast<WCHAR>(u'A' + rec->nDosDriveNo);
  devName[i] = 0;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, devName);
  // A virtual volume: the I/O manager mounts a file system on it.
  ULONG characteristics = (rec->bMountReadOnly ? FILE_READ_ONLY_DEVICE : 0) |
                          (rec->bMountRemovable ? FILE_REMOVABLE_MEDIA : 0) | FILE_VIRTUAL_VOLUME;
  PDEVICE_OBJECT device;
  // The device name contains the letter, so a second device for the same letter fails here with a
  // name collision.
  NTSTATUS st =
      IoCreateDevice(g_driver, sizeof(VDISK_VOLUME_STATE), &name, FILE_DEVICE_DISK, characteristics, FALSE, &device);
  if (!NT_SUCCESS(st)) return st;
  device->Flags |= DO_DIRECT_IO;
  device->AlignmentRequirement = 1;
  VDISK_VOLUME_STATE* s = State(device);
  std::memset(s, 0, sizeof *s);
  s->magic = kVolumeMagic;
  s->drive = rec->nDosDriveNo;
  s->reservedSize = rec->nReservedSize;
  s->removable = rec->bMountRemovable ? 1 : 0;
  std::memcpy(s->deviceName, devName, sizeof devName);
  KeInitializeEvent(&s->start, SynchronizationEvent, FALSE);
  KeInitializeSemaphore(&s->semaphore, 0, 0x7FFFFFFF);
  KeInitializeSpinLock(&s->lock);
  InitializeListHead(&s->queue);
  InitVolumeRequests(s);
  if (network) {
    s->network = 1;
    s->peer = parsed.peer;
    s->number = parsed.number;
    std::memcpy(s->imageName, parsed.imageName, sizeof s->imageName);
    std::memcpy(s->fullPath, rec->wszVolume, (pathLen + 1) * sizeof(WCHAR));
  } else if (raw) {
    s->raw = 1;
    std::memcpy(s->fullPath, rec->wszVolume, (pathLen + 1) * sizeof(WCHAR));
  } else {
    const WCHAR prefix[] = u"\\??\\";
    // Only the prefix's 4 characters are copied, without its terminator; the path follows at index
    // 4 and brings its own.
    std::memcpy(s->fullPath, prefix, 8);
    std::memcpy(s->fullPath + 4, rec->wszVolume, (pathLen + 1) * sizeof(WCHAR));
  }

  auto* start = static_cast<VDISK_START_RECORD*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VDISK_START_RECORD), kTag));
  if (!start) {
    DeleteVolumeDevice(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  start->device = device;
  // Counts as a failure unless the thread stores another status.
  start->status = STATUS_UNSUCCESSFUL;
  start->mount = rec;
  HANDLE thread;
  st = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, VolumeThread, start);
  if (NT_SUCCESS(st)) {
    // The object pointer replaces the handle: DeleteVolumeDevice waits on it and drops the
    // reference.
    ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, &s->thread, nullptr);
    ZwClose(thread);
    KeWaitForSingleObject(&s->start, Executive, KernelMode, FALSE, nullptr);
    st = start->status;
  }
  // The record is freed as soon as the start event has been waited for, so the thread must not
  // touch it after signalling.
  ExFreePoolWithTag(start, kTag);
  // A failure told by nResult, such as a host that is too small, is returned as success so that
  // the caller reads the reason in the record.
  if (!NT_SUCCESS(st) || rec->nResult != 0) {
    DeleteVolumeDevice(device);
    return NT_SUCCESS(st) ? STATUS_SUCCESS : st;
  }
  // OpenHost can fall back to read-only when write access is denied, after the characteristics
  // were chosen.
  if (s->readOnly) device->Characteristics |= FILE_READ_ONLY_DEVICE;
  // Opens are refused while this flag is set, so it is cleared before the mount manager hears of
  // the device.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  // The letter must be free: a mount point the mount manager refuses, or a
  // drive link that cannot be made, fails the mount.
  if (rec->bMountManager) {
    st = MountManagerAnnounce(s);
    // Only a collision fails the mount here; after other errors it goes on with announced at 0,
    // and no mount point is deleted later.
    if (st == STATUS_OBJECT_NAME_COLLISION) {
      DeleteVolumeDevice(device);
      return st;
    }
    s->announced = NT_SUCCESS(st) ? 1 : 0;
  }
  WCHAR link[20];
  LinkName(s->drive, link);
  UNICODE_STRING linkName;
  RtlInitUnicodeString(&linkName, link);
  st = IoCreateSymbolicLink(&linkName, &name);
  if (!NT_SUCCESS(st)) {
    if (s->announced) MountManagerDeletePoint(s);
    DeleteVolumeDevice(device);
    return st;
  }
  return STATUS_SUCCESS;
}

// A file-system control request for the opened volume, sent to the device
// its opens go to (the file system's, or the volume itself when raw), and
// waited for.
NTSTATUS FsControl(PDEVICE_OBJECT device, PFILE_OBJECT file, ULONG code) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
  sl->MinorFunction = IRP_MN_USER_FS_REQUEST;
  // A volume lock belongs to the file object that took it, so lock and dismount must be sent with
  // the same one.
  sl->FileObject = file;
  sl->Parameters.FileSystemControl.FsControlCode = code;
  irp->RequestorMode = KernelMode;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  irp->UserEvent = &done;
  irp->UserIosb = &iosb;
  NTSTATUS st = IoCallDriver(device, irp);
  if (st == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    st = iosb.Status;
  }
  IoFreeIrp(irp);
  return st;
}

// The file system on the volume is locked (files open on it refuse that
// unless forced) and dismounted, flushed, before the volume goes.
LONG vdisk_unmount(PDEVICE_OBJECT device, bool force) {
  VDISK_VOLUME_STATE* s = State(device);
  WCHAR link[20];
  LinkName(s->drive, link);
  UNICODE_STRING linkName;
  RtlInitUnicodeString(&linkName, link);
  PFILE_OBJECT file;
  PDEVICE_OBJECT fs;
  NTSTATUS st = IoGetDeviceObjectPointer(&linkName, FILE_READ_DATA | SYNCHRONIZE, &file, &fs);
  if (!NT_SUCCESS(st)) {
    // Someone else removed the drive link: it is made again, once.
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, s->deviceName);
    // The result is not checked: the second open below shows whether the link works.
    IoCreateSymbolicLink(&linkName, &deviceName);
    st = IoGetDeviceObjectPointer(&linkName, FILE_READ_DATA | SYNCHRONIZE, &file, &fs);
    if (!NT_SUCCESS(st)) return st;
  }
  // Without force, a refused lock ends the unmount with the volume still mounted and usable.
  if (!NT_SUCCESS(FsControl(fs, file, FSCTL_LOCK_VOLUME)) && !force) {
    ObDereferenceObject(file);
    return VDISK_ERR_FILES_OPEN;
  }
  FsControl(fs, file, FSCTL_DISMOUNT_VOLUME);
  // Set after the last early return, so a refused unmount leaves the volume visible to FindVolume.
  InterlockedExchange(&s->removing, 1);
  if (s->announced) MountManagerDeletePoint(s);
  IoDeleteSymbolicLink(&linkName);
  // Releasing the file gives up the volume lock, so it waits until the letter is gone.
  ObDereferenceObject(file);
  DeleteVolumeDevice(device);
  return 0;
}

// Called with the mutex held.
LONG vdisk_unmount_all(bool force) {
  LONG outcome = 0;
  for (PDEVICE_OBJECT d = g_driver->DeviceObject; d;) {
    // Read before the unmount, which may free d.
    PDEVICE_OBJECT next = d->NextDevice;
    if (IsVolume(d) && !State(d)->removing) {
      LONG r = vdisk_unmount(d, force);
      // A failure does not stop the loop; the last nonzero result is returned.
      if (r) outcome = r;
    }
    d = next;
  }
  return outcome;
}

// No reference is taken on the device returned, so the pointer holds only while the mutex keeps
// unmounts out.
PDEVICE_OBJECT FindVolume(LONG drive) {
  for (PDEVICE_OBJECT d = g_driver->DeviceObject; d; d = d->NextDevice)
    if (IsVolume(d) && !State(d)->removing && State(d)->drive == drive) return d;
  return nullptr;
}

}  // namespace vexdisk
