// Driver devices, ANSI to wide texts, the out-of-memory stop, volume paths and the drive-change broadcast.
#include "ServiceUtil.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "win32/setupapi.h"
#include "win32/shellapi.h"

BOOL OpenDriverDevice(const char* name, HANDLE* out) {
  const bool global = (GetVersion() & 0xFF) % 2 == 1;
  std::string path = std::string(global ? "\\\\.\\Global\\" : "\\\\.\\") + name;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  if (out)
    *out = h;
  else
    CloseHandle(h);
  return TRUE;
}

WCHAR* AnsiToWide(WCHAR* out, const char* text, int chars, UINT codePage) {
  if (chars <= 0) return out;
  out[0] = 0;
  if (MultiByteToWideChar(codePage, 0, text, -1, out, chars) <= 0) out[0] = 0;
  return out;
}

void AnsiToWideInPlace(void* buffer) {
  char* text = static_cast<char*>(buffer);
  const size_t length = std::strlen(text);
  if (length == 0) {
    static_cast<char*>(buffer)[1] = 0;  // the wide terminator over the first two bytes
    return;
  }
  const size_t chars = length + 1;
  auto* wide = static_cast<WCHAR*>(AllocOrStop(chars * sizeof(WCHAR)));
  AnsiToWide(wide, text, static_cast<int>(chars));
  std::memcpy(buffer, wide, chars * sizeof(WCHAR));
  std::free(wide);
}

void UpperCaseCopy(char* out, const char* in) {
  for (; *in; ++in, ++out) *out = static_cast<char>(std::toupper(static_cast<unsigned char>(*in)));
  *out = 0;
}

// The message box of the window layer, where the process has one.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) __attribute__((weak));
BOOL MessageBeep(UINT type) __attribute__((weak));

void StopOutOfMemory(const char* text) {
  OutputDebugStringA(text);
  if (MessageBeep) MessageBeep(MB_ICONEXCLAMATION);
  if (MessageBoxA) MessageBoxA(nullptr, text, "程序退出", MB_ICONHAND);
  ExitProcess(1);
}

void* AllocOrStop(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) StopOutOfMemory("IDS_OUTOFMEMORY");
  return p;
}

void ResolveVolumePath(char* out, char* in, BOOL* device) {
  if (std::strcmp(in, "Floppy (A:)") == 0)
    std::strcpy(in, "\\Device\\Floppy0");
  else if (std::strcmp(in, "Floppy (B:)") == 0)
    std::strcpy(in, "\\Device\\Floppy1");
  std::strcpy(out, in);
  const char* head = "\\DEVICE";
  size_t i = 0;
  while (head[i] && std::toupper(static_cast<unsigned char>(in[i])) == head[i]) ++i;
  *device = head[i] == 0;
}

BOOL IsDriveAvailable(int drive) { return drive >= 0 && drive <= 25 && (GetLogicalDrives() & (1u << drive)) == 0; }

void BroadcastVolumeChange(DWORD event, int drive, DWORD mask) {
  const LONG shell = event == DBT_DEVICEARRIVAL          ? SHCNE_DRIVEADD
                     : event == DBT_DEVICEREMOVECOMPLETE ? SHCNE_DRIVEREMOVED
                                                         : 0;
  auto notify = [&](int n) {
    char root[] = "?:\\";
    root[0] = static_cast<char>('A' + n);
    SHChangeNotify(shell, SHCNF_PATHA, root, nullptr);
  };
  if (mask == 0) {
    if (drive >= 0 && drive <= 25) notify(drive);
  } else {
    for (int n = 0; n < 26; ++n)
      if (mask & (1u << n)) notify(n);
  }
  DEV_BROADCAST_VOLUME volume{};
  volume.dbcv_size = sizeof volume;
  volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  volume.dbcv_unitmask = mask ? mask : (drive >= 0 && drive <= 25 ? 1u << drive : 0);
  if (!volume.dbcv_unitmask) return;  // no drive to tell of
  DWORD_PTR result = 0;
  SendMessageTimeoutA(HWND_BROADCAST, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&volume), SMTO_NORMAL, 500,
                      &result);
}
