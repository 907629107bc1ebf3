// A small program for the UI session test: shows a dialog and, when it is
// closed with OK, writes what was typed and checked to the file named by its
// first argument. A second argument "sysmenu" adds an About item to the
// dialog's system menu; each About shown appends "about" to that file. A
// second argument "msgbox" shows only a message box 提示 (OK and Cancel):
// exit code 0 for OK.
#include <cstdio>
#include <cstring>

#include "afxwin.h"
#include "afxdlg.h"
#include "test_ids.h"
#include "win32/codepage.h"

class ProbeDialog : public CDialog {
 public:
  ProbeDialog() : CDialog(IDD_PLAIN) {}
  CString name;
  int remember = 0;
  bool aboutItem = false;
  const char* log = nullptr;
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    if (HMENU system = aboutItem ? GetSystemMenu(m_hWnd, FALSE) : nullptr) {
      AppendMenuA(system, MF_SEPARATOR, 0, nullptr);
      AppendMenuW(system, MF_STRING, IDM_PROBE_ABOUT, u"关于测试(&A)...");
    }
    return TRUE;
  }
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_SYSCOMMAND && (wParam & 0xFFF0) == IDM_PROBE_ABOUT) {
      if (FILE* f = log ? std::fopen(log, "ab") : nullptr) {
        std::fputs("about;", f);
        std::fclose(f);
      }
      CDialog about(IDD_PROBE_ABOUT, this);
      about.DoModal();
      return 0;
    }
    return CDialog::WindowProc(msg, wParam, lParam);
  }
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Text(dx, IDC_NAME, name);
    DDX_Check(dx, IDC_REMEMBER, remember);
  }
};

int main(int argc, char** argv) {
  vandu::EnsureGuiApplication();
  if (argc > 2 && std::strcmp(argv[2], "msgbox") == 0)
    return MessageBoxA(nullptr, vandu::Utf8ToGbk("继续吗？").c_str(), vandu::Utf8ToGbk("提示").c_str(), MB_OKCANCEL) ==
                   IDOK
               ? 0
               : 1;
  ProbeDialog dlg;
  dlg.aboutItem = argc > 2 && std::strcmp(argv[2], "sysmenu") == 0;
  if (dlg.aboutItem) dlg.log = argv[1];
  INT_PTR r = dlg.DoModal();
  if (r == IDOK && argc > 1) {
    FILE* f = std::fopen(argv[1], "ab");
    if (!f) return 2;
    std::string text = vandu::GbkToUtf8(dlg.name.Std());
    std::fprintf(f, "%s|%d", text.c_str(), dlg.remember ? 1 : 0);
    std::fclose(f);
  }
  return r == IDOK ? 0 : 1;
}
