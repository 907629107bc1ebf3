// The Alcor command layer's bytes: the command forms' CDBs, the page and
// user-record checksums, the security block, the drive paths it takes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ArLib.h"

namespace {

using namespace arlib;

std::vector<int> Bytes(const Cdb10& c) { return std::vector<int>(c.begin(), c.end()); }

TEST(CobalinkCommands, CommandForms) {
  const uint8_t f8[8] = {0xF8, 0x51, 0xFF, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    Cdb10 cdb;
    std::vector<int> bytes;
  };
  const Case cases[] = {
      {"page 0x82", PageCdb(0x82), {0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"cdb F8 51 FF", CdbCommand(f8), {0xF8, 0x51, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
      {"test unit ready", PageCdb(0), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"write(10)", Write10Cdb(0x01020304, 128), {0x2A, 0, 1, 2, 3, 4, 0, 0, 128, 0}},
      {"pass-through write", PassThroughWriteCdb(0x10, 16, 8), {0xFA, 0x2A, 0, 0, 0, 0x10, 16, 0, 8, 0}},
      {"vendor write F7", VendorWriteCdb(0xF7, 1024 + 200, 1), {0xF7, 0, 0, 0, 0x04, 0xC8, 0, 0, 1, 0}},
      {"vendor read F6", VendorReadCdb(0xF6, 0x0400, 255, false), {0xF6, 0, 0, 0, 4, 0, 0, 0, 255, 0}},
      {"vendor read F6 0x51", VendorReadCdb(0xF6, 0, 1, true), {0xF6, 0x51, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"vendor read 75 no 0x51", VendorReadCdb(0x75, 0, 1, true), {0x75, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"read(10)", Read10Cdb(7, 0), {0x28, 0, 0, 0, 0, 7, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Bytes(c.cdb), c.bytes) << c.name;
}

TEST(CobalinkCommands, PageChecksumsAndSecurityBlock) {
  uint8_t page[512] = {};
  for (int i = 0; i < 40; ++i) page[i] = static_cast<uint8_t>(i * 9);
  page[41] = 0xAA;
  page[42] = 0x55;
  EXPECT_FALSE(PageChecksumHolds(page));
  ASSERT_TRUE(ApplyPageChecksum(page));
  unsigned sum = 0;
  for (int i = 0; i < 40; ++i) sum += page[i];
  EXPECT_EQ(page[40], static_cast<uint8_t>(sum));
  EXPECT_TRUE(PageChecksumHolds(page));
  uint8_t none[512] = {};
  EXPECT_FALSE(ApplyPageChecksum(none));

  // The user record: i + byte (a zero byte counts as 1), byte 13 left out.
  uint8_t u[512] = {};
  u[353] = 10;
  unsigned expect = 0;
  for (unsigned i = 0; i < 48; ++i)
    if (i != 13) expect += i + (i == 0 ? 10 : 1);
  EXPECT_EQ(UserRecordChecksum(u), static_cast<uint8_t>(expect));

  uint8_t b[512];
  BuildSecurityBlock("A", "xyz", "third", 0x0F, b);
  EXPECT_EQ(b[128], 0x0F);
  EXPECT_EQ(b[129], 2);  // a length of 1 goes out as 2
  EXPECT_EQ(b[130], 'A' ^ 0x01);
  EXPECT_EQ(b[131], 0 ^ 0x02);
  EXPECT_EQ(b[132], 0xAA);
  EXPECT_EQ(b[133], 0x55);
  EXPECT_EQ(b[134], 3);
  EXPECT_EQ(b[135], 'x' ^ 0x01);
  EXPECT_EQ(b[136], 'y' ^ 0x02);
  EXPECT_EQ(b[137], 'z' ^ 0x04);
  EXPECT_EQ(b[138], 0xAA);
  EXPECT_EQ(b[139], 0x55);
  EXPECT_EQ(b[140], 0x0F);
  EXPECT_EQ(b[256], 5);
  EXPECT_EQ(std::memcmp(b + 257, "third", 5), 0);
}

TEST(CobalinkCommands, DrivePaths) {
  struct Case {
    const char* path;
    bool match;
    int flag;
  };
  const Case cases[] = {
      {"\\\\?\\usbalcor#disk&ven_generic&prod_x#1#{53f56307}", true, 0},
      {"\\\\?\\usbstor#disk&ven_jetflash&prod_x&rev_1.00#1", true, 1},
      {"\\\\?\\usbstor#disk&ven_kt.mrv&prod_qwnlkey-2.3&rev_8.01#1", true, 0},
      {"\\\\?\\usbstor#disk&ven_kt.mrv&prod_qwnlkey-2.3&rev_8.07#1", true, 1},
      {"\\\\?\\usbstor#disk&ven_smi&prod_usb_disk&rev_1100#1", false, 0},
      {"\\\\?\\usbstor#cdrom&ven_generic&rev_8.07#1", false, 0},
  };
  for (const Case& c : cases) {
    int flag = -1;
    EXPECT_EQ(MatchDrivePath(c.path, &flag), c.match) << c.path;
    if (c.match) {
      EXPECT_EQ(flag, c.flag) << c.path;
    }
  }
}

}  // namespace
