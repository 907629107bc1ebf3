// _stricmp and _strnicmp: byte compares with ASCII letters folded.
#include "win32/crtstring.h"

namespace {
// Compares unsigned bytes with only ASCII capitals folded, to lower case, so '_' sorts before
// letters. _stricmp passes the largest count, leaving the terminator to end the loop.
unsigned Fold(char c) {
  unsigned u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
}
}  // namespace

int _strnicmp(const char* a, const char* b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const unsigned x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
  return 0;
}

int _stricmp(const char* a, const char* b) { return _strnicmp(a, b, static_cast<size_t>(-1)); }
