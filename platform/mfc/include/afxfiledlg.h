// The system's file dialogs: GetOpenFileName and GetSaveFileName (a window
// with the file's path, as the user types or pastes it, and OK/Cancel), and
// the class library's CFileDialog with its hook window: the dialog's frame
// is the system's dialog, the CFileDialog object is a hidden child of it
// (the hook window) that hears the dialog's set-up and messages sent to it.
#pragma once
#include "afxwin.h"

#define OFN_READONLY 0x00000001
#define OFN_OVERWRITEPROMPT 0x00000002
#define OFN_HIDEREADONLY 0x00000004
#define OFN_NOCHANGEDIR 0x00000008
#define OFN_ENABLEHOOK 0x00000020
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000
#define OFN_EXPLORER 0x00080000
#define OFN_NODEREFERENCELINKS 0x00100000
#define CDN_FIRST (0U - 601U)
#define CDN_INITDONE (CDN_FIRST - 0)

typedef struct tagOFNA {
  DWORD lStructSize;
  HWND hwndOwner;
  LPCSTR lpstrFilter;  // pairs of NUL-ended texts, or "text|pattern|...||" for CFileDialog
  LPSTR lpstrFile;     // in: initial name; out: the chosen path
  DWORD nMaxFile;
  LPSTR lpstrFileTitle;  // out: the name without its folder
  DWORD nMaxFileTitle;
  LPCSTR lpstrInitialDir;
  LPCSTR lpstrTitle;
  DWORD Flags;
  LPCSTR lpstrDefExt;
} OPENFILENAMEA, *LPOPENFILENAMEA, OPENFILENAME;

BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn);
BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn);
// The id of the file-name edit of the file dialogs.
inline constexpr int kFileDialogPathEditId = 0x0480;

namespace vandu {
// What a user does in the newest open file dialog (tests): a name typed into
// the file-name field and OK pressed, or Cancel. False without a dialog.
bool FileWindowChoose(const char* typed);
bool FileWindowCancel();
}  // namespace vandu

class CFileDialog : public CDialog {
 public:
  // `filter` is in the class library's form: "Text (*.txt)|*.txt||".
  CFileDialog(BOOL open, LPCSTR defaultExt = nullptr, LPCSTR fileName = nullptr,
              DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCSTR filter = nullptr, CWnd* parent = nullptr);
  ~CFileDialog() override;
  INT_PTR DoModal() override;
  CString GetPathName() const { return path_; }
  CString GetFileName() const;
  CString GetFileExt() const;
  // The name without its folder and extension.
  CString GetFileTitle() const;
  // The dialog's frame: the system dialog window that the hook window sits in.
  CWnd* Frame() const { return frame_; }
  // The dialog is up (CDN_INITDONE): the hook window and the frame exist.
  virtual void OnInitDone() {}
  OPENFILENAME m_ofn{};

  // The open file dialogs, newest last (tests find them here), and what a
  // user does in one: a file name chosen (a Windows path) or the dialog
  // cancelled.
  static CFileDialog* Open();
  void Choose(LPCSTR windowsPath);
  void Cancel();

 private:
  BOOL open_;
  CString defaultExt_, file_, filter_, initialDir_, title_, path_;
  CWnd* frame_ = nullptr;
  void* qt_ = nullptr;
  int result_ = IDCANCEL;
};
