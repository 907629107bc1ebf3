/*
 * Runs a small modal window with a nested event loop and hands back the path the user accepted.
 * OK, Cancel and closing the window lead to Finish, which records the result and quits the loop.
 * RunPathWindow then reads the result from the window object on its stack and only afterwards
 * destroys the window.
 */
#include "path_window.h"

#include <QEventLoop>
#include <QWidget>

#include <win32/codepage.h>

namespace {

class PathWindow : public CWnd {
 public:
  const vandu::PathWindowSpec* spec = nullptr;
  bool done = false, ok = false;
  CString chosen;
  QEventLoop* loop = nullptr;
  CEdit edit;
  CButton okButton, cancelButton;
  CStatic note;

  BOOL OnCommand(WPARAM wParam, LPARAM) override {
    UINT id = LOWORD(wParam);
    if (id == IDCANCEL) return Finish(false);
    if (id != IDOK) return FALSE;
    CString p;
    edit.GetWindowText(p);
    // An empty path is refused before accept is asked. Since accept takes p by reference, the path
    // stored below is the one it completed.
    if (p.IsEmpty() || (spec->accept && !spec->accept(m_hWnd, p))) {
      MessageBeep(0);
      return TRUE;
    }
    chosen = p;
    return Finish(true);
  }
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    // Kept from the default handling, so that the window is destroyed by RunPathWindow and not
    // under the running loop.
    if (msg == WM_CLOSE) return Finish(false), 0;
    return CWnd::WindowProc(msg, wParam, lParam);
  }
  BOOL Finish(bool result) {
    ok = result;
    done = true;
    if (loop) loop->quit();
    return TRUE;
  }
};

}  // namespace

bool vandu::RunPathWindow(const PathWindowSpec& spec, CString* chosen) {
  EnsureGuiApplication();
  PathWindow w;
  w.spec = &spec;
  int width = spec.width;
  CRect r(0, 0, width, 110);
  if (spec.owner) {
    CRect o;
    spec.owner->GetWindowRect(&o);
    r.OffsetRect(o.left + 20, o.top + 20);
  } else {
    r.OffsetRect(200, 150);
  }
  if (!w.CreateEx(0, spec.className, spec.title.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU, r, nullptr, 0))
    return false;
  w.note.Create(spec.note.c_str(), WS_VISIBLE, CRect(10, 8, width - 10, 26), &w, 0xFFFF);
  w.edit.Create(WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, CRect(10, 30, width - 10, 54), &w,
                static_cast<UINT>(spec.editId));
  // The buttons are placed from the right edge: at width 420 OK spans 220 to 310 and Cancel 320 to
  // 410.
  w.okButton.Create(spec.okText.c_str(), WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                    CRect(width - 200, 70, width - 110, 98), &w, IDOK);
  w.cancelButton.Create(Utf8ToGbk("取消").c_str(), WS_VISIBLE | WS_TABSTOP, CRect(width - 100, 70, width - 10, 98),
                        &w, IDCANCEL);
  w.edit.SetWindowText(spec.initial.c_str());
  if (spec.created) spec.created(w.m_hWnd);
  w.Widget()->setWindowModality(Qt::ApplicationModal);
  w.ShowWindow(SW_SHOW);
  w.edit.SetFocus();
  QEventLoop loop;
  w.loop = &loop;
  // The created callback or an earlier message may have finished the window already; with no loop
  // to quit then, exec would not end.
  if (!w.done) loop.exec();
  w.loop = nullptr;
  bool ok = w.ok;
  if (ok) *chosen = w.chosen;
  w.DestroyWindow();
  return ok;
}
