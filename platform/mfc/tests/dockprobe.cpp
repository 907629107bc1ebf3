// A small frame program for the machine test of docking bars and list keys:
// the test frame's menu, toolbar (docking on any side, floating off them) and
// status bar around a report view with check boxes. The exit command ends it.
#include <string>

#include "afxframe.h"
#include "test_ids.h"

namespace {

class ProbeFrame : public CFrameWnd {
 protected:
  afx_msg void OnExit() { PostQuitMessage(0); }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(ProbeFrame, CFrameWnd)
  ON_COMMAND(57665, OnExit)
END_MESSAGE_MAP()

}  // namespace

int main() {
  vandu::EnsureGuiApplication();
  CWinApp app("dockprobe");
  ProbeFrame frame;
  if (!frame.LoadFrame(IDR_MAIN)) return 2;
  CListView view;
  if (!view.Create(&frame, 0xE900, LVS_REPORT | LVS_SHOWSELALWAYS)) return 2;
  frame.SetView(&view);
  view.InsertColumn(0, "Name", LVCFMT_LEFT, 200);
  view.SetExtendedStyle(LVS_EX_CHECKBOXES | LVS_EX_FULLROWSELECT);
  for (int i = 0; i < 12; ++i) view.InsertItem(i, ("row" + std::to_string(i)).c_str());
  frame.ToolBar().EnableDocking(CBRS_ALIGN_ANY);
  frame.EnableDocking(CBRS_ALIGN_ANY);
  frame.DockControlBar(&frame.ToolBar());
  frame.MoveWindow(100, 100, 640, 480);
  frame.ShowWindow(SW_SHOW);
  app.m_pMainWnd = &frame;
  return app.Run();
}
