// DebugTrace: the service's formatted trace lines, tagged with the thread id, to the debug log.
#include "DebugTrace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "win32/debug.h"
#include "win32/sync.h"

void DebugTrace(const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  std::string full(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(full.data(), full.size(), format, again);
  va_end(again);
  full.resize(static_cast<size_t>(n));
  if (full.size() > 255) full.resize(255);

  char line[256];
  std::snprintf(line, sizeof line, "<id:0x%x>,%s", static_cast<unsigned>(GetCurrentThreadId()), full.c_str());
  OutputDebugStringA(line);
}
