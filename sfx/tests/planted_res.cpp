// A library that someone left beside a downloaded self-extracting program
// under the name of the stub's resource library: loaded, it leaves a mark.
#include <windows.h>

namespace {

struct Mark {
  Mark() {
    HANDLE h = CreateFileA("C:\\planted-library-ran.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
} mark;

}  // namespace
