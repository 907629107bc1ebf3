// FAT layout of new volumes: the documented sizing examples and, for every
// sector count a box can have, a FAT that covers each cluster and a cluster
// count that fits the type's range.
#include <gtest/gtest.h>

#include <cstring>

#include "FatFormat.h"
#include "VolumeCreate.h"

namespace {

FAT_PARAMS Geometry(uint64_t sectors) {
  FAT_PARAMS p{};
  std::memset(p.label, ' ', sizeof p.label);
  p.sector_count = static_cast<uint32_t>(sectors);
  ComputeFatGeometry(&p);
  return p;
}

uint64_t Mib(uint64_t mib) { return VolumeTotalSectors(mib << 20, VOLUME_RESERVED_AREA); }

// Checks the layout as a FAT reader would see it.
void ExpectSound(const FAT_PARAMS& p, const char* what) {
  SCOPED_TRACE(what);
  int64_t reserved = p.fat_width == 32 ? 32 : 1;
  int64_t root = p.fat_width == 32 ? 0 : p.root_directory_bytes / 512;
  int64_t clusters =
      (int64_t(p.sector_count) - reserved - root - 2 * int64_t(p.sectors_per_fat)) / p.sectors_per_cluster;
  EXPECT_EQ(clusters, +p.cluster_count);
  int64_t entries = int64_t(p.sectors_per_fat) * 512 * 8 / p.fat_width;
  EXPECT_LE(clusters + 2, entries) << "FAT too small";
  if (p.fat_width == 12) {
    EXPECT_LT(clusters, 4085);
  } else if (p.fat_width == 16) {
    EXPECT_GE(clusters, 4085);
    EXPECT_LT(clusters, 65525);
  } else {
    EXPECT_EQ(+p.fat_width, 32);
    EXPECT_GE(clusters, 65525);
  }
}

TEST(FatGeometry, DocumentedExamples) {
  struct Case {
    uint64_t mib;
    uint32_t sectors;
    int spc, width, spf, small, large;
  } cases[] = {
      {16, 32771, 1, 16, 127, 32771, 0},
      {100, 204803, 4, 16, 200, 0, 204803},
      // The estimate gives 2,042 sectors per FAT, which holds 261,374 of the
      // 261,629 clusters: the FAT grows until it holds them all.
      {1024, 2097155, 8, 32, 2044, 0, 2097155},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Mib(c.mib), c.sectors);
    FAT_PARAMS p = Geometry(c.sectors);
    EXPECT_EQ(+p.sectors_per_cluster, c.spc) << c.mib;
    EXPECT_EQ(+p.fat_width, c.width) << c.mib;
    EXPECT_EQ(+p.sectors_per_fat, c.spf) << c.mib;
    EXPECT_EQ(+p.small_sector_count, c.small) << c.mib;
    EXPECT_EQ(+p.large_sector_count, c.large) << c.mib;
    EXPECT_EQ(+p.root_entries, 512);
    EXPECT_EQ(+p.root_directory_bytes, c.width == 32 ? c.spc * 512 : 16384);
    ExpectSound(p, "example");
  }
}

TEST(FatGeometry, TypeFollowsClusterCount) {
  // 256 MiB is the last FAT16 box; from 257 MiB on the FAT16 layout would
  // exceed 65,524 clusters.
  EXPECT_EQ(+Geometry(Mib(2)).fat_width, 12);
  EXPECT_EQ(+Geometry(Mib(3)).fat_width, 16);
  EXPECT_EQ(+Geometry(Mib(256)).fat_width, 16);
  EXPECT_EQ(+Geometry(Mib(257)).fat_width, 32);
  EXPECT_EQ(+Geometry(Mib(258)).fat_width, 32);
}

TEST(FatGeometry, EveryBoxSizeIsSound) {
  for (uint64_t mib = 1; mib <= 8192; ++mib) {
    FAT_PARAMS p = Geometry(Mib(mib));
    ExpectSound(p, std::to_string(mib).c_str());
    if (HasFailure()) return;
  }
  // Larger boxes in coarser steps, up to the last size FAT can hold.
  for (uint64_t mib = 8192; Mib(mib) < (1ull << 32); mib += 997) {
    ExpectSound(Geometry(Mib(mib)), std::to_string(mib).c_str());
    if (HasFailure()) return;
  }
  ExpectSound(Geometry(0xFFFFFFFFu), "largest");
}

TEST(FatGeometry, EverySectorCountNearTheTypeLimits) {
  // Counts no MiB size reaches, where the estimate and the real cluster count
  // disagree about the type.
  for (uint64_t n = FAT_MIN_SECTORS; n < 12000; ++n) {
    ExpectSound(Geometry(n), std::to_string(n).c_str());
    if (HasFailure()) return;
  }
  for (uint64_t n = 520000; n < 540000; ++n) {
    ExpectSound(Geometry(n), std::to_string(n).c_str());
    if (HasFailure()) return;
  }
}

}  // namespace
