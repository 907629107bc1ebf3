// Files dropped from other programs (WM_DROPFILES) and the shell's dropped-file
// list (DROPFILES: a 20-byte header, then ANSI paths each ended by a NUL, then
// one more NUL).
#pragma once
#include <string>
#include <vector>

#include "afxwin.h"
#include "shlobj.h"

#define WS_EX_ACCEPTFILES 0x00000010

// A window that accepts files gets WM_DROPFILES (wParam: the HDROP, a global
// memory block the window frees with DragFinish) when files are dropped on it.
void DragAcceptFiles(HWND hwnd, BOOL accept);

namespace vandu {
// The DROPFILES block of the paths; its bytes are the HDROP's memory.
std::vector<BYTE> DropFilesBlock(const std::vector<std::string>& gbkPaths);
HDROP MakeDrop(const std::vector<std::string>& gbkPaths);
}  // namespace vandu
