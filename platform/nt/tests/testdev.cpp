// nt_testdev: a small driver for the device-access tests. "\Device\NtTestDev"
// with the link "\DosDevices\NtTestDev"; direct I/O reads and writes.
// "\Device\NtTestDisk" (link "\DosDevices\NtTestDisk"): a disk of kDiskSize
// bytes in memory, whole sectors only; reads end early at kDiskShortAt,
// report their first half final before they complete, requests that
// touch [kDiskPendAt, kDiskPendEnd) wait until cancelled and those that touch
// the bad sector at kDiskBadAt fail.
#include <cstdint>
#include <cstring>
#include <string>

#include "ntdddisk.h"
#include "ntddk.h"

namespace {

// With METHOD_BUFFERED, input and output share one system buffer, which the handlers reach through
// AssociatedIrp.SystemBuffer.
constexpr ULONG kEcho = CTL_CODE(0x8000, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kOverflow = CTL_CODE(0x8000, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kPend = CTL_CODE(0x8000, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kName = CTL_CODE(0x8000, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kLog = CTL_CODE(0x8000, 0x904, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kWriteHash = CTL_CODE(0x8000, 0x905, METHOD_BUFFERED, FILE_ANY_ACCESS);

// In MiB, the disk ends at 8, requests pend from 6 up to 6.5, reads end at 7 and the bad sector
// starts at 7.625. The bad sector thus lies beyond the point where reads end early.
constexpr LONGLONG kDiskSize = 8 << 20, kDiskShortAt = 7 << 20, kDiskPendAt = 6 << 20,
                   kDiskPendEnd = kDiskPendAt + (512 << 10), kDiskBadAt = (7 << 20) + (640 << 10);

// Guards g_log, g_writeHash and the bytes of g_diskData.
KSPIN_LOCK g_lock;
// Dispatch compares against this to tell the disk from the other device.
PDEVICE_OBJECT g_disk;
char* g_diskData;
std::string* g_log;    // what happened to files, in order
uint64_t g_writeHash;  // FNV-1a of the last write's data

// Entries are "<what>:<file name>" (the name's ASCII characters).
void Log(const char* what, PFILE_OBJECT file) {
  std::string entry = what;
  entry += ':';
  const WCHAR* name = file && file->FsContext ? static_cast<const WCHAR*>(file->FsContext) : u"";
  for (; *name; ++name) entry += static_cast<char>(*name);
  // The entry is built before the lock is taken, so just the append happens under it. A space ends
  // each entry, as in "create:\probe ".
  KIRQL irql;
  KeAcquireSpinLock(&g_lock, &irql);
  *g_log += entry + ' ';
  KeReleaseSpinLock(&g_lock, irql);
}

// IoCompleteRequest gives the request up and it may be freed, so the status is returned from the
// parameter and callers must not touch `irp` afterwards.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR info) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void Cancel(PDEVICE_OBJECT, PIRP irp) {
  // The I/O manager calls a cancel routine with the cancel spin lock held; it must be released, at
  // the saved IRQL, before the request is completed.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  Log("cancel", IoGetCurrentIrpStackLocation(irp)->FileObject);
  Complete(irp, STATUS_CANCELLED, 0);
}

// Pends `irp` until it is cancelled.
NTSTATUS Pend(PIRP irp, PFILE_OBJECT file) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // Checked under the cancel lock. A request cancelled before its routine was set would otherwise
  // wait for a call that does not come.
  if (irp->Cancel) {
    IoReleaseCancelSpinLock(irql);
    return Complete(irp, STATUS_CANCELLED, 0);
  }
  // Marked while the lock is still held, because once it is released Cancel may complete the
  // request. From then on this function uses `file` and leaves `irp` alone.
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, Cancel);
  IoReleaseCancelSpinLock(irql);
  Log("pend", file);
  return STATUS_PENDING;
}

NTSTATUS DiskReadWrite(PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  // Parameters.Read serves writes too, as Read and Write lay out Length and ByteOffset alike.
  const LONGLONG at = sl->Parameters.Read.ByteOffset.QuadPart;
  const ULONG length = sl->Parameters.Read.Length;
  // `at > kDiskSize` is tested first so that the subtraction cannot go negative. With 512 bytes
  // left before the end, a length of 1024 is refused, while a zero length exactly at the end
  // passes.
  if (at < 0 || at % 512 || length % 512 || at > kDiskSize || length > kDiskSize - at)
    return Complete(irp, STATUS_INVALID_PARAMETER, 0);
  // The range is half open: 512 bytes ending exactly at 6 MiB go through, while 1024 bytes from
  // the same start pend. This comes before the bad-sector test, so a request touching both waits.
  if (at < kDiskPendEnd && at + length > kDiskPendAt) return Pend(irp, sl->FileObject);
  // Offsets and lengths are whole sectors, so covering the first byte of the bad sector means
  // covering all of it. Tested before reads are shortened, so a read across it fails instead of
  // returning 0 bytes.
  if (at <= kDiskBadAt && at + length > kDiskBadAt) return Complete(irp, STATUS_IO_DEVICE_ERROR, 0);
  auto* p = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
  ULONG n = length;
  KIRQL irql;
  KeAcquireSpinLock(&g_lock, &irql);
  if (sl->MajorFunction == IRP_MJ_WRITE) {
    std::memcpy(g_diskData + at, p, n);
  } else {
    // A read of 4096 bytes starting 1024 before 7 MiB returns 1024, and one starting at or after 7
    // MiB returns 0 with success. Writes are not shortened.
    if (at + n > kDiskShortAt) n = at >= kDiskShortAt ? 0 : static_cast<ULONG>(kDiskShortAt - at);
    std::memcpy(p, g_diskData + at, n);
  }
  KeReleaseSpinLock(&g_lock, irql);
  // Reported after the copy, so the bytes declared final are in place, and before Complete, after
  // which `irp` is off limits.
  if (sl->MajorFunction == IRP_MJ_READ) {
    IoReportReadProgress(irp, 0, n / 2);
    IoReportReadProgress(irp, n / 2, length);  // past the buffer: not passed on
  }
  return Complete(irp, STATUS_SUCCESS, n);
}

// Serves both devices. Disk reads, writes and the length query branch off first; the disk's other
// requests share the switch below, so its files are named and logged the same way.
NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  PFILE_OBJECT file = sl->FileObject;
  if (device == g_disk && (sl->MajorFunction == IRP_MJ_READ || sl->MajorFunction == IRP_MJ_WRITE))
    return DiskReadWrite(irp);
  if (device == g_disk && sl->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
      sl->Parameters.DeviceIoControl.IoControlCode == IOCTL_DISK_GET_LENGTH_INFO) {
    if (sl->Parameters.DeviceIoControl.OutputBufferLength < sizeof kDiskSize)
      return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &kDiskSize, sizeof kDiskSize);
    return Complete(irp, STATUS_SUCCESS, sizeof kDiskSize);
  }
  switch (sl->MajorFunction) {
    case IRP_MJ_CREATE: {
      // The file name (UTF-16) is kept as the file's context.
      auto* name = static_cast<WCHAR*>(ExAllocatePoolWithTag(NonPagedPool, file->FileName.Length + 2, 0));
      std::memcpy(name, file->FileName.Buffer, file->FileName.Length);
      // FileName is counted in bytes and need not be terminated, hence the 2 extra bytes
      // allocated. For "\probe" Length is 12 and the terminator goes at index 6.
      name[file->FileName.Length / 2] = 0;
      file->FsContext = name;
      Log("create", file);
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MJ_CLEANUP: Log("cleanup", file); return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE:
      Log("close", file);
      // Freed here and not at cleanup, because Log reads the name for the cleanup and close
      // entries.
      ExFreePool(file->FsContext);
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_READ: {
      auto* p = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      ULONG n = sl->Parameters.Read.Length;
      // Each byte depends on its file offset alone, so a read can be checked wherever it starts:
      // offset 0 gives 'a', offset 27 gives 'b'.
      for (ULONG i = 0; i < n; ++i) p[i] = static_cast<char>('a' + (sl->Parameters.Read.ByteOffset.QuadPart + i) % 26);
      return Complete(irp, STATUS_SUCCESS, n);
    }
    case IRP_MJ_WRITE: {
      auto* p = static_cast<const unsigned char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
      uint64_t h = 14695981039346656037ull;
      // The hash covers the full length sent, although the write then reports half of it as taken:
      // 10 bytes are hashed and 5 reported.
      for (ULONG i = 0; i < sl->Parameters.Write.Length; ++i) h = (h ^ p[i]) * 1099511628211ull;
      KIRQL irql;
      KeAcquireSpinLock(&g_lock, &irql);
      g_writeHash = h;
      KeReleaseSpinLock(&g_lock, irql);
      return Complete(irp, STATUS_SUCCESS, sl->Parameters.Write.Length / 2);  // takes half
    }
    case IRP_MJ_DEVICE_CONTROL: {
      auto& p = sl->Parameters.DeviceIoControl;
      auto* buf = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
      switch (p.IoControlCode) {
        // The input already sits in the shared buffer, so nothing is copied; 10 bytes in with room
        // for 4 out returns 4.
        case kEcho: return Complete(irp, STATUS_SUCCESS, std::min(p.InputBufferLength, p.OutputBufferLength));
        case kOverflow:
          std::memset(buf, 'x', p.OutputBufferLength);
          // This is a warning status, not an error: NT_SUCCESS is false for it, yet the filled
          // bytes are still reported.
          return Complete(irp, STATUS_BUFFER_OVERFLOW, p.OutputBufferLength);
        case kName: {
          auto* name = static_cast<WCHAR*>(file->FsContext);
          size_t bytes = 0;
          while (name[bytes / 2]) bytes += 2;
          // The count leaves out the terminator, and a small output buffer cuts the name short
          // without an error.
          bytes = std::min<size_t>(bytes, p.OutputBufferLength);
          std::memcpy(buf, name, bytes);
          return Complete(irp, STATUS_SUCCESS, bytes);
        }
        case kLog: {
          KIRQL irql;
          KeAcquireSpinLock(&g_lock, &irql);
          size_t n = std::min<size_t>(g_log->size(), p.OutputBufferLength);
          std::memcpy(buf, g_log->data(), n);
          // Reading drains the log: the whole text is dropped even if just part of it fitted.
          // Copying and clearing under one lock keeps an entry from being added in between and
          // lost.
          g_log->clear();
          KeReleaseSpinLock(&g_lock, irql);
          return Complete(irp, STATUS_SUCCESS, n);
        }
        case kWriteHash: {
          if (p.OutputBufferLength < sizeof g_writeHash) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
          KIRQL irql;
          KeAcquireSpinLock(&g_lock, &irql);
          std::memcpy(buf, &g_writeHash, sizeof g_writeHash);
          KeReleaseSpinLock(&g_lock, irql);
          return Complete(irp, STATUS_SUCCESS, sizeof g_writeHash);
        }
        case kPend: return Pend(irp, file);
        default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
      }
    }
    // Other request types succeed and do nothing.
    default: return Complete(irp, STATUS_SUCCESS, 0);
  }
}

}  // namespace

// C linkage and default visibility keep the plain name DriverEntry exported from the shared
// object.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, u"\\Device\\NtTestDev");
  RtlInitUnicodeString(&link, u"\\DosDevices\\NtTestDev");
  PDEVICE_OBJECT dev;
  NTSTATUS s = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
  if (!NT_SUCCESS(s)) return s;
  // Direct I/O makes the I/O manager describe the caller's buffer with an MDL, which the read and
  // write handlers map through irp->MdlAddress.
  dev->Flags |= DO_DIRECT_IO;
  s = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(s)) {
    IoDeleteDevice(dev);
    return s;
  }
  RtlInitUnicodeString(&name, u"\\Device\\NtTestDisk");
  RtlInitUnicodeString(&link, u"\\DosDevices\\NtTestDisk");
  s = IoCreateDevice(driver, 0, &name, FILE_DEVICE_DISK, 0, FALSE, &g_disk);
  if (!NT_SUCCESS(s)) return s;
  g_disk->Flags |= DO_DIRECT_IO;
  s = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(s)) return s;
  // The trailing parentheses zero the array, so sectors that were not written read as zeros.
  g_diskData = new char[kDiskSize]();
  KeInitializeSpinLock(&g_lock);
  g_log = new std::string;
  // Filled in last, since Dispatch relies on the lock, the log and the disk data being ready.
  for (auto& f : driver->MajorFunction) f = Dispatch;
  return STATUS_SUCCESS;
}
