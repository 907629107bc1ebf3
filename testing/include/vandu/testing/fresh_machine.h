// Tests: a fresh machine root for the test program, removed when it ends;
// a booted one whose host is stopped (and has ended) before the removal.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "vandu/testing/program_folder.h"
#include "vandu/testing/remove_tree.h"
#include "win32/hostcall.h"

namespace vandu::test {

struct FreshMachine {
  std::string root;
  explicit FreshMachine(const char* prefix) {
    std::string t = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(t.data())) {
      root = t;
      setenv("VANDU_MACHINE", t.c_str(), 1);
      UseOwnProgramFolder(root);
    }
  }
  ~FreshMachine() {
    if (!root.empty()) RemoveTree(root);
  }
};

struct BootedMachine : FreshMachine {
  bool booted = false;
  explicit BootedMachine(const char* prefix) : FreshMachine(prefix) {
    booted = !root.empty() && vandu::hostcall::EnsureHost();
  }
  ~BootedMachine() {
    if (booted) vandu::hostcall::StopHost();
  }
};

}  // namespace vandu::test
