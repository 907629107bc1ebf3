// OutputDebugString: one line per call appended to the machine's debug log.
#include "win32/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "sync_internal.h"
#include "win32/machine.h"

namespace {

void Append(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  line += '\n';
  static std::atomic<int> cached{-1};
  int fd = cached.load();
  if (fd < 0) {
    // A machine whose root is not laid out yet gets it now.
    vandu::MakePrivateFolders(vandu::MachineRoot());
    fd = ::open(vandu::MachinePath("debug.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    int expected = -1;
    if (!cached.compare_exchange_strong(expected, fd)) {
      ::close(fd);
      fd = expected;
    }
  }
  // One write per line: O_APPEND keeps lines whole across processes.
  ssize_t w = ::write(fd, line.data(), line.size());
  (void)w;
}

}  // namespace

void OutputDebugStringA(LPCSTR text) {
  if (text) Append(vandu::NameFromAnsi(text));
}

void OutputDebugStringW(LPCWSTR text) {
  if (text) Append(vandu::NameFromWide(text));
}
