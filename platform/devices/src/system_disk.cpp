// The machine's system disk, "\\.\PhysicalDrive0": opened without access
// rights it answers IOCTL_DISK_PERFORMANCE with the counters of the host
// disk that holds the machine root. Its sectors are not reachable.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "machine/host.h"
#include "nt/iomgr.h"
#include "ntddk.h"
#include "win32/device.h"
#include "win32/time.h"
#include "win32/procfs.h"

namespace vandu::devices {
namespace {

struct Counters {
  unsigned long long reads = 0, readSectors = 0, readMs = 0;
  unsigned long long writes = 0, writeSectors = 0, writeMs = 0;
  unsigned long long inFlight = 0, ioMs = 0, merges = 0;
};

// The fields of a block device's "stat" line (the same order as in
// /proc/diskstats after the name).
bool Parse(std::istream& in, Counters* c) {
  unsigned long long readMerges, writeMerges;
  in >> c->reads >> readMerges >> c->readSectors >> c->readMs >> c->writes >> writeMerges >> c->writeSectors >>
      c->writeMs >> c->inFlight >> c->ioMs;
  c->merges = readMerges + writeMerges;
  return bool(in);
}

// The disk under the machine root; when that is no block device (a memory
// or overlay file system), every whole disk of the host together.
bool ReadCounters(Counters* out) {
  struct stat st;
  if (::stat(host::Root().c_str(), &st) == 0 && major(st.st_dev) != 0) {
    char path[64];
    std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/stat", major(st.st_dev), minor(st.st_dev));
    std::ifstream f(path);
    if (f && Parse(f, out)) return true;
  }
  std::string table;
  if (procfs::Read("/proc/diskstats", &table) != 0) return false;
  std::istringstream all(table);
  std::string line;
  bool any = false;
  *out = {};
  while (std::getline(all, line)) {
    std::istringstream s(line);
    unsigned maj, min;
    std::string name;
    Counters c;
    if (!(s >> maj >> min >> name) || !Parse(s, &c)) continue;
    struct stat whole;
    if (::stat(("/sys/block/" + name).c_str(), &whole) != 0) continue;  // a partition
    out->reads += c.reads, out->readSectors += c.readSectors, out->readMs += c.readMs;
    out->writes += c.writes, out->writeSectors += c.writeSectors, out->writeMs += c.writeMs;
    out->inFlight += c.inFlight, out->ioMs += c.ioMs, out->merges += c.merges;
    any = true;
  }
  return any;
}

unsigned long long UptimeMs() {
  std::string text;
  double seconds = 0;
  if (procfs::Read("/proc/uptime", &text) == 0) seconds = std::strtod(text.c_str(), nullptr);
  return static_cast<unsigned long long>(seconds * 1000);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS Performance(PIRP irp, ULONG outLength) {
  if (outLength < DISK_PERFORMANCE_BYTES) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
  Counters c;
  if (!ReadCounters(&c)) return Complete(irp, STATUS_NOT_SUPPORTED);
  DISK_PERFORMANCE p{};
  constexpr LONGLONG kTicksPerMs = 10000;
  p.BytesRead.QuadPart = static_cast<LONGLONG>(c.readSectors * 512);
  p.BytesWritten.QuadPart = static_cast<LONGLONG>(c.writeSectors * 512);
  p.ReadTime.QuadPart = static_cast<LONGLONG>(c.readMs) * kTicksPerMs;
  p.WriteTime.QuadPart = static_cast<LONGLONG>(c.writeMs) * kTicksPerMs;
  const unsigned long long up = UptimeMs();
  p.IdleTime.QuadPart = static_cast<LONGLONG>(up > c.ioMs ? up - c.ioMs : 0) * kTicksPerMs;
  p.ReadCount = static_cast<DWORD>(c.reads);
  p.WriteCount = static_cast<DWORD>(c.writes);
  p.QueueDepth = static_cast<DWORD>(c.inFlight);
  p.SplitCount = static_cast<DWORD>(c.merges);
  QueryPerformanceCounter(&p.QueryTime);
  p.StorageDeviceNumber = 0;
  std::memcpy(p.StorageManagerName, u"PhysDisk", 8 * sizeof(WCHAR));
  const ULONG n = std::min<ULONG>(outLength, sizeof p);
  std::memcpy(irp->AssociatedIrp.SystemBuffer, &p, n);
  return Complete(irp, STATUS_SUCCESS, n);
}

NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  switch (sl->MajorFunction) {
    case IRP_MJ_CREATE:
      // Raw sectors of the host's disk are not for the machine's programs.
      if (sl->FileObject && (sl->FileObject->ReadAccess || sl->FileObject->WriteAccess))
        return Complete(irp, STATUS_ACCESS_DENIED);
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE: return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
      if (sl->Parameters.DeviceIoControl.IoControlCode == IOCTL_DISK_PERFORMANCE)
        return Performance(irp,
                           irp->AssociatedIrp.SystemBuffer ? sl->Parameters.DeviceIoControl.OutputBufferLength : 0);
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

}  // namespace

void StartSystemDisk() {
  static std::u16string driverName = u"\\Driver\\Disk";
  auto* driver = new DRIVER_OBJECT{};
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverName = {static_cast<USHORT>(driverName.size() * 2), static_cast<USHORT>(driverName.size() * 2),
                        driverName.data()};
  for (auto& f : driver->MajorFunction) f = Dispatch;
  static std::u16string name = u"\\Device\\Harddisk0\\DR0";
  UNICODE_STRING us{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
  PDEVICE_OBJECT object = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(driver, 0, &us, FILE_DEVICE_DISK, 0, FALSE, &object))) return;
  object->Flags |= DO_BUFFERED_IO;
  object->Flags &= ~DO_DEVICE_INITIALIZING;
  nt::SetSymbolicLink(u"\\??\\PhysicalDrive0", name);
}

}  // namespace vandu::devices
