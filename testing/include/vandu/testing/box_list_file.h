// Tests: an identity's box list file, written from its format (a 12-byte
// header, then 51-byte records), with boxes that name placeholder images.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace vandu::test {

#pragma pack(push, 1)
struct BoxListHeaderBytes {
  uint32_t magic, format;
  uint16_t version, reserved;
};
struct BoxListRecordBytes {
  uint32_t drive;
  int32_t image;
  char name[30];
  char terminator;
  uint32_t fixed, reserved1, reserved2;
};
#pragma pack(pop)
static_assert(sizeof(BoxListHeaderBytes) == 12 && sizeof(BoxListRecordBytes) == 51);

// `boxes` records on the drive numbered `drive` (0 for A:), named b01, b02,
// ..., whose image files IMAGE1, ... in `folder` (a host folder, made when
// missing) hold no box; the list is the file `identity` there.
inline bool WritePlaceholderBoxList(const std::string& folder, const std::string& identity, uint32_t drive, int boxes) {
  std::filesystem::create_directories(folder);
  const BoxListHeaderBytes header{0x0000FFFF, 254, 2, 0};
  std::string list(reinterpret_cast<const char*>(&header), sizeof header);
  for (int i = 1; i <= boxes; ++i) {
    BoxListRecordBytes r{};
    r.drive = drive;
    r.image = i;
    std::snprintf(r.name, sizeof r.name, "b%02d", i);
    list.append(reinterpret_cast<const char*>(&r), sizeof r);
    std::ofstream(folder + "/IMAGE" + std::to_string(i)) << "not a box";
  }
  std::ofstream out(folder + "/" + identity, std::ios::binary);
  out << list;
  return out.good();
}

}  // namespace vandu::test
