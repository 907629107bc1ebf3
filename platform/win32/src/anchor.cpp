// placeholder so the library has a translation unit
#include <windows.h>
namespace vandu_win32_anchor { int anchor = 0; }
