#include "win32/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "sync_internal.h"
#include "win32/machine.h"

namespace {

void Append(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  line += '\n';
  static const int fd = ::open(vandu::MachinePath("debug.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                               0644);
  if (fd < 0) return;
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
