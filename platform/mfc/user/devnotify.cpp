// Device-interface notifications of windows: the device layer hands each
// event to the window's thread as a sent WM_DEVICECHANGE.
#include <windows.h>

#include "win32/setupapi.h"

namespace {

LONG_PTR SendDeviceMessage(HWND hwnd, UINT msg, UINT_PTR wParam, LONG_PTR lParam) {
  return SendMessageA(hwnd, msg, wParam, lParam);
}

const bool g_installed = [] {
  vandu::SetDeviceMessageSink(SendDeviceMessage);
  return true;
}();

}  // namespace
