// Another process of the machine: prints the drive mask, the type of E: and
// the OEM name in the boot sector read through "\\.\E:".
#include <cstdio>
#include <string>

#include <windows.h>

int main() {
  std::printf("drives %08x type %u", static_cast<unsigned>(GetLogicalDrives()), GetDriveTypeA("E:\\"));
  HANDLE h =
      CreateFileA("\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  char sector[512] = {};
  DWORD n = 0;
  if (h != INVALID_HANDLE_VALUE && ReadFile(h, sector, sizeof sector, &n, nullptr) && n == sizeof sector)
    std::printf(" oem %s", std::string(sector + 3, 8).c_str());
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  std::printf("\n");
  return 0;
}
