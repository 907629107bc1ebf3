// The folder browser: a small window with the folder's path, as the user
// types or pastes it, and OK/Cancel.
#include "shell_browse.h"

#include <QEventLoop>
#include <QWidget>
#include <cstdlib>
#include <cstring>

#include <win32/codepage.h>
#include <win32/files.h>

namespace {

class BrowseWindow : public CWnd {
 public:
  bool done = false, ok = false;
  CString chosen;
  QEventLoop* loop = nullptr;
  CEdit edit;
  CButton okButton, cancelButton;
  CStatic title;

  BOOL OnCommand(WPARAM wParam, LPARAM) override {
    UINT id = LOWORD(wParam);
    if (id == IDOK) {
      CString p;
      edit.GetWindowText(p);
      while (p.GetLength() > 3 && (p.Right(1) == "\\" || p.Right(1) == "/")) p = p.Left(p.GetLength() - 1);
      DWORD a = GetFileAttributesA(p);
      if (p.IsEmpty() || a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) {
        MessageBeep(0);
        return TRUE;
      }
      chosen = p;
      Finish(true);
      return TRUE;
    }
    if (id == IDCANCEL) {
      Finish(false);
      return TRUE;
    }
    return FALSE;
  }
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == BFFM_SETSELECTIONA && lParam) {
      edit.SetWindowText(reinterpret_cast<LPCSTR>(lParam));
      return TRUE;
    }
    if (msg == WM_CLOSE) {
      Finish(false);
      return 0;
    }
    return CWnd::WindowProc(msg, wParam, lParam);
  }
  void Finish(bool result) {
    ok = result;
    done = true;
    if (loop) loop->quit();
  }
};

}  // namespace

LPITEMIDLIST SHBrowseForFolderA(LPBROWSEINFOA bi) {
  vandu::EnsureGuiApplication();
  CWnd* owner = bi && bi->hwndOwner ? CWnd::FromHandle(bi->hwndOwner) : nullptr;
  BrowseWindow w;
  CRect r(0, 0, 420, 110);
  if (owner) {
    CRect o;
    owner->GetWindowRect(&o);
    r.OffsetRect(o.left + 20, o.top + 20);
  } else {
    r.OffsetRect(200, 150);
  }
  if (!w.CreateEx(0, "BrowseForFolder", vandu::Utf8ToGbk("浏览文件夹").c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU, r, nullptr, 0)) return nullptr;
  w.title.Create(bi && bi->lpszTitle ? bi->lpszTitle : "", WS_VISIBLE, CRect(10, 8, 410, 26), &w, 0xFFFF);
  w.edit.Create(WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, CRect(10, 30, 410, 54), &w, kBrowsePathEditId);
  w.okButton.Create(vandu::Utf8ToGbk("确定").c_str(), WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, CRect(220, 70, 310, 98), &w, IDOK);
  w.cancelButton.Create(vandu::Utf8ToGbk("取消").c_str(), WS_VISIBLE | WS_TABSTOP, CRect(320, 70, 410, 98), &w, IDCANCEL);
  if (bi && bi->initialFolder) w.edit.SetWindowText(bi->initialFolder);
  if (bi && bi->lpfn) bi->lpfn(w.m_hWnd, BFFM_INITIALIZED, 0, bi->lParam);
  w.Widget()->setWindowModality(Qt::ApplicationModal);
  w.ShowWindow(SW_SHOW);
  w.edit.SetFocus();
  QEventLoop loop;
  w.loop = &loop;
  if (!w.done) loop.exec();
  w.loop = nullptr;
  bool ok = w.ok;
  CString chosen = w.chosen;
  w.DestroyWindow();
  if (!ok) return nullptr;
  // The "item list" of a file-system folder is its path.
  char* copy = static_cast<char*>(std::malloc(chosen.GetLength() + 1));
  std::memcpy(copy, static_cast<LPCSTR>(chosen), chosen.GetLength() + 1);
  return reinterpret_cast<LPITEMIDLIST>(copy);
}

BOOL SHGetPathFromIDListA(LPCITEMIDLIST pidl, LPSTR path) {
  if (!pidl || !path) return FALSE;
  const char* p = reinterpret_cast<const char*>(pidl);
  size_t n = std::strlen(p);
  if (n >= MAX_PATH) return FALSE;
  std::memcpy(path, p, n + 1);
  return TRUE;
}

void CoTaskMemFree(void* p) { std::free(p); }
