// Tests: a fresh machine root for the test program, removed when it ends.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vandu::test {

struct FreshMachine {
  std::string root;
  explicit FreshMachine(const char* prefix) {
    std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(t.data())) {
      root = t;
      setenv("VANDU_MACHINE", t.c_str(), 1);
    }
  }
  ~FreshMachine() {
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
};

}  // namespace vandu::test
