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
#include "vandu/testing/tree_snapshot.h"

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

using vandu::test::Snapshot;

}  // namespace viewertest
