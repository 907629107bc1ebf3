// Uninstall: removes the product by running the uninstall command its
// installer recorded. The installer's uninstall key is kept at write access
// only; the access list is opened for the run of the command and closed
// again afterwards.
#include <afxwin.h>
#include <afxdlg.h>

#include <cstring>
#include <string>

#include "KeyAccess.h"
#include "Uninstall.h"

namespace {

const char kUninstallKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{6A3F0C52-91D4-4E7B-8C25-3B7E90A1D46F}";

CString Text(UINT id) {
  CString s;
  s.LoadString(id);
  return s;
}

BOOL SetUninstallKeyAccess(DWORD mask) { return SetTwoGroupKeyAccess(HKEY_LOCAL_MACHINE, kUninstallKey, mask); }

class CAboutDlg : public CDialog {
 public:
  CAboutDlg() : CDialog(IDD_ABOUTBOX) {}
};

class CUninstallDlg : public CDialog {
 public:
  CUninstallDlg() : CDialog(IDD_UNINSTALL_DIALOG) {}
  BOOL OnInitDialog() override;
  LRESULT OnSysCommand(WPARAM id, LPARAM lParam);
  void OnPaint();
  HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT kind);
  void OnUninstall();
  // Runs the recorded uninstall command and waits for it; false when no
  // command could be read or its program is missing.
  bool RunUninstallString();
  DECLARE_MESSAGE_MAP()

 private:
  HICON icon_ = nullptr;
};

BEGIN_MESSAGE_MAP(CUninstallDlg, CDialog)
  ON_MESSAGE(WM_SYSCOMMAND, OnSysCommand)
  ON_WM_PAINT()
  ON_WM_CTLCOLOR()
  ON_BN_CLICKED(IDC_UNINSTALL, OnUninstall)
END_MESSAGE_MAP()

BOOL CUninstallDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  if (HMENU system = GetSystemMenu(m_hWnd, FALSE)) {
    CString about = Text(IDS_ABOUTBOX);
    if (!about.IsEmpty()) {
      AppendMenuA(system, MF_SEPARATOR, 0, nullptr);
      AppendMenuA(system, MF_STRING, IDM_ABOUTBOX, about);
    }
  }
  icon_ = LoadIconA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(IDR_MAINFRAME));
  SendMessage(WM_SETICON, 1 /* big */, reinterpret_cast<LPARAM>(icon_));
  SendMessage(WM_SETICON, 0 /* small */, reinterpret_cast<LPARAM>(icon_));
  // A readable key with its program present: the uninstall runs at once.
  if (RunUninstallString()) EndDialog(IDCANCEL);
  return TRUE;
}

LRESULT CUninstallDlg::OnSysCommand(WPARAM id, LPARAM) {
  if ((id & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg about;
    about.DoModal();
    return 0;
  }
  return Default();
}

void CUninstallDlg::OnPaint() {
  if (IsIconic()) {
    CPaintDC dc(this);
    CRect rc;
    GetClientRect(&rc);
    const int cx = 32, cy = 32;  // the system's icon size
    dc.DrawIcon((rc.Width() - cx + 1) / 2, (rc.Height() - cy + 1) / 2, icon_);
    return;
  }
  CDialog::OnPaint();
}

// The page is white, as a set-up wizard's: the dialog and its texts.
HBRUSH CUninstallDlg::OnCtlColor(CDC* dc, CWnd* wnd, UINT kind) {
  if (kind == CTLCOLOR_DLG || kind == CTLCOLOR_STATIC) {
    dc->SetBkColor(RGB(255, 255, 255));
    return static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  }
  return CDialog::OnCtlColor(dc, wnd, kind);
}

bool CUninstallDlg::RunUninstallString() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  char text[1025] = {};
  DWORD type = 0, size = 1024;
  LONG r = RegQueryValueExA(key, "UninstallString", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  std::string line(text, strnlen(text, size));
  size_t exe = line.find(".exe");
  std::string program = exe == std::string::npos ? std::string() : line.substr(0, exe + 4);
  std::string args = exe == std::string::npos || exe + 5 > line.size() ? std::string() : line.substr(exe + 5);
  if (program.empty() || GetFileAttributesA(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
    MessageBox(Text(IDS_NOT_FOUND), Text(IDS_FAILED), MB_ICONWARNING);
    return false;
  }
  STARTUPINFOA si;
  std::memset(&si, 0, sizeof si);
  PROCESS_INFORMATION pi;
  std::memset(&pi, 0, sizeof pi);
  std::string commandLine = args;
  if (CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ShowWindow(SW_HIDE);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  return true;
}

void CUninstallDlg::OnUninstall() {
  if (!SetUninstallKeyAccess(KEY_ALL_ACCESS)) {
    MessageBox(Text(IDS_ACCESS_FAILED), Text(IDS_FAILED), MB_ICONWARNING);
    EndDialog(IDCANCEL);
    return;
  }
  RunUninstallString();
  SetUninstallKeyAccess(KEY_WRITE);
  EndDialog(IDCANCEL);
}

class CUninstallApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    CUninstallDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    return FALSE;
  }
};

}  // namespace

int main() {
  CUninstallApp app;
  vandu::EnsureGuiApplication();
  app.InitInstance();
  return 0;
}
