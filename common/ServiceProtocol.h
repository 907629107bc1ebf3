// The service protocol between the safe-box service and its clients: the
// 17-byte message header, the request and notification codes and the
// records their payloads carry. Every record is a wire format: packed,
// little-endian, at the sizes asserted below.
#pragma once
#include <cstdint>

#pragma pack(push, 1)

struct MESSAGE_HEADER {
  char magic[4];    // "MRVE"
  uint8_t type;     // TYPE_*
  uint32_t cookie;  // echoed in the response; 0 in notifications
  uint16_t code;    // request or notification code
  uint16_t status;  // responses: 0 success, 1 failure
  uint32_t length;  // payload bytes that follow
};

inline constexpr char MESSAGE_MAGIC[4] = {'M', 'R', 'V', 'E'};

// A header with the magic filled in.
inline MESSAGE_HEADER MakeMessageHeader(uint8_t type, uint32_t cookie, uint16_t code, uint16_t status,
                                        uint32_t length) {
  return MESSAGE_HEADER{
      {MESSAGE_MAGIC[0], MESSAGE_MAGIC[1], MESSAGE_MAGIC[2], MESSAGE_MAGIC[3]}, type, cookie, code, status, length};
}

enum : uint8_t { TYPE_REQUEST = 1, TYPE_RESPONSE = 2, TYPE_NOTIFY = 3 };
enum : uint16_t { STATUS_OK = 0, STATUS_FAILED = 1 };

// A whole message (header and payload) is at most this long.
inline constexpr uint32_t MAX_MESSAGE_SIZE = 16384;
inline constexpr uint32_t MAX_PAYLOAD_SIZE = MAX_MESSAGE_SIZE - sizeof(MESSAGE_HEADER);

// Request codes.
enum : uint16_t {
  REQUEST_LOGON = 1,
  REQUEST_LOGOUT = 2,
  REQUEST_GET_IDENTITY = 3,
  REQUEST_GET_BACKUP_INFO = 4,
  REQUEST_GET_KEY_VERSION = 5,
  REQUEST_HAS_ACTIVE_KEY = 6,
  REQUEST_MOUNTED_DISKS = 7,
  REQUEST_QUERY_DISK_LIST = 8,
  REQUEST_CREATE_DISK = 9,
  REQUEST_DELETE_DISK = 10,
  REQUEST_TEST_PASSWORD = 11,
  REQUEST_CHANGE_PASSWORD = 12,
  REQUEST_GET_REAL_LOGICAL_DRIVES = 13,
  REQUEST_GET_KEY_CAPACITYS = 14,
  REQUEST_SET_KEY_CAPACITYS = 15,
  REQUEST_QUERY_IF_INITIALIZE = 16,
  REQUEST_SET_VOLUME_LABEL = 17,
  REQUEST_NATIVE_DRIVE_DISMOUNTED = 18,  // sent as TYPE_NOTIFY
  REQUEST_NATIVE_DRIVE_MOUNTED = 19,     // sent as TYPE_NOTIFY
  REQUEST_HAS_FLASH_DISK = 20,
  REQUEST_SETUP_KEY = 21,
  REQUEST_RESTORE_KEY = 22,
  REQUEST_MIX_RANDOM_BLOCK = 23,
  REQUEST_IS_LOGONKEY = 24,
  REQUEST_UNMOUNT_ALLDISK = 25,
  REQUEST_LOAD_DISK_LIST_INFO = 26,
  REQUEST_CREATE_DISK_2 = 27,
  REQUEST_GET_PASSWORD = 28,
  REQUEST_QUERY_DOMAIN_KEY_INDEX = 40,
  REQUEST_SET_DOMAIN_KEY_INDEX = 41,
  REQUEST_SUBKEY_MOVE_FIRST = 42,
  REQUEST_SUBKEY_MOVE_NEXT = 43,
  REQUEST_SUBKEY_QUERY_KEY_IDENTITY = 44,
  REQUEST_SUBKEY_QUERY_KEY_DESC = 45,
  REQUEST_SUBKEY_QUERY_TOTAL_SPACE = 46,
  REQUEST_SUBKEY_SET_TOTAL_SPACE = 47,
  REQUEST_ADD_SUB_KEY = 48,
  REQUEST_SUBKEY_DELETE_KEY = 49,
  REQUEST_USB_KEY_EJECT = 50,
  REQUEST_SUBKEY_CHANGE_KEY_DESC = 51,
  REQUEST_USB_KEY_REMOVE = 52,
  REQUEST_FLUSH_IMMEDIATE = 401,
  REQUEST_SET_VDISK_DRIVE = 412,
  REQUEST_MOUNTED_DISKS_2 = 450,
  REQUEST_MOUNT_DISK_BY_INDEX = 451,
  REQUEST_IS_NETPLUGIN_INSTALLED = 452,
  REQUEST_ENCRYPT_DATA = 453,
  REQUEST_DECRYPT_DATA = 454,
  REQUEST_MOUNT_DISK_BY_PATH = 455,
  REQUEST_SET_PRE_KEY_EVENT = 456,
  REQUEST_REPORT_KEY_ARRIVED = 457,
};

// Notification codes (code 8 is not used).
enum : uint16_t {
  NOTIFY_KEY_ARRIVED = 1,
  NOTIFY_KEY_LEFT = 2,
  NOTIFY_DISK_MOUTED = 3,
  NOTIFY_POST_MESSAGE = 4,
  NOTIFY_DISK_ALL_MOUNTED = 5,
  NOTIFY_DISK_ALL_UNMOUNTED = 6,
  NOTIFY_DISK_UNMOUNTED = 7,
  NOTIFY_DISK_MOUNT_FAILED = 9,
  NOTIFY_PRE_KEY_ARRIVED_EVENT = 10,
};

// Request 9.
struct CREATE_DISK_PARAMS {
  uint32_t capacityMiB;
  char name[24];
  char hostDrive;
  uint32_t window;
};

// Request 27.
struct CREATE_DISK_2_PARAMS {
  uint32_t capacityMiB;
  char name[24];
  char hostDrive;
  char fixedDrive;  // 0 or outside 'A'..'Z': any free letter
  uint32_t unused1;
  uint32_t unused2;
  uint32_t window;
};

// Requests 22 and 48: a 180-byte key record, a sub-key description and the
// key password.
struct RESTORE_KEY_RECORD {
  uint8_t record[180];
  char description[48];
  char password[48];
};

// Request 51 (at least this long).
struct SUBKEY_DESC_RECORD {
  uint32_t index;
  uint8_t description[48];
};

// Requests 453 and 454: n, then n bytes (a multiple of 16).
struct DATA_BLOCK_HEADER {
  int32_t n;
};

// Request 17.
struct VOLUME_LABEL_PARAMS {
  uint32_t index;
  char name[24];
};

// Request 412.
struct VDISK_DRIVE_PARAMS {
  uint32_t index;
  char drive;
};

// Request 451.
struct MOUNT_BY_INDEX_PARAMS {
  uint32_t index;
  uint32_t flag;
};

// Request 5's answer.
struct KEY_VERSION {
  uint32_t major;
  uint32_t minor;
};

// Notification 4: the client posts exactly this window message.
struct POST_MESSAGE_RECORD {
  uint32_t window;
  uint32_t message;
  uint32_t wParam;
  uint32_t lParam;
};

// One safe box as clients receive it.
struct DISK_ENTRY {
  char szName[24];
  char szImagePath[270];
  char szFolder[270];
  uint32_t nStorageDrive;  // 0 = A .. 25 = Z
  uint32_t nListIndex;
  uint64_t nSize;
  char nDrive;
  uint8_t bMounted;
  char nFixedDrive;
};

// The result of mounting one box.
struct MOUNT_RESULT {
  uint32_t index;
  char fixedDrive;
  char mountedDrive;
  uint8_t state;
  char name[24];
};

// Notification 9.
struct MOUNT_FAILED_RECORD {
  MOUNT_RESULT result;
  char imagePath[260];
};

#pragma pack(pop)

static_assert(sizeof(MESSAGE_HEADER) == 17);
static_assert(sizeof(CREATE_DISK_PARAMS) == 33);
static_assert(sizeof(CREATE_DISK_2_PARAMS) == 42);
static_assert(sizeof(RESTORE_KEY_RECORD) == 276);
static_assert(sizeof(SUBKEY_DESC_RECORD) == 52);
static_assert(sizeof(DATA_BLOCK_HEADER) == 4);
static_assert(sizeof(VOLUME_LABEL_PARAMS) == 28);
static_assert(sizeof(VDISK_DRIVE_PARAMS) == 5);
static_assert(sizeof(MOUNT_BY_INDEX_PARAMS) == 8);
static_assert(sizeof(KEY_VERSION) == 8);
static_assert(sizeof(POST_MESSAGE_RECORD) == 16);
static_assert(sizeof(DISK_ENTRY) == 583);
static_assert(sizeof(MOUNT_RESULT) == 31);
static_assert(sizeof(MOUNT_FAILED_RECORD) == 291);
// 28 DISK_ENTRY records are the most one message carries.
static_assert(28 * sizeof(DISK_ENTRY) <= MAX_PAYLOAD_SIZE && 29 * sizeof(DISK_ENTRY) > MAX_PAYLOAD_SIZE);
