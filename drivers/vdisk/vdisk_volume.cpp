// Requests of a volume and its worker thread.
#include <cstring>

#include "vdisk_internal.h"

namespace vexdisk {

PVOID IrpBuffer(PIRP irp) {
  if (irp->MdlAddress) return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
  if (irp->AssociatedIrp.SystemBuffer) return irp->AssociatedIrp.SystemBuffer;
  return irp->UserBuffer;
}

void ReadWrite(VDISK_VOLUME_STATE* s, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  const bool write = sl->MajorFunction == IRP_MJ_WRITE;
  const LONGLONG offset = sl->Parameters.Read.ByteOffset.QuadPart;
  const ULONG length = sl->Parameters.Read.Length;
  if (offset < 0 || length == 0 || (length & 511) || (offset & 511) || offset > s->dataSize ||
      static_cast<LONGLONG>(length) > s->dataSize - offset)
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  if (write && s->readOnly) return Complete(irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
  auto* caller = static_cast<uint8_t*>(IrpBuffer(irp));
  if (!caller) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  const LONGLONG host = offset + s->dataStart;
  const uint64_t sector = static_cast<uint64_t>(host) / 512;
  NTSTATUS st;
  ULONG_PTR done = 0;
  if (write) {
    // Encryption works on the worker's private buffer; the caller's data
    // stays as it was.
    if (s->workSize < length) {
      if (s->work) {
        Wipe(s->work, s->workSize);
        ExFreePoolWithTag(s->work, kTag);
      }
      s->workSize = 0;
      s->work = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, length, kTag));
      if (!s->work) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      s->workSize = length;
    }
    std::memcpy(s->work, caller, length);
    encrypt_sectors(s->work, sector, length / 512, s->ctx->key_schedules, s->ctx->iv_seed, s->ctx->cipher_set);
    st = s->network ? netvol_io(s, true, s->work, length, static_cast<uint64_t>(host))
                    : HostWrite(s->file, s->work, length, host);
    if (s->network && !NT_SUCCESS(st)) s->networkFailed = 1;
    if (NT_SUCCESS(st)) done = length;
  } else {
    // Read into the request's own buffer and decrypt it there.
    if (s->network) {
      st = netvol_io(s, false, caller, length, static_cast<uint64_t>(host));
      done = NT_SUCCESS(st) ? length : 0;
      if (!NT_SUCCESS(st)) s->networkFailed = 1;
    } else {
      st = HostRead(s->file, caller, length, host, &done);
    }
    if (NT_SUCCESS(st)) {
      done &= ~static_cast<ULONG_PTR>(511);
      decrypt_sectors(caller, sector, static_cast<uint32_t>(done / 512), s->ctx->key_schedules, s->ctx->iv_seed,
                      s->ctx->cipher_set);
    }
  }
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = NT_SUCCESS(st) ? done : 0;
  IoCompleteRequest(irp, IO_DISK_INCREMENT);
}

void VolumeThread(PVOID context) {
  auto* start = static_cast<VDISK_START_RECORD*>(context);
  PDEVICE_OBJECT device = start->device;
  VDISK_VOLUME_STATE* s = State(device);
  start->status = s->network ? netvol_mount(s, start->mount) : OpenHost(s, start->mount);
  const bool serve = NT_SUCCESS(start->status) && start->mount->nResult == 0;
  KeSetEvent(&s->start, IO_NO_INCREMENT, FALSE);  // `start` is gone after this
  if (!serve) {
    CloseHost(s);
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
  LARGE_INTEGER second;
  second.QuadPart = -10000000LL;
  for (;;) {
    KeWaitForSingleObject(&s->semaphore, Executive, KernelMode, FALSE, &second);
    for (;;) {
      KIRQL irql;
      KeAcquireSpinLock(&s->lock, &irql);
      PLIST_ENTRY e = IsListEmpty(&s->queue) ? nullptr : RemoveHeadList(&s->queue);
      KeReleaseSpinLock(&s->lock, irql);
      if (!e) break;
      PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
      switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
        case IRP_MJ_READ:
        case IRP_MJ_WRITE: ReadWrite(s, irp); break;
        case IRP_MJ_DEVICE_CONTROL: {
          NTSTATUS st = ControlSwitch(irp, s);
          if (st != STATUS_PENDING) Complete(irp, st, irp->IoStatus.Information);
          break;
        }
        case IRP_MJ_FLUSH_BUFFERS: Complete(irp, FlushHost(s), 0); break;
        default: Complete(irp, STATUS_SUCCESS, 0); break;
      }
    }
    if (s->stop) break;
  }
  // Every request has completed here (they are served synchronously), so
  // nothing uses the context any more.
  CloseHost(s);
  if (s->ctx) crypto_context_free(s->ctx);
  s->ctx = nullptr;
  if (s->work) {
    Wipe(s->work, s->workSize);
    ExFreePoolWithTag(s->work, kTag);
    s->work = nullptr;
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace vexdisk
