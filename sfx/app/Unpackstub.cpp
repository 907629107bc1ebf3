// Unpackstub: the program at the front of a self-extracting program. It asks
// for the password, extracts the archive behind its own file into the folder
// beside it named after the program, and tells the result.
#include <win32/files.h>
#include <win32/memory.h>
#include <win32/module.h>

#include <string>

#include "Secret.h"
#include "SelfExtract.h"
#include "Unpackstub.h"
#include "ViewerDialogs.h"
#include "afxwin.h"

namespace {

class CUnpackstubApp : public CWinApp {
 public:
  CUnpackstubApp() : CWinApp("Unpackstub") {}
  BOOL InitInstance() override;

 private:
  void StartExtraction();
  void ExtractThreadProc();

  std::string self_;
  vandu::Secret password_;
  OperationBlock op_;
};

BOOL CUnpackstubApp::InitInstance() {
  // No resource library is loaded: a program that is sent to others runs
  // from whatever folder it was saved in, and a library found there by name
  // would run inside it before the password is asked. Its own resources serve.
  StartExtraction();
  return FALSE;
}

void CUnpackstubApp::StartExtraction() {
  char own[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(nullptr, own, MAX_PATH);
  WIN32_FIND_DATAA fd;
  HANDLE f = n && n < MAX_PATH ? FindFirstFileA(own, &fd) : INVALID_HANDLE_VALUE;
  if (f == INVALID_HANDLE_VALUE) {
    MessageBoxA(nullptr, Text(IDS_NAME_TOO_LONG), Text(IDS_TITLE), MB_OK | MB_ICONERROR);
    return;
  }
  FindClose(f);
  self_ = own;
  CPasswordDlg dlg(IDS_ENTER_PASSWORD, nullptr, CPasswordDlg::Ids{IDD_SFX_PASSWORD, IDC_PROMPT, 172, 174});
  if (dlg.DoModal() != IDOK) return;
  password_.AssignText(dlg.m_password.Std().c_str());
  HANDLE h = CreateFileA(own, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  LARGE_INTEGER size{};
  BOOL sized = GetFileSizeEx(h, &size);
  CloseHandle(h);
  if (!sized) return;
  op_.Reset(Text(IDS_EXTRACTING));
  op_.total = uint64_t(size.QuadPart);
  RunWithProgress(
      op_, [this] { ExtractThreadProc(); }, true, nullptr, IDS_TITLE, true,
      CProgressDlg::Ids{IDD_SFX_PROGRESS, IDC_PROGRESS_BAR, IDC_STATUS, IDOK});
}

void CUnpackstubApp::ExtractThreadProc() {
  std::string dest = self_.size() > 4 ? self_.substr(0, self_.size() - 4) : self_ + "_files";
  int code = 0;
  auto ask = [](const std::string& path) {
    return MessageBoxA(nullptr, (CString(path.c_str()) + "\n" + Text(IDS_REPLACE)), Text(IDS_WARNING),
                       MB_YESNO | MB_ICONINFORMATION) == IDYES;
  };
  bool ok = ExtractAllFromSelf(self_.c_str(), dest.c_str(), password_.c_str(), &op_.current, &op_.cancel, &code, ask);
  // A failure is said with the error icon; done and cancelled with none.
  op_.statusIcon = ok || op_.Cancelled() ? 0 : MB_ICONERROR;
  if (ok)
    op_.SetStatus(IDS_DONE);
  else if (op_.Cancelled())
    op_.SetStatus(IDS_CANCELLED);
  else if (code == kSfxDestIsFile)
    op_.SetStatus(CString(dest.c_str()) + "  " + Text(IDS_DEST_IS_FILE));
  else if (code == kSfxWrongPassword)
    op_.SetStatus(IDS_WRONG_PASSWORD);
  else
    op_.SetStatus(IDS_FAILED);
  password_.Clear();
}

}  // namespace

int main() {
  // The archive's password: no core of this process, no reading of its memory.
  vandu::KeepMemoryPrivate();
  vandu::EnsureGuiApplication();
  CUnpackstubApp app;
  if (app.InitInstance()) return app.Run();
  return app.ExitInstance();
}
