// The console's file dialog that closes when the key leaves, and the key
// identity backup that saves through it.
#pragma once
#include <functional>

#include "RemoteService.h"
#include "afxwin.h"

class CVanduFileDialog : public CFileDialog {
 public:
  CVanduFileDialog(IRemoteService* service, BOOL open, LPCSTR defaultExt, LPCSTR fileName, DWORD flags, LPCSTR filter,
                   CWnd* parent);
  void OnInitDone() override;
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  IRemoteServiceStub* registry_;
};

// Saves the key's backup record to a ".key" file the user chooses; keys of
// version 2 and above ask how the record is protected. `hide` hides the main
// window to the tray.
void BackupIdentityInfo(IRemoteService* service, CWnd* parent, const std::function<void()>& hide);
