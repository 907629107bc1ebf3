// The resource compiler's input: any script, compiled into a C++ source.
// A script it refuses ends the compile with an error, not the program.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#define VANDU_RC_FAIL_THROWS 1
#define main vandu_rc_main
#include "../platform/mfc/rc/rc.cpp"
#undef main

namespace {
std::string g_dir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/vandu-fuzz-rc-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string script = g_dir + "/in.rc", out = g_dir + "/out.cpp";
  FILE* f = std::fopen(script.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  char* argv[] = {const_cast<char*>("vandu_rc"), script.data(), out.data(), nullptr};
  try {
    vandu_rc_main(3, argv);
  } catch (const RcFailure&) {}
  return 0;
}
