// morvane_netguard: a stand-in for the network-guard driver, which lies
// outside the product. It takes the two control codes the service sends
// (let traffic through, block it), keeps them in order, and hands the
// record back on a query code of its own.
#include <cstring>

#include "netguard.h"
#include "ntddk.h"

namespace {

PDEVICE_OBJECT g_device = nullptr;
KSPIN_LOCK g_lock;
ULONG g_codes[NETGUARD_RECORD_MAX];
ULONG g_count = 0;

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR info = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS device_control(PIRP irp) {
  auto& p = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
  KIRQL irql;
  switch (p.IoControlCode) {
    case NETGUARD_ENABLE:
    case NETGUARD_DISABLE:
      KeAcquireSpinLock(&g_lock, &irql);
      if (g_count < NETGUARD_RECORD_MAX) g_codes[g_count++] = p.IoControlCode;
      KeReleaseSpinLock(&g_lock, irql);
      return complete(irp, STATUS_SUCCESS);
    case NETGUARD_QUERY_RECORD: {
      // Out: u32 count, then the codes in the order they came.
      const ULONG room = p.OutputBufferLength;
      if (room < sizeof(ULONG) || !irp->AssociatedIrp.SystemBuffer) return complete(irp, STATUS_BUFFER_TOO_SMALL);
      auto* out = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
      KeAcquireSpinLock(&g_lock, &irql);
      ULONG n = g_count;
      if (n > room / sizeof(ULONG) - 1) n = room / sizeof(ULONG) - 1;
      out[0] = g_count;
      std::memcpy(out + 1, g_codes, n * sizeof(ULONG));
      KeReleaseSpinLock(&g_lock, irql);
      return complete(irp, STATUS_SUCCESS, (n + 1) * sizeof(ULONG));
    }
    default: return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS dispatch(PDEVICE_OBJECT, PIRP irp) {
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_DEVICE_CONTROL) return device_control(irp);
  return complete(irp, STATUS_SUCCESS);
}

void unload(PDRIVER_OBJECT) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\DosDevices\\morvane_netguard");
  IoDeleteSymbolicLink(&link);
  IoDeleteDevice(g_device);
  g_device = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, u"\\Device\\morvane_netguard");
  RtlInitUnicodeString(&link, u"\\DosDevices\\morvane_netguard");
  KeInitializeSpinLock(&g_lock);
  g_count = 0;
  NTSTATUS s = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_device);
  if (!NT_SUCCESS(s)) return s;
  s = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(s)) {
    IoDeleteDevice(g_device);
    g_device = nullptr;
    return s;
  }
  for (auto& f : driver->MajorFunction) f = dispatch;
  driver->DriverUnload = unload;
  return STATUS_SUCCESS;
}
