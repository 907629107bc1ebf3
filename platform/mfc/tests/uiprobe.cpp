// A small program for the UI session test: shows a dialog and, when it is
// closed with OK, writes what was typed and checked to the file named by its
// first argument.
#include <cstdio>

#include "afxwin.h"
#include "afxdlg.h"
#include "test_ids.h"
#include "win32/codepage.h"

class ProbeDialog : public CDialog {
 public:
  ProbeDialog() : CDialog(IDD_PLAIN) {}
  CString name;
  int remember = 0;
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Text(dx, IDC_NAME, name);
    DDX_Check(dx, IDC_REMEMBER, remember);
  }
};

int main(int argc, char** argv) {
  vandu::EnsureGuiApplication();
  ProbeDialog dlg;
  INT_PTR r = dlg.DoModal();
  if (r == IDOK && argc > 1) {
    FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 2;
    std::string text = vandu::GbkToUtf8(dlg.name.Std());
    std::fprintf(f, "%s|%d", text.c_str(), dlg.remember ? 1 : 0);
    std::fclose(f);
  }
  return r == IDOK ? 0 : 1;
}
