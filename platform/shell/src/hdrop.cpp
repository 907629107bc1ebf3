// Dropped-file lists: a DROPFILES record followed by zero-ended names and a
// final zero, in UTF-16 (fWide) or ANSI.
#include <algorithm>
#include <cstring>
#include <string>

#include "shlobj.h"

namespace {

// The names of a list, bounded by the block's size.
std::vector<std::u16string> Names(HDROP drop) {
  // A block that cannot be locked, or is smaller than the header, gives an empty list.
  std::vector<std::u16string> out;
  SIZE_T size = GlobalSize(drop);
  auto* base = static_cast<const BYTE*>(GlobalLock(drop));
  if (!base) return out;
  DROPFILES df;
  if (size >= sizeof df) {
    std::memcpy(&df, base, sizeof df);
    // pFiles counts from the start of the block, not from the end of the header.
    size_t at = df.pFiles;
    while (at < size) {
      std::u16string name;
      if (df.fWide) {
        // Both bytes of a character must lie inside the block, so a list without its final zero
        // ends at the block's edge.
        while (at + 2 <= size) {
          char16_t c = static_cast<char16_t>(base[at] | (base[at + 1] << 8));
          at += 2;
          if (!c) break;
          name.push_back(c);
        }
      } else {
        std::string a;
        while (at < size && base[at]) a.push_back(static_cast<char>(base[at++]));
        ++at;
        name = vandu::GbkToWide(a);
      }
      // The final zero reads as an empty name and ends the list.
      if (name.empty()) break;
      out.push_back(std::move(name));
    }
  }
  GlobalUnlock(drop);
  return out;
}

}  // namespace

UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT size) {
  auto names = Names(drop);
  if (index == 0xFFFFFFFFu) return static_cast<UINT>(names.size());
  if (index >= names.size()) return 0;
  const auto& n = names[index];
  if (!buffer) return static_cast<UINT>(n.size());
  if (size == 0) return 0;
  // size includes the terminator: a 15-character name and a size of 8 give 7 characters, a zero
  // and the return value 7.
  UINT k = std::min<UINT>(static_cast<UINT>(n.size()), size - 1);
  std::copy(n.begin(), n.begin() + k, buffer);
  buffer[k] = 0;
  return k;
}

UINT DragQueryFileA(HDROP drop, UINT index, LPSTR buffer, UINT size) {
  auto names = Names(drop);
  if (index == 0xFFFFFFFFu) return static_cast<UINT>(names.size());
  if (index >= names.size()) return 0;
  std::string a = vandu::WideToGbk(names[index]);
  // The length is counted in GBK bytes, so it can exceed the one DragQueryFileW gives for the same
  // name.
  if (!buffer) return static_cast<UINT>(a.size());
  if (size == 0) return 0;
  UINT k = std::min<UINT>(static_cast<UINT>(a.size()), size - 1);
  std::memcpy(buffer, a.data(), k);
  buffer[k] = 0;
  return k;
}

void DragFinish(HDROP drop) { GlobalFree(drop); }
