// Tests: every file and folder below a host folder with its contents, to
// compare two trees byte for byte.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace vandu::test {

// Relative path -> contents ("<dir>" for a folder) of everything below root.
inline std::map<std::string, std::string> Snapshot(const std::string& hostRoot) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(hostRoot, ec);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::string rel = std::filesystem::relative(it->path(), hostRoot).string();
    if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      std::ifstream f(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(f), {});
    }
  }
  return out;
}

}  // namespace vandu::test
