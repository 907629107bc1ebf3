// FileHide: the stand-in for the file-hiding driver the console asks for.
// Device "\Device\FileHide" with the link "\DosDevices\FileHide"; the one
// request FILEHIDE_HIDE_DRIVE takes a drive number and hides the safe-box
// storage folder "Vandu" at the root of that drive (hidden and system, as
// Explorer leaves it out). A drive without the folder has nothing to hide.
#include <cstdint>
#include <cstring>

#include "ntddk.h"

namespace {

constexpr ULONG kHideDrive = 0x83000040;
constexpr ULONG kHidden = 0x02, kSystem = 0x04, kDirectory = 0x10;  // DOS attributes

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR info) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = info;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// 0 when the drive's storage folder is hidden or missing, 1 otherwise.
uint32_t HideStorageFolder(uint32_t drive) {
  if (drive > 25) return 1;
  WCHAR name[] = u"\\??\\?:\\Vandu";
  name[4] = static_cast<WCHAR>(u'A' + drive);
  UNICODE_STRING path;
  RtlInitUnicodeString(&path, name);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE folder = nullptr;
  IO_STATUS_BLOCK iosb{};
  NTSTATUS s = ZwCreateFile(&folder, FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, &attributes, &iosb, nullptr, 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, FILE_DIRECTORY_FILE, nullptr, 0);
  if (s == STATUS_OBJECT_NAME_NOT_FOUND || s == STATUS_OBJECT_PATH_NOT_FOUND) return 0;
  if (!NT_SUCCESS(s)) return 1;
  FILE_BASIC_INFORMATION info{};
  info.FileAttributes = kDirectory | kHidden | kSystem;
  s = ZwSetInformationFile(folder, &iosb, &info, sizeof info, FileBasicInformation);
  ZwClose(folder);
  return NT_SUCCESS(s) ? 0 : 1;
}

NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
  if (sl->MajorFunction != IRP_MJ_DEVICE_CONTROL) return Complete(irp, STATUS_SUCCESS, 0);
  auto& p = sl->Parameters.DeviceIoControl;
  if (p.IoControlCode != kHideDrive) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  if (p.InputBufferLength < 4 || p.OutputBufferLength < 4) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
  auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  uint32_t drive = 0;
  std::memcpy(&drive, buffer, 4);
  const uint32_t status = HideStorageFolder(drive);
  std::memcpy(buffer, &status, 4);
  return Complete(irp, STATUS_SUCCESS, 4);
}

PDEVICE_OBJECT g_device = nullptr;

void Unload(PDRIVER_OBJECT) {
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\DosDevices\\FileHide");
  IoDeleteSymbolicLink(&link);
  if (g_device) IoDeleteDevice(g_device);
  g_device = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  UNICODE_STRING name, link;
  RtlInitUnicodeString(&name, u"\\Device\\FileHide");
  RtlInitUnicodeString(&link, u"\\DosDevices\\FileHide");
  NTSTATUS s = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_device);
  if (!NT_SUCCESS(s)) return s;
  g_device->Flags |= DO_BUFFERED_IO;
  s = IoCreateSymbolicLink(&link, &name);
  if (!NT_SUCCESS(s)) {
    IoDeleteDevice(g_device);
    g_device = nullptr;
    return s;
  }
  for (auto& f : driver->MajorFunction) f = Dispatch;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
