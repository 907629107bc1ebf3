// The I/O manager: namespace of devices and symbolic links, file objects,
// IRPs with their stack locations, completion and cancellation.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "io_internal.h"
#include "nt/iomgr.h"
#include "nt_internal.h"
#include "ntddk.h"
#include "ntifs.h"
#include "win32/files.h"
#include "win32/memory.h"

namespace vandu::nt::io {

// Allocated on first use and without a destructor run at exit, so code that still runs during
// process shutdown finds the maps and their mutex intact.
Namespace& Ns() {
  static Namespace* ns = new Namespace;
  return *ns;
}

// One lock for all IRPs. IoCancelIrp holds it while it sets the Cancel flag and takes out the
// cancel routine, and the routine it then calls must release it.
KSPIN_LOCK g_cancelLock;

// The extension lies in the same block as the device object, so a driver's extension pointer dies
// here too. Vpb is null for most device types, which free accepts.
void FreeDevice(PDEVICE_OBJECT d) {
  std::free(d->Vpb);
  delete Rec(d);
  std::free(d);
}

// The memory goes only when the device is both deleted and unreferenced. The count and the deleted
// flag are judged under the namespace mutex, as in IoDeleteDevice, so just one of the two calls
// sees both conditions met and frees it.
void DereferenceDevice(PDEVICE_OBJECT d) {
  bool free;
  {
    std::lock_guard lock(Ns().mutex);
    free = InterlockedDecrement(&d->ReferenceCount) == 0 && Rec(d)->deleted;
  }
  if (free) FreeDevice(d);
}

// Stands in for a dispatch entry the driver left null. It has to complete the IRP and not just
// return the error, since a waiter learns of the end only through completion.
NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

void ReleaseIrp(PIRP irp) {
  IrpRec* r = Rec(irp);
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  if (r->refs.fetch_sub(1) != 1) return;
  // For buffered reads and writes SystemBuffer is the same memory as hostBuffer or the caller's,
  // and the flag is not set. Without this test such a buffer would be freed twice or taken from
  // its owner.
  if (irp->AssociatedIrp.SystemBuffer && (irp->Flags & IRP_DEALLOCATE_BUFFER))
    ExFreePool(irp->AssociatedIrp.SystemBuffer);
  if (irp->MdlAddress) IoFreeMdl(irp->MdlAddress);
  ExFreePool(r->hostBuffer);  // wiped: it may carry a password or a key
  delete r;
  std::free(irp);
}

void ReleaseFile(PFILE_OBJECT file);

// Sends an IRP of the I/O manager's own (one without caller data: create,
// cleanup, close, shutdown, mount) and waits for it; its final completion
// frees it.
NTSTATUS CallAndWait(PDEVICE_OBJECT device, PIRP irp, UCHAR major) {
  // The managed flag sends the final completion to FinishManaged, which fills iosb, sets the event
  // and frees the IRP. After IoCallDriver the IRP must therefore not be touched.
  Rec(irp)->managed = true;
  Rec(irp)->major = major;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  irp->UserEvent = &done;
  irp->UserIosb = &iosb;
  // iosb and the event live on this stack, so a pending IRP has to be waited out before returning.
  // The result is read from iosb, not from the dispatch routine's return value.
  if (IoCallDriver(device, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return iosb.Status;
}

// Final completion of an IRP the I/O manager built.
void FinishManaged(PIRP irp) {
  // The order below matters: results are copied and reported while the IRP's buffers still exist,
  // then the IRP goes, and the file reference last. `file` is read out early because the IRP is
  // gone by then.
  IrpRec* r = Rec(irp);
  NTSTATUS status = irp->IoStatus.Status;
  ULONG_PTR info = irp->IoStatus.Information;
  const void* out = nullptr;
  // Only error severity drops the data. A warning such as STATUS_BUFFER_OVERFLOW, 0x80000005, is
  // below 0xC0000000, so its partial output and byte count still reach the caller.
  bool error = static_cast<ULONG>(status) >= 0xC0000000u;
  if (error) info = 0;
  if (r->major == IRP_MJ_DEVICE_CONTROL || r->major == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
    // A driver may report more than was asked for. With 512 bytes requested and 600 reported, info
    // becomes 512, so the copy below stays inside both buffers.
    if (info > r->outputLength) info = r->outputLength;
    out = r->method == METHOD_BUFFERED ? irp->AssociatedIrp.SystemBuffer : r->hostBuffer;
  } else if (r->major == IRP_MJ_READ) {
    if (info > r->outputLength) info = r->outputLength;
    out = r->data;
  } else if (r->major != IRP_MJ_WRITE) {
    info = error ? 0 : irp->IoStatus.Information;
  }
  // Set only by IoBuildDeviceIoControlRequest; other requests get their output through the done
  // callback.
  if (r->userOutput && out && info) std::memcpy(r->userOutput, out, info);
  if (irp->UserIosb) {
    irp->UserIosb->Status = status;
    irp->UserIosb->Information = info;
  }
  PFILE_OBJECT file = irp->Tail.Overlay.OriginalFileObject;
  if (file) {
    // The lock ends with this block, so the callback and ReleaseFile below run without it.
    // ReleaseFile may delete the record that holds this mutex.
    FileRec* fr = Rec(file);
    std::lock_guard lock(fr->mutex);
    for (auto it = fr->inflight.begin(); it != fr->inflight.end(); ++it)
      if (*it == irp) {
        fr->inflight.erase(it);
        break;
      }
  }
  // `out` points into memory the IRP owns or borrows, so it is good only during this call; the
  // callback must copy what it wants to keep.
  if (r->done) r->done(status, info, out);
  if (irp->UserEvent) KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
  ReleaseIrp(irp);
  // This can be the last reference, in which case the completing thread sends IRP_MJ_CLOSE and
  // waits for it here.
  if (file) ReleaseFile(file);
}

// Turns a request into an IRP with its first stack location filled in but not yet sent. Control
// input is copied, so the caller may reuse it at once; a read or write that passes `buffer` may be
// worked on in place, so that memory must live until completion. Returns null when memory runs
// out.
PIRP BuildIrp(PDEVICE_OBJECT device, PFILE_OBJECT file, const IoRequest& q) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (!irp) return nullptr;
  IrpRec* r = Rec(irp);
  r->managed = true;
  r->major = q.major;
  r->owner = q.owner;
  r->outputLength = q.outputLength;
  PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
  sl->MajorFunction = q.major;
  // A file system's own codes go to it as a file-system control request
  // (the parameters keep the device-control layout).
  if (q.major == IRP_MJ_DEVICE_CONTROL && DEVICE_TYPE_FROM_CTL_CODE(q.code) == FILE_DEVICE_FILE_SYSTEM) {
    // Only the stack location changes. The record keeps IRP_MJ_DEVICE_CONTROL as its major, so
    // FinishManaged returns the output the same way as for a device control.
    sl->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    sl->MinorFunction = IRP_MN_USER_FS_REQUEST;
  }
  sl->FileObject = file;
  irp->Tail.Overlay.OriginalFileObject = file;
  irp->RequestorMode = UserMode;
  // Each buffer is hung on the IRP or its record as soon as it exists, so ReleaseIrp can undo a
  // half-built IRP. It does not release the file, whose reference stays with the caller.
  auto fail = [&] {
    ReleaseIrp(irp);
    return nullptr;
  };
  switch (q.major) {
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
      ULONG method = METHOD_FROM_CTL_CODE(q.code);
      r->method = method;
      sl->Parameters.DeviceIoControl.IoControlCode = q.code;
      sl->Parameters.DeviceIoControl.InputBufferLength = q.inputLength;
      sl->Parameters.DeviceIoControl.OutputBufferLength = q.outputLength;
      if (method == METHOD_BUFFERED) {
        // One buffer serves both directions, so the larger length counts. With 16 bytes in and 100
        // out it holds 100 bytes, and the last 84 start as zeros. When both are 0, SystemBuffer
        // stays null.
        ULONG size = std::max(q.inputLength, q.outputLength);
        if (size) {
          auto* b = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, size, 0x49426f66u));
          if (!b) return fail();
          // The input, then zeros: no stale pool bytes can reach the caller.
          if (q.inputLength) std::memcpy(b, q.input, q.inputLength);
          std::memset(b + q.inputLength, 0, size - q.inputLength);
          irp->AssociatedIrp.SystemBuffer = b;
          irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
      } else {
        if (q.inputLength) {
          void* b = ExAllocatePoolWithTag(NonPagedPool, q.inputLength, 0x49426f66u);
          if (!b) return fail();
          std::memcpy(b, q.input, q.inputLength);
          irp->Flags |= IRP_DEALLOCATE_BUFFER;
          if (method == METHOD_NEITHER) sl->Parameters.DeviceIoControl.Type3InputBuffer = b;
          // Kept here for METHOD_NEITHER as well, because ReleaseIrp frees the input copy through
          // SystemBuffer.
          irp->AssociatedIrp.SystemBuffer = b;
        }
        if (q.outputLength) {
          r->hostBuffer = std::calloc(1, q.outputLength);
          if (!r->hostBuffer) return fail();
          if (method == METHOD_NEITHER) {
            irp->UserBuffer = r->hostBuffer;
          } else {
            irp->MdlAddress = IoAllocateMdl(r->hostBuffer, q.outputLength, FALSE, FALSE, nullptr);
            if (!irp->MdlAddress) return fail();
          }
        }
      }
      break;
    }
    case IRP_MJ_READ:
    case IRP_MJ_WRITE: {
      ULONG length = q.major == IRP_MJ_READ ? q.outputLength : q.inputLength;
      // Writes are filled in through the Read member too, which relies on both parameter
      // structures having the same layout.
      sl->Parameters.Read.Length = length;
      sl->Parameters.Read.ByteOffset.QuadPart = q.offset;
      if (q.major == IRP_MJ_READ) irp->Flags |= IRP_INPUT_OPERATION;
      // Buffered I/O always works on a copy of the I/O manager's own.
      if (q.buffer && length && !(device->Flags & DO_BUFFERED_IO)) {
        r->data = q.buffer;
        // Progress is passed on only when the driver fills the caller's own buffer. With a private
        // copy the reported bytes would not be there yet.
        if (q.major == IRP_MJ_READ) r->progress = q.progress;
      } else {
        // At least one byte is asked for, since malloc(0) may return null and would look like a
        // failure.
        r->hostBuffer = std::malloc(length ? length : 1);
        if (!r->hostBuffer) return fail();
        const void* from = q.buffer ? q.buffer : q.input;
        if (q.major == IRP_MJ_WRITE && length) std::memcpy(r->hostBuffer, from, length);
        r->data = r->hostBuffer;
      }
      // The device's flags decide where the driver looks for the data, but all three ways lead to
      // r->data. IRP_DEALLOCATE_BUFFER stays clear, so a private copy is freed once, as
      // hostBuffer.
      if (device->Flags & DO_BUFFERED_IO) {
        irp->AssociatedIrp.SystemBuffer = r->data;
      } else if (device->Flags & DO_DIRECT_IO) {
        irp->MdlAddress = IoAllocateMdl(r->data, length, FALSE, FALSE, nullptr);
        if (!irp->MdlAddress) return fail();
      } else {
        irp->UserBuffer = r->data;
      }
      break;
    }
    default: break;
  }
  return irp;
}

void ReleaseFile(PFILE_OBJECT file) {
  FileRec* fr = Rec(file);
  // Only the last reference goes further. The device pointer is saved first because the file
  // object is freed before the device is let go.
  if (fr->refs.fetch_sub(1) != 1) return;
  PDEVICE_OBJECT device = file->DeviceObject;
  // IRP_MJ_CLOSE on the last reference.
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  if (irp) {
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->MajorFunction = IRP_MJ_CLOSE;
    // OriginalFileObject is left null on purpose of the count: were it set, FinishManaged would
    // release this file again while it is being closed.
    sl->FileObject = file;
    CallAndWait(device, irp, IRP_MJ_CLOSE);
  }
  {
    std::lock_guard lock(Ns().mutex);
    Rec(device)->openCount--;
  }
  delete fr;
  std::free(file);
  // The file's reference kept the device alive through the close. If the device was deleted
  // meanwhile, this call frees it.
  DereferenceDevice(device);
}

// Splits "\??\NAME\rest" through the links; returns the device and the rest.
// The links of `localMap` (a standard user's own) come before the global
// ones, except under "\GLOBAL??\", which names the global ones alone.
PDEVICE_OBJECT Resolve(std::u16string path, std::u16string* rest, std::string_view localMap) {
  // Reads the maps without locking, so the caller must hold the namespace mutex, and needs its own
  // reference to the device before letting go of it.
  Namespace& ns = Ns();
  constexpr std::u16string_view globalDos = u"\\GLOBAL??\\";
  const std::map<std::u16string, std::u16string>* local = nullptr;
  if (path.size() >= globalDos.size() && Upper(path.substr(0, globalDos.size())) == globalDos) {
    path = u"\\??\\" + path.substr(globalDos.size());
  } else if (!localMap.empty()) {
    auto m = ns.localLinks.find(std::string(localMap));
    if (m != ns.localLinks.end()) local = &m->second;
  }
  // Each round follows one link or looks for the device. Eight rounds allow a chain of seven
  // links; a longer chain, or links that point at each other, ends in null and not in an endless
  // loop.
  for (int depth = 0; depth < 8; ++depth) {
    path = NormalizeName(path);
    // Cuts are measured in the upper-case copy and applied to the original, so both must have the
    // same length. The rest of the path keeps its case this way.
    std::u16string up = Upper(path);
    bool followed = false;
    // A link names a whole first-level object: "\??\NAME".
    for (size_t cut = up.size();;) {
      const std::u16string key = up.substr(0, cut);
      const std::u16string* target = nullptr;
      // Without a local map the iterator is an empty placeholder, and testing `local` first keeps
      // it from being compared.
      if (auto l = local ? local->find(key) : std::map<std::u16string, std::u16string>::const_iterator{};
          local && l != local->end())
        target = &l->second;
      if (auto g = ns.links.find(key); !target && g != ns.links.end()) target = &g->second;
      if (target) {
        path = *target + path.substr(cut);
        followed = true;
        break;
      }
      // For an empty path cut - 1 wraps to the largest value, but rfind then finds nothing and the
      // loop ends.
      size_t slash = up.rfind(u'\\', cut - 1);
      if (slash == 0 || slash == std::u16string::npos) break;
      cut = slash;
    }
    if (followed) continue;
    for (size_t cut = up.size();;) {
      // No link matched, so the longest device name wins. What follows it, such as "\dir\f",
      // becomes the rest, and the rest is empty when the path names the device itself.
      auto it = ns.devices.find(up.substr(0, cut));
      if (it != ns.devices.end()) {
        *rest = path.substr(cut);
        return it->second;
      }
      size_t slash = up.rfind(u'\\', cut - 1);
      if (slash == 0 || slash == std::u16string::npos) return nullptr;
      cut = slash;
    }
  }
  return nullptr;
}

}  // namespace vandu::nt::io

using namespace vandu::nt::io;

// ---- devices and links ------------------------------------------------------
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name, ULONG type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device) {
  *device = nullptr;
  // Rounds up to 16 so that the extension is aligned for any ordinary type: a 328-byte header
  // would put it at offset 336.
  size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~size_t{15};
  auto* d = static_cast<PDEVICE_OBJECT>(std::calloc(1, head + extensionSize));
  auto* rec = new (std::nothrow) DeviceRec;
  if (!d || !rec) {
    std::free(d);
    delete rec;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // ObReferenceObject and ObDereferenceObject read this field to tell devices from files.
  d->Type = IO_TYPE_DEVICE;
  d->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + extensionSize);
  d->DriverObject = driver;
  d->Characteristics = characteristics;
  d->DeviceType = type;
  d->StackSize = 1;
  d->SectorSize = 512;
  d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  d->DeviceExtension = extensionSize ? reinterpret_cast<char*>(d) + head : nullptr;
  d->Reserved = rec;
  if (type == FILE_DEVICE_DISK && (characteristics & FILE_VIRTUAL_VOLUME)) {
    // Only virtual disks get a volume parameter block; for other devices Vpb stays null.
    d->Vpb = static_cast<PVPB>(std::calloc(1, sizeof(VPB)));
    if (!d->Vpb) {
      delete rec;
      std::free(d);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    d->Vpb->Size = sizeof(VPB);
    d->Vpb->RealDevice = d;
  }
  Namespace& ns = Ns();
  std::lock_guard lock(ns.mutex);
  if (name && name->Length) {
    rec->name = NormalizeName(ToString(name));
    std::u16string key = Upper(rec->name);
    // Links and devices share one set of names. Resolve looks at links first, so a link with the
    // same name would hide the device.
    if (ns.devices.count(key) || ns.links.count(key)) {
      std::free(d->Vpb);
      delete rec;
      std::free(d);
      return STATUS_OBJECT_NAME_COLLISION;
    }
    ns.devices[key] = d;
    d->Flags |= DO_DEVICE_HAS_NAME;
  }
  // New devices go to the head of the driver's list. The namespace mutex guards it here and in
  // IoDeleteDevice.
  d->NextDevice = driver ? driver->DeviceObject : nullptr;
  if (driver) driver->DeviceObject = d;
  *device = d;
  return STATUS_SUCCESS;
}

// The device leaves the namespace, the shutdown list and its driver's list at once, so no new open
// finds it. Its memory stays until the last reference is dropped, and a repeated call in that time
// does nothing.
void IoDeleteDevice(PDEVICE_OBJECT device) {
  Namespace& ns = Ns();
  bool free;
  {
    std::lock_guard lock(ns.mutex);
    DeviceRec* rec = Rec(device);
    if (rec->deleted) return;
    rec->deleted = true;
    if (!rec->name.empty()) ns.devices.erase(Upper(rec->name));
    std::erase(ns.shutdown, device);
    if (PDRIVER_OBJECT drv = device->DriverObject) {
      // Walking the address of each link lets the head and later entries be unlinked by the same
      // assignment.
      for (PDEVICE_OBJECT* p = &drv->DeviceObject; *p; p = &(*p)->NextDevice)
        if (*p == device) {
          *p = device->NextDevice;
          break;
        }
    }
    free = device->ReferenceCount == 0;
  }
  if (free) FreeDevice(device);
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING target) {
  if (!link || !target || !link->Length) return STATUS_INVALID_PARAMETER;
  std::u16string key = Upper(NormalizeName(ToString(link)));
  Namespace& ns = Ns();
  std::lock_guard lock(ns.mutex);
  if (ns.links.count(key) || ns.devices.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  ns.links[key] = NormalizeName(ToString(target));
  ns.linkOwners.erase(key);  // the kernel's
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link) {
  if (!link) return STATUS_INVALID_PARAMETER;
  std::u16string key = Upper(NormalizeName(ToString(link)));
  Namespace& ns = Ns();
  {
    std::lock_guard lock(ns.mutex);
    ns.linkOwners.erase(key);
    if (!ns.links.erase(key)) return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // A drive letter is its link: without one the letter leaves the drives.
  constexpr std::u16string_view dos = u"\\??\\";
  if (key.size() == dos.size() + 2 && key.compare(0, dos.size(), dos) == 0 && key.back() == u':' &&
      key[dos.size()] >= u'A' && key[dos.size()] <= u'Z')
    vandu::DriveLinkRemoved(static_cast<char>(key[dos.size()]));
  return STATUS_SUCCESS;
}

namespace vandu::nt {

namespace {
// Under ns.mutex: whether `caller` may change the existing link `key`.
bool MayChangeLink(const Namespace& ns, const std::u16string& key, const LinkCaller& caller) {
  if (caller.admin) return true;
  // A link without a recorded owner, as IoCreateSymbolicLink leaves it, can be changed by
  // administrators only.
  auto owner = ns.linkOwners.find(key);
  return owner != ns.linkOwners.end() && owner->second == caller.user;
}
}  // namespace

// Creates the link or replaces an existing one, unlike IoCreateSymbolicLink, which refuses a name
// in use.
NTSTATUS SetSymbolicLink(std::u16string_view link, std::u16string_view target, const LinkCaller& caller) {
  if (link.empty() || target.empty()) return STATUS_INVALID_PARAMETER;
  std::u16string key = Upper(NormalizeName(link));
  Namespace& ns = Ns();
  std::lock_guard lock(ns.mutex);
  if (ns.devices.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  // Checked before the map is chosen, so a caller also cannot cover a global link it may not
  // change with one in its own map.
  if (ns.links.count(key) && !MayChangeLink(ns, key, caller)) return STATUS_ACCESS_DENIED;
  if (!caller.map.empty()) {
    // No owner is recorded, since the map's key already says whose link it is.
    ns.localLinks[caller.map][key] = NormalizeName(target);
    return STATUS_SUCCESS;
  }
  ns.links[key] = NormalizeName(target);
  ns.linkOwners[key] = caller.user;
  return STATUS_SUCCESS;
}

// Looks at global links only; a name that exists just in a user's own map is reported as not
// found.
NTSTATUS QuerySymbolicLink(std::u16string_view link, std::u16string* target) {
  std::u16string key = Upper(NormalizeName(link));
  Namespace& ns = Ns();
  std::lock_guard lock(ns.mutex);
  auto it = ns.links.find(key);
  if (it == ns.links.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
  *target = it->second;
  return STATUS_SUCCESS;
}

NTSTATUS DeleteSymbolicLinkIf(std::u16string_view link, LinkMatch match, std::u16string_view target,
                              const LinkCaller& caller) {
  std::u16string key = Upper(NormalizeName(link));
  std::u16string want = Upper(NormalizeName(target));
  Namespace& ns = Ns();
  std::lock_guard lock(ns.mutex);
  // Compares without regard to case. For a match that is neither kAny nor kExact, `want` need only
  // be the start: "\Device\V" matches a link to "\Device\V1".
  auto matches = [&](const std::u16string& target) {
    std::u16string have = Upper(target);
    return match == LinkMatch::kAny || (match == LinkMatch::kExact ? have == want : have.starts_with(want));
  };
  // One of a user's own map: its own, then (for an administrator, when no
  // global link has the name) one of any user's.
  auto fromLocal = [&](std::map<std::u16string, std::u16string>& links) {
    auto it = links.find(key);
    if (it == links.end() || !matches(it->second)) return false;
    links.erase(it);
    return true;
  };
  if (!caller.map.empty()) {
    auto m = ns.localLinks.find(caller.map);
    // Once the caller's own map has the name, that entry decides. If its target does not match,
    // the global link is left alone.
    if (m != ns.localLinks.end() && m->second.count(key))
      return fromLocal(m->second) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
  }
  auto it = ns.links.find(key);
  if (it == ns.links.end()) {
    if (caller.admin && caller.map.empty())
      for (auto& [map, links] : ns.localLinks)
        if (fromLocal(links)) return STATUS_SUCCESS;
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  // The target is compared before the permission, so a mismatch reads as not found even to a
  // caller who could not have deleted the link.
  if (!matches(it->second)) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (!MayChangeLink(ns, key, caller)) return STATUS_ACCESS_DENIED;
  ns.links.erase(it);
  ns.linkOwners.erase(key);
  return STATUS_SUCCESS;
}

std::string LocalLinkMap(const vandu::ident::Principal& p) {
  return p.admin || p.system ? std::string() : p.session + "\\" + p.user;
}

}  // namespace vandu::nt

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK access, PFILE_OBJECT* file,
                                  PDEVICE_OBJECT* device) {
  NTSTATUS s = vandu::nt::OpenFile(ToString(name), access, FILE_SHARE_READ | FILE_SHARE_WRITE, file);
  // The device gets no reference of its own; the file object keeps it alive. The caller
  // dereferences the file when done and must not use the device after that.
  if (NT_SUCCESS(s)) *device = (*file)->DeviceObject;
  return s;
}

// ---- IRPs -------------------------------------------------------------------
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
  if (stackSize < 1) stackSize = 1;
  // The stack locations follow the IRP in one block, so a single free releases both.
  size_t bytes = sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
  auto* irp = static_cast<PIRP>(std::calloc(1, bytes));
  auto* rec = new (std::nothrow) IrpRec;
  if (!irp || !rec) {
    std::free(irp);
    delete rec;
    return nullptr;
  }
  irp->Type = IO_TYPE_IRP;
  irp->Size = static_cast<USHORT>(bytes);
  irp->StackCount = stackSize;
  // Starts one past the top. With two locations it is 3; each IoCallDriver moves it down, to 2 and
  // then 1, and a third call is refused.
  irp->CurrentLocation = static_cast<CCHAR>(stackSize + 1);
  auto* stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
  irp->Tail.Overlay.CurrentStackLocation = stack + stackSize;
  InitializeListHead(&irp->ThreadListEntry);
  irp->Reserved = rec;
  return irp;
}

void IoFreeIrp(PIRP irp) {
  if (!irp) return;
  // Forces the count to one so that the release below really frees. Nobody else may still be using
  // the IRP.
  Rec(irp)->refs = 1;
  ReleaseIrp(irp);
}

// The IRP is managed: completion copies the output to `out`, fills iosb, sets the event and frees
// the IRP. After sending it the caller must not free it, and `out`, iosb and the event must stay
// valid until then.
PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID in, ULONG inLength, PVOID out,
                                   ULONG outLength, BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  IoRequest q;
  q.major = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  q.code = code;
  q.input = in;
  // A null pointer forces its length to 0, so BuildIrp does not copy from null.
  q.inputLength = in ? inLength : 0;
  q.outputLength = out ? outLength : 0;
  PIRP irp = BuildIrp(device, nullptr, q);
  if (!irp) return nullptr;
  irp->RequestorMode = KernelMode;
  irp->UserEvent = event;
  irp->UserIosb = iosb;
  Rec(irp)->userOutput = out;
  return irp;
}

void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
  PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(irp), next = IoGetNextIrpStackLocation(irp);
  // Stops short of the completion routine and its context. Copying them would run this driver's
  // caller's routine a second time, one level lower.
  std::memcpy(next, cur, offsetof(IO_STACK_LOCATION, CompletionRoutine));
  next->Control = 0;
}

void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess, BOOLEAN onError,
                            BOOLEAN onCancel) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  // Stored in the lower driver's location, where IoCompleteRequest finds it on the way up. Call
  // this after IoCopyCurrentIrpStackLocationToNext, which clears Control and would disable the
  // routine.
  next->CompletionRoutine = routine;
  next->Context = context;
  next->Control = 0;
  if (onSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
  if (onError) next->Control |= SL_INVOKE_ON_ERROR;
  if (onCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  if (irp->CurrentLocation <= 1) return STATUS_INVALID_PARAMETER;  // no stack location left
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  sl->DeviceObject = device;
  PDRIVER_DISPATCH fn = device->DriverObject ? device->DriverObject->MajorFunction[sl->MajorFunction] : nullptr;
  if (!fn) fn = InvalidRequest;
  return fn(device, irp);
}

void IoCompleteRequest(PIRP irp, CCHAR) {
  // Walk up the stack, running completion routines set by upper drivers.
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    // Tells the routine above whether the lower driver marked the IRP pending.
    irp->PendingReturned = (sl->Control & SL_PENDING_RETURNED) != 0;
    // Taken out and cleared before the call, because the routine may send the IRP down again and
    // reuse this location.
    PIO_COMPLETION_ROUTINE routine = sl->CompletionRoutine;
    PVOID context = sl->Context;
    UCHAR control = sl->Control;
    sl->CompletionRoutine = nullptr;
    sl->Context = nullptr;
    sl->Control = 0;
    IoSkipCurrentIrpStackLocation(irp);
    // With two locations and completion starting at 1, the first pass moves to 2 and the routine
    // gets that location's device. The second moves to 3, past the top, where no device is left
    // and null is passed.
    bool top = irp->CurrentLocation > irp->StackCount;
    NTSTATUS st = irp->IoStatus.Status;
    bool call = routine && ((NT_SUCCESS(st) && (control & SL_INVOKE_ON_SUCCESS)) ||
                            (!NT_SUCCESS(st) && (control & SL_INVOKE_ON_ERROR)) ||
                            (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (call) {
      PDEVICE_OBJECT above = top ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
      // The routine has taken the IRP back and may have freed it, so nothing here may touch it
      // again. A later IoCompleteRequest goes on from the current location.
      if (routine(above, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    } else if (irp->PendingReturned && !top) {
      // Without a routine to do it, the pending mark is carried up here; a routine that runs must
      // pass it on itself.
      IoMarkIrpPending(irp);
    }
  }
  IrpRec* r = Rec(irp);
  if (r->managed) {
    FinishManaged(irp);
    return;
  }
  // A driver's own IRP with no routine holding it back.
  if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
  // Such an IRP is not freed here; its owner does that with IoFreeIrp.
  if (irp->UserEvent) KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
}

void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&g_cancelLock, irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancelLock, irql); }

BOOLEAN IoCancelIrp(PIRP irp) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  irp->Cancel = TRUE;
  // Swapping in null under the lock means the routine can be taken only once, by this call or by a
  // driver that clears it before completing.
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  // FALSE means only that there was no routine to call. The Cancel flag stays set for the driver
  // to notice.
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  // The routine needs the saved level to release the lock taken above.
  irp->CancelIrql = irql;
  PDEVICE_OBJECT device =
      irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
  routine(device, irp);  // releases the cancel lock
  return TRUE;
}

void IoReportReadProgress(PIRP irp, ULONG offset, ULONG length) {
  IrpRec* r = irp ? Rec(irp) : nullptr;
  // Testing the offset first keeps the subtraction from wrapping. With 6000 bytes of output, a
  // report of 4096 bytes at 4096 is dropped, since only 1904 remain.
  if (r && r->progress && length && offset <= r->outputLength && length <= r->outputLength - offset)
    r->progress(offset, length);
}

// ---- MDLs ---------------------------------------------------------------------
PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN secondary, BOOLEAN, PIRP irp) {
  auto* mdl = static_cast<PMDL>(std::calloc(1, sizeof(MDL)));
  if (!mdl) return nullptr;
  mdl->Size = sizeof(MDL);
  // Drivers share the process's address space, so the buffer's own address also serves as its
  // system mapping.
  mdl->StartVa = va;
  mdl->ByteCount = length;
  mdl->MappedSystemVa = va;
  mdl->MdlFlags = MDL_MAPPED_TO_SYSTEM_VA;
  if (irp) {
    if (!secondary || !irp->MdlAddress) {
      irp->MdlAddress = mdl;
    } else {
      // A secondary MDL goes to the end of the chain, which keeps the buffers in the order they
      // were added.
      PMDL p = irp->MdlAddress;
      while (p->Next) p = p->Next;
      p->Next = mdl;
    }
  }
  return mdl;
}
// Frees this descriptor and those chained after it, but not the memory they describe.
void IoFreeMdl(PMDL mdl) {
  while (mdl) {
    PMDL next = mdl->Next;
    std::free(mdl);
    mdl = next;
  }
}
void MmBuildMdlForNonPagedPool(PMDL mdl) { mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL; }
// Locked pages stay resident: out of swap and out of core dumps (best effort
// within the host's locked-memory limit).
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION) {
  // An MDL already locked is skipped, so a repeated call does not lock twice; an empty one has no
  // pages to lock.
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED) && mdl->ByteCount) {
    VirtualLock(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(mdl));
    // madvise needs a page-aligned start, so the range is widened to whole pages. With 4096-byte
    // pages, 0x100 bytes at 0x1234 give 0x1000 to 0x2000.
    const uintptr_t first = at & ~(page - 1), end = (at + mdl->ByteCount + page - 1) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTDUMP);
  }
  // Set even if the host refused the lock, since locking is best effort and drivers go by the
  // flag.
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
}
void MmUnlockPages(PMDL mdl) {
  if ((mdl->MdlFlags & MDL_PAGES_LOCKED) && mdl->ByteCount) VirtualUnlock(MmGetMdlVirtualAddress(mdl), mdl->ByteCount);
  mdl->MdlFlags &= static_cast<SHORT>(~MDL_PAGES_LOCKED);
}
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) { return mdl ? mdl->MappedSystemVa : nullptr; }

// ---- shutdown notification -------------------------------------------------------
NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT device) {
  std::lock_guard lock(Ns().mutex);
  Rec(device)->shutdownNotify = true;
  Ns().shutdown.push_back(device);
  return STATUS_SUCCESS;
}
void IoUnregisterShutdownNotification(PDEVICE_OBJECT device) {
  std::lock_guard lock(Ns().mutex);
  Rec(device)->shutdownNotify = false;
  // Removes each entry for the device, so a device registered twice is gone after one call.
  std::erase(Ns().shutdown, device);
}

// ---- object references ---------------------------------------------------------
void ObReferenceObject(PVOID object) {
  SHORT type = *static_cast<SHORT*>(object);
  // Threads are recognised by their own test, before the type is considered. An object of another
  // unknown type is left alone.
  if (vandu::nt::IsThreadObject(object))
    vandu::nt::ReferenceThread(object);
  else if (type == IO_TYPE_DEVICE)
    InterlockedIncrement(&static_cast<PDEVICE_OBJECT>(object)->ReferenceCount);
  else if (type == IO_TYPE_FILE)
    Rec(static_cast<PFILE_OBJECT>(object))->refs++;
}
// Dropping the last reference to a file sends its close request and waits for it, so this call can
// block.
void ObDereferenceObject(PVOID object) {
  SHORT type = *static_cast<SHORT*>(object);
  if (vandu::nt::IsThreadObject(object))
    vandu::nt::DereferenceThread(object);
  else if (type == IO_TYPE_DEVICE)
    DereferenceDevice(static_cast<PDEVICE_OBJECT>(object));
  else if (type == IO_TYPE_FILE)
    ReleaseFile(static_cast<PFILE_OBJECT>(object));
}
