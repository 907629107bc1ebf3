// The ChipsBank controller's command bytes and the records it hands back:
// CDB builders, the information block, the disk record's checksum and
// reading, the drive identity from a device instance id. Pure functions,
// shared by the plug-in and its tests.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include <win32/byteorder.h>

namespace genfob {

using Cdb = std::array<uint8_t, 12>;

constexpr uint8_t kTestUnitReady = 0x00, kInquiry = 0x12, kReadCapacity = 0x25, kRead10 = 0x28, kWriteBlocks = 0xE9,
                  kRawRead = 0xE0, kRawWrite = 0xE1, kBlockRewrite = 0xE2, kInfo = 0xE3, kPageRead = 0xE4,
                  kPageWrite = 0xE5, kTable = 0xE7, kSelect = 0xE8, kHandOver = 0xED, kFamilyStep = 0xEF;

inline Cdb Op(uint8_t code) {
  Cdb c{};
  c[0] = code;
  return c;
}
// INQUIRY goes out with a 6-byte CDB: the first six bytes of this one.
inline Cdb InquiryCdb(uint8_t length) {
  Cdb c = Op(kInquiry);
  c[4] = length;
  return c;
}
// READ(10) and the vendor block write share one layout.
inline Cdb BlockCdb(uint8_t code, uint32_t first, uint16_t count) {
  Cdb c = Op(code);
  be::Put(&c[2], first, 4);
  be::Put(&c[7], count, 2);
  return c;
}
inline Cdb RawReadCdb(uint32_t first, uint16_t count, bool page) {
  Cdb c = Op(kRawRead);
  le::Put(&c[1], first, 4);
  le::Put(&c[5], count, 2);
  c[7] = 1;
  c[9] = page ? 1 : 0;
  return c;
}
inline Cdb RawWriteCdb(uint32_t first, uint16_t count, uint16_t value) {
  Cdb c = Op(kRawWrite);
  le::Put(&c[1], first, 4);
  le::Put(&c[5], count, 2);
  c[7] = 1;
  le::Put(&c[9], value, 2);
  c[11] = 0xFF;
  return c;
}
inline Cdb BlockRewriteCdb(uint32_t block) {
  Cdb c = Op(kBlockRewrite);
  le::Put(&c[1], block, 4);
  le::Put(&c[5], 1, 4);
  c[9] = 1;
  return c;
}
inline Cdb PageCdb(uint8_t code, uint32_t page) {
  Cdb c = Op(code);
  le::Put(&c[1], page, 4);
  return c;
}
inline Cdb TableCdb(uint16_t parameter) {
  Cdb c = Op(kTable);
  le::Put(&c[1], parameter, 2);
  return c;
}
inline Cdb SelectCdb(uint8_t area, uint8_t subArea) {
  Cdb c = Op(kSelect);
  c[1] = 1;
  c[5] = 1;
  c[6] = subArea;
  c[7] = area;
  return c;
}
inline Cdb HandOverCdb(uint8_t value) {
  Cdb c = Op(kHandOver);
  c[5] = value;
  return c;
}
inline Cdb FamilyStepA(uint16_t number, uint16_t value) {
  Cdb c = Op(kFamilyStep);
  le::Put(&c[3], number, 2);
  le::Put(&c[5], value, 2);
  c[7] = 1;
  return c;
}
inline Cdb FamilyStepB() {
  Cdb c = Op(kFamilyStep);
  c[7] = 0xFF;
  return c;
}

// The sense result of fixed-format sense data: key, ASC, ASCQ.
inline uint32_t SenseResult(const uint8_t* sense) {
  return uint32_t(sense[2] & 0x0F) << 16 | uint32_t(sense[12]) << 8 | sense[13];
}

// ---- the information block ----------------------------------------------------
constexpr int kFamily2090 = 0, kFamily209XE = 1, kFamily2091 = 2, kFamilyOther = 99;
inline bool IsChipsBank(const uint8_t info[128]) { return std::memcmp(info, "ChipsBank209", 12) == 0; }
inline uint32_t InfoMode(const uint8_t info[128]) { return le::Get32(info + 56); }
// -1 for no ChipsBank controller.
inline int Family(const uint8_t info[128]) {
  if (!IsChipsBank(info)) return -1;
  if (std::memcmp(info, "ChipsBank2090", 13) == 0) return kFamily2090;
  if (std::memcmp(info, "ChipsBank209XE", 14) == 0) return kFamily209XE;
  if (std::memcmp(info, "ChipsBank2091", 13) == 0) return kFamily2091;
  return kFamilyOther;
}
inline bool CanOpen(const uint8_t info[128]) { return (le::Get32(info + 64) & 0x80000000u) != 0; }
// Sectors the record is read from: 1, 2 or 4; 0 when it cannot be read.
inline int RecordSectors(const uint8_t info[128]) {
  const uint32_t flags = le::Get32(info + 68);
  return flags & 0x100 ? 1 : flags & 0x200 ? 2 : flags & 0x400 ? 4 : 0;
}
inline uint32_t RecordPageNumber(const uint8_t info[128]) { return le::Get32(info + 84); }
inline uint16_t SectorsAPage(const uint8_t info[128]) { return le::Get16(info + 44); }

// ---- the disk record ----------------------------------------------------------
constexpr size_t kRecordBytes = 400;
constexpr size_t kVendor = 64, kProduct = 72, kAreaSizes = 92, kAreaKinds = 120, kModeAreas = 124, kPassword = 208,
                 kPasswordBytes = 32;

// Word 0, then for words 1 to 126: rotate right by 8, XOR the word.
inline uint32_t RecordChecksum(const uint8_t page[512]) {
  uint32_t h = le::Get32(page);
  for (int i = 1; i < 127; ++i) h = ((h >> 8) | (h << 24)) ^ le::Get32(page + 4 * i);
  return h;
}
// Record byte i from n sectors read one after another: byte i x n.
inline void RecordFromSectors(const uint8_t* data, int n, uint8_t out[512]) {
  for (int i = 0; i < 512; ++i) out[i] = data[static_cast<size_t>(i) * static_cast<size_t>(n)];
}
// The page handed to the controller: the 400 bytes, zeros; masked: bit 7 of
// the area kinds cleared and byte 127 reduced to its low four bits.
inline void HandOverPage(const uint8_t record[kRecordBytes], bool masked, uint8_t page[512]) {
  std::memset(page, 0, 512);
  std::memcpy(page, record, kRecordBytes);
  if (!masked) return;
  for (size_t i = kAreaKinds; i < kAreaKinds + 4; ++i) page[i] &= 0x7F;
  page[127] &= 0x0F;
}
inline uint32_t AreaSize(const uint8_t* record, int area) { return le::Get32(record + kAreaSizes + 4 * area); }

// ---- the drive identity -------------------------------------------------------
// The serial part of "USB\VID_xxxx&PID_xxxx\SERIAL"; empty without "\VID_"
// and "&PID_", and for "Unknow".
inline std::string IdentityFromInstanceId(const std::string& id) {
  const size_t vid = id.find("\\VID_");
  if (vid == std::string::npos) return {};
  const size_t pid = id.find("&PID_", vid);
  if (pid == std::string::npos || pid + 10 > id.size()) return {};
  std::string s = id.substr(pid + 10);
  return s == "Unknow" ? std::string() : s;
}

}  // namespace genfob
