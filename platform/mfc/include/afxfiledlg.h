// The system's file dialogs (GetOpenFileName, GetSaveFileName) and the class
// library's CFileDialog over them: a window with the file's path, as the user
// types or pastes it, and OK/Cancel.
#pragma once
#include "afxwin.h"

#define OFN_READONLY 0x00000001
#define OFN_OVERWRITEPROMPT 0x00000002
#define OFN_HIDEREADONLY 0x00000004
#define OFN_NODEREFERENCELINKS 0x00100000
#define OFN_FILEMUSTEXIST 0x00001000
#define OFN_PATHMUSTEXIST 0x00000800

typedef struct tagOFNA {
  DWORD lStructSize;
  HWND hwndOwner;
  LPCSTR lpstrFilter;  // pairs of NUL-ended texts, ended by one more NUL
  LPSTR lpstrFile;     // in: initial name; out: the chosen path
  DWORD nMaxFile;
  LPSTR lpstrFileTitle;  // out: the name without its folder
  DWORD nMaxFileTitle;
  LPCSTR lpstrTitle;
  DWORD Flags;
  LPCSTR lpstrDefExt;
} OPENFILENAMEA, *LPOPENFILENAMEA;

BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn);
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn);
inline constexpr int kFileDialogPathEditId = 0x0480;

class CFileDialog {
 public:
  // filter: "text|pattern|...||" as the class library takes it.
  CFileDialog(BOOL open, LPCSTR defExt = nullptr, LPCSTR fileName = nullptr, DWORD flags = 0, LPCSTR filter = nullptr,
              CWnd* parent = nullptr);
  INT_PTR DoModal();
  CString GetPathName() const { return path_; }
  CString GetFileTitle() const;
  CString GetFileName() const;
  OPENFILENAMEA m_ofn{};

 private:
  BOOL open_;
  CString defExt_, filter_, title_, path_;
  char file_[MAX_PATH] = {};
};
