// The HID class calls (the exports of hid.dll) over the device's handle.
#include <cstring>

#include "devmgr_wire.h"
#include "win32/base.h"
#include "win32/setupapi.h"

void HidD_GetHidGuid(LPGUID guid) {
  if (guid) *guid = GUID_DEVINTERFACE_HID;
}

BOOLEAN HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes) {
  if (!attributes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HID_COLLECTION_INFORMATION info{};
  DWORD got = 0;
  if (!DeviceIoControl(device, vandu::devmgr::kIoctlHidInformation, nullptr, 0, &info, sizeof info, &got, nullptr))
    return FALSE;
  attributes->Size = sizeof *attributes;
  attributes->VendorID = info.VendorID;
  attributes->ProductID = info.ProductID;
  attributes->VersionNumber = info.VersionNumber;
  return TRUE;
}

BOOLEAN HidD_GetSerialNumberString(HANDLE device, PVOID buffer, ULONG length) {
  DWORD got = 0;
  return buffer && DeviceIoControl(device, vandu::devmgr::kIoctlHidSerial, nullptr, 0, buffer, length, &got, nullptr);
}

namespace {
// A report's length is the device's: a buffer of another length, or an
// answer of another length, fails the call.
BOOLEAN Feature(HANDLE device, DWORD code, PVOID report, ULONG length) {
  if (!report || length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD got = 0;
  if (!DeviceIoControl(device, code, report, length, report, length, &got, nullptr)) return FALSE;
  if (code == vandu::devmgr::kIoctlHidGetFeature && got != length) {
    SetLastError(ERROR_CRC);
    return FALSE;
  }
  return TRUE;
}
}  // namespace

BOOLEAN HidD_GetFeature(HANDLE device, PVOID report, ULONG length) {
  return Feature(device, vandu::devmgr::kIoctlHidGetFeature, report, length);
}
BOOLEAN HidD_SetFeature(HANDLE device, PVOID report, ULONG length) {
  return Feature(device, vandu::devmgr::kIoctlHidSetFeature, report, length);
}
