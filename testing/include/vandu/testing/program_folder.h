// Tests: each machine has a program folder of its own, so that what its
// programs write beside themselves (preferences, account lists) stays with
// that machine instead of reaching the other tests' machines.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vandu::test {

// Makes `root`/program the machine's program folder, its programs and help
// linked to the build's (copied where a link cannot be made) and nothing
// else: files a program left in the build's folder stay behind.
inline bool UseOwnProgramFolder(const std::string& root) {
  namespace fs = std::filesystem;
  const char* build = std::getenv("VANDU_BUILD_DIR");
  if (!build) return false;
  const fs::path program = fs::path(root) / "program";
  std::error_code ec;
  fs::create_directory(program, ec);
  for (const auto& e : fs::directory_iterator(fs::path(build) / "bin", ec)) {
    if (!e.is_regular_file()) continue;
    const bool runs = (e.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
    if (!runs && e.path().extension() != ".CHM") continue;
    const fs::path to = program / e.path().filename();
    std::error_code linkError;
    fs::create_hard_link(e.path(), to, linkError);
    if (linkError && !fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing, ec)) return false;
  }
  return setenv("VANDU_BIN", program.c_str(), 1) == 0;
}

}  // namespace vandu::test
