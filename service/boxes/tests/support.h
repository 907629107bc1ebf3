// A fresh machine root per test program, removed at exit, and small file
// helpers working on host paths.
#pragma once
#include <stdlib.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "vandu/testing/file_test_support.h"

namespace boxtest {

// The win32 tests' fresh machine root for each test program.
using testroot::Root;

// Host path of an ASCII Windows path.
inline std::string Host(const std::string& windowsPath) {
  std::string host;
  DWORD error = 0;
  std::u16string w(windowsPath.begin(), windowsPath.end());
  EXPECT_TRUE(vandu::ResolvePath(w, &host, &error)) << windowsPath << " error " << error;
  return host;
}

inline std::string ReadHost(const std::string& host) {
  std::ifstream f(host, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void WriteHost(const std::string& host, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(host).parent_path());
  std::ofstream(host, std::ios::binary) << bytes;
}

inline std::string Read(const std::string& windowsPath) { return ReadHost(Host(windowsPath)); }
inline void Write(const std::string& windowsPath, const std::string& bytes) {
  CreateDirectoryA(windowsPath.substr(0, windowsPath.rfind('\\')).c_str(), nullptr);
  WriteHost(Host(windowsPath), bytes);
}

inline bool Exists(const char* windowsPath) { return GetFileAttributesA(windowsPath) != INVALID_FILE_ATTRIBUTES; }

}  // namespace boxtest
