// Runs a piece of a whole-program benchmark in a child process and reports
// its wall time, CPU time and peak memory (from wait4).
#pragma once
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace bench {

struct Usage {
  double wall = 0, cpu = 0;
  long maxKb = 0;
  bool ok = false;
};

// childWork's result is the child's exit status (0 = good).
inline Usage Measure(const std::function<int()>& childWork) {
  Usage u;
  auto t0 = std::chrono::steady_clock::now();
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) _exit(childWork());
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  u.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  u.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  u.maxKb = ru.ru_maxrss;
  u.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return u;
}

inline Usage Shell(const std::string& command) {
  return Measure([&] {
    execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
    return 127;
  });
}

// Bytes of a file, or of every file below a folder.
inline uint64_t TreeBytes(const std::filesystem::path& p) {
  uint64_t total = 0;
  std::error_code ec;
  if (std::filesystem::is_regular_file(p, ec)) return std::filesystem::file_size(p, ec);
  for (auto& e : std::filesystem::recursive_directory_iterator(p, ec))
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  return total;
}

}  // namespace bench
