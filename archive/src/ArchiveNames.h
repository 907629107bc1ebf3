// Names read from an archive are untrusted: a relative name is used for a
// path only when every level is a plain name that stays inside the folder.
#pragma once
#include <string_view>
#include <type_traits>

namespace mrv {

template <class Char>
bool SafeRelativeName(std::basic_string_view<Char> name) {
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t end = name.find(Char('\\'), start);
    auto part = name.substr(start, (end == name.npos ? name.size() : end) - start);
    if (part.empty()) return false;
    if (part.size() <= 2 && part.find_first_not_of(Char('.')) == part.npos) return false;  // "." and ".."
    for (Char c : part) {
      auto u = static_cast<std::make_unsigned_t<Char>>(c);
      if (u < 0x20 || c == Char('/') || c == Char(':') || c == Char('*') || c == Char('?') || c == Char('"') ||
          c == Char('<') || c == Char('>') || c == Char('|'))
        return false;
    }
    if (end == name.npos) return true;
    start = end + 1;
  }
}

}  // namespace mrv
