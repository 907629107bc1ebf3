// Control codes and records of the virtual-disk driver VexDisk, shared by
// the driver, its user-mode client and the programs that read its drive list.
// Records are packed and little-endian.
#pragma once
#include <cstddef>
#include <cstdint>

#include "win32/types.h"

// Device type 7 (disk), FILE_ANY_ACCESS; buffered unless noted.
enum : uint32_t {
  VDISK_MOUNT = 0x7204C,
  VDISK_UNMOUNT = 0x72050,
  VDISK_MOUNT_LIST = 0x72054,
  VDISK_OPEN_TEST = 0x72058,
  VDISK_WIPE_CACHE = 0x72060,
  VDISK_DRIVER_VERSION = 0x72064,
  VDISK_CACHE_STATUS = 0x72088,
  VDISK_VOLUME_PROPERTIES = 0x72094,
  VDISK_RESOLVE_LINK = 0x72098,
  VDISK_DEVICE_REFCOUNT = 0x7209C,
  MOUNT_LIST_MORVANE = 0x720A6,  // METHOD_OUT_DIRECT
  VDISK_UNMOUNT_ALL = 0x73FE8,
};
constexpr uint32_t VDISK_FIRST_CODE = 0x7204C;
constexpr uint32_t VDISK_LAST_CODE = 0x73FE8;

// The interface version the driver answers to VDISK_DRIVER_VERSION.
constexpr uint32_t VDISK_INTERFACE_VERSION = 794;

// Result codes of mount and unmount records.
enum : int32_t {
  VDISK_OK = 0,
  VDISK_ERR_NO_MEMORY = 2,
  VDISK_ERR_PASSWORD = 3,
  VDISK_ERR_NOT_MOUNTED = 6,
  VDISK_ERR_FILES_OPEN = 7,
  VDISK_ERR_VOLUME_SIZE = 8,
  VDISK_ERR_COMPRESSED = 9,
  VDISK_ERR_NEW_VERSION = 17,
};

constexpr int VDISK_MAX_PATH = 260;
constexpr int VDISK_MAX_PASSWORD = 64;
constexpr int VDISK_DRIVES = 26;

#pragma pack(push, 1)

struct VDISK_MOUNT_RECORD {
  int32_t nResult;
  WCHAR wszVolume[VDISK_MAX_PATH];
  char szPassword[VDISK_MAX_PASSWORD + 1];
  int32_t nPasswordLen;
  int32_t bCache;
  int32_t nDosDriveNo;
  int32_t bMountReadOnly;
  int32_t bMountRemovable;
  int32_t bExclusiveAccess;
  int32_t bMountManager;
  int32_t time;
  int32_t nReservedSize;
};
static_assert(sizeof(VDISK_MOUNT_RECORD) == 625);
static_assert(offsetof(VDISK_MOUNT_RECORD, szPassword) == 524);
static_assert(offsetof(VDISK_MOUNT_RECORD, nDosDriveNo) == 597);
static_assert(offsetof(VDISK_MOUNT_RECORD, nReservedSize) == 621);

struct VDISK_UNMOUNT_RECORD {
  int32_t nDosDriveNo;
  int32_t ignoreOpenFiles;
  int32_t nReturnCode;
};
static_assert(sizeof(VDISK_UNMOUNT_RECORD) == 12);

struct VDISK_DRIVE_LIST {
  uint32_t ulMountedDrives;
  WCHAR wszVolume[VDISK_DRIVES][64];
  uint64_t diskLength[VDISK_DRIVES];
  int32_t cipherSet[VDISK_DRIVES];
  int32_t hiddenVolume[VDISK_DRIVES];
};
static_assert(sizeof(VDISK_DRIVE_LIST) == 3748);
static_assert(offsetof(VDISK_DRIVE_LIST, diskLength) == 3332);
static_assert(offsetof(VDISK_DRIVE_LIST, cipherSet) == 3540);
static_assert(offsetof(VDISK_DRIVE_LIST, hiddenVolume) == 3644);

struct VDISK_DRIVE_LIST_EX {
  uint32_t ulMountedDrives;
  uint32_t ulNetworkDrives;
  WCHAR wszVolume[VDISK_DRIVES][300];
  uint64_t diskLength[VDISK_DRIVES];
  int32_t cipherSet[VDISK_DRIVES];
  int32_t hiddenVolume[VDISK_DRIVES];
};
static_assert(sizeof(VDISK_DRIVE_LIST_EX) == 16024);
static_assert(offsetof(VDISK_DRIVE_LIST_EX, diskLength) == 15608);
static_assert(offsetof(VDISK_DRIVE_LIST_EX, hiddenVolume) == 15920);

struct VDISK_VOLUME_PROPERTIES_RECORD {
  int32_t driveNo;
  WCHAR wszVolume[64];
  uint64_t diskLength;
  int32_t cipherSet;
  int32_t pkcs5;
  int32_t pkcs5Iterations;
  int32_t hiddenVolume;
  int32_t readOnly;
  uint64_t volumeCreationTime;
  uint64_t headerCreationTime;
};
static_assert(sizeof(VDISK_VOLUME_PROPERTIES_RECORD) == 176);
static_assert(offsetof(VDISK_VOLUME_PROPERTIES_RECORD, volumeCreationTime) == 160);

struct VDISK_LINK_RECORD {
  WCHAR wszLink[VDISK_MAX_PATH];
  WCHAR wszTarget[VDISK_MAX_PATH];
};
static_assert(sizeof(VDISK_LINK_RECORD) == 1040);

// Open test: a NUL-terminated wide path in a buffer of at least this size.
constexpr uint32_t VDISK_OPEN_TEST_SIZE = 536;

#pragma pack(pop)
