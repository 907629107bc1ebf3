// The hub's reading and writing of key data against golden bytes made from
// the format tables with outside tools (platform/devices/tests/data).
#include <gtest/gtest.h>

#include <cstring>

#include "KeyDataGolden.h"
#include "KeyRecords.h"
#include "keycore/KeySector.h"

namespace {

// Checks key derivation, the key sector and the key data record against stored bytes, so that a
// matching mistake in reader and writer cannot cancel out. The password yields the key text, which
// opens the golden sector into the plain area; that same area is then sealed again and also feeds
// the record builder.
TEST(KeySectorGolden, TheHubReadsAndWritesTheGoldenBytes) {
  const keygolden::Golden g = keygolden::Load();
  const std::vector<uint8_t>& golden = g.bytes.at("key-sector");
  ASSERT_EQ(golden.size(), 512u);
  char device[25];
  uint8_t keyText[16];
  keycore::DeriveKeyPasswords("12345678", device, keyText);
  EXPECT_EQ(std::string(device), g.text.at("device-password"));
  // The 16 key characters carry no terminator, hence the explicit length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(keyText), 16), g.text.at("key-text"));

  const std::vector<uint8_t> area = keygolden::PlainArea();
  uint8_t plain[keycore::kKeyAreaSize];
  ASSERT_EQ(keycore::OpenKeySector(keyText, golden.data(), plain), keycore::SectorCheck::kOk);
  EXPECT_EQ(std::vector<uint8_t>(plain, plain + sizeof plain), area);
  EXPECT_STREQ(reinterpret_cast<char*>(plain + keycore::kAreaRootKey), "RootKeyOfTheGoldenSector");
  EXPECT_STREQ(reinterpret_cast<char*>(plain + keycore::kAreaIdentity), "GoldenIdentity");
  EXPECT_EQ(plain[keycore::kAreaCapability + 3], 1);

  uint8_t sector[keycore::kKeySectorSize];
  keycore::BuildKeySector(keyText, area.data(), sector);
  // Comparing all 512 bytes also covers the magic, the CRC and the zero tail.
  EXPECT_EQ(std::vector<uint8_t>(sector, sector + sizeof sector), golden);

  // Another password's key text: the check block is not the magic.
  uint8_t other[16];
  keycore::DeriveKeyPasswords("87654321", device, other);
  // The CRC covers the sealed bytes, so it still matches under a wrong password.
  EXPECT_EQ(keycore::OpenKeySector(other, golden.data(), plain), keycore::SectorCheck::kBadPassword);

  const std::vector<uint8_t>& record = g.bytes.at("key-data-record");
  KEY_DATA_RECORD built;
  KEY_DATA_RECORD* p = &built;
  unsigned length = sizeof built;
  // Offsets 16, 64 and 112 pick root key, identity and capability block, past the area's leading
  // 16-byte magic.
  ASSERT_TRUE(
      build_key_data_record(&p, "Backup-phrase", &length, 2, 0, area.data() + 16, area.data() + 64, area.data() + 112));
  EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&built), reinterpret_cast<uint8_t*>(&built) + 180), record);
  DWORD check;
  std::memcpy(&check, record.data(), 4);
  EXPECT_EQ(key_data_record_check_value("Backup-phrase", 2, 0), check);
}

}  // namespace
