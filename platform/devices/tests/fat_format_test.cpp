// The FAT format of a new flash disk's image, over sizes on both sides of
// the FAT12/FAT16 cluster limits, read by dosfstools and mtools.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "public_area.h"

namespace {

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) out += "rc=" + std::to_string(pclose(p));
  return out;
}

TEST(FatFormat, NewImagesOfEverySizeAreWholeFatFileSystems) {
  char tmpl[] = "/tmp/vandu-fatformat-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // Removed however the test ends, a failed assertion included.
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove{dir};
  struct Case {
    uint64_t sectors;
    const char* bits;
  } cases[] = {
      {128, "12 bit"},      // the smallest: a few clusters
      {2944, "12 bit"},     // an Alcor key's public area
      {4100, "12 bit"},     // 4043 clusters: below FAT16's least
      {4151, "12 bit"},     // 4084 clusters of FAT16, 4094 of FAT12: larger clusters keep FAT12
      {4160, "16 bit"},     // 4093 clusters
      {131072, "16 bit"},   // the default image
      {8380000, "16 bit"},  // near 4 GiB: FAT16's largest cluster
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    const std::string path = dir + "/" + std::to_string(c.sectors) + ".disk";
    auto area = vandu::devices::OpenImageArea(path, c.sectors, 0x12345678);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->Sectors(), c.sectors);
    area.reset();
    const std::string check = Output("fsck.fat -v -n " + path);
    EXPECT_NE(check.find("rc=0"), std::string::npos) << check;
    EXPECT_NE(check.find(c.bits), std::string::npos) << check;
    const std::string file = dir + "/note.txt";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("a file\n", f);
    std::fclose(f);
    EXPECT_NE(Output("mcopy -i " + path + " " + file + " ::NOTE.TXT").find("rc=0"), std::string::npos);
    EXPECT_EQ(Output("mtype -i " + path + " ::NOTE.TXT"), "a file\nrc=0");
    EXPECT_NE(Output("fsck.fat -n " + path).find("rc=0"), std::string::npos);
    // An image that exists keeps what it holds.
    area = vandu::devices::OpenImageArea(path, 64, 0);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->Sectors(), c.sectors);
    std::filesystem::remove(path);
  }
  for (uint64_t sectors : {16ull, 8388608ull}) {  // no room for FAT's structures; beyond FAT16
    EXPECT_EQ(vandu::devices::OpenImageArea(dir + "/odd.disk", sectors, 0), nullptr) << sectors;
    EXPECT_FALSE(std::filesystem::exists(dir + "/odd.disk")) << "nothing half made is left";
  }
}

}  // namespace
