// The device paths of the disks present, as SetupAPI lists the disk
// interface class: what the flash-drive plug-ins open to find their keys.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include <windows.h>

#include "win32/setupapi.h"

namespace devcommon {

// At most `most` paths, in the order the device manager lists them.
inline std::vector<std::string> DiskPaths(size_t most = static_cast<size_t>(-1)) {
  std::vector<std::string> out;
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVINTERFACE_DISK, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE_DEVINFO) return out;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  for (DWORD i = 0; out.size() < most && SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, i, &data);
       ++i) {
    char buffer[512];
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer);
    detail->cbSize = sizeof *detail;
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof buffer, nullptr, nullptr))
      out.emplace_back(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

}  // namespace devcommon
