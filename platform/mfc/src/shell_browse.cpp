// The folder browser: a small window with the folder's path, as the user
// types or pastes it, and OK/Cancel.
#include "shell_browse.h"

#include "path_window.h"

#include <cstdlib>
#include <cstring>

#include <win32/codepage.h>
#include <win32/files.h>

LPITEMIDLIST SHBrowseForFolderA(LPBROWSEINFOA bi) {
  vandu::PathWindowSpec spec;
  spec.owner = bi && bi->hwndOwner ? CWnd::FromHandle(bi->hwndOwner) : nullptr;
  spec.className = "BrowseForFolder";
  spec.title = vandu::Utf8ToGbk("浏览文件夹");
  spec.note = bi && bi->lpszTitle ? bi->lpszTitle : "";
  spec.okText = vandu::Utf8ToGbk("确定");
  spec.editId = kBrowsePathEditId;
  spec.initial = bi && bi->initialFolder ? bi->initialFolder : "";
  spec.accept = [](HWND, CString& p) {
    while (p.GetLength() > 3 && (p.Right(1) == "\\" || p.Right(1) == "/")) p = p.Left(p.GetLength() - 1);
    DWORD a = GetFileAttributesA(p);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
  };
  spec.created = [bi](HWND w) {
    if (bi && bi->lpfn) bi->lpfn(w, BFFM_INITIALIZED, 0, bi->lParam);
  };
  CString chosen;
  if (!vandu::RunPathWindow(spec, &chosen)) return nullptr;
  // The "item list" of a file-system folder is its path.
  char* copy = static_cast<char*>(std::malloc(chosen.GetLength() + 1));
  std::memcpy(copy, static_cast<LPCSTR>(chosen), chosen.GetLength() + 1);
  return reinterpret_cast<LPITEMIDLIST>(copy);
}

BOOL SHGetPathFromIDListA(LPCITEMIDLIST pidl, LPSTR path) {
  if (!pidl || !path) return FALSE;
  const char* p = reinterpret_cast<const char*>(pidl);
  size_t n = std::strlen(p);
  if (n >= MAX_PATH) return FALSE;
  std::memcpy(path, p, n + 1);
  return TRUE;
}

void CoTaskMemFree(void* p) { std::free(p); }
