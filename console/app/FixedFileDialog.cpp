// CFixedFileDialog: a file dialog that keeps the user inside its starting folder.
#include "FixedFileDialog.h"

#include <cstring>

#include "ConsoleShared.h"
#include "RemoteServiceStub.h"
#include "win32/crtstring.h"

CFixedFileDialog::CFixedFileDialog(IRemoteServiceStub* registry, BOOL open, LPCSTR defaultExt, LPCSTR fileName,
                                   DWORD flags, LPCSTR filter, CWnd* parent)
    : CFileDialog(open, defaultExt, fileName, flags, filter, parent), registry_(registry) {}

INT_PTR CFixedFileDialog::DoModal() {
  const CString start = m_ofn.lpstrInitialDir ? m_ofn.lpstrInitialDir : "";
  INT_PTR r = CFileDialog::DoModal();
  if (r != IDOK || start.IsEmpty()) return r;
  CString folder = start;
  if (!EndsWithBackslash(folder)) folder += "\\";
  const CString path = GetPathName();
  if (path.GetLength() <= folder.GetLength() || _strnicmp(path, folder, folder.GetLength()) != 0 ||
      std::strstr(static_cast<LPCSTR>(path) + folder.GetLength(), "..") != nullptr)
    return IDCANCEL;
  return r;
}

void CFixedFileDialog::OnInitDone() {
  if (registry_) {
    registry_->RegisterWindow(m_hWnd);
    registered_ = true;
  }
  CWnd* frame = GetParent();
  if (!frame) return;
  if (CWnd* folders = frame->GetDlgItem(1137)) folders->EnableWindow(FALSE);
  // The frame's first toolbar loses its up-one-level button.
  for (HWND child = ::GetWindow(frame->m_hWnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
    char cls[64] = {};
    ::GetClassNameA(child, cls, sizeof cls);
    if (std::strcmp(cls, "ToolbarWindow32") != 0) continue;
    if (::SendMessageA(child, TB_BUTTONCOUNT, 0, 0) > 3) ::SendMessageA(child, TB_DELETEBUTTON, 1, 0);
    break;
  }
}

LRESULT CFixedFileDialog::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NOTIFY_KEY_LEFT) {
    if (CWnd* frame = GetParent()) ::SendMessageA(frame->m_hWnd, WM_CLOSE, 0, 0);
    return 0;
  }
  if (msg == WM_DESTROY && registered_) {
    registry_->UnregisterWindow(m_hWnd);
    registered_ = false;
  }
  return CFileDialog::WindowProc(msg, wParam, lParam);
}
