// VexDisk: mounts encrypted image files as disk volumes. One control device
// for mount, unmount and list requests; one disk device per mounted volume,
// served by its own worker thread that decrypts every sector read and
// encrypts every sector written.
#include <cstring>
#include <string>
#include <vector>

#include "vdisk_internal.h"
#include "win32/volume_control.h"

namespace vexdisk {

// Dispatch receives the requests for both kinds of device. The driver's own control codes are
// answered by DriverSwitch in the caller's thread, whichever device they arrive on; a volume's
// reads, writes and flushes are first offered to the caller's thread and otherwise queued for the
// worker. Lock and Unlock bracket the mounts, the unmounts, the walks of the device list and the
// wiping of the password cache. DriverEntry sets up the cache and the control device, and Unload
// takes them down after unmounting every volume.
PDRIVER_OBJECT g_driver;
// Requests are sorted by comparing their device with this pointer: a match is the control device,
// anything else is handled as a volume.
PDEVICE_OBJECT g_control;
KMUTEX g_mutex;
PMDL g_cacheMdl;  // keeps the password cache resident

// A code not listed here is open to any caller that can open the device, so a new code that
// changes state or opens files has to be added.
bool PrivilegedCode(ULONG code) {
  switch (code) {
    case VDISK_MOUNT:
    case VDISK_UNMOUNT:
    case VDISK_UNMOUNT_ALL:
    case VDISK_WIPE_CACHE:
    case VDISK_OPEN_TEST: return true;
    default: return false;
  }
}

// A raw volume (no file system took it) answers the file-system controls
// itself: it can be locked while no other file is open on it.
NTSTATUS RawFileSystemControl(PDEVICE_OBJECT device, ULONG code) {
  // Unlock and dismount succeed without doing anything: with no file system there is no state to
  // undo.
  if (code != FSCTL_LOCK_VOLUME)
    return code == FSCTL_UNLOCK_VOLUME || code == FSCTL_DISMOUNT_VOLUME ? STATUS_SUCCESS
                                                                        : STATUS_INVALID_DEVICE_REQUEST;
  // A handle closed just before reaches the driver a moment later.
  LARGE_INTEGER step;
  step.QuadPart = -100000;  // 10 ms
  // One reference is the caller's own handle, so only a count above 1 means another open file. The
  // wait is at most 30 * 10 ms = 300 ms.
  for (int i = 0; i < 30 && device->ReferenceCount > 1; ++i) KeDelayExecutionThread(KernelMode, FALSE, &step);
  return device->ReferenceCount > 1 ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

// The first open of a new volume: the I/O manager mounts the file system
// that recognises it, which serves the drive from then on.
void OpenOnce(LONG drive) {
  WCHAR link[20];
  LinkName(drive, link);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, link);
  PFILE_OBJECT file;
  PDEVICE_OBJECT related;
  // Only the open itself matters, so the file reference is dropped at once. A failure is ignored
  // and the volume stays raw.
  if (NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &related))) ObDereferenceObject(file);
}

// Returns a status and sets Information, but leaves completing the request to its caller. Input
// and output share the system buffer, so a record is read and then overwritten in place.
NTSTATUS DriverSwitch(PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
  const ULONG outLength = sl->Parameters.DeviceIoControl.OutputBufferLength;
  const ULONG inLength = sl->Parameters.DeviceIoControl.InputBufferLength;
  void* buffer = irp->AssociatedIrp.SystemBuffer;
  irp->IoStatus.Information = 0;
  // Checks the output side only. Handlers that read a record test inLength as well, because a
  // large output buffer says nothing about how much of it the caller filled in.
  auto need = [&](ULONG n) { return outLength >= n && (n == 0 || buffer); };
  // Mounting, unmounting and opening files need LocalSystem or an administrator.
  if (PrivilegedCode(code) &&
      !SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE), irp->RequestorMode))
    return STATUS_ACCESS_DENIED;
  switch (code) {
    case VDISK_MOUNT: {
      if (!need(sizeof(VDISK_MOUNT_RECORD)) || inLength < sizeof(VDISK_MOUNT_RECORD)) return STATUS_BUFFER_OVERFLOW;
      auto* rec = static_cast<VDISK_MOUNT_RECORD*>(buffer);
      // Cleared so that a value sent by the caller cannot pass for a result. A mount has succeeded
      // only when both the status and nResult are zero.
      rec->nResult = 0;
      Lock();
      NTSTATUS st = vdisk_mount(rec);
      // Ownership goes only to a file on the control device; a mount sent through a volume handle
      // gets no owner, and EndOwner will not close it.
      if (NT_SUCCESS(st) && rec->nResult == 0 && sl->FileObject && sl->FileObject->DeviceObject == g_control)
        if (PDEVICE_OBJECT d = FindVolume(rec->nDosDriveNo)) State(d)->owner = sl->FileObject;
      // Released before OpenOnce, whose open makes the I/O manager send requests back to this
      // driver.
      Unlock();
      // The record is copied back to the caller, so the password is wiped from it first, after a
      // failed mount too.
      secure_wipe(rec->szPassword, sizeof rec->szPassword);
      // A volume with a file system becomes a drive where files live; any
      // other volume stays raw.
      if (NT_SUCCESS(st) && rec->nResult == 0) OpenOnce(rec->nDosDriveNo);
      irp->IoStatus.Information = sizeof(VDISK_MOUNT_RECORD);
      return st;
    }
    case VDISK_UNMOUNT:
    case VDISK_UNMOUNT_ALL: {
      if (!need(sizeof(VDISK_UNMOUNT_RECORD)) || inLength < sizeof(VDISK_UNMOUNT_RECORD)) return STATUS_BUFFER_OVERFLOW;
      auto* rec = static_cast<VDISK_UNMOUNT_RECORD*>(buffer);
      Lock();
      if (code == VDISK_UNMOUNT) {
        // Stays in place when no volume holds that drive number.
        rec->nReturnCode = VDISK_ERR_NOT_MOUNTED;
        if (PDEVICE_OBJECT d = FindVolume(rec->nDosDriveNo)) rec->nReturnCode = vdisk_unmount(d, rec->ignoreOpenFiles);
      } else {
        rec->nReturnCode = vdisk_unmount_all(rec->ignoreOpenFiles);
      }
      Unlock();
      irp->IoStatus.Information = sizeof(VDISK_UNMOUNT_RECORD);
      // The outcome travels in nReturnCode. An error status here would keep the I/O manager from
      // copying the record back.
      return STATUS_SUCCESS;
    }
    case VDISK_MOUNT_LIST: {
      if (!need(sizeof(VDISK_DRIVE_LIST))) return STATUS_BUFFER_OVERFLOW;
      auto* list = static_cast<VDISK_DRIVE_LIST*>(buffer);
      Lock();
      // Only the mask is reset. Entries of drives that are not mounted keep whatever the caller
      // sent, so a reader must go by the bits: drive 4 is 0x10.
      list->ulMountedDrives = 0;
      for (PDEVICE_OBJECT d = g_driver->DeviceObject; d; d = d->NextDevice) {
        // A volume on its way out can still be on the device list, and is not reported.
        if (!IsVolume(d) || State(d)->removing) continue;
        VDISK_VOLUME_STATE* s = State(d);
        list->ulMountedDrives |= 1u << s->drive;
        std::memcpy(list->wszVolume[s->drive], s->display, sizeof s->display);
        list->diskLength[s->drive] = static_cast<uint64_t>(s->dataSize);
        list->cipherSet[s->drive] = s->ctx ? s->ctx->cipher_set : 0;
        list->hiddenVolume[s->drive] = s->ctx ? s->ctx->hidden_volume : 0;
      }
      Unlock();
      irp->IoStatus.Information = sizeof(VDISK_DRIVE_LIST);
      return STATUS_SUCCESS;
    }
    case VDISK_OPEN_TEST: {
      if (!need(VDISK_OPEN_TEST_SIZE) || inLength < VDISK_OPEN_TEST_SIZE) return STATUS_BUFFER_OVERFLOW;
      auto* path = static_cast<WCHAR*>(buffer);
      size_t n = WideLen(path, VDISK_OPEN_TEST_SIZE / 2);
      // No terminator was found within the buffer. RtlInitUnicodeString would go on looking for
      // one past its end.
      if (n == VDISK_OPEN_TEST_SIZE / 2) return STATUS_OBJECT_NAME_INVALID;
      UNICODE_STRING name;
      RtlInitUnicodeString(&name, path);
      OBJECT_ATTRIBUTES oa;
      InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
      IO_STATUS_BLOCK iosb{};
      HANDLE h;
      // A trial open: nothing is read and the status is the answer. A Zw call runs with kernel
      // rights, so the caller's own access to the file is not tested, which is why the privilege
      // check has to cover this code. Sharing read and write lets a file already open for writing
      // pass; a directory fails.
      NTSTATUS st = ZwCreateFile(
          &h, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
          FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
          FILE_NON_DIRECTORY_FILE | FILE_RANDOM_ACCESS | FILE_NO_INTERMEDIATE_BUFFERING | FILE_SYNCHRONOUS_IO_NONALERT,
          nullptr, 0);
      if (NT_SUCCESS(st)) ZwClose(h);
      return st;
    }
    case VDISK_RESOLVE_LINK: {
      if (!need(sizeof(VDISK_LINK_RECORD)) || inLength < sizeof(VDISK_LINK_RECORD)) return STATUS_BUFFER_OVERFLOW;
      auto* rec = static_cast<VDISK_LINK_RECORD*>(buffer);
      size_t n = WideLen(rec->wszLink, VDISK_MAX_PATH);
      if (n == VDISK_MAX_PATH) return STATUS_OBJECT_NAME_INVALID;
      UNICODE_STRING name;
      RtlInitUnicodeString(&name, rec->wszLink);
      OBJECT_ATTRIBUTES oa;
      InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
      HANDLE link;
      NTSTATUS st = ZwOpenSymbolicLinkObject(&link, GENERIC_READ, &oa);
      if (!NT_SUCCESS(st)) return st;
      // The query returns a counted string and need not terminate it; on a zeroed field a shorter
      // target ends in a zero.
      std::memset(rec->wszTarget, 0, sizeof rec->wszTarget);
      UNICODE_STRING target;
      target.Buffer = rec->wszTarget;
      target.Length = 0;
      // Counted in bytes, not characters, as UNICODE_STRING requires.
      target.MaximumLength = sizeof rec->wszTarget;
      st = ZwQuerySymbolicLinkObject(link, &target, nullptr);
      ZwClose(link);
      irp->IoStatus.Information = sizeof(VDISK_LINK_RECORD);
      return st;
    }
    case VDISK_WIPE_CACHE:
      Lock();
      WipeCache();
      Unlock();
      return STATUS_SUCCESS;
    case VDISK_DRIVER_VERSION:
      if (!need(4)) return STATUS_BUFFER_OVERFLOW;
      *static_cast<uint32_t*>(buffer) = VDISK_INTERFACE_VERSION;
      irp->IoStatus.Information = 4;
      return STATUS_SUCCESS;
    // The status itself is the answer, so no buffer is needed.
    case VDISK_CACHE_STATUS: return g_cache.empty ? STATUS_PIPE_EMPTY : STATUS_SUCCESS;
    case VDISK_VOLUME_PROPERTIES: {
      if (!need(sizeof(VDISK_VOLUME_PROPERTIES_RECORD))) return STATUS_BUFFER_OVERFLOW;
      auto* p = static_cast<VDISK_VOLUME_PROPERTIES_RECORD*>(buffer);
      Lock();
      // driveNo is read from the same record that is filled in below.
      PDEVICE_OBJECT d = FindVolume(p->driveNo);
      if (d) {
        VDISK_VOLUME_STATE* s = State(d);
        std::memcpy(p->wszVolume, s->display, sizeof s->display);
        p->diskLength = static_cast<uint64_t>(s->dataSize);
        p->cipherSet = s->ctx->cipher_set;
        p->pkcs5 = s->ctx->prf;
        p->pkcs5Iterations = s->ctx->iterations;
        p->hiddenVolume = s->ctx->hidden_volume;
        p->readOnly = static_cast<int32_t>(s->readOnly);
        p->volumeCreationTime = s->ctx->volume_creation_time;
        p->headerCreationTime = s->ctx->header_creation_time;
      }
      Unlock();
      // Tested after Unlock so that both outcomes release the mutex; d is only compared here, not
      // followed.
      if (!d) return STATUS_INVALID_PARAMETER;
      irp->IoStatus.Information = sizeof(VDISK_VOLUME_PROPERTIES_RECORD);
      return STATUS_SUCCESS;
    }
    case VDISK_DEVICE_REFCOUNT:
      if (!need(4)) return STATUS_BUFFER_OVERFLOW;
      *static_cast<uint32_t*>(buffer) = static_cast<uint32_t>(g_control->ReferenceCount);
      irp->IoStatus.Information = 4;
      return STATUS_SUCCESS;
    case MOUNT_LIST_MORVANE: {
      // This code's output arrives through an MDL instead of the system buffer, so need() does not
      // apply. A request without an MDL, or one whose pages cannot be mapped, ends as
      // STATUS_INSUFFICIENT_RESOURCES.
      if (outLength < sizeof(VDISK_DRIVE_LIST_EX)) return STATUS_BUFFER_OVERFLOW;
      auto* list =
          irp->MdlAddress
              ? static_cast<VDISK_DRIVE_LIST_EX*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
              : nullptr;
      if (!list) return STATUS_INSUFFICIENT_RESOURCES;
      Lock();
      list->ulMountedDrives = list->ulNetworkDrives = 0;
      for (PDEVICE_OBJECT d = g_driver->DeviceObject; d; d = d->NextDevice) {
        if (!IsVolume(d) || State(d)->removing) continue;
        VDISK_VOLUME_STATE* s = State(d);
        list->ulMountedDrives |= 1u << s->drive;
        if (s->network) list->ulNetworkDrives |= 1u << s->drive;
        const WCHAR* src = s->network ? s->fullPath : s->display;
        size_t n = WideLen(src, 299);
        // These are the caller's own pages, so the field is cleared before at most 299 characters
        // are copied; a short path leaves no remains of older content behind it.
        std::memset(list->wszVolume[s->drive], 0, sizeof list->wszVolume[s->drive]);
        std::memcpy(list->wszVolume[s->drive], src, n * sizeof(WCHAR));
        list->diskLength[s->drive] = static_cast<uint64_t>(s->dataSize);
        list->cipherSet[s->drive] = s->ctx ? s->ctx->cipher_set : 0;
        list->hiddenVolume[s->drive] = s->ctx ? s->ctx->hidden_volume : 0;
      }
      Unlock();
      irp->IoStatus.Information = sizeof(VDISK_DRIVE_LIST_EX);
      return STATUS_SUCCESS;
    }
    default: return STATUS_INVALID_PARAMETER;
  }
}

// A null volume stands for the control device. For a volume, codes outside the driver's range are
// disk requests, answered from a copy of its size and flags; the others go to DriverSwitch, which
// turns down a code it does not know.
NTSTATUS ControlSwitch(PIRP irp, VDISK_VOLUME_STATE* volume) {
  const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  if (volume && (code < VDISK_FIRST_CODE || code > VDISK_LAST_CODE)) {
    VDISK_DISK_VIEW v{volume->dataSize, volume->cylinders, volume->removable != 0, volume->readOnly != 0,
                      volume->drive};
    return vdisk_disk_request(irp, v);
  }
  return DriverSwitch(irp);
}

// The last handle of a control file closed: the volumes mounted through it
// are closed, flushed, when its process ended with it (killed, crashed or
// gone without closing them), so that no plain drive outlives the service
// that opened it; a handle its process closed leaves them open.
void EndOwner(PFILE_OBJECT file) {
  const bool ending = PsIsRequestorEnding();
  Lock();
  for (PDEVICE_OBJECT d = g_driver->DeviceObject; d;) {
    // Taken first, since the unmount may remove d from the list.
    PDEVICE_OBJECT next = d->NextDevice;
    if (IsVolume(d) && !State(d)->removing && State(d)->owner == file) {
      // Cleared in both cases: a later file object could be allocated at the same address and
      // would then be mistaken for the owner.
      State(d)->owner = nullptr;
      if (ending) {
        // Read before the unmount, after which the volume's state may be gone.
        const LONG drive = State(d)->drive;
        const LONG r = vdisk_unmount(d, true);
        DbgPrint("VexDisk: %c: closed, the process that opened it has ended (%d)\n", 'A' + drive, (int)r);
      }
    }
    d = next;
  }
  Unlock();
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  const UCHAR major = sl->MajorFunction;
  // Cleanup comes with the last handle, in the process that closes it, so the question whether the
  // requestor is ending concerns the right process. The close can come later and from elsewhere.
  if (major == IRP_MJ_CLEANUP && device == g_control && sl->FileObject) EndOwner(sl->FileObject);
  if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP) {
    Complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
  }
  if (device == g_control) {
    // What remains for a control code outside the driver's range and for requests the control
    // device does not serve, such as reads.
    NTSTATUS st = STATUS_DRIVER_INTERNAL_ERROR;
    if (major == IRP_MJ_DEVICE_CONTROL) {
      const ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
      if (code >= VDISK_FIRST_CODE && code <= VDISK_LAST_CODE) st = DriverSwitch(irp);
    } else if (major == IRP_MJ_FLUSH_BUFFERS) {
      st = STATUS_SUCCESS;
    } else if (major == IRP_MJ_SHUTDOWN) {
      Lock();
      // Open files do not hold this up, as the machine is going down.
      vdisk_unmount_all(true);
      Unlock();
      st = STATUS_SUCCESS;
    } else if (major == IRP_MJ_PNP) {
      st = STATUS_UNSUCCESSFUL;
    }
    ULONG_PTR info = NT_SUCCESS(st) || st == STATUS_BUFFER_OVERFLOW ? irp->IoStatus.Information : 0;
    // STATUS_BUFFER_OVERFLOW is a warning, not an error, so the I/O manager would copy Information
    // bytes back to the caller; zero makes it copy none.
    if (st == STATUS_BUFFER_OVERFLOW) info = 0;
    Complete(irp, st, info);
    return st;
  }
  VDISK_VOLUME_STATE* s = State(device);
  // Volumes only acknowledge a shutdown; the control device's own shutdown request unmounts them.
  if (major == IRP_MJ_SHUTDOWN) {
    Complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
  }
  if (major == IRP_MJ_PNP) {
    Complete(irp, STATUS_UNSUCCESSFUL, 0);
    return STATUS_UNSUCCESSFUL;
  }
  if (major == IRP_MJ_FILE_SYSTEM_CONTROL) {
    // Raw: no file system took the volume. Answered in the caller's thread,
    // as an unmount sends them.
    NTSTATUS st = sl->MinorFunction == IRP_MN_USER_FS_REQUEST
                      ? RawFileSystemControl(device, sl->Parameters.FileSystemControl.FsControlCode)
                      : STATUS_INVALID_DEVICE_REQUEST;
    Complete(irp, st, 0);
    return st;
  }
  if (major != IRP_MJ_READ && major != IRP_MJ_WRITE && major != IRP_MJ_FLUSH_BUFFERS &&
      major != IRP_MJ_DEVICE_CONTROL) {
    Complete(irp, STATUS_DRIVER_INTERNAL_ERROR, 0);
    return STATUS_DRIVER_INTERNAL_ERROR;
  }
  // Stands after the create, close and file-system control cases, so those are still answered
  // while the volume is being taken down; reads, writes, flushes and control codes fail from here
  // on.
  if (s->removing) {
    Complete(irp, STATUS_IO_DEVICE_ERROR, 0);
    return STATUS_IO_DEVICE_ERROR;
  }
  // The driver's own requests sent through a volume handle are answered
  // here: an unmount of this volume must not wait on its own worker.
  if (major == IRP_MJ_DEVICE_CONTROL) {
    const ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
    if (code == vandu::kIoctlVolumeSetLabel) {  // the label is a file system's: none is served here
      Complete(irp, STATUS_DEVICE_NOT_READY, 0);
      return STATUS_DEVICE_NOT_READY;
    }
    if (code >= VDISK_FIRST_CODE && code <= VDISK_LAST_CODE) {
      NTSTATUS st = DriverSwitch(irp);
      Complete(irp, st, st == STATUS_BUFFER_OVERFLOW ? 0 : irp->IoStatus.Information);
      return st;
    }
  }
  // Marked before anything can complete the request: the worker may finish and free it before this
  // function returns. Once marked, STATUS_PENDING has to be returned, even if the request was
  // served in this thread.
  IoMarkIrpPending(irp);
  // A disk control code matches none of the three and yields false, so it goes to the worker.
  const bool served = major == IRP_MJ_READ    ? ReadInCaller(s, irp)
                      : major == IRP_MJ_WRITE ? WriteInCaller(s, irp)
                                              : major == IRP_MJ_FLUSH_BUFFERS && FlushInCaller(s, irp);
  if (!served) QueueRequest(s, irp);
  return STATUS_PENDING;
}

void Unload(PDRIVER_OBJECT driver) {
  Lock();
  vdisk_unmount_all(true);
  // Wiped while the pages are still locked; after MmUnlockPages the passwords could be paged out.
  WipeCache();
  Unlock();
  if (g_cacheMdl) {
    MmUnlockPages(g_cacheMdl);
    IoFreeMdl(g_cacheMdl);
    g_cacheMdl = nullptr;
  }
  for (PDEVICE_OBJECT d = driver->DeviceObject; d;) {
    // Each branch deletes d, so the next device is fetched beforehand.
    PDEVICE_OBJECT next = d->NextDevice;
    if (d == g_control) {
      UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\VexDisk");
      // The name goes before the device, so that it does not lead to a deleted one.
      IoDeleteSymbolicLink(&link);
      IoUnregisterShutdownNotification(d);
      IoDeleteDevice(d);
    } else if (IsVolume(d)) {
      // Devices of unmounted volumes can still be on the driver's list, and are deleted here.
      DeleteVolumeDevice(d);
    }
    d = next;
  }
  g_control = nullptr;
}

}  // namespace vexdisk

using namespace vexdisk;

// Exported by its unmangled name so that the loader can find it. Major functions not listed keep
// the I/O manager's default handler.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (UCHAR m : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_SHUTDOWN, IRP_MJ_PNP,
                  IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_FILE_SYSTEM_CONTROL})
    driver->MajorFunction[m] = Dispatch;
  driver->DriverUnload = Unload;
  g_driver = driver;
  KeInitializeMutex(&g_mutex, 1);
  std::memset(&g_cache, 0, sizeof g_cache);
  // A zeroed cache would otherwise be reported by VDISK_CACHE_STATUS as holding passwords.
  g_cache.empty = 1;
  // The cached passwords never reach swap or a core dump.
  g_cacheMdl = IoAllocateMdl(&g_cache, sizeof g_cache, FALSE, FALSE, nullptr);
  if (g_cacheMdl) MmProbeAndLockPages(g_cacheMdl, KernelMode, IoModifyAccess);
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\VexDisk");
  PDEVICE_OBJECT device;
  NTSTATUS st = IoCreateDevice(driver, sizeof(ULONG), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(st)) return st;
  *static_cast<ULONG*>(device->DeviceExtension) = 1;
  device->Flags |= DO_DIRECT_IO;
  device->AlignmentRequirement = 1;
  UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\VexDisk");
  st = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(st)) {
    // Unload is not called when DriverEntry fails, so the device has to be deleted here.
    IoDeleteDevice(device);
    return st;
  }
  // Set before the initialising flag is cleared, because opens can arrive from then on and
  // Dispatch would take the control device for a volume.
  g_control = device;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  // Without this the I/O manager sends no shutdown request, and Dispatch would not unmount the
  // volumes when the system goes down.
  IoRegisterShutdownNotification(device);
  return STATUS_SUCCESS;
}
