// A small folder tree for the viewer's and the self-extractor's tests: Chinese
// names, a deep path, an empty file and a larger compressible file; and a
// byte-for-byte comparison of two trees on the host.
#pragma once
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <win32/codepage.h>

#include "test_support.h"

namespace viewertest {

inline std::string Gbk(const char* utf8) { return vandu::Utf8ToGbk(utf8); }
inline std::u16string Wide(const std::string& gbk) { return vandu::GbkToWide(gbk); }
inline std::string Host(const std::string& gbk) { return mrvtest::HostPath(Wide(gbk)); }

inline bool Put(const std::string& gbkPath, const mrvtest::Bytes& data) {
  return mrvtest::WriteFileBytes(Wide(gbkPath), data);
}
inline mrvtest::Bytes Get(const std::string& gbkPath, bool* ok = nullptr) {
  return mrvtest::ReadFileBytes(Wide(gbkPath), ok);
}

// Makes <parent>\<name> with the fixture's files; returns its path (GBK).
inline std::string MakeTree(const std::string& parent, const char* nameUtf8 = "资料") {
  std::string root = parent + "\\" + Gbk(nameUtf8);
  std::filesystem::create_directories(Host(parent));
  std::filesystem::create_directories(Host(root) + "/子目录/空目录");
  std::filesystem::create_directories(Host(root) + "/deep/a/b/c/d/e/f/g");
  Put(root + "\\" + Gbk("子目录\\说明.txt"), mrvtest::Bytes{'h', 'i', '\n'});
  Put(root + "\\deep\\a\\b\\c\\d\\e\\f\\g\\data.bin", mrvtest::RandomBytes(70000, 7));
  Put(root + "\\" + Gbk("空文件.txt"), {});
  mrvtest::Bytes text;
  for (int i = 0; i < 5000; ++i)
    for (char c : std::string("line of text ") + std::to_string(i) + "\n") text.push_back(uint8_t(c));
  Put(root + "\\big.txt", text);
  return root;
}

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

}  // namespace viewertest
