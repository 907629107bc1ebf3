// A fresh machine root for each test program, removed at exit, and helpers
// for running a piece of a test in a child process.
#pragma once
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace testroot {

inline const std::string& Root() {
  static const std::string root = [] {
    // A test program started by a test (VANDU_TEST_CHILD) works in the
    // machine root its parent gave it.
    const char* given = getenv("VANDU_MACHINE");
    if (getenv("VANDU_TEST_CHILD") && given) return std::string(given);
    char t[] = "/tmp/vandu-files-XXXXXX";
    if (!mkdtemp(t)) std::abort();
    std::string r = std::string(t) + "/machine";
    setenv("VANDU_MACHINE", r.c_str(), 1);
    return r;
  }();
  return root;
}

class Cleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    if (getenv("VANDU_TEST_CHILD")) return;
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(Root()).parent_path(), ec);
  }
};

// Set before any test runs (and before the platform reads VANDU_MACHINE).
inline const bool kInstalled = [] {
  Root();
  ::testing::AddGlobalTestEnvironment(new Cleanup);
  return true;
}();

inline std::string Host(const std::string& rel) { return Root() + "/drives/C/" + rel; }

// Runs fn in a forked child; returns its exit status (fn's result: 0 = good).
inline int InChild(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace testroot
