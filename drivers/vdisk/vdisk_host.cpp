// The host image of a local volume: opening it, reading and writing it,
// flushing and closing it.
#include <cstring>

#include "vdisk_internal.h"

namespace vexdisk {

NTSTATUS HostRead(HANDLE file, void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* got) {
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER off;
  off.QuadPart = offset;
  NTSTATUS s = ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, buffer, length, &off, nullptr);
  *got = NT_SUCCESS(s) ? iosb.Information : 0;
  return s;
}

NTSTATUS HostWrite(HANDLE file, const void* buffer, ULONG length, LONGLONG offset) {
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER off;
  off.QuadPart = offset;
  NTSTATUS s = ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, const_cast<void*>(buffer), length, &off, nullptr);
  if (NT_SUCCESS(s) && iosb.Information != length) s = STATUS_DISK_FULL;
  return s;
}

// Every write before a flush has completed (the worker serves them in
// order), so a flush only has to get the image's bytes to the disk before it
// completes. A network volume's protocol has no flush: each write there was
// acknowledged by the peer before it completed, which is all it can promise;
// once an exchange with the peer has failed, flushes fail.
NTSTATUS FlushHost(VDISK_VOLUME_STATE* s) {
  if (s->network) {
    if (!s->networkFlushNoted) {
      s->networkFlushNoted = 1;
      DbgPrint("VexDisk: network volume %c: flushes end at the peer's acknowledgement of each write\n",
               static_cast<char>('A' + s->drive));
    }
    return s->socket && !s->networkFailed ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR;
  }
  if (!s->file || s->readOnly) return STATUS_SUCCESS;
  InterlockedExchange(&s->unsynced, 0);
  IO_STATUS_BLOCK iosb{};
  return ZwFlushBuffersFile(s->file, &iosb);
}

void RestoreTimes(VDISK_VOLUME_STATE* s) {
  if (!s->timesSaved || s->readOnly || s->raw || !s->file) return;
  FILE_BASIC_INFORMATION times = s->times;
  times.FileAttributes = 0;  // unchanged
  IO_STATUS_BLOCK iosb{};
  ZwSetInformationFile(s->file, &iosb, &times, sizeof times, FileBasicInformation);
}

void CloseHost(VDISK_VOLUME_STATE* s) {
  if (s->socket) {
    ksock_close(s->socket);
    s->socket = nullptr;
  }
  if (s->file) {
    FlushHost(s);
    RestoreTimes(s);
    ZwClose(s->file);
    s->file = nullptr;
  }
}

void SetDisplayPath(VDISK_VOLUME_STATE* s) {
  size_t n = WideLen(s->fullPath, VDISK_MAX_PATH + 4);
  if (n < kDisplayChars) {
    std::memcpy(s->display, s->fullPath, (n + 1) * sizeof(WCHAR));
  } else {
    std::memcpy(s->display, s->fullPath, 60 * sizeof(WCHAR));
    s->display[60] = s->display[61] = s->display[62] = u'.';
    s->display[63] = 0;
  }
}

// Where a hidden volume of `hidden` bytes starts in a host of `size` bytes
// with `reserved` bytes (a multiple of 512) kept at each end: it must leave
// the normal header and the reserved area in front of it and the hidden
// header behind it (T = reserved + 1536), start on a sector, and none of this
// may wrap, whatever size the header claims.
bool hidden_data_start(uint64_t size, uint64_t reserved, uint64_t hidden, uint64_t* start) {
  const uint64_t t = reserved + 1536, front = reserved + 512;
  if (hidden == 0 || size > static_cast<uint64_t>(INT64_MAX) || size < front + t || hidden > size - front - t)
    return false;
  *start = size - hidden - t;
  return (*start & 511) == 0;
}

NTSTATUS TryHeaders(VDISK_VOLUME_STATE* s, VDISK_MOUNT_RECORD* rec, const uint8_t* headers, uint64_t size,
                    uint64_t reserved) {
  rec->szPassword[VDISK_MAX_PASSWORD] = 0;
  const int r = open_volume_password(rec->bCache == 1, headers, headers + 512, rec->szPassword, &s->ctx);
  rec->nResult = r;
  if (r == VDISK_ERR_NO_MEMORY) return STATUS_INSUFFICIENT_RESOURCES;
  if (r != 0) return STATUS_SUCCESS;
  if (!s->ctx->hidden_volume) {
    s->dataStart = static_cast<LONGLONG>(reserved + 512);
    s->dataSize = static_cast<LONGLONG>(size - (reserved + 512));
    // A reserved area that leaves no whole sector of data.
    if (s->dataSize < 512) rec->nResult = VDISK_ERR_VOLUME_SIZE;
    return STATUS_SUCCESS;
  }
  uint64_t start = 0;
  if (!hidden_data_start(size, reserved, s->ctx->hidden_volume_size, &start)) {
    rec->nResult = VDISK_ERR_VOLUME_SIZE;
  } else {
    s->dataStart = static_cast<LONGLONG>(start);
    s->dataSize = static_cast<LONGLONG>(s->ctx->hidden_volume_size);
  }
  return STATUS_SUCCESS;
}

namespace {

// A disk request to the host device, waited for.
NTSTATUS HostIoctl(HANDLE file, ULONG code, void* output, ULONG length) {
  IO_STATUS_BLOCK iosb{};
  return ZwDeviceIoControlFile(file, nullptr, nullptr, nullptr, &iosb, code, nullptr, 0, output, length);
}

// A device's size: its partition's length, or what its geometry covers.
NTSTATUS DeviceSize(HANDLE file, LONGLONG* size) {
  PARTITION_INFORMATION partition{};
  if (NT_SUCCESS(HostIoctl(file, IOCTL_DISK_GET_PARTITION_INFO, &partition, sizeof partition))) {
    *size = partition.PartitionLength.QuadPart;
    return STATUS_SUCCESS;
  }
  DISK_GEOMETRY geometry{};
  NTSTATUS st = HostIoctl(file, IOCTL_DISK_GET_DRIVE_GEOMETRY, &geometry, sizeof geometry);
  if (!NT_SUCCESS(st)) return st;
  *size = geometry.Cylinders.QuadPart * geometry.TracksPerCylinder * geometry.SectorsPerTrack * geometry.BytesPerSector;
  return STATUS_SUCCESS;
}

// An image file's times (kept to be given back) and size; a compressed file
// is refused.
NTSTATUS ImageSize(VDISK_VOLUME_STATE* s, VDISK_MOUNT_RECORD* rec, LONGLONG* size) {
  IO_STATUS_BLOCK iosb{};
  FILE_BASIC_INFORMATION basic{};
  if (NT_SUCCESS(ZwQueryInformationFile(s->file, &iosb, &basic, sizeof basic, FileBasicInformation))) {
    s->times = basic;
    s->timesSaved = 1;
  }
  FILE_STANDARD_INFORMATION standard{};
  NTSTATUS st = ZwQueryInformationFile(s->file, &iosb, &standard, sizeof standard, FileStandardInformation);
  if (!NT_SUCCESS(st)) return st;
  if (basic.FileAttributes & kAttributeCompressed) {
    rec->nResult = VDISK_ERR_COMPRESSED;
    return STATUS_SUCCESS;
  }
  *size = standard.EndOfFile.QuadPart;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS OpenHost(VDISK_VOLUME_STATE* s, VDISK_MOUNT_RECORD* rec) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, s->fullPath);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  ULONG share = rec->bExclusiveAccess ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  ULONG options = FILE_NON_DIRECTORY_FILE | FILE_WRITE_THROUGH | FILE_NO_INTERMEDIATE_BUFFERING |
                  FILE_SYNCHRONOUS_IO_NONALERT | FILE_RANDOM_ACCESS;
  NTSTATUS st = STATUS_ACCESS_DENIED;
  if (!rec->bMountReadOnly) {
    st = ZwCreateFile(&s->file, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr,
                      FILE_ATTRIBUTE_NORMAL | kAttributeSystem, share, FILE_OPEN, options, nullptr, 0);
    if (st == static_cast<NTSTATUS>(0xC000001B)) st = STATUS_ACCESS_DENIED;
  }
  if (rec->bMountReadOnly || st == STATUS_ACCESS_DENIED) {
    st = ZwCreateFile(&s->file, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, nullptr,
                      FILE_ATTRIBUTE_NORMAL | kAttributeSystem, share, FILE_OPEN, options, nullptr, 0);
    if (st == static_cast<NTSTATUS>(0xC000001B)) st = STATUS_SHARING_VIOLATION;
    s->readOnly = 1;
  }
  if (!NT_SUCCESS(st)) {
    s->file = nullptr;
    return st;
  }
  LONGLONG size = 0;
  if (s->raw) {
    st = DeviceSize(s->file, &size);
    if (!NT_SUCCESS(st)) return st;
  } else {
    st = ImageSize(s, rec, &size);
    if (!NT_SUCCESS(st) || rec->nResult != 0) return st;
  }
  if (size < kMinimumHostSize) {
    rec->nResult = VDISK_ERR_VOLUME_SIZE;
    return STATUS_SUCCESS;
  }
  const LONGLONG reserved = static_cast<LONGLONG>(static_cast<ULONG>(rec->nReservedSize)) & ~511LL;
  auto* headers = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 1024, kTag));
  if (!headers) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG_PTR got = 0;
  LONGLONG hiddenAt = size - (reserved + 1536);
  st = HostRead(s->file, headers, 512, 0, &got);
  if (NT_SUCCESS(st) && got != 512) st = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(st) && hiddenAt >= 512) {
    st = HostRead(s->file, headers + 512, 512, hiddenAt, &got);
    if (NT_SUCCESS(st) && got != 512) st = STATUS_UNSUCCESSFUL;
  } else if (NT_SUCCESS(st)) {
    std::memset(headers + 512, 0, 512);
  }
  if (NT_SUCCESS(st)) st = TryHeaders(s, rec, headers, static_cast<uint64_t>(size), static_cast<uint64_t>(reserved));
  secure_wipe(headers, 1024);
  ExFreePoolWithTag(headers, kTag);
  if (!NT_SUCCESS(st)) return st;
  if (rec->nResult == 0) {
    s->cylinders = s->dataSize / 512;
    SetDisplayPath(s);
    s->time = rec->time;
  }
  return STATUS_SUCCESS;
}

}  // namespace vexdisk
