// The factory's layout of a key's key data.
#include "key_format.h"

#include <algorithm>
#include <cstring>

#include "key_engine.h"
#include <win32/byteorder.h>
#include <win32/memory.h>

namespace vandu::devices {

void KeyTexts(const char* password, char device[25], uint8_t keyText[16]) {
  uint8_t digest[20];
  engine::Sha1(password, std::strlen(password), digest);
  static const char* digits = "0123456789abcdef";
  char hex[40];
  for (int i = 0; i < 20; ++i) hex[2 * i] = digits[digest[i] >> 4], hex[2 * i + 1] = digits[digest[i] & 15];
  std::memcpy(device, hex, 24);
  device[24] = 0;
  std::memcpy(keyText, hex + 24, 16);
  SecureWipe(hex, sizeof hex);
  SecureWipe(digest, sizeof digest);
}

void MakeKeySector(const uint8_t keyText[16], const uint8_t area[kAreaBytes], uint8_t sector[kSectorBytes]) {
  std::memset(sector, 0, kSectorBytes);
  std::memcpy(sector, kFlashKeyMagic, 16);
  engine::Sm4EcbEncrypt(keyText, area, sector + 16, kAreaBytes / 16);
  const uint32_t crc = engine::Crc32(sector, kAreaCrc);
  for (int i = 0; i < 4; ++i) sector[kAreaCrc + i] = static_cast<uint8_t>(crc >> (8 * i));
}

void MakeJxFields(const uint8_t keyText[16], const uint8_t area[kAreaBytes], uint8_t memory[kJxFieldsBytes]) {
  struct Field {
    size_t offset, length, area;
  };
  static constexpr Field kFields[] = {{16, 16, kAreaCheck},       {32, 48, kAreaRoot},      {80, 48, kAreaIdentity},
                                      {128, 32, kAreaCapability}, {160, 16, kAreaReserved}, {176, 64, 160}};
  std::memcpy(memory, kFlashKeyMagic, 16);
  for (const Field& f : kFields) engine::Sm4EcbEncrypt(keyText, area + f.area, memory + f.offset, f.length / 16);
}

void RecordKey(const char* phrase, uint8_t key[16]) {
  std::fill_n(key, 16, uint8_t('0'));  // the phrase, padded with '0'
  for (size_t i = 0; phrase && i < 16 && phrase[i]; ++i) key[i] = static_cast<uint8_t>(phrase[i]);
}

uint32_t RecordCheckValue(const char* phrase, uint32_t major, uint32_t minor) {
  uint8_t key[16], block[16];
  RecordKey(phrase, key);
  std::memcpy(block, kRecordCheckText, 8);
  le::Put32(block + 8, major);
  le::Put32(block + 12, minor);
  engine::Sm4EcbEncrypt(key, block, block, 1);
  SecureWipe(key, sizeof key);
  return engine::Crc32(block, sizeof block);
}

void MakeKeyDataRecord(const char* phrase, uint32_t major, uint32_t minor, const void* root, const void* identity,
                       const void* capability, uint8_t record[kRecordBytes]) {
  std::memset(record, 0, kRecordBytes);
  le::Put32(record, RecordCheckValue(phrase, major, minor));
  le::Put32(record + 104, major);
  le::Put32(record + 108, minor);
  le::Put32(record + 112, 32);
  uint8_t key[16];
  RecordKey(phrase, key);
  engine::Sm4EcbEncrypt(key, root, record + kRecordRoot, 3);
  engine::Sm4EcbEncrypt(key, identity, record + kRecordIdentity, 3);
  engine::Sm4EcbEncrypt(key, capability, record + kRecordCapability, 2);
  SecureWipe(key, sizeof key);
}

}  // namespace vandu::devices
