// The client of the file-hiding driver "\\.\FileHide", and the console's
// pass that asks it to hide what it hides on every fixed disk.
#pragma once
#include "RemoteService.h"
#include "afxwin.h"

#define FILEHIDE_HIDE_DRIVE 0x83000040u
// The main window's timer of the repeated pass, its period and how often a
// failed pass is repeated.
#define TIMER_HIDE_DRIVES 7
#define HIDE_DRIVES_PERIOD_MS 20000
#define HIDE_DRIVES_REPEATS 19

class CFileHide {
 public:
  CFileHide();
  ~CFileHide() { Close(); }
  CFileHide(const CFileHide&) = delete;
  CFileHide& operator=(const CFileHide&) = delete;
  void Close();
  // FALSE when the device is not open or the driver did not hide the drive.
  BOOL HideDrive(DWORD drive);
  BOOL m_bIsOpen = FALSE;

 private:
  HANDLE m_handle = INVALID_HANDLE_VALUE;
};

// One pass; when it fails and fewer than 19 repeats ran, timer 7 of `main`
// is started. `failures` is the program's counter of failed passes.
BOOL HideDrives(IRemoteService* service, CWnd* main, int* failures);
