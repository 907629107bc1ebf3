// The HID class calls (the exports of hid.dll) over the device's handle.
#include <cstdint>
#include <cstring>
#include <new>

#include "devmgr_wire.h"
#include "win32/base.h"
#include "win32/setupapi.h"

// A null pointer is ignored, as there is no result to report it with.
void HidD_GetHidGuid(LPGUID guid) {
  if (guid) *guid = GUID_DEVINTERFACE_HID;
}

BOOLEAN HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes) {
  if (!attributes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The device fills a local structure, so the caller's attributes stay untouched when the request
  // fails.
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

// A null buffer gives FALSE without setting the last error; otherwise the device's answer goes
// straight into the caller's buffer.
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
  // One buffer serves both directions: its contents go to the device as input, and an answer
  // overwrites them.
  if (!DeviceIoControl(device, code, report, length, report, length, &got, nullptr)) return FALSE;
  // Only a get has an answer to measure. With a 65-byte buffer and 64 bytes returned the call
  // fails with ERROR_CRC, though the buffer may already have been changed.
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

// Holds the one fact HidP_GetCaps needs from the device, so that call does no device request. The
// magic lets the functions taking this pointer reject other data.
struct _HIDP_PREPARSED_DATA {
  uint32_t magic;
  USHORT featureLength;
};
namespace {
constexpr uint32_t kPreparsedMagic = 0x48494450;  // "HIDP"
}

BOOLEAN HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The answer must be exactly this two-byte value; a different size fails the call before
  // anything is allocated.
  USHORT length = 0;
  DWORD got = 0;
  if (!DeviceIoControl(device, vandu::devmgr::kIoctlHidFeatureLength, nullptr, 0, &length, sizeof length, &got,
                       nullptr) ||
      got != sizeof length)
    return FALSE;
  *data = new (std::nothrow) _HIDP_PREPARSED_DATA{kPreparsedMagic, length};
  // On success the caller owns the block and gives it back through HidD_FreePreparsedData.
  if (!*data) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return *data != nullptr;
}

BOOLEAN HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data) {
  if (!data || data->magic != kPreparsedMagic) return FALSE;
  data->magic = 0;
  delete data;
  return TRUE;
}

// Only the feature report length comes from the device. The usage page and usage are fixed here,
// and the remaining fields are zero.
LONG HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) {
  if (!data || !caps || data->magic != kPreparsedMagic) return HIDP_STATUS_INVALID_PREPARSED_DATA;
  *caps = HIDP_CAPS{};
  caps->UsagePage = 0xFF00;
  caps->Usage = 1;
  caps->FeatureReportByteLength = data->featureLength;
  return HIDP_STATUS_SUCCESS;
}
