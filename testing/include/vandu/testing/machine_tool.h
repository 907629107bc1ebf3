// The machine tool run from a test: its output (errors included, without
// the last line end) and exit status.
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string Tool(const std::string& args, int* status = nullptr) {
  std::string cmd = std::string(std::getenv("VANDU_BUILD_DIR")) + "/bin/vmachine " + args + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[512];
  for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = p ? ::pclose(p) : -1;
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
