// Trace lines in the machine's debug log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DebugTrace.h"
#include "win32/sync.h"

namespace {

std::filesystem::path Root() {
  static const std::filesystem::path root = [] {
    auto p = std::filesystem::temp_directory_path() / ("trace-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    ::setenv("VANDU_MACHINE", p.c_str(), 1);
    return p;
  }();
  return root;
}

std::vector<std::string> LogLines() {
  std::ifstream f(Root() / "debug.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(f, l);) lines.push_back(l);
  return lines;
}

TEST(DebugTrace, WritesThreadIdAndTextCutTo255) {
  Root();
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "<id:0x%x>,", static_cast<unsigned>(GetCurrentThreadId()));

  DebugTrace("(****)CKeyService::SetOccupied %s.\n", "TRUE");
  DebugTrace("%s\n", std::string(300, 'x').c_str());
  DebugTrace("%s", std::string(250, 'y').c_str());

  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(prefix) + "(****)CKeyService::SetOccupied TRUE.");
  // The whole line is at most 255 characters: the prefix takes its share.
  EXPECT_EQ(lines[1], std::string(prefix) + std::string(255 - std::strlen(prefix), 'x'));
  EXPECT_EQ(lines[2].size(), 255u);
  std::error_code ec;
  std::filesystem::remove_all(Root(), ec);
}

}  // namespace
