// Creation of a safe-box image: header in sector 0, key block in sector 1,
// a zero sector, then the FAT file system, every sector encrypted under its
// absolute sector number in the image.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "FatFormat.h"
#include "VolumeKeyBlock.h"

class DISK_SERVICE;
class VIRTUAL_DRIVER;

// First sector of the file system in an image with the reserved area.
constexpr uint64_t IMAGE_START_SECTOR = 1 + VOLUME_RESERVED_AREA / 512;
// The smallest box: 1 MiB.
constexpr uint64_t VOLUME_MIN_BYTES = 1ull << 20;

// One box creation's parameters; filled by the safe-box manager.
struct FORMAT_PARAMS {
  uint32_t window = 0;
  FORMAT_PROGRESS_SINK* connection = nullptr;
  DISK_SERVICE* service = nullptr;
  HANDLE driver_handle = nullptr;
  std::string title = "格式化程序";
  std::string image_path = "c:\\1111.txt";
  std::string name;
  VIRTUAL_DRIVER* driver = nullptr;
  int32_t host_letter = -1;
  uint32_t image_number = 0;
  uint32_t file_system = 1;  // FAT
  uint32_t sector_size = 512;
  uint32_t key_block_version = VOLUME_KEY_BLOCK_VERSION;
  uint32_t key_block_flag = 0;
  uint32_t reserved_size = VOLUME_RESERVED_AREA;
  uint64_t size_mib = 0;
  uint64_t size_bytes = 0;
  uint64_t unused[2] = {};
  // The data-key text (letters, NUL-terminated) and its wrapped form: the
  // text zero-filled to whole 16-byte blocks, wrapped block by block.
  char key_text[65] = {};
  char wrapped_key[65] = {};
  uint32_t cipher_set = 0;
  char work[65] = {};
  uint32_t prf = PRF_HMAC_SHA1;
  // The caller posts the end message itself (after it recorded the box).
  bool end_posted_by_caller = false;
};

enum : int {
  CREATE_VOLUME_OK = 0,
  CREATE_VOLUME_FILE_FAILED = 1,
  CREATE_VOLUME_NO_MEMORY = 2,
  CREATE_VOLUME_BAD_SIZE = 8,  // below 1 MiB, or 2^32 sectors or more
  CREATE_VOLUME_SEEK_FAILED = 12,
};

// Bytes of the wrapped data key that a key text of `length` letters gives.
constexpr uint32_t WrappedKeyLength(uint32_t length) { return (length + 15) / 16 * 16; }

// Sectors the file system of a box of `size_bytes` gets (header and reserved
// area counted, as the progress total).
uint64_t VolumeTotalSectors(uint64_t size_bytes, uint32_t reserved_size);

// The whole creation; posts exactly one WM_FORMAT_THREAD_END (0 created,
// -1 failed) to the connection's window unless end_posted_by_caller is set.
// A failure leaves no image behind.
BOOL CreateVolumeOnDrive(FORMAT_PARAMS* p);

// Writes header and file system; a non-zero status leaves no image file.
int CreateVolume(const char* image_path, uint64_t size_bytes, const char* key_text, int32_t cipher_set, int32_t prf,
                 uint32_t file_system, BOOL quick, uint32_t reserved_size, FORMAT_PROGRESS_SINK* connection,
                 uint32_t window);

BOOL WriteVolumeKeyBlock(const char* image_path, uint32_t version, uint32_t flag, const void* wrapped, uint32_t n);
// capacity: bytes the caller's key buffer holds.
BOOL ReadVolumeKeyBlock(const char* image_path, uint32_t* version, uint32_t* flag, void* key, uint32_t capacity,
                        uint32_t* n);
uint32_t GetReservedAreaSize(uint32_t version, uint32_t flag);
BOOL IsNtfsDrive(char letter);
