// A file-open dialog that keeps the user inside the folder it starts in.
#pragma once
#include "RemoteService.h"
#include "afxfiledlg.h"
#include "afxwin.h"

class CFixedFileDialog : public CFileDialog {
 public:
  CFixedFileDialog(IRemoteServiceStub* registry, BOOL open, LPCSTR defaultExt, LPCSTR fileName, DWORD flags,
                   LPCSTR filter, CWnd* parent);
  // IDOK only for a file inside the starting folder (m_ofn.lpstrInitialDir):
  // a path typed into another folder counts as cancelled.
  INT_PTR DoModal() override;
  void OnInitDone() override;
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

 private:
  IRemoteServiceStub* registry_;
  bool registered_ = false;
};
