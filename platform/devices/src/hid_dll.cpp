// hid.dll as programs load it by name: its exports are the HID class calls
// of the platform library, which this module brings along.
#include "win32/setupapi.h"

extern "C" __attribute__((visibility("default"))) const void* const vandu_hid_exports[] = {
    reinterpret_cast<const void*>(&HidD_GetAttributes),     reinterpret_cast<const void*>(&HidD_GetFeature),
    reinterpret_cast<const void*>(&HidD_SetFeature),        reinterpret_cast<const void*>(&HidD_GetSerialNumberString),
    reinterpret_cast<const void*>(&HidD_GetHidGuid),        reinterpret_cast<const void*>(&HidD_GetPreparsedData),
    reinterpret_cast<const void*>(&HidD_FreePreparsedData), reinterpret_cast<const void*>(&HidP_GetCaps)};
