// Shared state and calls of the virtual-disk driver's parts.
#pragma once
#include <cstdint>
#include <cstring>

#include "VDiskControl.h"
#include "VolumeHeader.h"
#include "crypto/secure.h"
#include "crypto/sector.h"
#include "nt/ksock.h"
#include "ntddk.h"
#include "ntifs.h"
#include "vdisk_disk.h"

namespace vexdisk {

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
  // The control handle it was mounted through while that handle's process
  // runs (under the mutex): the volume closes when the process ends with it.
  PFILE_OBJECT owner;
  // Reads and writes in flight (under `lock`): their ranges, their count,
  // and whether the worker waits for one to retire.
  LIST_ENTRY inflight;
  LONG inflightCount;
  ULONG workerWaits;
  KEVENT retired;
  // Writes queued for the worker and not yet in flight, and whether the
  // worker serves requests (under `lock`). A small read is served in its
  // caller's thread while it serves and no earlier write is on its way.
  ULONG queuedWrites;
  ULONG serving;
  // Requests queued for the worker or held by it, and flushes running in
  // their callers' threads (under `lock`): a small write or a flush is
  // served in its caller's thread only while both are 0.
  ULONG ahead;
  ULONG callerFlushes;
  // Enciphered slices of writes waiting for the image (under `lock`), and
  // whether a thread writes them: one at a time, so that writers do not
  // contend for the image file's lock.
  LIST_ENTRY writes;
  ULONG writing;
  // Bytes written to the image since its background writeback last
  // started, and whether one is queued or starting (it counts as in
  // flight).
  volatile LONG unsynced;
  volatile LONG writeback;
  WORK_QUEUE_ITEM writebackItem;
  // Encryption buffers of finished writes, kept for the next (under `lock`).
  uint8_t* spare[4];
  ULONG spareSize[4];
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

extern PDRIVER_OBJECT g_driver;
extern PDEVICE_OBJECT g_control;
extern KMUTEX g_mutex;  // mounting, unmounting, lists and the password cache
extern VDISK_PASSWORD_CACHE g_cache;

inline void Lock() { KeWaitForSingleObject(&g_mutex, Executive, KernelMode, FALSE, nullptr); }
inline void Unlock() { KeReleaseMutex(&g_mutex, FALSE); }

inline VDISK_VOLUME_STATE* State(PDEVICE_OBJECT d) { return static_cast<VDISK_VOLUME_STATE*>(d->DeviceExtension); }
inline bool IsVolume(PDEVICE_OBJECT d) {
  auto* s = State(d);
  return d != g_control && s && s->kind == 0 && s->magic == kVolumeMagic;
}

inline size_t WideLen(const WCHAR* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

inline void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// "\DosDevices\X:" of a drive number.
inline void LinkName(LONG drive, WCHAR* out) {
  const char* p = "\\DosDevices\\";
  size_t i = 0;
  for (; p[i]; ++i) out[i] = static_cast<WCHAR>(p[i]);
  out[i++] = static_cast<WCHAR>(u'A' + drive);
  out[i++] = u':';
  out[i] = 0;
}

// ---- password cache and header trial (vdisk_password.cpp)
int open_volume_password(bool cache, const uint8_t* normal, const uint8_t* hidden, const char* password,
                         CRYPTO_CONTEXT** ctx);
void WipeCache();

// ---- host image (vdisk_host.cpp)
NTSTATUS HostRead(HANDLE file, void* buffer, ULONG length, LONGLONG offset, ULONG_PTR* got);
NTSTATUS HostWrite(HANDLE file, const void* buffer, ULONG length, LONGLONG offset);
NTSTATUS FlushHost(VDISK_VOLUME_STATE* s);
void CloseHost(VDISK_VOLUME_STATE* s);
void SetDisplayPath(VDISK_VOLUME_STATE* s);
bool hidden_data_start(uint64_t size, uint64_t reserved, uint64_t hidden, uint64_t* start);
// Tries the record's password on the normal and the hidden header (1,024
// bytes) of a host of `size` bytes with `reserved` bytes (whole sectors)
// behind its header, and sets the data area of the one that opened; the
// record's result says how it went.
NTSTATUS TryHeaders(VDISK_VOLUME_STATE* s, VDISK_MOUNT_RECORD* rec, const uint8_t* headers, uint64_t size,
                    uint64_t reserved);
NTSTATUS OpenHost(VDISK_VOLUME_STATE* s, VDISK_MOUNT_RECORD* rec);

// ---- network volumes (vdisk_network.cpp)
bool netvol_parse_path(const WCHAR* path, VDISK_VOLUME_STATE* s);
NTSTATUS netvol_mount(VDISK_VOLUME_STATE* s, VDISK_MOUNT_RECORD* rec);
NTSTATUS netvol_io(VDISK_VOLUME_STATE* s, bool write, uint8_t* data, ULONG length, uint64_t host);

// ---- requests of a volume (vdisk_volume.cpp)
void VolumeThread(PVOID context);
// Queues a read, write, flush or device-control request for the worker.
void QueueRequest(VDISK_VOLUME_STATE* s, PIRP irp);
// Serves a small read in the calling thread when nothing before it must
// come first; false leaves the request to QueueRequest.
bool ReadInCaller(VDISK_VOLUME_STATE* s, PIRP irp);
// The same for a write of one slice that overlaps nothing in flight, and
// for a flush with nothing in flight.
bool WriteInCaller(VDISK_VOLUME_STATE* s, PIRP irp);
bool FlushInCaller(VDISK_VOLUME_STATE* s, PIRP irp);
// Initialises the request bookkeeping of a new volume's state.
void InitVolumeRequests(VDISK_VOLUME_STATE* s);

// ---- mount and unmount (vdisk_mount.cpp)
void DeleteVolumeDevice(PDEVICE_OBJECT device);
NTSTATUS vdisk_mount(VDISK_MOUNT_RECORD* rec);
LONG vdisk_unmount(PDEVICE_OBJECT device, bool force);
LONG vdisk_unmount_all(bool force);
PDEVICE_OBJECT FindVolume(LONG drive);

// ---- control requests (vdisk.cpp)
NTSTATUS ControlSwitch(PIRP irp, VDISK_VOLUME_STATE* volume);

}  // namespace vexdisk
