// The FAT12/16/32 geometry of a new box and its boot, FSInfo, FAT and data sectors written enciphered.
#include "FatFormat.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "crypto/rand_pool.h"
#include "crypto/secure.h"
#include "crypto/sector.h"
#include <win32/byteorder.h>

namespace {

// Lays out a FAT volume and writes it, sector by sector, encrypted into a container file.
// ComputeFatGeometry turns a sector count into a FAT width, FAT length and cluster count that
// agree with one another, and FormatVolumeFat writes boot sectors, FATs and root directory from
// those numbers. Everything passes through SectorWriter, which encrypts under a running sector
// number and gathers 64 KiB before writing. A full format then fills the data area with encrypted
// random content. Geometry must therefore be computed first, and sectors must be written strictly
// in order.
constexpr uint32_t kSector = 512;
constexpr uint32_t kBufferBytes = 65536;
constexpr int64_t kMaxFat12Clusters = 4084;
constexpr int64_t kMaxFat16Clusters = 65524;

// Tested from the largest size down, with inclusive lower bounds: 100 MiB falls through to the 64
// MiB line and gets 4 sectors, or 2 KiB, per cluster.
int32_t ClusterSectorsForSize(uint64_t bytes) {
  constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
  if (bytes >= 256 * GiB) return 128;
  if (bytes >= 64 * GiB) return 64;
  if (bytes >= 16 * GiB) return 32;
  if (bytes >= 8 * GiB) return 16;
  if (bytes >= 128 * MiB) return 8;
  if (bytes >= 64 * MiB) return 4;
  if (bytes >= 32 * MiB) return 2;
  return 1;
}

// Lengths are in sectors. clusters follows from the other fields and has to be computed again
// whenever spf changes.
struct Layout {
  int width = 0;
  int64_t reserved = 0;
  int64_t root_sectors = 0;
  int64_t spf = 0;
  int64_t clusters = 0;
};

int64_t ReservedOf(int width) { return width == 32 ? 32 : 1; }

// The FAT length the original sizing rules give for a width: kept wherever
// it covers every cluster.
int64_t EstimatedFatSectors(int width, int64_t n, int64_t spc, int64_t root_bytes, int64_t* estimate) {
  // Example for FAT12 with n = 2880, one sector per cluster and a 16384-byte root: d is 2880 - 33
  // - 1 = 2846, the estimate 2846 * 512 / 515 = 2829 clusters, and the FAT length 9 sectors. The
  // estimate is also handed back, for choosing the width.
  int64_t d = n - (root_bytes + 513) / 512 - 1;
  if (width == 12) {
    *estimate = d * 512 / (spc * 512 + 3);
    return ((*estimate * 3 + 1) / 2 + 513) / 512;
  }
  if (width == 16) {
    *estimate = d * 512 / (spc * 512 + 4);
    return (*estimate * 2 + 513) / 512;
  }
  d = n - 32 - 512 * spc;
  *estimate = d * 512 / (spc * 512 + 4);
  return (*estimate * 4 + 513) / 512;
}

// Counts two FATs, in step with fat_count. Sectors left over that do not fill a cluster are
// dropped, and a volume with no room for data gives 0.
int64_t ClustersOf(const Layout& l, int64_t n, int64_t spc) {
  int64_t data = n - l.reserved - l.root_sectors - 2 * l.spf;
  return data > 0 ? data / spc : 0;
}

// The first two FAT entries belong to no cluster, hence + 2. Counting in bits copes with 12-bit
// entries: 9 sectors hold 9 * 4096 / 12 = 3072 entries, enough for 2829 + 2.
bool Covers(const Layout& l) { return l.clusters + 2 <= l.spf * kSector * 8 / l.width; }

// The layout of one width whose FATs hold every cluster; with a cap, the
// FATs grow further until the cluster count is at most the cap.
Layout MakeLayout(int width, int64_t n, int64_t spc, int64_t cap) {
  Layout l;
  l.width = width;
  l.reserved = ReservedOf(width);
  l.root_sectors = width == 32 ? 0 : 32;
  int64_t estimate = 0;
  l.spf = EstimatedFatSectors(width, n, spc, width == 32 ? spc * 512 : 512 * 32, &estimate);
  if (l.spf < 1) l.spf = 1;
  l.clusters = ClustersOf(l, n, spc);
  // One more FAT sector takes two sectors from the data area, so clusters shrink while capacity
  // grows and the loop must end. A cap of 0 means no cap.
  while (!Covers(l) || (cap && l.clusters > cap)) {
    ++l.spf;
    l.clusters = ClustersOf(l, n, spc);
  }
  return l;
}

using le::Put16;
using le::Put32;

// fill counts bytes waiting in the buffer, sector is the number of the next sector to encrypt, and
// count holds sectors since the last progress message. The buffer is borrowed, and the object is
// initialised by position, so the order of the fields matters.
struct SectorWriter {
  FORMAT_PROGRESS_SINK* sink;
  uint32_t window;
  HANDLE file;
  uint8_t* buffer;
  uint32_t fill = 0;
  uint64_t sector = 0;
  uint32_t count = 0;
  CRYPTO_CONTEXT* ctx;
  uint32_t interval;
  const FORMAT_WRITE_FN* write;

  void Post(uint32_t value) {
    if (sink) sink->PostMessage(window, WM_FORMAT_PROGRESS, value, 0);
  }
  // A short write is a failure too, and then fill keeps its value.
  bool Flush() {
    if (fill == 0) return true;
    if ((*write)(file, buffer, fill) != static_cast<int64_t>(fill)) return false;
    fill = 0;
    return true;
  }
};

// Encrypts the sector in place under its sector number, gathers it into the
// 64 KiB buffer and writes full buffers.
BOOL WriteFormatSector(SectorWriter& w, uint8_t* sector) {
  // The caller's sector holds ciphertext afterwards, so it has to be built afresh before the next
  // call.
  encrypt_sectors(sector, w.sector, 1, w.ctx->key_schedules, w.ctx->iv_seed, w.ctx->cipher_set);
  ++w.sector;
  std::memcpy(w.buffer + w.fill, sector, kSector);
  w.fill += kSector;
  if (w.fill == kBufferBytes && !w.Flush()) return FALSE;
  if (++w.count == w.interval) {
    w.Post(static_cast<uint32_t>(w.sector));
    w.count = 0;
  }
  return TRUE;
}

// The data area, many sectors per call of the sector encryption: a run of
// up to 128 sectors starts as copies of one random sector, and each later
// run is the one before encrypted once more under the next sector numbers.
BOOL WriteDataArea(SectorWriter& w, const uint8_t* random_sector, uint64_t count) {
  constexpr uint32_t kRun = kBufferBytes / kSector;
  struct Free {
    void operator()(uint8_t* b) const { std::free(b); }
  };
  // The size must be a multiple of the alignment (65536 is 16 * 4096), and this memory is released
  // with free, not delete.
  std::unique_ptr<uint8_t, Free> run(static_cast<uint8_t*>(std::aligned_alloc(4096, kBufferBytes)));
  if (!run) return FALSE;
  for (uint32_t i = 0; i < kRun; ++i) std::memcpy(run.get() + i * kSector, random_sector, kSector);
  while (count > 0) {
    // A run stops at the end of the data, at a full buffer or at the next progress message. With
    // 17 sectors already waiting, k is at most 128 - 17 = 111. It is at least 1, because a full
    // buffer is flushed and a full interval resets count.
    uint64_t k = std::min<uint64_t>({count, (kBufferBytes - w.fill) / kSector, kRun});
    if (w.interval) k = std::min<uint64_t>(k, w.interval - w.count);
    encrypt_sectors(run.get(), w.sector, k, w.ctx->key_schedules, w.ctx->iv_seed, w.ctx->cipher_set);
    std::memcpy(w.buffer + w.fill, run.get(), k * kSector);
    w.sector += k;
    w.fill += static_cast<uint32_t>(k * kSector);
    count -= k;
    if (w.fill == kBufferBytes && !w.Flush()) return FALSE;
    w.count += static_cast<uint32_t>(k);
    if (w.interval && w.count == w.interval) {
      w.Post(static_cast<uint32_t>(w.sector));
      w.count = 0;
    }
  }
  return TRUE;
}

}  // namespace

// Needs sector_count; a sectors_per_cluster of 0 asks for a choice by size. The label is left as
// it is, for the caller to supply.
void ComputeFatGeometry(FAT_PARAMS* p) {
  const int64_t n = p->sector_count;
  if (p->sectors_per_cluster == 0)
    p->sectors_per_cluster = ClusterSectorsForSize(static_cast<uint64_t>(p->sector_count) * kSector);
  const int64_t spc = p->sectors_per_cluster;
  p->heads = 1;
  p->sectors_per_track = 1;
  p->root_entries = 512;
  p->fat_count = 2;
  // Also goes into the boot sector as the volume serial number.
  p->creation_time = static_cast<uint32_t>(time(nullptr));
  p->media = 0xF8;
  p->sector_size = kSector;
  p->hidden_sectors = 0;

  // First guess by the estimates, then by the real cluster count: FAT12
  // below 4085 clusters, FAT16 below 65525, FAT32 from there on. Where the
  // wider type would have too few clusters, the narrower one keeps its type
  // with a longer FAT.
  int64_t estimate = 0;
  int width = 12;
  EstimatedFatSectors(12, n, spc, 512 * 32, &estimate);
  if (estimate > 4087) {
    width = 16;
    EstimatedFatSectors(16, n, spc, 512 * 32, &estimate);
    if (estimate > 66038) width = 32;
  }
  // Readers tell the FAT type from the cluster count, so width and count must agree. Example with
  // n = 4145, one sector per cluster: FAT12 gives 4088 clusters, too many; FAT16 needs longer FATs
  // and gives 4080, too few; FAT12 with the cap then grows its FATs from 12 to 14 sectors and ends
  // at 4084.
  Layout l = MakeLayout(width, n, spc, 0);
  if (l.width == 12 && l.clusters > kMaxFat12Clusters) l = MakeLayout(16, n, spc, 0);
  if (l.width == 16 && l.clusters > kMaxFat16Clusters) l = MakeLayout(32, n, spc, 0);
  if (l.width == 16 && l.clusters <= kMaxFat12Clusters) l = MakeLayout(12, n, spc, kMaxFat12Clusters);
  if (l.width == 32 && l.clusters <= kMaxFat16Clusters) l = MakeLayout(16, n, spc, kMaxFat16Clusters);

  p->fat_width = l.width;
  p->sectors_per_fat = static_cast<int32_t>(l.spf);
  p->cluster_count = static_cast<int32_t>(l.clusters);
  p->root_directory_bytes = l.width == 32 ? static_cast<int32_t>(spc * 512) : p->root_entries * 32;
  // The small field is 16 bits wide, so it holds up to 65535 sectors; the other field is zero to
  // show which one counts.
  if (p->sector_count < 65536 && l.width != 32) {
    p->small_sector_count = static_cast<int32_t>(p->sector_count);
    p->large_sector_count = 0;
  } else {
    p->small_sector_count = 0;
    p->large_sector_count = static_cast<int32_t>(p->sector_count);
  }
}

// For FAT32 the root directory's cluster is included, although it lies in the data area, because
// it is written as zeros and not as random data. In the 4145-sector example this is 1 + 2 * 14 +
// 32 = 61, leaving 4084.
uint32_t FatMetadataSectors(const FAT_PARAMS* p) {
  return static_cast<uint32_t>(ReservedOf(p->fat_width) + static_cast<int64_t>(p->fat_count) * p->sectors_per_fat +
                               p->root_directory_bytes / 512);
}

void WriteFatBootSector(const FAT_PARAMS* p, uint8_t* s) {
  std::memset(s, 0, kSector);
  const bool fat32 = p->fat_width == 32;
  s[0] = 0xEB;
  s[1] = 0x3C;
  s[2] = 0x90;
  std::memcpy(s + 3, "MSWIN4.1", 8);
  Put16(s + 11, p->sector_size);
  s[13] = static_cast<uint8_t>(p->sectors_per_cluster);
  Put16(s + 14, fat32 ? 32 : 1);
  s[16] = static_cast<uint8_t>(p->fat_count);
  Put16(s + 17, fat32 ? 0 : p->root_entries);
  Put16(s + 19, p->small_sector_count);
  s[21] = static_cast<uint8_t>(p->media);
  Put16(s + 22, fat32 ? 0 : p->sectors_per_fat);
  Put16(s + 24, p->sectors_per_track);
  Put16(s + 26, p->heads);
  Put32(s + 28, p->hidden_sectors);
  Put32(s + 32, p->large_sector_count);
  // The common tail starts at 36, or at 64 after FAT32's 28 extra bytes, so the label lands at 43
  // or 71 and the type text at 54 or 82.
  int e = 36;
  if (fat32) {
    Put32(s + 36, p->sectors_per_fat);
    Put16(s + 40, 1);
    Put16(s + 42, 0);
    // Root directory at cluster 2, FSInfo in sector 1, backup boot sector in sector 6;
    // FormatVolumeFat has to write them in those places.
    Put32(s + 44, 2);
    Put16(s + 48, 1);
    Put16(s + 50, 6);
    e = 64;
  }
  s[e] = 0x80;
  s[e + 2] = 0x29;
  Put32(s + e + 3, p->creation_time);
  std::memcpy(s + e + 7, p->label, 11);
  std::memcpy(s + e + 18, p->fat_width == 12 ? "FAT12   " : p->fat_width == 16 ? "FAT16   " : "FAT32   ", 8);
  s[510] = 0x55;
  s[511] = 0xAA;
}

void WriteFsInfoSector(uint8_t* s) {
  std::memset(s, 0, kSector);
  std::memcpy(s, "RRaA", 4);
  std::memcpy(s + 484, "rrAa", 4);
  // Marks the free cluster count and the next free cluster as unknown, so a driver works them out
  // itself.
  Put32(s + 488, 0xFFFFFFFF);
  Put32(s + 492, 0xFFFFFFFF);
  s[510] = 0x55;
  s[511] = 0xAA;
}

int FormatVolumeFat(FORMAT_PROGRESS_SINK* sink, uint32_t window, uint64_t first_sector, FAT_PARAMS* p, HANDLE file,
                    CRYPTO_CONTEXT* ctx, uint32_t interval, const FORMAT_WRITE_FN& write, BOOL quick) {
  LARGE_INTEGER pos;
  // The same first_sector seeds the sector number in w, which keeps file position and encryption
  // number in step.
  pos.QuadPart = static_cast<LONGLONG>(first_sector * kSector);
  if (!SetFilePointerEx(file, pos, nullptr, FILE_BEGIN)) return FORMAT_SEEK_FAILED;
  struct Free {
    void operator()(uint8_t* b) const { std::free(b); }
  };
  std::unique_ptr<uint8_t, Free> buffer(static_cast<uint8_t*>(std::aligned_alloc(4096, kBufferBytes)));
  if (!buffer) return FORMAT_WRITE_FAILED;

  SectorWriter w{sink, window, file, buffer.get(), 0, first_sector, 0, ctx, interval, &write};
  alignas(16) uint8_t sector[kSector];
  auto boot = [&] {
    WriteFatBootSector(p, sector);
    return WriteFormatSector(w, sector);
  };
  auto info = [&] {
    WriteFsInfoSector(sector);
    return WriteFormatSector(w, sector);
  };
  auto zeros = [&](uint64_t count, bool signature) {
    for (uint64_t i = 0; i < count; ++i) {
      // Cleared on each pass, because the previous write left ciphertext here.
      std::memset(sector, 0, kSector);
      if (signature) {
        sector[510] = 0x55;
        sector[511] = 0xAA;
      }
      if (!WriteFormatSector(w, sector)) return FALSE;
    }
    return TRUE;
  };

  bool ok = boot();
  // Fills FAT32's 32 reserved sectors: boot 0, FSInfo 1, four signed blanks 2 to 5, backup boot 6,
  // FSInfo again 7, then 24 blanks 8 to 31.
  if (ok && p->fat_width == 32) ok = info() && zeros(4, true) && boot() && info() && zeros(24, false);
  for (int f = 0; ok && f < p->fat_count; ++f) {
    for (int32_t i = 0; ok && i < p->sectors_per_fat; ++i) {
      std::memset(sector, 0, kSector);
      if (i == 0) {
        sector[0] = static_cast<uint8_t>(p->media);
        sector[1] = 0xFF;
        sector[2] = 0xFF;
        if (p->fat_width == 16) sector[3] = 0xFF;
        if (p->fat_width == 32) {
          // Completes entries 0 and 1 and marks cluster 2, the root directory, as a chain of one.
          // The media byte is already in place, so the copy skips the first byte.
          static const uint8_t lead[12] = {0, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
          std::memcpy(sector + 1, lead + 1, 11);
        }
      }
      ok = WriteFormatSector(w, sector);
    }
  }
  if (ok) ok = zeros(p->root_directory_bytes / kSector, false);

  if (ok && !quick) {
    // The data area gets random-looking sectors under keys nothing keeps.
    uint8_t keys[256];
    // Overwrites the seed and key schedules in ctx, so this must come after the metadata, which
    // was encrypted before it entered the buffer. Afterwards ctx no longer fits the volume's own
    // keys.
    ok = rand_get_bytes(keys, sizeof keys, 0) == 0 && rand_get_bytes(ctx->iv_seed, 32, 0) == 0 &&
         rand_get_bytes(sector, 256, 0) == 0 && rand_get_bytes(sector + 256, 256, 0) == 0;
    if (ok) cipher_set_init_keys(ctx->cipher_set, keys, sizeof keys, ctx->key_schedules);
    secure_wipe(keys, sizeof keys);
    uint64_t data = p->sector_count - FatMetadataSectors(p);
    if (ok) ok = WriteDataArea(w, sector, data);
    if (ok) w.Post(static_cast<uint32_t>(w.sector));
  } else if (ok) {
    w.Post(p->sector_count);
  }
  // Writes the last, partly filled buffer; without it the end of the volume would be missing.
  if (ok) ok = w.Flush();
  secure_wipe(sector, sizeof sector);
  return ok ? FORMAT_OK : FORMAT_WRITE_FAILED;
}
