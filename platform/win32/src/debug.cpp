// OutputDebugString: one line per call appended to the machine's debug log.
#include "win32/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "sync_internal.h"
#include "win32/hostfile.h"
#include "win32/machine.h"

namespace {

namespace hf = vandu::hostfile;

// A line the host left torn (a short write): the next starts on a line of its own.
std::atomic<bool> g_torn{false};

// A write that fails loses its line; the caller goes on.
void Append(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  line += '\n';
  static std::atomic<int> cached{-1};
  int fd = cached.load();
  if (fd < 0) {
    // A machine whose root is not laid out yet gets it now.
    vandu::MakePrivateFolders(vandu::MachineRoot());
    if (hf::Open(vandu::MachinePath("debug.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600, &fd)) return;
    int expected = -1;
    if (!cached.compare_exchange_strong(expected, fd)) {
      hf::Close(fd);
      fd = expected;
    }
  }
  const bool torn = g_torn.exchange(false);
  if (torn) line.insert(line.begin(), '\n');
  // One write per line: O_APPEND keeps lines whole across processes.
  size_t done = 0;
  hf::Write(fd, line.data(), line.size(), -1, &done);
  if (done < line.size() && (done > 0 || torn)) g_torn = true;
}

}  // namespace

void OutputDebugStringA(LPCSTR text) {
  if (text) Append(vandu::NameFromAnsi(text));
}

void OutputDebugStringW(LPCWSTR text) {
  if (text) Append(vandu::NameFromWide(text));
}
