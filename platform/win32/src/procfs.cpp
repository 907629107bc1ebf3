// Error-returning reads of /proc (see win32/procfs.h).
#include "win32/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace vandu::procfs {
namespace {

bool Number(const char* name, uint32_t* out) {
  if (!*name) return false;
  uint64_t v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// Lists directory `fd` (taken over), calling fn with each entry's name.
int ForEachEntry(int fd, const std::function<bool(int dirFd, const char* name)>& fn) {
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  int result = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      result = errno;
      break;
    }
    if (e->d_name[0] == '.') continue;
    if (!fn(::dirfd(d), e->d_name)) break;
  }
  ::closedir(d);
  return result;
}

}  // namespace

int Read(const std::string& path, std::string* out, size_t limit) {
  out->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[4096];
  int result = 0;
  while (out->size() < limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = errno;
      break;
    }
    if (n == 0) break;
    out->append(buf, std::min(static_cast<size_t>(n), limit - out->size()));
  }
  ::close(fd);
  if (result) out->clear();
  return result;
}

int ReadOf(uint32_t pid, const char* name, std::string* out, size_t limit) {
  return Read("/proc/" + std::to_string(pid) + "/" + name, out, limit);
}

int OwnerOf(uint32_t pid, uint32_t* uid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return errno;
  *uid = static_cast<uint32_t>(st.st_uid);
  return 0;
}

int ForEachProcess(const std::function<bool(uint32_t pid)>& fn) {
  return ForEachEntry(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC), [&](int, const char* name) {
    uint32_t pid = 0;
    return !Number(name, &pid) || fn(pid);
  });
}

int ForEachThread(uint32_t pid, const std::function<bool(uint32_t tid)>& fn) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  return ForEachEntry(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), [&](int, const char* name) {
    uint32_t tid = 0;
    return !Number(name, &tid) || fn(tid);
  });
}

int ForEachFdTarget(uint32_t pid, const std::function<bool(std::string_view target)>& fn) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  return ForEachEntry(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), [&](int dirFd, const char* name) {
    char target[256];
    const ssize_t n = ::readlinkat(dirFd, name, target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return true;  // closed meanwhile, or no socket
    return fn(std::string_view(target, static_cast<size_t>(n)));
  });
}

}  // namespace vandu::procfs
