// The ChipsBank command layer's bytes: CDBs out, records in.
#include <gtest/gtest.h>

#include <vector>

#include "CbCommands.h"

namespace {

using namespace genfob;

// Widened to int, so that gtest compares and prints a CDB as a list of plain numbers.
std::vector<int> Bytes(const Cdb& c) { return std::vector<int>(c.begin(), c.end()); }

TEST(GenfobCommands, CdbBytes) {
  struct Case {
    const char* name;
    Cdb cdb;
    std::vector<int> bytes;
  };
  // Addresses and counts have distinct bytes so that a wrong byte order shows. Read(10) takes
  // 0x01020304 as 1, 2, 3, 4 in bytes 2 to 5, high byte first; the raw read takes 0x11223344 as
  // 0x44, 0x33, 0x22, 0x11 in bytes 1 to 4, low byte first.
  const Case cases[] = {
      {"inquiry", InquiryCdb(36), {0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0}},
      {"read(10)", BlockCdb(kRead10, 0x01020304, 0x0506), {0x28, 0, 1, 2, 3, 4, 0, 5, 6, 0, 0, 0}},
      {"block write", BlockCdb(kWriteBlocks, 7, 32), {0xE9, 0, 0, 0, 0, 7, 0, 0, 32, 0, 0, 0}},
      {"raw read", RawReadCdb(0x11223344, 0x0102, false), {0xE0, 0x44, 0x33, 0x22, 0x11, 2, 1, 1, 0, 0, 0, 0}},
      {"raw page read", RawReadCdb(8, 1, true), {0xE0, 8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0}},
      {"raw write", RawWriteCdb(9, 7, 0xFFFF), {0xE1, 9, 0, 0, 0, 7, 0, 1, 0, 0xFF, 0xFF, 0xFF}},
      {"raw write 0", RawWriteCdb(0x100, 1, 0), {0xE1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0xFF}},
      {"block rewrite", BlockRewriteCdb(0x0201), {0xE2, 1, 2, 0, 0, 1, 0, 0, 0, 1, 0, 0}},
      {"info", Op(kInfo), {0xE3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"page read", PageCdb(kPageRead, 0x0A0B), {0xE4, 0x0B, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"page write", PageCdb(kPageWrite, 8), {0xE5, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"table", TableCdb(0x1234), {0xE7, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"select", SelectCdb(2, 0), {0xE8, 1, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0}},
      {"select sub-area", SelectCdb(3, 5), {0xE8, 1, 0, 0, 0, 1, 5, 3, 0, 0, 0, 0}},
      {"hand-over", HandOverCdb(1), {0xED, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"family step A", FamilyStepA(0, 0x0302), {0xEF, 0, 0, 0, 0, 2, 3, 1, 0, 0, 0, 0}},
      {"family step B", FamilyStepB(), {0xEF, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Bytes(c.cdb), c.bytes) << c.name;
}

TEST(GenfobCommands, InformationBlock) {
  struct Case {
    const char* name;
    int family;
  };
  // The family number does not follow from the name's last digit: 2091 gives 2 and 2099 gives 99.
  // A name outside the list gives -1.
  for (const Case c : {Case{"ChipsBank2090", 0}, Case{"ChipsBank209XE", 1}, Case{"ChipsBank2091", 2},
                       Case{"ChipsBank2099", 99}, Case{"ChipsBank208", -1}, Case{"Alcor", -1}}) {
    uint8_t info[128] = {};
    std::memcpy(info, c.name, std::strlen(c.name));
    EXPECT_EQ(Family(info), c.family) << c.name;
  }
  uint8_t info[128] = {};
  // The lowest set bit of bits 8 to 10 decides: 0x300 has bits 8 and 9 and gives 1, 0x600 has bits
  // 9 and 10 and gives 2. Bits below 8 count for nothing, so 0x0FF gives 0.
  for (const auto& [flags, n] : std::vector<std::pair<uint32_t, int>>{
           {0x100, 1}, {0x300, 1}, {0x200, 2}, {0x600, 2}, {0x400, 4}, {0x0FF, 0}, {0, 0}}) {
    le::Put(info + 68, flags, 4);
    EXPECT_EQ(RecordSectors(info), n) << flags;
  }
  // Bit 31 alone decides: all the lower bits together do not open the drive, the top bit by itself
  // does.
  le::Put(info + 64, 0x7FFFFFFF, 4);
  EXPECT_FALSE(CanOpen(info));
  le::Put(info + 64, 0x80000000, 4);
  EXPECT_TRUE(CanOpen(info));
}

TEST(GenfobCommands, RecordChecksumPagesAndIdentity) {
  uint8_t page[512] = {};
  EXPECT_EQ(RecordChecksum(page), 0u);
  le::Put(page, 0x11223344, 4);
  le::Put(page + 4, 0x000000FF, 4);  // h = ror8(0x11223344) ^ 0xFF for word 1, then 125 rotations of zero words
  // Worked out by hand: 0x11223344 rotated is 0x44112233, and the XOR makes it 0x441122CC. Four
  // rotations by 8 cancel out, so the 125 that follow act as one and leave 0xCC441122.
  uint32_t h = ((0x11223344u >> 8) | (0x11223344u << 24)) ^ 0xFFu;
  for (int i = 2; i < 127; ++i) h = (h >> 8) | (h << 24);
  EXPECT_EQ(RecordChecksum(page), h);
  le::Put(page + 508, 0xDEADBEEF, 4);  // the checksum's own word is not summed
  EXPECT_EQ(RecordChecksum(page), h);

  // Two sectors read: every second byte.
  std::vector<uint8_t> two(1024);
  // Even bytes count up and odd bytes are 0xEE, so taking the wrong half fails at the first byte.
  for (size_t i = 0; i < two.size(); ++i) two[i] = static_cast<uint8_t>(i % 2 ? 0xEE : i / 2);
  uint8_t out[512];
  RecordFromSectors(two.data(), 2, out);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(i)) << i;

  uint8_t record[kRecordBytes];
  // With every bit set, whatever the mask clears is visible: the top bit of bytes 120 to 123 and
  // the high half of byte 127.
  std::memset(record, 0xFF, sizeof record);
  uint8_t masked[512], plain[512];
  HandOverPage(record, true, masked);
  HandOverPage(record, false, plain);
  EXPECT_EQ(masked[119], 0xFF);
  for (int i = 120; i < 124; ++i) EXPECT_EQ(masked[i], 0x7F);
  EXPECT_EQ(masked[127], 0x0F);
  EXPECT_EQ(plain[127], 0xFF);
  EXPECT_EQ(plain[399], 0xFF);
  // The page was not initialised here, so the zero after the record's last byte has to come from
  // HandOverPage.
  EXPECT_EQ(plain[400], 0);

  struct Id {
    const char* instance;
    const char* identity;
  };
  // The identity is the part after the second backslash, taken for this VID and PID alone. The
  // text "Unknow", another enumerator, a missing PID or a cut-off id gives an empty identity.
  for (const Id c : {Id{"USB\\VID_0204&PID_6025\\CB123", "CB123"}, Id{"USB\\VID_0204&PID_6025\\Unknow", ""},
                     Id{"USBSTOR\\Disk&Ven_X\\1", ""}, Id{"USB\\VID_0204\\X", ""}, Id{"USB\\VID_0204&PID_60", ""}})
    EXPECT_EQ(IdentityFromInstanceId(c.instance), c.identity) << c.instance;
}

}  // namespace
