// The virtual-disk driver client.
#include "VirtualDriver.h"

#include <cstring>
#include <ctime>
#include <string>

#include "DebugTrace.h"
#include "Secret.h"
#include "ServiceUtil.h"
#include "VDiskControl.h"
#include "win32/setupapi.h"  // DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE

// The message box of the window layer, where the process has one.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) __attribute__((weak));

VIRTUAL_DRIVER::VIRTUAL_DRIVER() {
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (GetVersionExA(&v)) {
    major_ = static_cast<int>(v.dwMajorVersion);
    minor_ = static_cast<int>(v.dwMinorVersion);
    if (v.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) platform_ = major_ == 4 && minor_ == 0 ? 10 : 11;
  }
  if (major_ < 5) {
    const char* text = "VexDisk does not support this operating system.";
    DebugTrace("%s\n", text);
    if (MessageBoxA) MessageBoxA(nullptr, text, "Alert", MB_ICONHAND);
    ExitProcess(1);
  }
  InitializeCriticalSection(&lock_);
}

VIRTUAL_DRIVER::~VIRTUAL_DRIVER() {
  if (device_ && device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
  DeleteCriticalSection(&lock_);
}

int VIRTUAL_DRIVER::InstallDriver() {
  char path[MAX_PATH];
  std::string file;
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string self(path, n);
  size_t slash = self.rfind('\\');
  file = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "\\VexDisk.sys";
  if (GetFileAttributesA(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
    UINT len = GetSystemDirectoryA(path, sizeof path);
    if (len == 0 || len >= sizeof path) {
      DebugTrace("%s", "没有找到Morvane磁盘驱动程序!\n\n请重新安装Morvane磁盘驱动");
      return 100;
    }
    file = std::string(path, len) + "\\drivers\\VexDisk.sys";
  }
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    if (GetLastError() == ERROR_ACCESS_DENIED) {
      DebugTrace("%s", "启动磁盘驱动需要管理员特权!");
      return 100;
    }
    return 1;
  }
  SC_HANDLE service =
      CreateServiceA(manager, "VexDisk", "VexDisk", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START,
                     SERVICE_ERROR_NORMAL, file.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!service) {
    CloseServiceHandle(manager);
    return 1;
  }
  BOOL started = StartServiceA(service, 0, nullptr);
  DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return started ? 0 : 1;
}

int VIRTUAL_DRIVER::OpenDriver() {
  if (device_ && device_ != INVALID_HANDLE_VALUE) return 1;
  device_ = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device_ == INVALID_HANDLE_VALUE) {
    if (InstallDriver() != 0) return 0;
    device_ = CreateFileA("\\\\.\\VexDisk", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Installed but still not there: no usable driver.
    if (device_ == INVALID_HANDLE_VALUE) return 0;
  }
  uint32_t in = 0, out = 0;
  DWORD got = 0;
  if (!DeviceIoControl(device_, VDISK_DRIVER_VERSION, &in, 4, &out, 4, &got, nullptr) || out == VDISK_INTERFACE_VERSION)
    return 1;
  return 16;
}

BOOL VIRTUAL_DRIVER::IsPasswordCacheEmpty() {
  DWORD got = 0;
  return !DeviceIoControl(device_, VDISK_CACHE_STATUS, nullptr, 0, nullptr, 0, &got, nullptr);
}

BOOL VIRTUAL_DRIVER::IsDriveFree(int drive) { return (GetLogicalDrives() & (1u << drive)) == 0; }

int VIRTUAL_DRIVER::GetFirstFreeDrive() {
  DWORD used = GetLogicalDrives();
  for (int d = 2; d <= 25; ++d)
    if (!(used & (1u << d))) return d;
  return 27;
}

int VIRTUAL_DRIVER::MountVolume(HWND, BOOL quiet, int drive, const char* imagePath, const char* password, BOOL cache,
                                BOOL shared, const VDISK_MOUNT_OPTIONS& options, int reservedSize, BOOL failIfMounted) {
  int mountedOn = -1;
  if (IsMountedVolumeByPath(imagePath, &mountedOn)) {
    if (failIfMounted)
      DebugTrace("IsMountedVolumeByPath return TRUE...\n\n");
    else
      DebugTrace("警告%s\n", "失败!\n\n该虚拟磁盘已经挂接.");
    return -1;
  }
  DebugTrace("MountVolume::%s\n", imagePath);
  if (!IsDriveAvailable(drive)) {
    DebugTrace("IsDriveAvailable(%c)\n", drive >= 0 && drive <= 25 ? 'A' + drive : '?');
    return -1;
  }
  const size_t passwordLength = strnlen(password, VDISK_MAX_PASSWORD + 1);
  if (passwordLength == 0 && IsPasswordCacheEmpty()) return 0;
  if (passwordLength > VDISK_MAX_PASSWORD) return -1;

  // The record carries the key: it lives in locked memory, wiped when it goes.
  vandu::Secret record(sizeof(VDISK_MOUNT_RECORD));
  VDISK_MOUNT_RECORD& rec = *record.As<VDISK_MOUNT_RECORD>();
  rec.nDosDriveNo = drive;
  rec.bExclusiveAccess = shared ? 0 : 1;
  rec.bCache = cache ? 1 : 0;
  rec.time = static_cast<int32_t>(std::time(nullptr));
  rec.nPasswordLen = static_cast<int32_t>(passwordLength);
  std::memcpy(rec.szPassword, password, passwordLength);
  rec.bMountReadOnly = options.readOnly ? 1 : 0;
  rec.bMountRemovable = options.removable ? 1 : 0;
  rec.nReservedSize = reservedSize;
  rec.bMountManager = (major_ == 5 && minor_ == 0) ? 0 : 1;
  int result = -1;
  // The path field holds the ANSI path, then its UTF-16 form in place.
  char given[VDISK_MAX_PATH * 2];
  const size_t pathLength = strnlen(imagePath, VDISK_MAX_PATH);
  if (pathLength < VDISK_MAX_PATH) {
    std::memcpy(given, imagePath, pathLength + 1);
    char* field = reinterpret_cast<char*>(rec.wszVolume);
    BOOL device = FALSE;
    ResolveVolumePath(field, given, &device);
    AnsiToWideInPlace(field);
    DWORD got = 0;
    BOOL ok = DeviceIoControl(device_, VDISK_MOUNT, &rec, sizeof rec, &rec, sizeof rec, &got, nullptr);
    if (!ok) DebugTrace("MountVolume: Failed<%d><%s> ......\n", static_cast<int>(GetLastError()), imagePath);
    if (ok && rec.nResult == 0) {
      if (!quiet) BroadcastVolumeChange(DBT_DEVICEARRIVAL, drive, 0);
      result = rec.bExclusiveAccess ? 1 : 2;
    } else if (ok && passwordLength == 0 && rec.nResult == VDISK_ERR_PASSWORD) {
      result = 0;
    } else {
      DebugTrace("MountVolume::4 <%d>...\n", rec.nResult);
    }
  }
  return result;
}

BOOL VIRTUAL_DRIVER::DismountVolume(int drive, BOOL force, int* result) {
  VDISK_UNMOUNT_RECORD rec{drive, force ? 1 : 0, 0};
  DWORD got = 0;
  EnterCriticalSection(&lock_);
  BOOL ok = DeviceIoControl(device_, VDISK_UNMOUNT, &rec, sizeof rec, &rec, sizeof rec, &got, nullptr);
  LeaveCriticalSection(&lock_);
  if (!ok) {
    if (result) *result = 1;
    return FALSE;
  }
  if (result) *result = rec.nReturnCode;
  return rec.nReturnCode == 0;
}

DWORD VIRTUAL_DRIVER::MountedDrives() {
  VDISK_DRIVE_LIST list;
  std::memset(&list, 0, sizeof list);
  DWORD got = 0;
  EnterCriticalSection(&lock_);
  DeviceIoControl(device_, VDISK_MOUNT_LIST, &list, sizeof list, &list, sizeof list, &got, nullptr);
  LeaveCriticalSection(&lock_);
  return list.ulMountedDrives;
}

BOOL VIRTUAL_DRIVER::IsDriveMounted(int drive) {
  return drive >= 0 && drive <= 25 && (MountedDrives() & (1u << drive)) != 0;
}

void VIRTUAL_DRIVER::DismountAll(HWND, BOOL quiet, DWORD* mask) {
  VDISK_DRIVE_LIST before, after;
  std::memset(&before, 0, sizeof before);
  DWORD got = 0;
  EnterCriticalSection(&lock_);
  DeviceIoControl(device_, VDISK_MOUNT_LIST, &before, sizeof before, &before, sizeof before, &got, nullptr);
  if (before.ulMountedDrives == 0) {
    LeaveCriticalSection(&lock_);
    return;
  }
  VDISK_UNMOUNT_RECORD rec{0, 1, 0};
  BOOL ok = DeviceIoControl(device_, VDISK_UNMOUNT_ALL, &rec, sizeof rec, &rec, sizeof rec, &got, nullptr);
  for (int i = 0; ok && rec.nReturnCode == VDISK_ERR_FILES_OPEN && i < 4; ++i) {
    Sleep(50);
    ok = DeviceIoControl(device_, VDISK_UNMOUNT_ALL, &rec, sizeof rec, &rec, sizeof rec, &got, nullptr);
  }
  if (!ok) {
    LeaveCriticalSection(&lock_);
    return;
  }
  std::memset(&after, 0, sizeof after);
  DeviceIoControl(device_, VDISK_MOUNT_LIST, &after, sizeof after, &after, sizeof after, &got, nullptr);
  LeaveCriticalSection(&lock_);
  DWORD gone = before.ulMountedDrives & ~after.ulMountedDrives;
  if (!quiet && gone) BroadcastVolumeChange(DBT_DEVICEREMOVECOMPLETE, 0, gone);
  if (mask) *mask = gone;
}

BOOL VIRTUAL_DRIVER::IsMountedVolumeByPath(const char* imagePath, int* drive, uint64_t* size) {
  *drive = -1;
  std::string path = imagePath;
  if (path.compare(0, 8, "\\Device\\") != 0) path = "\\??\\" + path;
  if (path.size() >= VDISK_MAX_PATH + 8) return FALSE;
  // The driver lists the paths it opened, in UTF-16.
  alignas(WCHAR) char buffer[(VDISK_MAX_PATH + 8) * 2] = {};
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  AnsiToWideInPlace(buffer);
  const WCHAR* wide = reinterpret_cast<const WCHAR*>(buffer);
  auto* list = new VDISK_DRIVE_LIST_EX;
  std::memset(list, 0, sizeof *list);
  DWORD got = 0;
  EnterCriticalSection(&lock_);
  if (!DeviceIoControl(device_, MOUNT_LIST_MORVANE, list, sizeof *list, list, sizeof *list, &got, nullptr))
    DebugTrace("MOUNT_LIST_MORVANE failed:<error:%d>\n", static_cast<int>(GetLastError()));
  LeaveCriticalSection(&lock_);
  DebugTrace("morvane_list->ulMountedDrives:0x%x;\n", list->ulMountedDrives);
  BOOL found = FALSE;
  for (int i = 0; i < VDISK_DRIVES && !found; ++i) {
    if (std::u16string(list->wszVolume[i]) != std::u16string(wide)) continue;
    *drive = i;
    if (size) *size = list->diskLength[i];
    found = TRUE;
  }
  delete list;
  return found;
}
