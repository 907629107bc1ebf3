// The shell's file information (SHGetFileInfo): the system's small icons
// and the type names of files and folders, by name and attributes.
#pragma once
#include "afxwin.h"

#define SHGFI_SMALLICON 0x000000001
#define SHGFI_USEFILEATTRIBUTES 0x000000010
#define SHGFI_TYPENAME 0x000000400
#define SHGFI_SYSICONINDEX 0x000004000

typedef struct _SHFILEINFOA {
  HICON hIcon;
  int iIcon;
  DWORD dwAttributes;
  char szDisplayName[260];
  char szTypeName[80];
} SHFILEINFOA;

// With SHGFI_SYSICONINDEX answers the system's image list (a CImageList*
// that stays the system's: detach it, never delete it) and sets iIcon; with
// SHGFI_TYPENAME sets the type name (GBK). With SHGFI_USEFILEATTRIBUTES the
// disk is not touched: `attributes` decides folder or file, the name's
// extension the type. 0 on failure.
DWORD_PTR SHGetFileInfoA(LPCSTR path, DWORD attributes, SHFILEINFOA* info, UINT size, UINT flags);
