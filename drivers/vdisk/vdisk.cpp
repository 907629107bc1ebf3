// VexDisk: mounts encrypted image files as disk volumes. One control device
// for mount, unmount and list requests; one disk device per mounted volume,
// served by its own worker thread that decrypts every sector read and
// encrypts every sector written.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "VDiskControl.h"
#include "VolumeHeader.h"
#include "crypto/sector.h"
#include "fat/drive_hook.h"
#include "fat/volume_device.h"
#include "ksock.h"
#include "ntddk.h"
#include "vdisk_disk.h"
#include "vdisk_platform.h"
#include "win32/base.h"
#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/volume_control.h"

namespace {

constexpr ULONG kTag = 0x4D4D5856u;  // "VXMM"
constexpr ULONG kAttributeSystem = 0x4;
constexpr ULONG kAttributeCompressed = 0x800;
constexpr ULONG kVolumeMagic = 0xABFEACDEu;
constexpr LONGLONG kMinimumHostSize = 19456;
constexpr int kDisplayChars = 64;

struct VDISK_PASSWORD_CACHE {
  char passwords[4][VDISK_MAX_PASSWORD + 1];
  LONG lengths[4];
  ULONG empty;
  LONG next;
};

struct VDISK_VOLUME_STATE {
  ULONG kind;  // 0: volume (the control device's extension holds 1)
  ULONG magic;
  LONG drive;
  volatile LONG removing;
  volatile LONG stop;
  PVOID thread;
  KEVENT start;
  KSPIN_LOCK lock;
  LIST_ENTRY queue;
  KSEMAPHORE semaphore;
  HANDLE file;
  CRYPTO_CONTEXT* ctx;
  LONGLONG dataSize;
  LONGLONG dataStart;  // host byte offset of the volume's first sector
  LONGLONG cylinders;
  ULONG readOnly;
  ULONG removable;
  ULONG raw;
  ULONG announced;
  WCHAR display[kDisplayChars];
  WCHAR fullPath[VDISK_MAX_PATH + 4];  // the NT path opened
  WCHAR deviceName[32];
  FILE_BASIC_INFORMATION times;
  ULONG timesSaved;
  LONG reservedSize;
  LONG time;
  uint8_t* work;  // the worker's encryption buffer
  ULONG workSize;
  // network volume
  ULONG network;
  ULONG number;
  KSOCK_ADDRESS peer;
  char imageName[64];
  KSOCKET* socket;
  ULONG networkFlushNoted;
  ULONG networkFailed;
};

struct VDISK_START_RECORD {
  PDEVICE_OBJECT device;
  NTSTATUS status;
  VDISK_MOUNT_RECORD* mount;
};

PDRIVER_OBJECT g_driver;
PDEVICE_OBJECT g_control;
KMUTEX g_mutex;
VDISK_PASSWORD_CACHE g_cache;

void Wipe(void* p, size_t n) {
  std::memset(p, 0xFF, n);
  __asm__ __volatile__("" ::"r"(p) : "memory");
  std::memset(p, 0, n);
  __asm__ __volatile__("" ::"r"(p) : "memory");
}

void Lock() { KeWaitForSingleObject(&g_mutex, Executive, KernelMode, FALSE, nullptr); }
void Unlock() { KeReleaseMutex(&g_mutex, FALSE); }

VDISK_VOLUME_STATE* State(PDEVICE_OBJECT d) { return static_cast<VDISK_VOLUME_STATE*>(d->DeviceExtension); }
bool IsVolume(PDEVICE_OBJECT d) {
  auto* s = State(d);
  return d != g_control && s && s->kind == 0 && s->magic == kVolumeMagic;
}

size_t WideLen(const WCHAR* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

void LinkName(LONG drive, WCHAR* out) {
  const char* p = "\\DosDevices\\";
  size_t i = 0;
  for (; p[i]; ++i) out[i] = static_cast<WCHAR>(p[i]);
  out[i++] = static_cast<WCHAR>(u'A' + drive);
  out[i++] = u':';
  out[i] = 0;
}

// ---- password cache and header trial -----------------------------------------

int open_volume_password(bool cache, const uint8_t* normal, const uint8_t* hidden, const char* password,
                         CRYPTO_CONTEXT** ctx) {
  size_t len = strnlen(password, VDISK_MAX_PASSWORD);
  if (len) {
    int r = read_volume_header(normal, hidden, password, ctx);
    if (r == 0 && cache) {
      bool found = false;
      for (int i = 0; i < 4; ++i)
        if (g_cache.lengths[i] == static_cast<LONG>(len) && std::memcmp(g_cache.passwords[i], password, len) == 0)
          found = true;
      if (!found) {
        int slot = g_cache.next;
        Wipe(g_cache.passwords[slot], sizeof g_cache.passwords[slot]);
        std::memcpy(g_cache.passwords[slot], password, len);
        g_cache.lengths[slot] = static_cast<LONG>(len);
        g_cache.empty = 0;
        g_cache.next = (slot + 1) % 4;
      }
    }
    return r;
  }
  if (g_cache.empty) return VDISK_ERR_PASSWORD;
  for (int i = 0; i < 4; ++i) {
    if (!g_cache.lengths[i]) continue;
    int r = read_volume_header(normal, hidden, g_cache.passwords[i], ctx);
    if (r != VDISK_ERR_PASSWORD) return r;
  }
  return VDISK_ERR_PASSWORD;
}

void WipeCache() {
  Wipe(&g_cache, sizeof g_cache);
  g_cache.empty = 1;
}

// ---- host image ---------------------------------------------------------------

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
  IO_STATUS_BLOCK iosb{};
  return ZwFlushBuffersFile(s->file, &iosb);
}

void RestoreTimes(VDISK_VOLUME_STATE* s) {
  if (s->timesSaved && !s->readOnly && !s->raw) vdisk_platform::SetFileTimes(s->fullPath, s->times);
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
  FILE_BASIC_INFORMATION basic{};
  if (NT_SUCCESS(ZwQueryInformationFile(s->file, &iosb, &basic, sizeof basic, FileBasicInformation))) {
    s->times = basic;
    s->timesSaved = 1;
  }
  FILE_STANDARD_INFORMATION standard{};
  st = ZwQueryInformationFile(s->file, &iosb, &standard, sizeof standard, FileStandardInformation);
  if (!NT_SUCCESS(st)) return st;
  if (basic.FileAttributes & kAttributeCompressed) {
    rec->nResult = VDISK_ERR_COMPRESSED;
    return STATUS_SUCCESS;
  }
  LONGLONG size = standard.EndOfFile.QuadPart;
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
  if (NT_SUCCESS(st)) {
    rec->szPassword[VDISK_MAX_PASSWORD] = 0;
    int r = open_volume_password(rec->bCache == 1, headers, headers + 512, rec->szPassword, &s->ctx);
    rec->nResult = r;
    if (r == VDISK_ERR_NO_MEMORY) st = STATUS_INSUFFICIENT_RESOURCES;
    if (r == 0) {
      if (!s->ctx->hidden_volume) {
        s->dataStart = reserved + 512;
        s->dataSize = size - (reserved + 512);
        // A reserved area that leaves no whole sector of data.
        if (s->dataSize < 512) rec->nResult = VDISK_ERR_VOLUME_SIZE;
      } else {
        uint64_t start = 0;
        if (!hidden_data_start(static_cast<uint64_t>(size), static_cast<uint64_t>(reserved),
                               s->ctx->hidden_volume_size, &start)) {
          rec->nResult = VDISK_ERR_VOLUME_SIZE;
        } else {
          s->dataStart = static_cast<LONGLONG>(start);
          s->dataSize = static_cast<LONGLONG>(s->ctx->hidden_volume_size);
        }
      }
    }
  }
  Wipe(headers, 1024);
  ExFreePoolWithTag(headers, kTag);
  if (!NT_SUCCESS(st)) return st;
  if (rec->nResult == 0) {
    s->cylinders = s->dataSize / 512;
    SetDisplayPath(s);
    s->time = rec->time;
  }
  return STATUS_SUCCESS;
}

// ---- network volumes ----------------------------------------------------------------

constexpr ULONG NETVOL_MAGIC = 0x88888888u;
enum : USHORT {
  NETVOL_HELLO = 2,
  NETVOL_READ_SECTORS = 4,
  NETVOL_WRITE_SECTORS = 5,
  NETVOL_OK = 9,
  NETVOL_OPEN = 11,
  NETVOL_READ_HEADER = 12,
};
// Replies longer than this are not drained: the connection is given up.
constexpr ULONG kMaxNetReply = 64u << 20;

#pragma pack(push, 1)
struct NETVOL_HEADER {
  USHORT command;
  ULONG magic;
  ULONG first;
  ULONG second;
  ULONG length;
  UCHAR status;
};
#pragma pack(pop)
static_assert(sizeof(NETVOL_HEADER) == 19);

// "\\a.b.c.d\port\number\name": false when it does not parse.
bool netvol_parse_path(const WCHAR* path, VDISK_VOLUME_STATE* s) {
  size_t n = WideLen(path, VDISK_MAX_PATH);
  if (n <= 2 || path[0] != u'\\' || path[1] != u'\\') return false;
  size_t i = 2;
  uint8_t parts[4];
  for (int k = 0; k < 4; ++k) {
    ULONG v = 0;
    size_t digits = 0;
    while (i < n && path[i] >= u'0' && path[i] <= u'9') {
      v = v * 10 + (path[i++] - u'0');
      if (v > 255) return false;
      ++digits;
    }
    if (!digits) return false;
    parts[k] = static_cast<uint8_t>(v);
    if (k < 3) {
      if (i >= n || path[i] != u'.') return false;
      ++i;
    } else if (i >= n || path[i] != u'\\') {
      return false;
    }
  }
  ++i;
  ULONG values[2];
  for (ULONG& v : values) {
    uint64_t x = 0;
    size_t digits = 0;
    while (i < n && path[i] >= u'0' && path[i] <= u'9') {
      x = x * 10 + (path[i++] - u'0');
      if (x > 0xFFFFFFFFull) return false;
      ++digits;
    }
    if (!digits || i >= n || path[i] != u'\\') return false;
    ++i;
    v = static_cast<ULONG>(x);
  }
  const size_t nameLength = n - i;
  if (nameLength == 0 || nameLength > 63) return false;
  std::memset(s->imageName, 0, sizeof s->imageName);
  for (size_t k = 0; k < nameLength; ++k) {
    if (path[i + k] > 0x7F) return false;  // names travel as ANSI text
    s->imageName[k] = static_cast<char>(path[i + k]);
  }
  std::memset(&s->peer, 0, sizeof s->peer);
  s->peer.family = 2;
  s->peer.port = static_cast<USHORT>(values[0] & 0xFFFF);
  std::memcpy(&s->peer.address, parts, 4);
  s->number = values[1];
  s->network = 1;
  return true;
}

bool netvol_recv_exact(KSOCKET* sock, void* buffer, ULONG n) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n) {
    LONG got = ksock_recv(sock, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<ULONG>(got);
  }
  return true;
}

bool netvol_discard(KSOCKET* sock, ULONG n) {
  uint8_t scrap[100];
  while (n) {
    ULONG k = n < sizeof scrap ? n : sizeof scrap;
    if (!netvol_recv_exact(sock, scrap, k)) return false;
    n -= k;
  }
  return true;
}

// One exchange; the reply's payload must have `replyLength` bytes.
NTSTATUS netvol_exchange(VDISK_VOLUME_STATE* s, USHORT command, ULONG first, ULONG second, const void* payload,
                         ULONG length, void* reply, ULONG replyLength) {
  if (!s->socket) return static_cast<NTSTATUS>(0xFFFFFFFF);
  NETVOL_HEADER h{command, NETVOL_MAGIC, first, second, length, 0};
  LONG sent = ksock_send(s->socket, &h, sizeof h);
  if (sent < 0) return sent;
  if (length) {
    sent = ksock_send(s->socket, payload, length);
    if (sent < 0) return sent;
  }
  NETVOL_HEADER r;
  if (!netvol_recv_exact(s->socket, &r, sizeof r) || r.magic != NETVOL_MAGIC) return STATUS_UNSUCCESSFUL;
  if (r.command != NETVOL_OK || r.status != 0 || r.length != replyLength) {
    if (r.length > kMaxNetReply || !netvol_discard(s->socket, r.length)) {
      ksock_close(s->socket);  // out of step for good
      s->socket = nullptr;
    }
    return STATUS_UNSUCCESSFUL;
  }
  if (replyLength && !netvol_recv_exact(s->socket, reply, replyLength)) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS netvol_read_header(VDISK_VOLUME_STATE* s, uint64_t offset, uint8_t* out) {
  uint8_t q[76] = {};
  std::memcpy(q, s->imageName, 64);
  const ULONG size = 512;
  std::memcpy(q + 64, &size, 4);
  std::memcpy(q + 68, &offset, 8);
  return netvol_exchange(s, NETVOL_READ_HEADER, 0, 0, q, sizeof q, out, 512);
}

NTSTATUS netvol_mount(VDISK_VOLUME_STATE* s, VDISK_MOUNT_RECORD* rec) {
  s->socket = ksock_create(KSOCK_TCP);
  if (!s->socket) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = ksock_connect(s->socket, s->peer);
  ULONG sectors = 0;
  if (NT_SUCCESS(st)) st = netvol_exchange(s, NETVOL_HELLO, 0, 0, &s->number, 4, nullptr, 0);
  if (NT_SUCCESS(st)) {
    char name[64] = {};
    std::memcpy(name, s->imageName, 64);
    st = netvol_exchange(s, NETVOL_OPEN, 0, 0, name, 64, &sectors, 4);
  }
  uint8_t* headers = nullptr;
  if (NT_SUCCESS(st)) {
    const uint64_t size = static_cast<uint64_t>(sectors) * 512;
    const uint64_t reserved = static_cast<uint64_t>(static_cast<ULONG>(rec->nReservedSize)) & ~511ull;
    if (size < static_cast<uint64_t>(kMinimumHostSize) || size < reserved + 1536 + 512) {
      rec->nResult = VDISK_ERR_VOLUME_SIZE;
    } else if (!(headers = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 1024, kTag)))) {
      st = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      st = netvol_read_header(s, 0, headers);
      if (NT_SUCCESS(st)) st = netvol_read_header(s, size - (reserved + 1536), headers + 512);
      if (NT_SUCCESS(st)) {
        rec->szPassword[VDISK_MAX_PASSWORD] = 0;
        int r = open_volume_password(rec->bCache == 1, headers, headers + 512, rec->szPassword, &s->ctx);
        rec->nResult = r;
        if (r == VDISK_ERR_NO_MEMORY) st = STATUS_INSUFFICIENT_RESOURCES;
        if (r == 0 && !s->ctx->hidden_volume) {
          s->dataStart = static_cast<LONGLONG>(reserved + 512);
          s->dataSize = static_cast<LONGLONG>(size - (reserved + 512));
        } else if (r == 0) {
          uint64_t start = 0;
          if (!hidden_data_start(size, reserved, s->ctx->hidden_volume_size, &start)) {
            rec->nResult = VDISK_ERR_VOLUME_SIZE;
          } else {
            s->dataStart = static_cast<LONGLONG>(start);
            s->dataSize = static_cast<LONGLONG>(s->ctx->hidden_volume_size);
          }
        }
      }
      Wipe(headers, 1024);
      ExFreePoolWithTag(headers, kTag);
    }
  }
  if (!NT_SUCCESS(st) || rec->nResult != 0) {
    if (s->socket) ksock_close(s->socket);
    s->socket = nullptr;
    return st;
  }
  s->cylinders = s->dataSize / 512;
  SetDisplayPath(s);
  s->time = rec->time;
  return STATUS_SUCCESS;
}

// One read or write of `length` bytes at host byte offset `host`.
NTSTATUS netvol_io(VDISK_VOLUME_STATE* s, bool write, uint8_t* data, ULONG length, uint64_t host) {
  const uint64_t first = host / 512, count = length / 512;
  if (first + count > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;  // beyond the wire's sector numbers
  if (write) return netvol_exchange(s, NETVOL_WRITE_SECTORS, ULONG(count), ULONG(first), data, length, nullptr, 0);
  auto* reply = static_cast<uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, length + 4, kTag));
  if (!reply) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS st = netvol_exchange(s, NETVOL_READ_SECTORS, ULONG(count), ULONG(first), nullptr, 0, reply, length + 4);
  ULONG tail = 0;
  if (NT_SUCCESS(st)) std::memcpy(&tail, reply + length, 4);
  if (NT_SUCCESS(st) && tail == 0) st = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(st)) std::memcpy(data, reply, length);
  ExFreePoolWithTag(reply, kTag);
  return st;
}

// ---- requests of a volume -------------------------------------------------------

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

NTSTATUS ControlSwitch(PIRP irp, VDISK_VOLUME_STATE* volume);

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

// ---- mount manager ----------------------------------------------------------------

NTSTATUS MountManagerRequest(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength) {
  UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\MountPointManager");
  PFILE_OBJECT file;
  PDEVICE_OBJECT device;
  NTSTATUS st = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device);
  if (!NT_SUCCESS(st)) return st;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, device, const_cast<void*>(in), inLength, out, outLength, FALSE,
                                           &event, &iosb);
  if (!irp) {
    ObDereferenceObject(file);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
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
  MountManagerRequest(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION, arrival, 2u + devBytes, nullptr, 0);
  WCHAR link[20];
  LinkName(s->drive, link);
  const USHORT linkBytes = static_cast<USHORT>(WideLen(link, 20) * sizeof(WCHAR));
  uint8_t point[8 + 40 + 64];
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
    InterlockedExchange(&s->stop, 1);
    KeReleaseSemaphore(&s->semaphore, IO_NO_INCREMENT, 1, FALSE);
    KeWaitForSingleObject(s->thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(s->thread);
    s->thread = nullptr;
  }
  if (s->ctx) crypto_context_free(s->ctx);
  s->ctx = nullptr;
  s->magic = 0;
  IoDeleteDevice(device);
}

NTSTATUS vdisk_mount(VDISK_MOUNT_RECORD* rec) {
  if (rec->nDosDriveNo < 0 || rec->nDosDriveNo >= VDISK_DRIVES) return STATUS_INVALID_PARAMETER;
  // The path must end within its field and fit the prefix in front of it.
  const size_t pathLen = WideLen(rec->wszVolume, VDISK_MAX_PATH);
  if (pathLen == VDISK_MAX_PATH || pathLen <= 2) return STATUS_UNSUCCESSFUL;
  const bool raw = pathLen >= 7 && std::memcmp(rec->wszVolume, u"\\Device", 14) == 0;
  if (raw) return STATUS_NOT_SUPPORTED;  // only image files and network paths are served
  const bool network = rec->wszVolume[0] == u'\\' && rec->wszVolume[1] == u'\\';
  if (!network && pathLen > 255) return STATUS_OBJECT_NAME_INVALID;
  VDISK_VOLUME_STATE parsed{};
  if (network && !netvol_parse_path(rec->wszVolume, &parsed)) return STATUS_UNSUCCESSFUL;

  WCHAR devName[32];
  const char* base = "\\Device\\VexDiskVolume";
  size_t i = 0;
  for (; base[i]; ++i) devName[i] = static_cast<WCHAR>(base[i]);
  devName[i++] = static_cast<WCHAR>(u'A' + rec->nDosDriveNo);
  devName[i] = 0;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, devName);
  ULONG characteristics = (rec->bMountReadOnly ? FILE_READ_ONLY_DEVICE : 0) |
                          (rec->bMountRemovable ? FILE_REMOVABLE_MEDIA : 0);
  PDEVICE_OBJECT device;
  NTSTATUS st = IoCreateDevice(g_driver, sizeof(VDISK_VOLUME_STATE), &name, FILE_DEVICE_DISK, characteristics,
                               FALSE, &device);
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
  if (network) {
    s->network = 1;
    s->peer = parsed.peer;
    s->number = parsed.number;
    std::memcpy(s->imageName, parsed.imageName, sizeof s->imageName);
    std::memcpy(s->fullPath, rec->wszVolume, (pathLen + 1) * sizeof(WCHAR));
  } else {
    const WCHAR prefix[] = u"\\??\\";
    std::memcpy(s->fullPath, prefix, 8);
    std::memcpy(s->fullPath + 4, rec->wszVolume, (pathLen + 1) * sizeof(WCHAR));
  }

  auto* start = static_cast<VDISK_START_RECORD*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(VDISK_START_RECORD), kTag));
  if (!start) {
    DeleteVolumeDevice(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  start->device = device;
  start->status = STATUS_UNSUCCESSFUL;
  start->mount = rec;
  HANDLE thread;
  st = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, VolumeThread, start);
  if (NT_SUCCESS(st)) {
    ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, &s->thread, nullptr);
    ZwClose(thread);
    KeWaitForSingleObject(&s->start, Executive, KernelMode, FALSE, nullptr);
    st = start->status;
  }
  ExFreePoolWithTag(start, kTag);
  if (!NT_SUCCESS(st) || rec->nResult != 0) {
    DeleteVolumeDevice(device);
    return NT_SUCCESS(st) ? STATUS_SUCCESS : st;
  }
  if (s->readOnly) device->Characteristics |= FILE_READ_ONLY_DEVICE;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  // The letter must be free: a mount point the mount manager refuses, or a
  // drive link that cannot be made, fails the mount.
  if (rec->bMountManager) {
    st = MountManagerAnnounce(s);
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

// Files open on the volume keep it from being locked. A handle closed just
// before reaches the driver a moment later, so the lock waits briefly.
LONG vdisk_unmount(PDEVICE_OBJECT device, bool force) {
  VDISK_VOLUME_STATE* s = State(device);
  LARGE_INTEGER step;
  step.QuadPart = -100000;  // 10 ms
  for (int i = 0; i < 30 && !force && device->ReferenceCount > 0; ++i)
    KeDelayExecutionThread(KernelMode, FALSE, &step);
  if (device->ReferenceCount > 0 && !force) return VDISK_ERR_FILES_OPEN;
  InterlockedExchange(&s->removing, 1);
  if (s->announced) MountManagerDeletePoint(s);
  WCHAR link[20];
  LinkName(s->drive, link);
  UNICODE_STRING linkName;
  RtlInitUnicodeString(&linkName, link);
  IoDeleteSymbolicLink(&linkName);
  DeleteVolumeDevice(device);
  return 0;
}

// Called with the mutex held.
LONG vdisk_unmount_all(bool force) {
  LONG outcome = 0;
  for (PDEVICE_OBJECT d = g_driver->DeviceObject; d;) {
    PDEVICE_OBJECT next = d->NextDevice;
    if (IsVolume(d) && !State(d)->removing) {
      LONG r = vdisk_unmount(d, force);
      if (r) outcome = r;
    }
    d = next;
  }
  return outcome;
}

PDEVICE_OBJECT FindVolume(LONG drive) {
  for (PDEVICE_OBJECT d = g_driver->DeviceObject; d; d = d->NextDevice)
    if (IsVolume(d) && !State(d)->removing && State(d)->drive == drive) return d;
  return nullptr;
}

// ---- control requests ----------------------------------------------------------------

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

// File-system controls of a volume, as the platform's FAT drive serves them.
constexpr ULONG kFsctlLockVolume = 0x00090018, kFsctlUnlockVolume = 0x0009001C, kFsctlDismountVolume = 0x00090020;

NTSTATUS FileSystemControl(ULONG code, LONG drive) {
  const char letter = static_cast<char>('A' + drive);
  if (!vandu::fat::FatDriveMounted(letter)) return STATUS_SUCCESS;  // a raw volume: nothing to lock
  BOOL ok = code == kFsctlLockVolume     ? vandu::fat::LockFatDrive(letter)
            : code == kFsctlUnlockVolume ? vandu::fat::UnlockFatDrive(letter)
                                         : vandu::fat::DismountFatDrive(letter);
  return ok ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

// The platform's label request: the UTF-16 label goes to the FAT served
// from the volume.
NTSTATUS SetVolumeLabel(LONG drive, const void* input, ULONG length) {
  const char letter = static_cast<char>('A' + drive);
  if (length % 2 || length > vandu::kVolumeLabelMaxChars * 2 || (length && !input)) return STATUS_OBJECT_NAME_INVALID;
  if (!vandu::fat::FatDriveMounted(letter)) return STATUS_DEVICE_NOT_READY;  // a raw volume
  std::u16string label(length / 2, u'\0');
  if (length) std::memcpy(label.data(), input, length);
  if (vandu::fat::SetFatDriveLabel(letter, vandu::WideToUtf8(label))) return STATUS_SUCCESS;
  switch (GetLastError()) {
    case ERROR_INVALID_NAME: return STATUS_OBJECT_NAME_INVALID;
    case ERROR_WRITE_PROTECT: return STATUS_MEDIA_WRITE_PROTECTED;
    case ERROR_DISK_FULL: return STATUS_DISK_FULL;
    case ERROR_INVALID_DRIVE: return STATUS_DEVICE_NOT_READY;
    default: return STATUS_IO_DEVICE_ERROR;
  }
}

// Drive numbers of the mounted volumes.
std::vector<LONG> MountedDrives() {
  std::vector<LONG> drives;
  Lock();
  for (PDEVICE_OBJECT d = g_driver->DeviceObject; d; d = d->NextDevice)
    if (IsVolume(d) && !State(d)->removing) drives.push_back(State(d)->drive);
  Unlock();
  return drives;
}

// Serves the FAT file system of a newly mounted volume at its drive.
void ServeFileSystem(LONG drive) {
  std::u16string link = u"\\??\\";
  link += static_cast<char16_t>(u'A' + drive);
  link += u':';
  if (auto device = vandu::fat::OpenVolumeDevice(link))
    vandu::fat::MountFatDrive(std::move(device), static_cast<char>('A' + drive));
}

// Stops serving a volume's file system before the volume goes; false when a
// file on it is open and the unmount is not forced.
bool ReleaseFileSystem(LONG drive, bool force) {
  const char letter = static_cast<char>('A' + drive);
  if (!vandu::fat::FatDriveMounted(letter)) return true;
  if (!force && !vandu::fat::LockFatDrive(letter)) return false;
  vandu::fat::DismountFatDrive(letter);
  return true;
}

// Every served file system goes, flushed, before its volume does.
void ReleaseAllFileSystems(bool force) {
  for (LONG drive : MountedDrives()) ReleaseFileSystem(drive, force);
}

NTSTATUS DriverSwitch(PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
  const ULONG outLength = sl->Parameters.DeviceIoControl.OutputBufferLength;
  const ULONG inLength = sl->Parameters.DeviceIoControl.InputBufferLength;
  void* buffer = irp->AssociatedIrp.SystemBuffer;
  irp->IoStatus.Information = 0;
  auto need = [&](ULONG n) { return outLength >= n && (n == 0 || buffer); };
  if (PrivilegedCode(code) && !vdisk_platform::RequestorIsPrivileged()) return STATUS_ACCESS_DENIED;
  switch (code) {
    case VDISK_MOUNT: {
      if (!need(sizeof(VDISK_MOUNT_RECORD)) || inLength < sizeof(VDISK_MOUNT_RECORD)) return STATUS_BUFFER_OVERFLOW;
      auto* rec = static_cast<VDISK_MOUNT_RECORD*>(buffer);
      rec->nResult = 0;
      Lock();
      NTSTATUS st = vdisk_mount(rec);
      Unlock();
      Wipe(rec->szPassword, sizeof rec->szPassword);
      // A volume with a FAT boot sector becomes a drive where files live;
      // any other volume stays raw.
      if (NT_SUCCESS(st) && rec->nResult == 0) ServeFileSystem(rec->nDosDriveNo);
      irp->IoStatus.Information = sizeof(VDISK_MOUNT_RECORD);
      return st;
    }
    case VDISK_UNMOUNT:
    case VDISK_UNMOUNT_ALL: {
      if (!need(sizeof(VDISK_UNMOUNT_RECORD)) || inLength < sizeof(VDISK_UNMOUNT_RECORD))
        return STATUS_BUFFER_OVERFLOW;
      auto* rec = static_cast<VDISK_UNMOUNT_RECORD*>(buffer);
      // The file system goes first, flushed; a file open on it keeps the
      // volume unless the unmount is forced.
      if (code == VDISK_UNMOUNT) {
        if (rec->nDosDriveNo >= 0 && rec->nDosDriveNo < VDISK_DRIVES &&
            !ReleaseFileSystem(rec->nDosDriveNo, rec->ignoreOpenFiles)) {
          rec->nReturnCode = VDISK_ERR_FILES_OPEN;
          irp->IoStatus.Information = sizeof(VDISK_UNMOUNT_RECORD);
          return STATUS_SUCCESS;
        }
      } else {
        ReleaseAllFileSystems(rec->ignoreOpenFiles);
      }
      Lock();
      if (code == VDISK_UNMOUNT) {
        rec->nReturnCode = VDISK_ERR_NOT_MOUNTED;
        if (PDEVICE_OBJECT d = FindVolume(rec->nDosDriveNo)) rec->nReturnCode = vdisk_unmount(d, rec->ignoreOpenFiles);
      } else {
        // Unmounting everything (the key left, the session ends) also
        // forgets every cached password.
        rec->nReturnCode = vdisk_unmount_all(rec->ignoreOpenFiles);
        WipeCache();
      }
      Unlock();
      irp->IoStatus.Information = sizeof(VDISK_UNMOUNT_RECORD);
      return STATUS_SUCCESS;
    }
    case VDISK_MOUNT_LIST: {
      if (!need(sizeof(VDISK_DRIVE_LIST))) return STATUS_BUFFER_OVERFLOW;
      auto* list = static_cast<VDISK_DRIVE_LIST*>(buffer);
      Lock();
      list->ulMountedDrives = 0;
      for (PDEVICE_OBJECT d = g_driver->DeviceObject; d; d = d->NextDevice) {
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
      if (n == VDISK_OPEN_TEST_SIZE / 2) return STATUS_OBJECT_NAME_INVALID;
      UNICODE_STRING name;
      RtlInitUnicodeString(&name, path);
      OBJECT_ATTRIBUTES oa;
      InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
      IO_STATUS_BLOCK iosb{};
      HANDLE h;
      NTSTATUS st = ZwCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                 FILE_NON_DIRECTORY_FILE | FILE_RANDOM_ACCESS | FILE_NO_INTERMEDIATE_BUFFERING |
                                     FILE_SYNCHRONOUS_IO_NONALERT,
                                 nullptr, 0);
      if (NT_SUCCESS(st)) ZwClose(h);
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
    case VDISK_CACHE_STATUS: return g_cache.empty ? STATUS_PIPE_EMPTY : STATUS_SUCCESS;
    case VDISK_VOLUME_PROPERTIES: {
      if (!need(sizeof(VDISK_VOLUME_PROPERTIES_RECORD))) return STATUS_BUFFER_OVERFLOW;
      auto* p = static_cast<VDISK_VOLUME_PROPERTIES_RECORD*>(buffer);
      Lock();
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
      if (outLength < sizeof(VDISK_DRIVE_LIST_EX)) return STATUS_BUFFER_OVERFLOW;
      auto* list = irp->MdlAddress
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

NTSTATUS ControlSwitch(PIRP irp, VDISK_VOLUME_STATE* volume) {
  const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
  if (volume && (code < VDISK_FIRST_CODE || code > VDISK_LAST_CODE)) {
    VDISK_DISK_VIEW v{volume->dataSize, volume->cylinders, volume->removable != 0, volume->readOnly != 0,
                      volume->drive};
    return vdisk_disk_request(irp, v);
  }
  return DriverSwitch(irp);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  const UCHAR major = sl->MajorFunction;
  if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP) {
    Complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
  }
  if (device == g_control) {
    NTSTATUS st = STATUS_DRIVER_INTERNAL_ERROR;
    if (major == IRP_MJ_DEVICE_CONTROL) {
      const ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
      if (code >= VDISK_FIRST_CODE && code <= VDISK_LAST_CODE) st = DriverSwitch(irp);
    } else if (major == IRP_MJ_FLUSH_BUFFERS) {
      st = STATUS_SUCCESS;
    } else if (major == IRP_MJ_SHUTDOWN) {
      ReleaseAllFileSystems(true);
      Lock();
      vdisk_unmount_all(true);
      Unlock();
      st = STATUS_SUCCESS;
    } else if (major == IRP_MJ_PNP) {
      st = STATUS_UNSUCCESSFUL;
    }
    ULONG_PTR info = NT_SUCCESS(st) || st == STATUS_BUFFER_OVERFLOW ? irp->IoStatus.Information : 0;
    if (st == STATUS_BUFFER_OVERFLOW) info = 0;
    Complete(irp, st, info);
    return st;
  }
  VDISK_VOLUME_STATE* s = State(device);
  if (major == IRP_MJ_SHUTDOWN) {
    Complete(irp, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
  }
  if (major == IRP_MJ_PNP) {
    Complete(irp, STATUS_UNSUCCESSFUL, 0);
    return STATUS_UNSUCCESSFUL;
  }
  if (major != IRP_MJ_READ && major != IRP_MJ_WRITE && major != IRP_MJ_FLUSH_BUFFERS &&
      major != IRP_MJ_DEVICE_CONTROL) {
    Complete(irp, STATUS_DRIVER_INTERNAL_ERROR, 0);
    return STATUS_DRIVER_INTERNAL_ERROR;
  }
  if (s->removing) {
    Complete(irp, STATUS_IO_DEVICE_ERROR, 0);
    return STATUS_IO_DEVICE_ERROR;
  }
  // The driver's own requests sent through a volume handle are answered
  // here: an unmount of this volume must not wait on its own worker. So are
  // the file-system lock, dismount and label, which write through that worker.
  if (major == IRP_MJ_DEVICE_CONTROL) {
    const ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
    if (code == kFsctlLockVolume || code == kFsctlUnlockVolume || code == kFsctlDismountVolume) {
      NTSTATUS st = FileSystemControl(code, s->drive);
      Complete(irp, st, 0);
      return st;
    }
    if (code == vandu::kIoctlVolumeSetLabel) {
      NTSTATUS st = SetVolumeLabel(s->drive, irp->AssociatedIrp.SystemBuffer,
                                   sl->Parameters.DeviceIoControl.InputBufferLength);
      Complete(irp, st, 0);
      return st;
    }
    if (code >= VDISK_FIRST_CODE && code <= VDISK_LAST_CODE) {
      NTSTATUS st = DriverSwitch(irp);
      Complete(irp, st, st == STATUS_BUFFER_OVERFLOW ? 0 : irp->IoStatus.Information);
      return st;
    }
  }
  IoMarkIrpPending(irp);
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  InsertTailList(&s->queue, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&s->lock, irql);
  KeReleaseSemaphore(&s->semaphore, IO_NO_INCREMENT, 1, FALSE);
  return STATUS_PENDING;
}

void Unload(PDRIVER_OBJECT driver) {
  ReleaseAllFileSystems(true);
  Lock();
  vdisk_unmount_all(true);
  WipeCache();
  Unlock();
  for (PDEVICE_OBJECT d = driver->DeviceObject; d;) {
    PDEVICE_OBJECT next = d->NextDevice;
    if (d == g_control) {
      UNICODE_STRING link = RTL_CONSTANT_STRING(u"\\DosDevices\\VexDisk");
      IoDeleteSymbolicLink(&link);
      IoUnregisterShutdownNotification(d);
      IoDeleteDevice(d);
    } else if (IsVolume(d)) {
      DeleteVolumeDevice(d);
    }
    d = next;
  }
  g_control = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (UCHAR m : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_FLUSH_BUFFERS, IRP_MJ_SHUTDOWN, IRP_MJ_PNP,
                  IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL})
    driver->MajorFunction[m] = Dispatch;
  driver->DriverUnload = Unload;
  g_driver = driver;
  KeInitializeMutex(&g_mutex, 1);
  std::memset(&g_cache, 0, sizeof g_cache);
  g_cache.empty = 1;
  vdisk_platform::LockSecret(&g_cache, sizeof g_cache);  // the cached passwords never reach swap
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
    IoDeleteDevice(device);
    return st;
  }
  g_control = device;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  IoRegisterShutdownNotification(device);
  return STATUS_SUCCESS;
}
