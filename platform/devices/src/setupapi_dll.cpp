// setupapi.dll as programs load it by name: the SetupAPI calls that
// programs bind with GetProcAddress, exported under their plain names and
// passed on to the platform library.
#include "win32/setupapi.h"

#define VANDU_DLL_EXPORT extern "C" __attribute__((visibility("default")))

VANDU_DLL_EXPORT BOOL EnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* cls, DWORD index,
                                           PSP_DEVICE_INTERFACE_DATA data) __asm__("SetupDiEnumDeviceInterfaces");
BOOL EnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA info, const GUID* cls, DWORD index,
                          PSP_DEVICE_INTERFACE_DATA data) {
  return SetupDiEnumDeviceInterfaces(set, info, cls, index, data);
}

VANDU_DLL_EXPORT BOOL GetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size, PDWORD required,
                                                PSP_DEVINFO_DATA info) __asm__("SetupDiGetDeviceInterfaceDetailA");
BOOL GetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                               DWORD size, PDWORD required, PSP_DEVINFO_DATA info) {
  return SetupDiGetDeviceInterfaceDetailA(set, data, detail, size, required, info);
}
