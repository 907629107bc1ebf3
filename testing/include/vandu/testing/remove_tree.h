// Tests: removing a temporary tree that processes may still write into as
// they end.
#pragma once
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace vandu::test {

// Removes `path` and all under it, again while entries still come and go
// there (a host, driver or program writing as it ends); never throws. False
// when something was still left after the tries.
inline bool RemoveTree(const std::filesystem::path& path) {
  for (int i = 0; i < 100; ++i) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec && !std::filesystem::exists(path, ec) && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace vandu::test
