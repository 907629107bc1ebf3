// Shell extension interfaces, data objects with dropped-file lists, and the
// shell's file operations.
#pragma once
#include "objbase.h"
#include "win32/global.h"

// ---- data objects ----
typedef WORD CLIPFORMAT;
#define CF_TEXT 1
#define CF_HDROP 15
#define DVASPECT_CONTENT 1
#define TYMED_NULL 0
#define TYMED_HGLOBAL 1
#define DV_E_FORMATETC ((HRESULT)0x80040064L)
#define DV_E_TYMED ((HRESULT)0x80040069L)
#define OLE_E_ADVISENOTSUPPORTED ((HRESULT)0x80040003L)

typedef struct tagFORMATETC {
  CLIPFORMAT cfFormat;
  void* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
} FORMATETC, *LPFORMATETC;

typedef struct tagSTGMEDIUM {
  DWORD tymed;
  union {
    HGLOBAL hGlobal;
    LPOLESTR lpszFileName;
  };
  IUnknown* pUnkForRelease;
} STGMEDIUM, *LPSTGMEDIUM;

void ReleaseStgMedium(STGMEDIUM* medium);

struct IDataObject : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD direction, void** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC* format, DWORD flags, void* sink, DWORD* connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE DUnadvise(DWORD connection) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumDAdvise(void** out) = 0;
};
typedef IDataObject* LPDATAOBJECT;
extern "C" const IID IID_IDataObject;

// ---- dropped-file lists (CF_HDROP) ----
typedef HANDLE HDROP;
#pragma pack(push, 1)
typedef struct _DROPFILES {
  DWORD pFiles;  // offset of the file list from the start of this record
  POINT pt;
  BOOL fNC;
  BOOL fWide;
} DROPFILES, *LPDROPFILES;
#pragma pack(pop)
static_assert(sizeof(DROPFILES) == 20);
// With index 0xFFFFFFFF the number of files; otherwise the length of file
// `index` (without the zero), copied into the buffer when one is given.
UINT DragQueryFileW(HDROP drop, UINT index, LPWSTR buffer, UINT size);
UINT DragQueryFileA(HDROP drop, UINT index, LPSTR buffer, UINT size);
void DragFinish(HDROP drop);

// ---- icon overlays ----
#define ISIOI_ICONFILE 0x00000001
#define ISIOI_ICONINDEX 0x00000002
struct IShellIconOverlayIdentifier : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE IsMemberOf(LPCWSTR path, DWORD attributes) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetOverlayInfo(LPWSTR iconFile, int size, int* index, DWORD* flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPriority(int* priority) = 0;
};
extern "C" const IID IID_IShellIconOverlayIdentifier;

// ---- item lists and the folder browser ----
// The item list of a file-system folder is its path (ANSI, or UTF-16 from
// the W form), allocated with CoTaskMemAlloc.
typedef struct _ITEMIDLIST ITEMIDLIST;
typedef ITEMIDLIST* LPITEMIDLIST;
typedef const ITEMIDLIST* LPCITEMIDLIST;
typedef int(CALLBACK* BFFCALLBACK)(HWND hwnd, UINT msg, LPARAM lParam, LPARAM data);

#define BIF_RETURNONLYFSDIRS 0x0001
#define BFFM_INITIALIZED 1
#define BFFM_SELCHANGED 2
#define BFFM_SETSELECTIONA (WM_USER + 102)
#define BFFM_SETSELECTIONW (WM_USER + 103)

typedef struct _browseinfoA {
  HWND hwndOwner;
  LPCITEMIDLIST pidlRoot;
  LPSTR pszDisplayName;  // out: the chosen folder's name, MAX_PATH characters
  LPCSTR lpszTitle;
  UINT ulFlags;
  BFFCALLBACK lpfn;
  LPARAM lParam;
  int iImage;
  // Not in the shell's record: a start folder selected at initialisation
  // without a callback.
  LPCSTR initialFolder;
} BROWSEINFOA, *LPBROWSEINFOA;
typedef struct _browseinfoW {
  HWND hwndOwner;
  LPCITEMIDLIST pidlRoot;
  LPWSTR pszDisplayName;
  LPCWSTR lpszTitle;
  UINT ulFlags;
  BFFCALLBACK lpfn;
  LPARAM lParam;
  int iImage;
  LPCWSTR initialFolder;
} BROWSEINFOW, *LPBROWSEINFOW;

// Modal: the drives, then the folders of the folder shown, in a list (a
// click selects a folder, a double click opens it, ".." goes up, the wheel
// scrolls), the selected path in an edit that may also be typed into, OK
// and Cancel; OK takes only an existing folder (a missing one is told in a
// message box); 新建文件夹 makes a folder in the one shown and lets the user
// name it. Answers the chosen folder or nullptr.
LPITEMIDLIST SHBrowseForFolderA(LPBROWSEINFOA bi);
LPITEMIDLIST SHBrowseForFolderW(LPBROWSEINFOW bi);
BOOL SHGetPathFromIDListA(LPCITEMIDLIST pidl, LPSTR path);
BOOL SHGetPathFromIDListW(LPCITEMIDLIST pidl, LPWSTR path);
// Control ids of the browser's window.
inline constexpr int kBrowsePathEditId = 0x3744;
inline constexpr int kBrowseFolderListId = 0x3741;
inline constexpr int kBrowseNewFolderId = 0x3746;

// ---- context menus ----
struct IShellExtInit : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Initialize(LPCITEMIDLIST folder, IDataObject* data, HKEY progId) = 0;
};
extern "C" const IID IID_IShellExtInit;

#define CMF_NORMAL 0x00000000
#define CMF_DEFAULTONLY 0x00000001
#define CMF_VERBSONLY 0x00000002
#define CMF_EXPLORE 0x00000004
#define GCS_VERBA 0x00000000
#define GCS_HELPTEXTA 0x00000001
#define GCS_VALIDATEA 0x00000002
#define GCS_UNICODE 0x00000004
#define GCS_VERBW 0x00000004
#define GCS_HELPTEXTW 0x00000005
#define GCS_VALIDATEW 0x00000006

typedef struct _CMINVOKECOMMANDINFO {
  DWORD cbSize;
  DWORD fMask;
  HWND hwnd;
  LPCSTR lpVerb;  // a command offset in its low word when the high word is 0
  LPCSTR lpParameters;
  LPCSTR lpDirectory;
  int nShow;
  DWORD dwHotKey;
  HANDLE hIcon;
} CMINVOKECOMMANDINFO, *LPCMINVOKECOMMANDINFO;

struct IContextMenu : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryContextMenu(HMENU menu, UINT index, UINT first, UINT last, UINT flags) = 0;
  virtual HRESULT STDMETHODCALLTYPE InvokeCommand(CMINVOKECOMMANDINFO* info) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCommandString(UINT_PTR command, UINT type, UINT* reserved, LPSTR name,
                                                     UINT size) = 0;
};
extern "C" const IID IID_IContextMenu;

// ---- file operations ----
#define FO_MOVE 0x0001
#define FO_COPY 0x0002
#define FO_DELETE 0x0003
#define FO_RENAME 0x0004
#define FOF_MULTIDESTFILES 0x0001
#define FOF_SILENT 0x0004
#define FOF_RENAMEONCOLLISION 0x0008
#define FOF_NOCONFIRMATION 0x0010
#define FOF_ALLOWUNDO 0x0040
#define FOF_FILESONLY 0x0080
#define FOF_NOCONFIRMMKDIR 0x0200
#define FOF_NOERRORUI 0x0400
typedef WORD FILEOP_FLAGS;

typedef struct _SHFILEOPSTRUCTW {
  HWND hwnd;
  UINT wFunc;
  LPCWSTR pFrom;  // zero-separated list ended by a second zero
  LPCWSTR pTo;
  FILEOP_FLAGS fFlags;
  BOOL fAnyOperationsAborted;
  LPVOID hNameMappings;
  LPCWSTR lpszProgressTitle;
} SHFILEOPSTRUCTW, *LPSHFILEOPSTRUCTW;

// Copies, moves or deletes files and whole folders. An item of the target
// that exists is replaced only with FOF_NOCONFIRMATION or when the user
// agrees (a question through the confirmation hook below); 0 on success,
// else the error of the first item that failed.
int SHFileOperationW(LPSHFILEOPSTRUCTW op);

namespace vandu {
// Answers the shell's "replace?" question of SHFileOperationW for `target`
// (UTF-16 Windows path): true replaces, false skips. Unset: replaces.
void SetFileOperationConfirm(BOOL (*confirm)(LPCWSTR target));
}  // namespace vandu
