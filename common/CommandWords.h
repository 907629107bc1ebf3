// The programs' own command-line words, which are not CommandLineToArgvW's:
// blanks separate words; a word that opens with a double quote runs to the
// next double quote that a blank or the end of the line follows (quotes
// inside it stay), or to the end of the line when there is none.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vandu {

inline std::vector<std::string> SplitCommandWords(std::string_view line, std::string_view blanks) {
  const auto blank = [&](size_t i) { return blanks.find(line[i]) != std::string_view::npos; };
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && blank(i)) ++i;
    if (i >= n) break;
    size_t end = i;
    if (line[i] == '"') {
      end = i + 1;
      while (end < n && !(line[end] == '"' && (end + 1 == n || blank(end + 1)))) ++end;
      words.emplace_back(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      while (end < n && !blank(end)) ++end;
      words.emplace_back(line.substr(i, end - i));
      i = end;
    }
  }
  return words;
}

}  // namespace vandu
