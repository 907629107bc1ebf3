// Outside programs run from a test: a command's exit status and everything it
// printed, and the source tree the test's scripts live in.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

namespace fmt_test {

inline std::string Run(const std::string& command, int* status) {
  std::string out;
  FILE* f = popen((command + " 2>&1").c_str(), "r");
  if (!f) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = pclose(f);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// A command's exit status, what it printed thrown away.
inline int Shell(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

// What a command printed on its standard output.
inline std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

inline std::string SourceDir() {
  const char* s = getenv("VANDU_SOURCE_DIR");
  return s ? s : ".";
}

}  // namespace fmt_test
