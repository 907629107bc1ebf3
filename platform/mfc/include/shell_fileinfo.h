// The shell's file information: type names and icons of files and folders by
// their extension and attributes, and the system image lists that hold the
// icons (one of large, one of small icons; an item's icon has the same index
// in both).
#pragma once
#include "afxwin.h"
#include "win32/shellapi.h"

typedef struct _IMAGELIST* HIMAGELIST;

#define SHGFI_LARGEICON 0x000000
#define SHGFI_SMALLICON 0x000001
#define SHGFI_OPENICON 0x000002
#define SHGFI_USEFILEATTRIBUTES 0x000010
#define SHGFI_ICON 0x000100
#define SHGFI_DISPLAYNAME 0x000200
#define SHGFI_TYPENAME 0x000400
#define SHGFI_ATTRIBUTES 0x000800
#define SHGFI_SYSICONINDEX 0x004000

typedef struct _SHFILEINFOA {
  HICON hIcon;  // the caller's, freed with DestroyIcon
  int iIcon;    // index in the system image lists
  DWORD dwAttributes;
  CHAR szDisplayName[MAX_PATH];
  CHAR szTypeName[80];
} SHFILEINFOA;
typedef struct _SHFILEINFOW {
  HICON hIcon;
  int iIcon;
  DWORD dwAttributes;
  WCHAR szDisplayName[MAX_PATH];
  WCHAR szTypeName[80];
} SHFILEINFOW;

// With SHGFI_USEFILEATTRIBUTES the path need not exist: `attributes` says
// whether it is a folder. The type name is the registered type's name
// (HKCR\.ext -> type -> its default value), else "EXT 文件", "文件" without
// an extension, "文件夹" for folders; the icon is the type's DefaultIcon
// ("module,index"), else the system's own picture of a document, program
// or folder. Answers the system image list with SHGFI_SYSICONINDEX, else
// non-zero; 0 when the item cannot be found.
DWORD_PTR SHGetFileInfoA(LPCSTR path, DWORD attributes, SHFILEINFOA* info, UINT size, UINT flags);
DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD attributes, SHFILEINFOW* info, UINT size, UINT flags);

int ImageList_GetImageCount(HIMAGELIST list);
HICON ImageList_GetIcon(HIMAGELIST list, int index, UINT flags);
// The class library's object of a list handle (the system lists included).
CImageList* ImageListFromHandle(HIMAGELIST list);
