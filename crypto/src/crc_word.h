// CRC-32 (zip/zlib) of one 32-bit little-endian word, four table lookups.
#pragma once

#include <array>
#include <cstdint>

namespace crc_detail {

// Builds four lookup tables at compile time, with which a whole word is folded in one step.
constexpr std::array<std::array<uint32_t, 256>, 4> make_slices() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  // Slice s carries a byte's effect past s further zero bytes.
  for (int s = 1; s < 4; ++s)
    for (uint32_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}
inline constexpr auto kSlices = make_slices();

inline uint32_t crc32_word(uint32_t w) {
  uint32_t c = ~w;
  // The low byte comes first, with three after it, hence slice 3.
  c = kSlices[3][c & 0xFF] ^ kSlices[2][(c >> 8) & 0xFF] ^ kSlices[1][(c >> 16) & 0xFF] ^ kSlices[0][c >> 24];
  return ~c;
}

}  // namespace crc_detail
