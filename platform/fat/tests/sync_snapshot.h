// What a host file held each time it was synced: the bytes a power loss
// right after the sync would leave on the disk. Included by one source of a
// test program, whose fdatasync it replaces.
#pragma once
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace fattest {

struct SyncSnapshots {
  std::mutex mu;
  std::string target;  // the host path whose syncs are kept
  int syncs = 0;
  std::string bytes;  // the file as of its last sync
};

inline SyncSnapshots& Snapshots() {
  static SyncSnapshots s;
  return s;
}

}  // namespace fattest

extern "C" int fdatasync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fdatasync"));
  char link[4096];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
  fattest::SyncSnapshots& s = fattest::Snapshots();
  std::lock_guard<std::mutex> lock(s.mu);
  if (n > 0 && !s.target.empty() && std::string(link, size_t(n)) == s.target) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
      s.bytes.assign(size_t(st.st_size), '\0');
      if (pread(fd, s.bytes.data(), s.bytes.size(), 0) != st.st_size) s.bytes.clear();
    }
    ++s.syncs;
  }
  return real(fd);
}
