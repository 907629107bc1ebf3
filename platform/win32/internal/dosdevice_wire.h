// Host calls of DefineDosDevice: the machine host keeps the "\??\" links
// in its I/O manager (platform/nt/host). Names and targets travel as
// UTF-16LE byte strings; the name is the DOS device name without "\??\",
// the target an NT path. Replies carry the Win32 error and no body.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vandu::dosdevwire {

enum : uint32_t {
  kFirst = 0x0400,
  kDefine = 0x0400,  // {str name, str target}: "\??\name" -> target, replacing an earlier one
  kRemove = 0x0401,  // {str name, u8 match (0 any, 1 prefix, 2 exact), str target}
  kLast = 0x040F,
};

inline std::string Bytes(std::u16string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// False for an odd byte count.
inline bool Text(std::string_view bytes, std::u16string* out) {
  if (bytes.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < bytes.size(); i += 2)
    out->push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
  return true;
}

}  // namespace vandu::dosdevwire
