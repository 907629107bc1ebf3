// The FAT12/16/32 file system of a new safe box, written straight into the
// image and encrypted sector by sector with the volume's data keys.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>

#include "crypto/cipher.h"

#ifndef WM_FORMAT_TOTAL
#define WM_FORMAT_TOTAL 1125
#define WM_FORMAT_PROGRESS 1126
#define WM_FORMAT_THREAD_END 1127
#endif

// Where a creation's progress and end messages go: the requesting connection,
// which queues each as a posted-message notification for its client window.
class FORMAT_PROGRESS_SINK {
 public:
  virtual void PostMessage(uint32_t window, uint32_t message, uint32_t wParam, uint32_t lParam) = 0;

 protected:
  ~FORMAT_PROGRESS_SINK() = default;
};

#pragma pack(push, 1)
struct FAT_PARAMS {
  char label[11];
  uint32_t sector_count;
  int32_t cluster_count;  // data clusters of the chosen layout
  int32_t root_directory_bytes;
  int32_t fat_width;  // 12, 16 or 32
  int32_t fat_count;
  uint32_t creation_time;  // seconds since 1970; the volume serial number
  int32_t media;
  int32_t sectors_per_cluster;  // 0 on input: chosen by size
  int32_t sectors_per_fat;
  int32_t root_entries;
  int32_t sector_size;
  int32_t hidden_sectors;
  int32_t small_sector_count;
  int32_t large_sector_count;
  int32_t heads;
  int32_t sectors_per_track;
};
#pragma pack(pop)
static_assert(sizeof(FAT_PARAMS) == 75);

enum : int {
  FORMAT_OK = 0,
  FORMAT_WRITE_FAILED = 1,
  FORMAT_SEEK_FAILED = 12,
};

// Smallest file system the formatter lays out (a 1 MiB box).
constexpr uint32_t FAT_MIN_SECTORS = 2051;

// Writes length bytes at the file's position: the bytes written, or -1.
using FORMAT_WRITE_FN = std::function<int64_t(HANDLE file, const void* buffer, DWORD length)>;

// Fills every field from the sector count and the label. The width follows
// the cluster count of the layout (FAT12 below 4085 clusters, FAT16 below
// 65525, else FAT32) and each FAT holds an entry for every cluster.
void ComputeFatGeometry(FAT_PARAMS* p);
// Sectors of the boot area, the FATs and the root directory (FAT32: its
// one cluster): what a quick format writes.
uint32_t FatMetadataSectors(const FAT_PARAMS* p);
void WriteFatBootSector(const FAT_PARAMS* p, uint8_t sector[512]);
void WriteFsInfoSector(uint8_t sector[512]);

// Writes the file system from the file's sector first_sector on. Quick:
// metadata only; full: also every data sector, under throw-away keys.
// Progress (WM_FORMAT_PROGRESS) every `interval` sectors to sink/window.
int FormatVolumeFat(FORMAT_PROGRESS_SINK* sink, uint32_t window, uint64_t first_sector, FAT_PARAMS* p, HANDLE file,
                    CRYPTO_CONTEXT* ctx, uint32_t interval, const FORMAT_WRITE_FN& write, BOOL quick);
