// The outlines of the skinned dialogs: constant RGNDATA blocks of
// rectangles in client pixels, matching the faces (rounded corners made of
// rectangles that step in row by row).
#pragma once
#include <array>
#include <cstdint>
#include <cstring>

namespace regions {

// A block of `Count` rectangles for a `W` x `H` face: the top and bottom
// rows step in to round the corners, one rectangle fills the rest.
template <int W, int H, int Count>
constexpr std::array<uint8_t, 32 + 16 * Count> RoundedFace() {
  std::array<uint8_t, 32 + 16 * Count> b{};
  auto put = [&b](int at, int32_t v) {
    for (int i = 0; i < 4; ++i)
      b[static_cast<size_t>(at + i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  };
  put(0, 32);  // header size
  put(4, 1);   // rectangles
  put(8, Count);
  put(12, 16 * Count);
  put(16, 0);
  put(20, 0);
  put(24, W);
  put(28, H);
  const int top = (Count - 1) / 2, bottom = Count - 1 - top;
  int at = 32;
  auto rect = [&](int l, int t, int r, int bt) {
    put(at, l);
    put(at + 4, t);
    put(at + 8, r);
    put(at + 12, bt);
    at += 16;
  };
  // Inset of row i of a corner of n rows: a quarter circle's steps.
  auto inset = [](int i, int n) {
    int s = 0;
    while ((s + 1) * (s + 1) <= n * n - (n - i) * (n - i)) ++s;
    return n - s;
  };
  for (int i = 0; i < top; ++i) rect(inset(i, top), i, W - inset(i, top), i + 1);
  rect(0, top, W, H - bottom);
  for (int i = 0; i < bottom; ++i) {
    const int row = H - bottom + i;
    rect(inset(bottom - 1 - i, bottom), row, W - inset(bottom - 1 - i, bottom), row + 1);
  }
  return b;
}

// Their sizes are those of the dialogs' blocks.
inline constexpr auto kPasswordEntry = RoundedFace<410, 192, 19>();  // template 136, 336 bytes
inline constexpr auto kPasswordSet = RoundedFace<525, 372, 21>();    // template 135, 368 bytes
inline constexpr auto kCreateBox = RoundedFace<525, 372, 23>();      // template 103, 400 bytes
inline constexpr auto kCreateProgress = RoundedFace<450, 98, 15>();  // template 104, 272 bytes
inline constexpr auto kLogonChoice = RoundedFace<350, 216, 11>();    // template 244, 208 bytes
inline constexpr auto kConsole = RoundedFace<600, 420, 21>();        // the main window, template 102
static_assert(kPasswordEntry.size() == 336 && kPasswordSet.size() == 368 && kCreateBox.size() == 400 &&
              kCreateProgress.size() == 272 && kLogonChoice.size() == 208);

}  // namespace regions
