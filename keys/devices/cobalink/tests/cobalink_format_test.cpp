// The file systems the drive preparation lays on the public areas: the
// sizes chosen by the tables (cluster sizes, FAT types, geometry and
// partition types at their thresholds), and whole images, written through
// the same sector writer the drive gets, judged by dosfstools, mtools and
// sfdisk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ArLib.h"
#include "vandu/testing/outside_run.h"

namespace {

using namespace arlib;

TEST(CobalinkFormat, CdromFatByDataSectors) {
  struct Case {
    uint32_t n;
    FatType type;
    int spc;
  };
  const Case cases[] = {
      {2880, FatType::kFat12, 1},      {2881, FatType::kFat12, 2},      {8192, FatType::kFat12, 2},
      {8193, FatType::kFat12, 4},      {14336, FatType::kFat12, 4},     {14337, FatType::kFat12, 8},
      {32000, FatType::kFat12, 8},     {32001, FatType::kFat16, 1},     {64000, FatType::kFat16, 1},
      {64001, FatType::kFat16, 2},     {128000, FatType::kFat16, 2},    {128001, FatType::kFat16, 4},
      {256000, FatType::kFat16, 4},    {256001, FatType::kFat16, 8},    {512001, FatType::kFat16, 16},
      {1024000, FatType::kFat16, 16},  {1024001, FatType::kFat16, 32},  {2048000, FatType::kFat16, 32},
      {2048001, FatType::kFat16, 64},  {4096000, FatType::kFat16, 64},  {4096001, FatType::kFat32, 8},
      {16384000, FatType::kFat32, 8},  {16384001, FatType::kFat32, 16}, {32768000, FatType::kFat32, 16},
      {32768001, FatType::kFat32, 32}, {65536000, FatType::kFat32, 32}, {65536001, FatType::kFat32, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const CdromFat f = PlanCdromFat(c.n);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.sectorsPerCluster, c.spc);
    EXPECT_EQ(f.volumeSectors, c.n - 33);
    const uint32_t bits = f.type == FatType::kFat32 ? 32 : f.type == FatType::kFat16 ? 16 : 12;
    switch (f.type) {
      case FatType::kFat12:
        EXPECT_EQ(f.reserved, 1u);
        EXPECT_EQ(f.fatSectors, 12u);
        EXPECT_EQ(f.rootStart, 25u);
        EXPECT_EQ(f.zeroFirst, 128u);
        break;
      case FatType::kFat16:
        EXPECT_EQ(f.fatSectors, 255u);
        EXPECT_EQ(f.rootStart, 511u);
        EXPECT_EQ(f.zeroFirst, 1024u);
        break;
      case FatType::kFat32:
        EXPECT_EQ(f.reserved, 32u);
        EXPECT_GE(f.fatSectors, 7985u);
        EXPECT_EQ(f.rootStart, 32 + 2 * f.fatSectors);
        EXPECT_GE(f.zeroFirst, 16384u);
        break;
    }
    // The FAT holds an entry for every cluster of the volume.
    const uint32_t data = f.volumeSectors - f.rootStart - (f.type == FatType::kFat32 ? 0 : 32);
    EXPECT_GE(uint64_t{f.fatSectors} * 512 * 8 / bits, uint64_t{data / f.sectorsPerCluster} + 2);
  }
  // Up to the size a FAT32 volume's 7,985-sector FAT covers, it keeps them.
  EXPECT_EQ(PlanCdromFat(8000000).fatSectors, 7985u);
  EXPECT_EQ(PlanCdromFat(8000000).rootStart, 16002u);
}

TEST(CobalinkFormat, AreaFormatBySize) {
  struct Case {
    uint32_t sectors;
    bool table, force, fat32;
    uint32_t perTrack, heads;
    int spc;
    uint32_t start;
    int type;
  };
  const Case cases[] = {
      {0x3FFF, true, false, false, 32, 8, 1, 64, 0x01},     {0x4000, true, false, false, 32, 8, 1, 64, 0x04},
      {0xFFFF, true, false, false, 32, 8, 1, 64, 0x04},     {0x10000, true, false, false, 32, 8, 2, 64, 0x06},
      {0x1FFFF, true, false, false, 32, 8, 2, 64, 0x06},    {0x20000, true, false, false, 32, 8, 4, 64, 0x06},
      {0x3FFFF, true, false, false, 32, 8, 4, 64, 0x06},    {0x40000, true, false, false, 32, 16, 8, 64, 0x06},
      {0x7FFFF, true, false, false, 32, 16, 8, 64, 0x06},   {0x80000, true, false, false, 63, 16, 16, 64, 0x06},
      {0xFFFFF, true, false, false, 63, 16, 16, 64, 0x06},  {0x100000, true, false, false, 63, 32, 32, 64, 0x06},
      {0x1FFFFF, true, false, false, 63, 32, 32, 64, 0x06}, {0x200000, true, false, false, 63, 64, 64, 64, 0x06},
      {0x3FFFFF, true, false, false, 63, 64, 64, 64, 0x06}, {0x400000, true, false, true, 63, 128, 8, 8192, 0x0B},
      {0x7FFFFF, false, false, true, 63, 128, 8, 0, 0},     {0x800000, false, false, true, 63, 255, 8, 0, 0},
      {0xFFFFFF, false, false, true, 63, 255, 8, 0, 0},     {0x1000000, false, false, true, 63, 32, 16, 0, 0},
      {0x1FFFFFF, false, false, true, 63, 32, 16, 0, 0},    {0x2000000, false, false, true, 63, 32, 32, 0, 0},
      {0x3FFFFFF, false, false, true, 63, 32, 32, 0, 0},    {0x4000000, false, false, true, 63, 32, 64, 0, 0},
      {20000, true, true, true, 32, 8, 1, 8192, 0x0B},      {530431, false, true, true, 63, 16, 1, 0, 0},
      {530432, false, true, true, 63, 16, 8, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    const AreaFormat a = PlanAreaFormat(c.sectors, c.table, c.force);
    EXPECT_EQ(a.fat32, c.fat32);
    EXPECT_EQ(a.sectorsPerTrack, c.perTrack);
    EXPECT_EQ(a.heads, c.heads);
    EXPECT_EQ(a.sectorsPerCluster, c.spc);
    EXPECT_EQ(a.partitionStart, c.start);
    EXPECT_EQ(a.partitionType, c.type);
    EXPECT_EQ((a.reserved + 2 * a.fatSectors) % 32, 0u);
    EXPECT_GE(a.reserved, a.fat32 ? 9u : 1u);
  }
  EXPECT_EQ(ParseHex32("1234abCD"), 0x1234ABCDu);
  EXPECT_EQ(ParseHex32("12x4"), 0x1204u);
  EXPECT_EQ(ParseHex32("123456789"), 0x12345678u);
}

// ---- whole images ----
std::string Scratch(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp ? tmp : "/tmp") + "/cobalink-format-" + std::to_string(getpid()) + "-" + name;
}

// Sparse files of `sectors` taking the writer's sectors; the second (when
// named) takes those from `from` on, shifted to its start.
struct Image {
  Image(const std::string& path, uint64_t sectors) : path(path) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(sectors * 512)), 0);
  }
  ~Image() {
    if (fd >= 0) close(fd);
    unlink(path.c_str());
  }
  bool Put(uint64_t sector, uint8_t count, const uint8_t* data) const {
    return pwrite(fd, data, count * 512u, static_cast<off_t>(sector * 512)) == static_cast<ssize_t>(count * 512u);
  }
  std::string path;
  int fd = -1;
};

std::string Shell(const std::string& command, int* status) { return fmt_test::Run(command, status); }

// fsck.fat finds nothing to mend; mtools takes a file onto the volume and
// lists it; the volume is still clean.
void ExpectSoundVolume(const std::string& fsImage, const std::string& mtoolsImage, const std::string& serial) {
  int status = 0;
  std::string out = Shell("fsck.fat -n '" + fsImage + "'", &status);
  EXPECT_EQ(status, 0) << out;
  for (const char* bad : {"differ", "arning", "nvalid", "rror", "Free cluster summary"})
    EXPECT_EQ(out.find(bad), std::string::npos) << bad << " in:\n" << out;
  const std::string env = "MTOOLS_SKIP_CHECK=0 ";
  const std::string sample = fsImage + ".txt";
  {
    std::FILE* f = std::fopen(sample.c_str(), "w");
    for (int i = 0; i < 2000; ++i) std::fprintf(f, "line %d of a sample\n", i);
    std::fclose(f);
  }
  out = Shell(env + "mcopy -i '" + mtoolsImage + "' '" + sample + "' ::/SAMPLE.TXT", &status);
  EXPECT_EQ(status, 0) << out;
  out = Shell(env + "mdir -i '" + mtoolsImage + "' ::", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("SAMPLE   TXT"), std::string::npos) << out;
  EXPECT_NE(out.find("Volume Serial Number is " + serial), std::string::npos) << out;
  unlink(sample.c_str());
  out = Shell("fsck.fat -n '" + fsImage + "'", &status);
  EXPECT_EQ(status, 0) << out;
}

TEST(CobalinkFormat, CdromFatImagesAreSound) {
  struct Case {
    uint32_t n;
    const char* type;
  };
  // FAT12 of 2 and 8 sectors a cluster, FAT16, FAT32, FAT32 past what
  // 7,985 FAT sectors cover.
  for (const Case c : {Case{3000, "FAT12"}, Case{20000, "FAT12"}, Case{40000, "FAT16"}, Case{4200000, "FAT32"},
                       Case{9000000, "FAT32"}}) {
    SCOPED_TRACE(c.n);
    // The public area is larger than the file system.
    Image image(Scratch("cd.img"), c.n + 1000);
    int writes = 0;
    auto write = [&](uint32_t sector, uint8_t count, const uint8_t* data) {
      ++writes;
      return count <= 128 && sector + count <= c.n - 33 && image.Put(sector, count, data);
    };
    ASSERT_EQ(WriteCdromFat(c.n, 0x0A0B0C0D, write, 0xE5), 0);
    uint8_t boot[512];
    ASSERT_EQ(pread(image.fd, boot, 512, 0), 512);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(boot) + (c.type[3] == '3' ? 82 : 54), 5), c.type);
    ExpectSoundVolume(image.path, image.path, "0A0B-0C0D");
    // Each step's failure is its own code.
    struct Fail {
      int after, code;
    };
    for (const Fail f : {Fail{0, 0x2A}, Fail{writes - 1, 0xE7}}) {
      int left = f.after;
      auto failing = [&](uint32_t, uint8_t, const uint8_t*) { return left-- > 0; };
      EXPECT_EQ(WriteCdromFat(c.n, 1, failing, 0xE5), f.code);
    }
  }
  auto never = [](uint32_t, uint8_t, const uint8_t*) { return true; };
  EXPECT_EQ(WriteCdromFat(200, 1, never, 0xE6), 0xE6);  // no room for the file system
}

TEST(CobalinkFormat, FormattedAreasAreSound) {
  struct Case {
    uint32_t sectors;
    bool table;
    const char* label;
    bool force;
    int type;  // in the partition table
  };
  const Case cases[] = {
      {20000, true, "VANDUKEY", false, 0x04},
      {100000, false, nullptr, false, 0},
      {0x400000, true, "BIG", false, 0x0B},
      {70000, false, nullptr, true, 0},  // the secure drive's forced FAT32
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    Image area(Scratch("area.img"), c.sectors);
    const AreaFormat plan = PlanAreaFormat(c.sectors, c.table, c.force);
    Image part(Scratch("part.img"), c.sectors - plan.partitionStart);
    auto write = [&](uint32_t sector, uint8_t count, const uint8_t* data) {
      if (count > 128 || sector + count > c.sectors || !area.Put(sector, count, data)) return false;
      return sector < plan.partitionStart || part.Put(sector - plan.partitionStart, count, data);
    };
    ASSERT_TRUE(
        FormatAreaWith(write, c.sectors, c.table, c.label != nullptr, c.label, ParseHex32("1234abcd"), c.force));
    int status = 0;
    if (c.table) {
      const std::string out = Shell("sfdisk -d '" + area.path + "'", &status);
      EXPECT_EQ(status, 0) << out;
      char expect[128];
      std::snprintf(expect, sizeof expect, "start=%u, size=%u, type=%x", plan.partitionStart,
                    c.sectors - plan.partitionStart, c.type);
      std::string squeezed;
      for (size_t i = 0; i < out.size(); ++i)
        if (!(out[i] == ' ' && i > 0 && (out[i - 1] == ' ' || out[i - 1] == '='))) squeezed += out[i];
      EXPECT_NE(squeezed.find(expect), std::string::npos) << expect << " in:\n" << out;
      EXPECT_NE(out.find("label: dos"), std::string::npos) << out;
    }
    ExpectSoundVolume(part.path, area.path + "@@" + std::to_string(uint64_t{plan.partitionStart} * 512), "1234-ABCD");
    if (c.label) {
      const std::string out = Shell("MTOOLS_SKIP_CHECK=0 mlabel -s -i '" + part.path + "' ::", &status);
      EXPECT_NE(out.find(c.label), std::string::npos) << out;
    }
  }
}

}  // namespace
