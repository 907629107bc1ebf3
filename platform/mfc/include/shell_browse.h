// The shell's folder browser (SHBrowseForFolder), for file-system folders.
#pragma once
#include "afxwin.h"

typedef struct _ITEMIDLIST* LPITEMIDLIST;
typedef const struct _ITEMIDLIST* LPCITEMIDLIST;
typedef int(CALLBACK* BFFCALLBACK)(HWND hwnd, UINT msg, LPARAM lParam, LPARAM data);

#define BIF_RETURNONLYFSDIRS 0x0001
#define BFFM_INITIALIZED 1
#define BFFM_SETSELECTIONA (WM_USER + 102)

typedef struct _browseinfoA {
  HWND hwndOwner;
  LPCITEMIDLIST pidlRoot;
  LPSTR pszDisplayName;
  LPCSTR lpszTitle;
  UINT ulFlags;
  BFFCALLBACK lpfn;
  LPARAM lParam;
  int iImage;
  // Not in the shell's record: a start folder selected at initialisation
  // without a callback.
  LPCSTR initialFolder;
} BROWSEINFOA, *LPBROWSEINFOA;

// Modal; answers the chosen folder (free with CoTaskMemFree) or nullptr.
// The window: a path edit (id 0x3744) and OK/Cancel; OK takes only an
// existing folder.
LPITEMIDLIST SHBrowseForFolderA(LPBROWSEINFOA bi);
BOOL SHGetPathFromIDListA(LPCITEMIDLIST pidl, LPSTR path);
void CoTaskMemFree(void* p);
inline constexpr int kBrowsePathEditId = 0x3744;
