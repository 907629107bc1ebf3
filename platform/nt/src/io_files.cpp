// The I/O manager's file systems (registration, mounting volumes, the VPB)
// and the caller side: opening files, sending requests, closing.
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "io_internal.h"
#include "nt_internal.h"
#include "win32/files.h"
#include "win32/memory.h"

using namespace vandu::nt::io;

// ---- file systems -------------------------------------------------------------
namespace {

// Routes opens to the file system mounted on a volume and carries a caller's requests to drivers
// as IRPs. An open resolves the path, lets OpenTarget mount the volume if needed, counts the open
// on the chosen device and sends it a create; the resulting file object then serves Submit,
// SubmitAndWait, CancelFileIo and finally CloseFile. The device lists and open counts are guarded
// by Ns().mutex, a VPB's mounted state by this spin lock. Drivers are called with both free, so
// devices are referenced first to keep them alive across the call.
KSPIN_LOCK g_vpbLock;
// Mounts one volume at a time; a file system's mount may open other devices.
std::recursive_mutex& g_mountMutex = *new std::recursive_mutex;

// The machine's file-system drivers, loaded when a volume first needs one
// (as a recognizer loads a file system when a volume asks for it), each
// after the host library that serves its volumes' files at their drive
// folders (it registers itself with the driver's engine as it loads).
struct FileSystemDriver {
  const char* driver;
  const char* server;
};
const FileSystemDriver kFileSystemDrivers[] = {{"fatfs", "libvandu_fat_fuse.so"}};

// Sends IRP_MJ_FILE_SYSTEM_CONTROL / IRP_MN_MOUNT_VOLUME to `fs` and waits.
NTSTATUS OfferMount(PDEVICE_OBJECT fs, PDEVICE_OBJECT device) {
  // The stack size comes from the device that receives the IRP, so each driver layer below it has
  // its own stack location.
  PIRP irp = IoAllocateIrp(fs->StackSize, FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
  sl->MinorFunction = IRP_MN_MOUNT_VOLUME;
  // A file system that accepts the volume answers through this VPB: OpenTarget looks for a device
  // in it before marking it mounted.
  sl->Parameters.MountVolume.Vpb = device->Vpb;
  sl->Parameters.MountVolume.DeviceObject = device;
  irp->RequestorMode = KernelMode;
  return CallAndWait(fs, irp, IRP_MJ_FILE_SYSTEM_CONTROL);
}

// The device an open of `device` goes to: the file system mounted on the
// volume (mounted now when there is none yet), or the device itself. The
// caller holds a reference to `device`; the answer comes with one of its own.
PDEVICE_OBJECT OpenTarget(PDEVICE_OBJECT device) {
  PVPB vpb = device->Vpb;
  // A device without a VPB, or one still initializing, is opened directly. The added reference
  // keeps the promise that the caller can drop its own.
  if (!vpb || (device->Flags & DO_DEVICE_INITIALIZING)) {
    InterlockedIncrement(&device->ReferenceCount);
    return device;
  }
  // Held through the whole search, so two first opens of a volume cannot both offer it for
  // mounting.
  std::lock_guard mount(g_mountMutex);
  auto mounted = [&]() -> PDEVICE_OBJECT {
    KIRQL irql;
    IoAcquireVpbSpinLock(&irql);
    PDEVICE_OBJECT fs = (vpb->Flags & VPB_MOUNTED) ? vpb->DeviceObject : nullptr;
    // Taken under the VPB lock, so the device cannot be swapped in the VPB between reading the
    // pointer and referencing it.
    if (fs) InterlockedIncrement(&fs->ReferenceCount);
    IoReleaseVpbSpinLock(irql);
    return fs;
  };
  if (PDEVICE_OBJECT fs = mounted()) return fs;
  static std::once_flag loaded;
  // This must come before the list is copied below, so that file systems registered by the newly
  // loaded drivers are offered this volume too. A missing host library is only logged; its driver
  // is loaded all the same.
  std::call_once(loaded, [] {
    for (const FileSystemDriver& fs : kFileSystemDrivers) {
      if (!vandu::nt::LoadHostLibrary(fs.server))
        DbgPrint("io: %s not loaded: %s serves no drive\n", fs.server, fs.driver);
      vandu::nt::LoadDriver(fs.driver);
    }
  });
  std::vector<PDEVICE_OBJECT> systems;
  {
    std::lock_guard lock(Ns().mutex);
    // Mounting runs on a copy, because a driver may register or unregister file systems meanwhile.
    // The references keep an unregistered one alive until its turn is over.
    systems = Ns().fileSystems;
    for (PDEVICE_OBJECT fs : systems) InterlockedIncrement(&fs->ReferenceCount);
  }
  for (PDEVICE_OBJECT fs : systems) {
    if (!mounted() && NT_SUCCESS(OfferMount(fs, device)) && vpb->DeviceObject) {
      KIRQL irql;
      IoAcquireVpbSpinLock(&irql);
      // From here on `mounted` hands out the volume's device, so the flag follows only a
      // successful mount that left a device in the VPB.
      vpb->Flags |= VPB_MOUNTED;
      IoReleaseVpbSpinLock(irql);
    }
    DereferenceDevice(fs);
  }
  if (PDEVICE_OBJECT fs = mounted()) return fs;
  InterlockedIncrement(&device->ReferenceCount);
  return device;  // raw
}

}  // namespace

void IoRegisterFileSystem(PDEVICE_OBJECT device) {
  std::lock_guard lock(Ns().mutex);
  InterlockedIncrement(&device->ReferenceCount);
  // Inserting at the front makes the newest file system the first to be offered a volume:
  // registering A, then B, gives B, A.
  Ns().fileSystems.insert(Ns().fileSystems.begin(), device);
}

void IoUnregisterFileSystem(PDEVICE_OBJECT device) {
  bool had;
  {
    std::lock_guard lock(Ns().mutex);
    auto& v = Ns().fileSystems;
    auto it = std::find(v.begin(), v.end(), device);
    had = it != v.end();
    // One call removes one entry and drops the one reference that registering took; a device that
    // is not listed is left alone.
    if (had) v.erase(it);
  }
  if (had) DereferenceDevice(device);
}

void IoAcquireVpbSpinLock(PKIRQL irql) { KeAcquireSpinLock(&g_vpbLock, irql); }
void IoReleaseVpbSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_vpbLock, irql); }

// The file object is made without sending a create to the driver and without going through
// OpenTarget. It still counts as an open of the device and holds a reference to it.
PFILE_OBJECT IoCreateStreamFileObject(PFILE_OBJECT, PDEVICE_OBJECT device) {
  auto* file = static_cast<PFILE_OBJECT>(std::calloc(1, sizeof(FILE_OBJECT)));
  auto* fr = file ? new (std::nothrow) FileRec : nullptr;
  if (!fr) {
    std::free(file);
    return nullptr;
  }
  {
    std::lock_guard lock(Ns().mutex);
    Rec(device)->openCount++;
    InterlockedIncrement(&device->ReferenceCount);
  }
  file->Type = IO_TYPE_FILE;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;
  file->Reserved = fr;
  file->ReadAccess = file->WriteAccess = TRUE;
  file->SharedRead = file->SharedWrite = TRUE;
  // The name is empty but its buffer is not null: Length stays 0 from calloc, and Buffer points at
  // a terminator.
  fr->nameBuffer.push_back(0);
  file->FileName.Buffer = fr->nameBuffer.data();
  return file;
}

// ---- caller side -----------------------------------------------------------------
namespace vandu::nt {

NTSTATUS OpenFile(std::u16string_view path, ACCESS_MASK access, ULONG shareAccess, PFILE_OBJECT* result,
                  std::string_view localMap) {
  *result = nullptr;
  PDEVICE_OBJECT named;
  std::u16string rest;
  {
    std::lock_guard lock(Ns().mutex);
    named = Resolve(std::u16string(path), &rest, localMap);
    if (!named) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Referenced before the lock is released, since the device could otherwise be deleted before
    // OpenTarget uses it.
    InterlockedIncrement(&named->ReferenceCount);
  }
  // A volume's opens go to the file system mounted on it.
  PDEVICE_OBJECT device = OpenTarget(named);
  DereferenceDevice(named);
  bool taken;
  {
    std::lock_guard lock(Ns().mutex);
    // The test and the increment share one hold of the lock, so two racing opens of an exclusive
    // device cannot both find a count of 0. Later failures must give the count back.
    taken = (device->Flags & DO_EXCLUSIVE) && Rec(device)->openCount > 0;
    if (!taken) Rec(device)->openCount++;
  }
  if (taken) {
    DereferenceDevice(device);
    return STATUS_ACCESS_DENIED;
  }
  auto* file = static_cast<PFILE_OBJECT>(std::calloc(1, sizeof(FILE_OBJECT)));
  auto* fr = file ? new (std::nothrow) FileRec : nullptr;
  if (!fr) {
    std::free(file);
    {
      std::lock_guard lock(Ns().mutex);
      Rec(device)->openCount--;
    }
    DereferenceDevice(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  file->Type = IO_TYPE_FILE;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;
  file->Reserved = fr;
  file->ReadAccess = (access & (GENERIC_READ | FILE_READ_DATA)) != 0;
  file->WriteAccess = (access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
  file->SharedRead = (shareAccess & FILE_SHARE_READ) != 0;
  file->SharedWrite = (shareAccess & FILE_SHARE_WRITE) != 0;
  fr->nameBuffer.assign(rest.begin(), rest.end());
  fr->nameBuffer.push_back(0);
  file->FileName.Buffer = fr->nameBuffer.data();
  // Lengths are in bytes: a rest of 5 characters gives Length 10 and MaximumLength 12. The cap of
  // 0xFFFC leaves room for the terminator within a USHORT, giving at most 65532 and 65534.
  file->FileName.Length = static_cast<USHORT>(std::min<size_t>(rest.size() * 2, 0xFFFC));
  file->FileName.MaximumLength = static_cast<USHORT>(file->FileName.Length + 2);

  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  // This stands if no IRP could be allocated, so that case shares the cleanup of a refused create.
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (irp) {
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_CREATE;
    sl->FileObject = file;
    sl->Parameters.Create.ShareAccess = static_cast<USHORT>(shareAccess);
    irp->RequestorMode = UserMode;
    status = CallAndWait(device, irp, IRP_MJ_CREATE);
  }
  if (!NT_SUCCESS(status)) {
    {
      std::lock_guard lock(Ns().mutex);
      Rec(device)->openCount--;
    }
    delete fr;
    std::free(file);
    DereferenceDevice(device);
    return status;
  }
  *result = file;
  return STATUS_SUCCESS;
}

void Submit(PFILE_OBJECT file, const IoRequest& request, IoCompletion done) {
  PDEVICE_OBJECT device = file->DeviceObject;
  if (request.major != IRP_MJ_DEVICE_CONTROL && request.major != IRP_MJ_INTERNAL_DEVICE_CONTROL &&
      request.major != IRP_MJ_READ && request.major != IRP_MJ_WRITE && request.major != IRP_MJ_FLUSH_BUFFERS) {
    // Early failures also go through `done`, on the caller's thread and before Submit returns.
    done(STATUS_INVALID_PARAMETER, 0, nullptr);
    return;
  }
  PIRP irp = BuildIrp(device, file, request);
  if (!irp) {
    done(STATUS_INSUFFICIENT_RESOURCES, 0, nullptr);
    return;
  }
  // The callback, the file reference and the in-flight entry must all be in place before
  // IoCallDriver, which may complete the IRP before it returns. For the same reason the IRP is not
  // touched afterwards.
  Rec(irp)->done = std::move(done);
  FileRec* fr = Rec(file);
  fr->refs++;
  {
    std::lock_guard lock(fr->mutex);
    fr->inflight.push_back(irp);
  }
  IoCallDriver(device, irp);
}

NTSTATUS SubmitAndWait(PFILE_OBJECT file, const IoRequest& request, void* output, ULONG_PTR* information) {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  NTSTATUS result = STATUS_PENDING;
  ULONG_PTR bytes = 0;
  Submit(file, request, [&](NTSTATUS status, ULONG_PTR info, const void* out) {
    // Nothing is copied when the data already lies in the caller's buffer. Otherwise `info` bytes
    // are, so `output` must have room for them.
    if (output && out && info && out != output) std::memcpy(output, out, info);
    std::lock_guard lock(m);
    result = status;
    bytes = info;
    finished = true;
    // Notified with the mutex held: the waiter cannot return and destroy `m` and `cv` while the
    // callback still uses them.
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return finished; });
  if (information) *information = bytes;
  return result;
}

void CancelFileIo(PFILE_OBJECT file, uint64_t owner) {
  FileRec* fr = Rec(file);
  std::vector<PIRP> targets;
  {
    std::lock_guard lock(fr->mutex);
    // Owner 0 selects every request in flight. The extra reference keeps each IRP valid if it
    // completes before its cancel, which is sent after the lock is released.
    for (PIRP irp : fr->inflight)
      if (owner == 0 || Rec(irp)->owner == owner) {
        Rec(irp)->refs++;
        targets.push_back(irp);
      }
  }
  for (PIRP irp : targets) {
    IoCancelIrp(irp);
    ReleaseIrp(irp);
  }
}

void CloseFile(PFILE_OBJECT file) {
  PDEVICE_OBJECT device = file->DeviceObject;
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  // Without an IRP the cleanup message is skipped, but cancelling and releasing still go ahead.
  if (irp) {
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_CLEANUP;
    sl->FileObject = file;
    CallAndWait(device, irp, IRP_MJ_CLEANUP);
  }
  CancelFileIo(file, 0);
  // Drops the handle's reference only; requests still in flight hold their own, so the file object
  // can outlast this call.
  ReleaseFile(file);
}

void NotifyShutdown() {
  std::vector<PDEVICE_OBJECT> devices;
  {
    std::lock_guard lock(Ns().mutex);
    devices = Ns().shutdown;
    for (PDEVICE_OBJECT d : devices) InterlockedIncrement(&d->ReferenceCount);
  }
  for (PDEVICE_OBJECT d : devices) {
    PIRP irp = IoAllocateIrp(d->StackSize, FALSE);
    if (irp) {
      PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
      sl->MajorFunction = IRP_MJ_SHUTDOWN;
      // Devices are told one after another, each finishing before the next is asked.
      CallAndWait(d, irp, IRP_MJ_SHUTDOWN);
    }
    DereferenceDevice(d);
  }
}

}  // namespace vandu::nt
