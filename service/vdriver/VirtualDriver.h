// VIRTUAL_DRIVER: the service's way to the virtual-disk driver: opens (and
// when missing installs) "\\.\VexDisk" and wraps its control requests.
#pragma once
#include <windows.h>

#include <cstdint>

struct VDISK_MOUNT_OPTIONS {
  BOOL readOnly;
  BOOL removable;
};

class VIRTUAL_DRIVER {
 public:
  // Reads the Windows version; below version 5 it says so and ends the
  // process with exit code 1.
  VIRTUAL_DRIVER();
  virtual ~VIRTUAL_DRIVER();

  // 1 opened (or already open, or the version request failed), 0 the driver
  // could not be installed or opened, 16 a driver of another interface version.
  int OpenDriver();
  // 0 installed and started; 1 or 100 on failure.
  static int InstallDriver();

  // 1 mounted exclusively, 2 shared, 0 empty password that no cached one
  // fits, -1 any other failure.
  int MountVolume(HWND window, BOOL quiet, int drive, const char* imagePath, const char* password, BOOL cache,
                  BOOL shared, const VDISK_MOUNT_OPTIONS& options, int reservedSize, BOOL failIfMounted);
  BOOL DismountVolume(int drive, BOOL force, int* result);
  BOOL IsDriveMounted(int drive);
  // Bit d set for every drive the driver has a volume on (0 when it does not answer).
  DWORD MountedDrives();
  BOOL IsOpen() const { return device_ && device_ != INVALID_HANDLE_VALUE; }
  void DismountAll(HWND window, BOOL quiet, DWORD* mask);
  BOOL IsMountedVolumeByPath(const char* imagePath, int* drive, uint64_t* size);
  BOOL IsMountedVolumeByPath(const char* imagePath, int* drive) {
    return IsMountedVolumeByPath(imagePath, drive, nullptr);
  }
  BOOL IsPasswordCacheEmpty();

  static BOOL IsDriveFree(int drive);
  // TRUE when the definition of `name` for exactly `target` was removed.
  static BOOL RemoveDosDevice(const char* target, const char* name);
  static int GetFirstFreeDrive();

 private:
  int platform_ = 12;  // Windows NT (also when the version cannot be read)
  int major_ = 5;      // of Windows, read at construction
  int minor_ = 1;
  CRITICAL_SECTION lock_;
  HANDLE device_ = nullptr;
};
