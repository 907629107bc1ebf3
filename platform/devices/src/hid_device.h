// What the HID key kinds answer alike: the collection information, the
// serial string and their device nodes (a USB node, then the HID node
// with the HID interface).
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devmgr_wire.h"
#include "devices/simdevice.h"
#include "ntddk.h"

namespace vandu::devices {

inline NTSTATUS HidInformation(uint16_t vid, uint16_t pid, uint16_t version, void* out, ULONG outLength,
                               ULONG_PTR* information) {
  if (outLength < sizeof(HID_COLLECTION_INFORMATION)) return STATUS_BUFFER_TOO_SMALL;
  HID_COLLECTION_INFORMATION i{};
  i.DescriptorSize = 64;
  i.VendorID = vid;
  i.ProductID = pid;
  i.VersionNumber = version;
  std::memcpy(out, &i, sizeof i);
  *information = sizeof i;
  return STATUS_SUCCESS;
}

inline NTSTATUS HidSerial(const std::string& serial, void* out, ULONG outLength, ULONG_PTR* information) {
  std::u16string s(serial.begin(), serial.end());
  const ULONG need = static_cast<ULONG>((s.size() + 1) * 2);
  if (outLength < need) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(out, s.c_str(), need);
  *information = need;
  return STATUS_SUCCESS;
}

inline std::vector<NodeInfo> HidNodes(uint16_t vid, uint16_t pid, const std::string& serial) {
  static constexpr GUID kUsbClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
  static constexpr GUID kHidClass = {0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};
  char text[32];
  std::snprintf(text, sizeof text, "VID_%04X&PID_%04X", vid, pid);
  const std::string ids = text;
  NodeInfo usb{"USB\\" + ids + "\\" + serial,
               kUsbClass,
               "USB Input Device",
               {"USB\\" + ids},
               {"USB\\Class_03&SubClass_00&Prot_00", "USB\\Class_03"},
               {}};
  NodeInfo hid{"HID\\" + ids + "\\7&" + serial + "&0&0000",
               kHidClass,
               "HID-compliant device",
               {"HID\\" + ids},
               {"HID_DEVICE_UP:FF00_U:0001", "HID_DEVICE"},
               {GUID_DEVINTERFACE_HID}};
  return {usb, hid};
}

}  // namespace vandu::devices
