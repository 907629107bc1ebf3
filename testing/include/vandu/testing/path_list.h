// The host's list of device paths, reduced to a vector, for tests that
// enter providers as the service does.
#pragma once
#include <string>
#include <vector>

#include "KeyPlugin.h"

class PathList final : public DEVICE_PATH_LIST {
 public:
  int Count() override { return static_cast<int>(paths.size()); }
  int Add(const char* path) override {
    paths.emplace_back(path);
    return 1;
  }
  void RemoveAll() override { paths.clear(); }
  const char* GetAt(int i) override { return paths.at(static_cast<size_t>(i)).c_str(); }
  void RemoveAt(int i, int n) override { paths.erase(paths.begin() + i, paths.begin() + i + n); }
  std::vector<std::string> paths;
};
