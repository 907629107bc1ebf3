// Files dropped from other programs (WM_DROPFILES) and the shell's dropped-file
// list (DROPFILES: a 20-byte header, then ANSI paths each ended by a NUL, then
// one more NUL).
#pragma once
#include <string>
#include <vector>

#include "afxwin.h"

typedef struct HDROP__* HDROP;
#define WS_EX_ACCEPTFILES 0x00000010

#pragma pack(push, 1)
struct DROPFILES {
  DWORD pFiles;  // offset of the list
  LONG x, y;
  BOOL fNC;
  BOOL fWide;
};
#pragma pack(pop)
static_assert(sizeof(DROPFILES) == 20);

// A window that accepts files gets WM_DROPFILES (wParam: the HDROP) when
// files are dropped on it.
void DragAcceptFiles(HWND hwnd, BOOL accept);
// index 0xFFFFFFFF: the count; else copies the path (size includes the NUL)
// and answers its length.
UINT DragQueryFileA(HDROP drop, UINT index, LPSTR file, UINT size);
void DragFinish(HDROP drop);

namespace vandu {
// The DROPFILES block of the paths; its bytes are the HDROP's memory.
std::vector<BYTE> DropFilesBlock(const std::vector<std::string>& gbkPaths);
HDROP MakeDrop(const std::vector<std::string>& gbkPaths);
}  // namespace vandu
