// Requests of a volume and its worker thread.
//
// The worker takes the volume's requests in arrival order. A read or a write
// is checked there and then carried out in slices of whole 16-sector cipher
// batches by the system's worker threads, with the worker's help when no
// other request waits, so that one large request uses several processors and
// several requests are in flight at once; the last slice to finish completes
// the request. Requests whose ranges overlap one in
// flight with a write among them wait for it, so overlapping requests take
// effect in arrival order. A flush waits for everything in flight before it
// syncs the image, and what comes after it waits for the flush. Device-control
// requests are answered by the worker in order with the rest. Network volumes
// keep one exchange at a time on their connection, in the worker. A read of
// one slice that nothing queued or in flight must precede is served in the
// caller's thread instead, sparing it two thread wake-ups; so is a write of
// one slice that overlaps nothing in flight, and a flush with nothing in
// flight, while the worker holds no request and no flush runs in another
// caller (a small file's write and fsync then wake no thread).
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "vdisk_internal.h"

namespace vexdisk {
namespace {

constexpr ULONG kBatch = 16 * 512;      // sectors the cipher takes together
constexpr ULONG kMinSlice = 64 * 1024;  // smaller slices cost more than they gain
constexpr ULONG kMaxSlices = 16;
// The host's page: slices meet on its boundaries in the image, so that no
// two writes share a page. The data area starts 1,536 bytes into the image;
// a write that covers part of a page the host has not cached makes it read
// the page from the disk first, which slices meeting inside pages did at
// every seam of a box being written again (16 reads a MiB).
constexpr LONGLONG kHostPage = 4096;
// Written bytes after which the image's host file starts writing them to
// its disk in the background, so that the disk works while later requests
// are enciphered and a flush finds little left to write. Only the flush
// syncs: a sync here (tried) made writers wait on the host file system's
// commits and the disk's cache flushes, 15% slower.
constexpr LONG kWritebackBytes = 16 << 20;

struct VDISK_IO;

// An enciphered slice of a write on its way to the image.
struct SLICE_WRITE {
  LIST_ENTRY link;  // in the volume's list of writes
  VDISK_IO* io;
  ULONG index;
};

// One read or write in flight. Its slices are taken in turn by the worker
// and by the system worker threads it asked for help; whoever ends the last
// slice completes the request, and whoever leaves last frees the record.
struct VDISK_IO {
  LIST_ENTRY link;  // in the volume's in-flight list
  VDISK_VOLUME_STATE* s;
  PIRP irp;
  bool write;
  LONGLONG host;  // host byte offset
  ULONG length;
  uint8_t* caller;
  uint8_t* work;  // writes: the encrypted copy
  ULONG workSize;
  ULONG slices;
  ULONG per;                 // bytes per slice (whole batches)
  volatile LONG next;        // the next slice to take
  volatile LONG left;        // slices not yet finished
  volatile LONG refs;        // the worker and each helper queued
  volatile LONG failed;      // 1 once a slice failed
  volatile NTSTATUS status;  // the first failure
  volatile LONG shortAt;     // reads: where the image ended, or -1
  WORK_QUEUE_ITEM help[kMaxSlices];
  SLICE_WRITE writes[kMaxSlices];
};

PVOID IrpBuffer(PIRP irp) {
  if (irp->MdlAddress) return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
  if (irp->AssociatedIrp.SystemBuffer) return irp->AssociatedIrp.SystemBuffer;
  return irp->UserBuffer;
}

// Under the volume's lock.
uint8_t* TakeSpare(VDISK_VOLUME_STATE* s, ULONG need, ULONG* size) {
  for (int i = 0; i < 4; ++i)
    if (s->spare[i] && s->spareSize[i] >= need) {
      uint8_t* b = s->spare[i];
      *size = s->spareSize[i];
      s->spare[i] = nullptr;
      s->spareSize[i] = 0;
      return b;
    }
  return nullptr;
}

// Keeps the buffer for a later write, or frees it (the smallest goes first).
// It holds only ciphertext, which the image holds too.
void GiveSpare(VDISK_VOLUME_STATE* s, uint8_t* b, ULONG size) {
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  int slot = 0;
  for (int i = 1; i < 4; ++i)
    if (s->spareSize[i] < s->spareSize[slot]) slot = i;
  uint8_t* drop = nullptr;
  if (s->spareSize[slot] < size) {
    drop = s->spare[slot];
    s->spare[slot] = b;
    s->spareSize[slot] = size;
  } else {
    drop = b;
  }
  KeReleaseSpinLock(&s->lock, irql);
  if (drop) ExFreePoolWithTag(drop, kTag);
}

void FreeSpares(VDISK_VOLUME_STATE* s) {
  for (int i = 0; i < 4; ++i) {
    if (s->spare[i]) ExFreePoolWithTag(s->spare[i], kTag);
    s->spare[i] = nullptr;
    s->spareSize[i] = 0;
  }
}

bool Overlaps(const VDISK_IO* a, LONGLONG host, ULONG length) {
  return a->host < host + static_cast<LONGLONG>(length) && host < a->host + static_cast<LONGLONG>(a->length);
}

// A request (in the list, or the background sync without an entry) is no
// longer in flight; the worker may wait for that.
void LeaveInflight(VDISK_VOLUME_STATE* s, PLIST_ENTRY link = nullptr) {
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  if (link) RemoveEntryList(link);
  s->inflightCount--;
  if (s->workerWaits) {
    s->workerWaits = 0;
    KeSetEvent(&s->retired, IO_NO_INCREMENT, FALSE);
  }
  KeReleaseSpinLock(&s->lock, irql);
}

void Writeback(PVOID context) {
  auto* s = static_cast<VDISK_VOLUME_STATE*>(context);
  InterlockedExchange(&s->unsynced, 0);
  ZwStartWriteback(s->file);
  InterlockedExchange(&s->writeback, 0);
  LeaveInflight(s);
}

// After a write of `length` bytes: a background sync once enough is
// written. Called while the write is in flight, so the volume stays.
void NoteWritten(VDISK_VOLUME_STATE* s, ULONG length) {
  if (InterlockedExchangeAdd(&s->unsynced, static_cast<LONG>(length)) + static_cast<LONG>(length) < kWritebackBytes)
    return;
  if (InterlockedCompareExchange(&s->writeback, 1, 0) != 0) return;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  s->inflightCount++;
  KeReleaseSpinLock(&s->lock, irql);
  ExInitializeWorkItem(&s->writebackItem, Writeback, s);
  ExQueueWorkItem(&s->writebackItem, DelayedWorkQueue);
}

// Where slice `index` starts in the request: a multiple of `per` moved back
// to the host page it falls in (slices are at least 64 KiB, so each keeps
// bytes of its own).
ULONG SliceStart(const VDISK_IO* io, ULONG index) {
  if (index == 0) return 0;
  if (index >= io->slices) return io->length;
  const LONGLONG at = (io->host + static_cast<LONGLONG>(index) * io->per) / kHostPage * kHostPage;
  return static_cast<ULONG>(at - io->host);
}

void Fail(VDISK_IO* io, NTSTATUS st) {
  if (InterlockedExchange(&io->failed, 1) == 0) io->status = st;
}

// The request completes and leaves the in-flight list. The volume's state is
// not touched after its lock is released: the worker may end at once (the
// record itself lives on until its last taker lets go).
void Retire(VDISK_IO* io) {
  VDISK_VOLUME_STATE* s = io->s;
  PIRP irp = io->irp;
  NTSTATUS st = io->failed ? io->status : STATUS_SUCCESS;
  ULONG_PTR done = io->length;
  if (NT_SUCCESS(st) && io->shortAt >= 0) done = static_cast<ULONG_PTR>(io->shortAt);
  if (io->work) GiveSpare(s, io->work, io->workSize);
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = NT_SUCCESS(st) ? done : 0;
  IoCompleteRequest(irp, IO_DISK_INCREMENT);
  LeaveInflight(s, &io->link);
}

// One slice: reads land in the caller's buffer and are deciphered there;
// writes are enciphered from the caller's buffer into the private copy
// (the caller's data stays as it was), which QueueWrite then writes.
void RunSlice(VDISK_IO* io, ULONG index) {
  VDISK_VOLUME_STATE* s = io->s;
  const CRYPTO_CONTEXT* c = s->ctx;
  const ULONG offset = SliceStart(io, index), length = SliceStart(io, index + 1) - offset;
  const LONGLONG host = io->host + offset;
  const uint64_t sector = static_cast<uint64_t>(host) / 512;
  if (io->write) {
    uint8_t* out = io->work + offset;
    const uint8_t* in = io->caller + offset;
    for (ULONG at = 0; at < length; at += kBatch) {
      const ULONG n = std::min(kBatch, length - at);
      encrypt_sectors_to(in + at, out + at, sector + at / 512, n / 512, c->key_schedules, c->iv_seed, c->cipher_set);
    }
  } else {
    uint8_t* buf = io->caller + offset;
    ULONG_PTR got = 0;
    NTSTATUS st = HostRead(s->file, buf, length, host, &got);
    if (!NT_SUCCESS(st)) {
      Fail(io, st);
    } else {
      got &= ~static_cast<ULONG_PTR>(511);
      decrypt_sectors(buf, sector, static_cast<uint32_t>(got / 512), c->key_schedules, c->iv_seed, c->cipher_set);
      IoReportReadProgress(io->irp, offset, static_cast<ULONG>(got));  // the caller may take them now
      if (got < length) {
        // The image ended early: the request reports what came before.
        LONG at = static_cast<LONG>(offset + got), seen = io->shortAt;
        while ((seen < 0 || at < seen) && InterlockedCompareExchange(&io->shortAt, at, seen) != seen)
          seen = io->shortAt;
      }
    }
  }
}

void Release(VDISK_IO* io) {
  if (InterlockedDecrement(&io->refs) == 0) ExFreePoolWithTag(io, kTag);
}

// A slice is done; the one that ends the last completes the request.
void SliceDone(VDISK_IO* io) {
  if (InterlockedDecrement(&io->left) == 0) Retire(io);
}

// Each enciphered slice is written as soon as it is ready, while the others
// are still at work: by this thread, or by the one writing already, which
// writes what the others leave it until nothing is left. The volume's state
// is touched only while a slice not yet done holds the volume in flight.
void QueueWrite(VDISK_IO* io, ULONG index) {
  VDISK_VOLUME_STATE* s = io->s;
  SLICE_WRITE* w = &io->writes[index];
  w->io = io;
  w->index = index;
  InterlockedIncrement(&io->refs);  // until the slice is written
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  InsertTailList(&s->writes, &w->link);
  if (s->writing) {
    KeReleaseSpinLock(&s->lock, irql);
    return;
  }
  s->writing = 1;
  w = CONTAINING_RECORD(RemoveHeadList(&s->writes), SLICE_WRITE, link);
  KeReleaseSpinLock(&s->lock, irql);
  while (w) {
    VDISK_IO* wio = w->io;
    const ULONG offset = SliceStart(wio, w->index), length = SliceStart(wio, w->index + 1) - offset;
    NTSTATUS st = HostWrite(s->file, wio->work + offset, length, wio->host + offset);
    if (!NT_SUCCESS(st))
      Fail(wio, st);
    else
      NoteWritten(s, length);
    SLICE_WRITE* next = nullptr;
    KeAcquireSpinLock(&s->lock, &irql);
    if (IsListEmpty(&s->writes))
      s->writing = 0;
    else
      next = CONTAINING_RECORD(RemoveHeadList(&s->writes), SLICE_WRITE, link);
    KeReleaseSpinLock(&s->lock, irql);
    SliceDone(wio);
    Release(wio);
    w = next;
  }
}

// Takes slices until none is left. Then lets go of the record.
void TakeSlices(VDISK_IO* io) {
  for (;;) {
    const LONG index = InterlockedIncrement(&io->next) - 1;
    if (index >= static_cast<LONG>(io->slices)) break;
    RunSlice(io, static_cast<ULONG>(index));
    if (io->write)
      QueueWrite(io, static_cast<ULONG>(index));
    else
      SliceDone(io);
  }
  Release(io);
}

void Help(PVOID context) { TakeSlices(static_cast<VDISK_IO*>(context)); }

// Waits until nothing in flight conflicts with a request of `length` bytes
// at `host` (a write conflicts with any overlap, a read with an overlapping
// write), or until nothing is in flight at all (length 0).
void WaitFor(VDISK_VOLUME_STATE* s, bool write, LONGLONG host, ULONG length) {
  for (;;) {
    bool busy = false;
    KIRQL irql;
    KeAcquireSpinLock(&s->lock, &irql);
    if (length == 0) {
      busy = s->inflightCount > 0;
    } else if (s->callerFlushes) {
      busy = true;  // what comes after a flush waits for it
    } else {
      for (PLIST_ENTRY e = s->inflight.Flink; e != &s->inflight && !busy; e = e->Flink) {
        auto* other = CONTAINING_RECORD(e, VDISK_IO, link);
        busy = (write || other->write) && Overlaps(other, host, length);
      }
    }
    if (busy) s->workerWaits = 1;
    KeReleaseSpinLock(&s->lock, irql);
    if (!busy) return;
    KeWaitForSingleObject(&s->retired, Executive, KernelMode, FALSE, nullptr);
  }
}

// One read or write over the network, in the worker (the connection carries
// one exchange at a time).
void NetworkReadWrite(VDISK_VOLUME_STATE* s, PIRP irp, bool write, uint8_t* caller, ULONG length, LONGLONG host) {
  const uint64_t sector = static_cast<uint64_t>(host) / 512;
  NTSTATUS st;
  if (write) {
    auto* work = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, length, kTag));
    if (!work) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    std::memcpy(work, caller, length);
    encrypt_sectors(work, sector, length / 512, s->ctx->key_schedules, s->ctx->iv_seed, s->ctx->cipher_set);
    st = netvol_io(s, true, work, length, static_cast<uint64_t>(host));
    ExFreePoolWithTag(work, kTag);
  } else {
    st = netvol_io(s, false, caller, length, static_cast<uint64_t>(host));
    if (NT_SUCCESS(st))
      decrypt_sectors(caller, sector, length / 512, s->ctx->key_schedules, s->ctx->iv_seed, s->ctx->cipher_set);
  }
  if (!NT_SUCCESS(st)) s->networkFailed = 1;
  irp->IoStatus.Status = st;
  irp->IoStatus.Information = NT_SUCCESS(st) ? length : 0;
  IoCompleteRequest(irp, IO_DISK_INCREMENT);
}

// A write taken from the queue is no longer on its way (`handed` tells
// whether it still counts as such).
void WriteTaken(VDISK_VOLUME_STATE* s, bool* handed) {
  if (!*handed) return;
  *handed = false;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  s->queuedWrites--;
  KeReleaseSpinLock(&s->lock, irql);
}

void StartReadWrite(VDISK_VOLUME_STATE* s, PIRP irp, bool write, bool* handed) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  const LONGLONG offset = sl->Parameters.Read.ByteOffset.QuadPart;
  const ULONG length = sl->Parameters.Read.Length;
  if (offset < 0 || length == 0 || (length & 511) || (offset & 511) || offset > s->dataSize ||
      static_cast<LONGLONG>(length) > s->dataSize - offset)
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  if (write && s->readOnly) return Complete(irp, STATUS_MEDIA_WRITE_PROTECTED, 0);
  auto* caller = static_cast<uint8_t*>(IrpBuffer(irp));
  if (!caller) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  const LONGLONG host = offset + s->dataStart;
  if (s->network) return NetworkReadWrite(s, irp, write, caller, length, host);

  auto* io = static_cast<VDISK_IO*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VDISK_IO), kTag));
  if (!io) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  std::memset(io, 0, sizeof *io);
  io->s = s;
  io->irp = irp;
  io->write = write;
  io->host = host;
  io->length = length;
  io->caller = caller;
  io->shortAt = -1;
  WaitFor(s, write, host, length);
  KIRQL irql;
  if (write) {
    KeAcquireSpinLock(&s->lock, &irql);
    io->work = TakeSpare(s, length, &io->workSize);
    KeReleaseSpinLock(&s->lock, irql);
    if (!io->work) {
      io->work = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, length, kTag));
      io->workSize = length;
    }
    if (!io->work) {
      ExFreePoolWithTag(io, kTag);
      return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
  }
  // Slices of whole batches, as many as there are workers to run them.
  const ULONG batches = (length + kBatch - 1) / kBatch;
  ULONG slices = std::min<ULONG>({ExWorkerThreadCount() + 1, kMaxSlices, std::max<ULONG>(1, length / kMinSlice)});
  io->per = (batches + slices - 1) / slices * kBatch;
  io->slices = slices = (length + io->per - 1) / io->per;
  io->left = static_cast<LONG>(slices);
  KeAcquireSpinLock(&s->lock, &irql);
  InsertTailList(&s->inflight, &io->link);
  s->inflightCount++;
  if (*handed) s->queuedWrites--, *handed = false;
  // With more requests waiting the worker leaves this one to the helpers
  // and goes on; else it takes slices itself, so that on a busy machine a
  // request does not wait for helpers that get no processor.
  const bool waiting = !IsListEmpty(&s->queue);
  KeReleaseSpinLock(&s->lock, irql);
  const ULONG helpers = waiting ? slices : slices - 1;
  io->refs = static_cast<LONG>(helpers) + 1;
  for (ULONG i = 0; i < helpers; ++i) {
    ExInitializeWorkItem(&io->help[i], Help, io);
    ExQueueWorkItem(&io->help[i], CriticalWorkQueue);
  }
  if (!waiting) return TakeSlices(io);
  Release(io);
}

void ReadWrite(VDISK_VOLUME_STATE* s, PIRP irp) {
  const bool write = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE;
  bool handed = write;
  StartReadWrite(s, irp, write, &handed);
  WriteTaken(s, &handed);
}

}  // namespace

// A write's first and last host pages, when it covers them in part, are
// read from the disk before the host takes the bytes (unless cached: the
// page of the write before it, say); asked for here, they come while the
// write waits its turn instead of holding up the image's writer.
void PrefetchEnds(VDISK_VOLUME_STATE* s, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  const LONGLONG offset = sl->Parameters.Write.ByteOffset.QuadPart;
  const ULONG length = sl->Parameters.Write.Length;
  if (s->network || !s->file || offset < 0 || length == 0 || offset > s->dataSize) return;
  const LONGLONG first = offset + s->dataStart, end = first + length;
  if (first % kHostPage) ZwPrefetchFile(s->file, first / kHostPage * kHostPage, kHostPage);
  if (end % kHostPage && (end - 1) / kHostPage != first / kHostPage)
    ZwPrefetchFile(s->file, end / kHostPage * kHostPage, kHostPage);
}

void QueueRequest(VDISK_VOLUME_STATE* s, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE) PrefetchEnds(s, irp);
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  InsertTailList(&s->queue, &irp->Tail.Overlay.ListEntry);
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE) s->queuedWrites++;
  s->ahead++;
  KeReleaseSpinLock(&s->lock, irql);
  KeReleaseSemaphore(&s->semaphore, IO_NO_INCREMENT, 1, FALSE);
}

// A request of one slice served in the caller's thread: its record, or
// null when the buffer or the memory is not there. The work items are not
// used (a write's slot is set where it is queued).
VDISK_IO* CallerIo(VDISK_VOLUME_STATE* s, PIRP irp, LONGLONG offset, ULONG length, bool write) {
  auto* caller = static_cast<uint8_t*>(IrpBuffer(irp));
  if (!caller) return nullptr;
  auto* io = static_cast<VDISK_IO*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VDISK_IO), kTag));
  if (!io) return nullptr;
  std::memset(io, 0, offsetof(VDISK_IO, help));
  io->s = s;
  io->irp = irp;
  io->write = write;
  io->host = offset + s->dataStart;
  io->length = length;
  io->caller = caller;
  io->shortAt = -1;
  io->per = (length + kBatch - 1) / kBatch * kBatch;
  io->slices = 1;
  io->left = 1;
  io->refs = 1;
  return io;
}

// A read of one slice costs less done here than the worker's wake-up and
// the caller's. It enters the in-flight list like the worker's requests, so
// that later writes and flushes wait for it and the worker does not stop
// under it; a read overlapping a write in flight, or behind a write still
// queued, keeps its place in the worker's order.
bool ReadInCaller(VDISK_VOLUME_STATE* s, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  const LONGLONG offset = sl->Parameters.Read.ByteOffset.QuadPart;
  const ULONG length = sl->Parameters.Read.Length;
  if (s->network || length == 0 || length > kMinSlice || (length & 511) || (offset & 511) || offset < 0 ||
      offset > s->dataSize || static_cast<LONGLONG>(length) > s->dataSize - offset)
    return false;
  VDISK_IO* io = CallerIo(s, irp, offset, length, false);
  if (!io) return false;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  bool clear = s->serving && s->queuedWrites == 0;
  for (PLIST_ENTRY e = s->inflight.Flink; e != &s->inflight && clear; e = e->Flink) {
    auto* other = CONTAINING_RECORD(e, VDISK_IO, link);
    clear = !(other->write && Overlaps(other, io->host, length));
  }
  if (clear) {
    InsertTailList(&s->inflight, &io->link);
    s->inflightCount++;
  }
  KeReleaseSpinLock(&s->lock, irql);
  if (!clear) {
    ExFreePoolWithTag(io, kTag);
    return false;
  }
  TakeSlices(io);
  return true;
}

// A small write costs less done here than the worker's wake-up and the
// caller's: it enters the in-flight list, so that what comes later waits
// for it; anything queued, held by the worker or overlapping it in flight
// came first and keeps the write in the worker's order.
bool WriteInCaller(VDISK_VOLUME_STATE* s, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  const LONGLONG offset = sl->Parameters.Write.ByteOffset.QuadPart;
  const ULONG length = sl->Parameters.Write.Length;
  if (s->network || s->readOnly || length == 0 || length > kMinSlice || (length & 511) || (offset & 511) ||
      offset < 0 || offset > s->dataSize || static_cast<LONGLONG>(length) > s->dataSize - offset)
    return false;
  VDISK_IO* io = CallerIo(s, irp, offset, length, true);
  if (!io) return false;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  bool clear = s->serving && s->ahead == 0 && s->callerFlushes == 0;
  for (PLIST_ENTRY e = s->inflight.Flink; e != &s->inflight && clear; e = e->Flink)
    clear = !Overlaps(CONTAINING_RECORD(e, VDISK_IO, link), io->host, length);
  if (clear) {
    InsertTailList(&s->inflight, &io->link);
    s->inflightCount++;
    io->work = TakeSpare(s, length, &io->workSize);
  }
  KeReleaseSpinLock(&s->lock, irql);
  if (!clear) {
    ExFreePoolWithTag(io, kTag);
    return false;
  }
  if (!io->work && (io->work = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, length, kTag))))
    io->workSize = length;
  if (!io->work) {
    Fail(io, STATUS_INSUFFICIENT_RESOURCES);
    Retire(io);
    Release(io);
    return true;
  }
  TakeSlices(io);
  return true;
}

// A flush with nothing in flight syncs the image here; until it ends,
// requests the worker takes wait for it and none is served by its caller
// but reads.
bool FlushInCaller(VDISK_VOLUME_STATE* s, PIRP irp) {
  if (s->network) return false;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  const bool clear = s->serving && s->ahead == 0 && s->callerFlushes == 0 && s->inflightCount == 0;
  if (clear) s->inflightCount++, s->callerFlushes++;
  KeReleaseSpinLock(&s->lock, irql);
  if (!clear) return false;
  const NTSTATUS st = FlushHost(s);
  KeAcquireSpinLock(&s->lock, &irql);
  s->callerFlushes--;
  KeReleaseSpinLock(&s->lock, irql);
  LeaveInflight(s);  // the volume is not touched after this
  Complete(irp, st, 0);
  return true;
}

void InitVolumeRequests(VDISK_VOLUME_STATE* s) {
  InitializeListHead(&s->inflight);
  InitializeListHead(&s->writes);
  s->writing = 0;
  s->ahead = 0;
  s->callerFlushes = 0;
  KeInitializeEvent(&s->retired, SynchronizationEvent, FALSE);
}

void VolumeThread(PVOID context) {
  auto* start = static_cast<VDISK_START_RECORD*>(context);
  PDEVICE_OBJECT device = start->device;
  VDISK_VOLUME_STATE* s = State(device);
  KeSetPriorityThread(KeGetCurrentThread(), 16);
  start->status = s->network ? netvol_mount(s, start->mount) : OpenHost(s, start->mount);
  const bool serve = NT_SUCCESS(start->status) && start->mount->nResult == 0;
  if (!serve) {
    KeSetEvent(&s->start, IO_NO_INCREMENT, FALSE);  // `start` is gone after this
    CloseHost(s);
    PsTerminateSystemThread(STATUS_SUCCESS);
  }
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  s->serving = 1;
  KeReleaseSpinLock(&s->lock, irql);
  KeSetEvent(&s->start, IO_NO_INCREMENT, FALSE);
  LARGE_INTEGER second;
  second.QuadPart = -10000000LL;
  for (;;) {
    KeWaitForSingleObject(&s->semaphore, Executive, KernelMode, FALSE, &second);
    for (;;) {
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
        case IRP_MJ_FLUSH_BUFFERS:
          // Every write that came before is on the image before the sync.
          WaitFor(s, false, 0, 0);
          Complete(irp, FlushHost(s), 0);
          break;
        default: Complete(irp, STATUS_SUCCESS, 0); break;
      }
      KeAcquireSpinLock(&s->lock, &irql);
      s->ahead--;
      KeReleaseSpinLock(&s->lock, irql);
    }
    if (s->stop) break;
  }
  KeAcquireSpinLock(&s->lock, &irql);
  s->serving = 0;  // no read starts in its caller's thread after this
  KeReleaseSpinLock(&s->lock, irql);
  // Nothing in flight uses the host or the context after this.
  WaitFor(s, false, 0, 0);
  CloseHost(s);
  if (s->ctx) crypto_context_free(s->ctx);
  s->ctx = nullptr;
  FreeSpares(s);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace vexdisk
