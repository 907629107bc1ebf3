// Frame windows: menu bar and toolbar from resources, commands routed to the
// view first and then the frame, states set by update handlers, the
// document's title in the caption, and the layout of bars and view.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenuBar>

#include "afxframe.h"
#include "test_ids.h"
#include "vandu/gui_test.h"

namespace {

class TestView : public CListView {
 public:
  int news = 0;
  bool allowNew = true;
  void OnUpdateCmdUI(CCmdUI* ui) override {
    if (ui->m_nID == 57600) ui->Enable(allowNew);
  }

 protected:
  afx_msg void OnNew() { ++news; }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(TestView, CListView)
  ON_COMMAND(57600, OnNew)
END_MESSAGE_MAP()

class TestFrame : public CFrameWnd {
 public:
  int exits = 0, newsHere = 0;
  void OnUpdateCmdUI(CCmdUI* ui) override {
    if (ui->m_nID == 57665) ui->SetCheck(1);
  }

 protected:
  afx_msg void OnExit() { ++exits; }
  afx_msg void OnNew() { ++newsHere; }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(TestFrame, CFrameWnd)
  ON_COMMAND(57665, OnExit)
  ON_COMMAND(57600, OnNew)
END_MESSAGE_MAP()

TEST(Frame, CommandsGoToTheViewFirstAndFollowTheirStates) {
  vandu::EnsureGuiApplication();
  TestFrame frame;
  ASSERT_TRUE(frame.LoadFrame(IDR_MAIN));
  TestView view;
  ASSERT_TRUE(view.Create(&frame, 0xE900));
  frame.SetView(&view);
  frame.RecalcLayout();
  frame.ShowWindow(SW_SHOW);

  // The toolbar: one button per command with the text before the line break.
  ASSERT_EQ(frame.ToolBar().Buttons(), (std::vector<UINT>{57600, 0, 57665}));
  CString text;
  frame.ToolBar().Button(57600)->GetWindowText(text);
  EXPECT_EQ(vandu::GbkToUtf8(text.Std()), "新建");
  // The menu bar has the menu resource's popup.
  auto* bar = frame.Widget()->findChild<QMenuBar*>();
  ASSERT_TRUE(bar);
  ASSERT_EQ(bar->actions().size(), 1);
  EXPECT_EQ(bar->actions()[0]->text().toStdString(), "文件(&F)");

  // Clicks on a button and a menu item reach the view before the frame.
  vandu::test::Click(frame.ToolBar().Button(57600), 5, 5);
  EXPECT_TRUE(vandu::PumpUntil([&] { return view.news == 1; }));
  EXPECT_EQ(frame.newsHere, 0);
  EXPECT_TRUE(vandu::TriggerMenuCommand(&frame, 57665));
  EXPECT_EQ(frame.exits, 1);
  EXPECT_EQ(frame.CommandChecked(57665), 1);
  // A command its view disables does nothing, and its button is disabled.
  view.allowNew = false;
  EXPECT_FALSE(vandu::TriggerMenuCommand(&frame, 57600));
  frame.SendMessage(WM_COMMAND, 57600, 0);
  EXPECT_EQ(view.news, 1);
  EXPECT_FALSE(frame.ToolBar().Button(57600)->IsWindowEnabled());

  // The document's title goes into the caption.
  CDocument doc;
  doc.frame = &frame;
  doc.SetTitle("a.vk");
  frame.GetWindowText(text);
  EXPECT_EQ(vandu::GbkToUtf8(text.Std()), "a.vk - 框架程序");

  // Toolbar at the top under the menu bar, status bar at the bottom, the view between.
  CRect client, tb, view_, sb;
  frame.GetClientRect(&client);
  frame.ToolBar().GetWindowRect(&tb);
  view.GetWindowRect(&view_);
  frame.StatusBar().GetWindowRect(&sb);
  EXPECT_EQ(view_.top, tb.bottom);
  EXPECT_EQ(view_.bottom, sb.top);
  EXPECT_EQ(view_.Width(), client.Width());
  vandu::test::SaveArtifact(vandu::test::Grab(&frame), "mfc_frame");
  frame.DestroyWindow();
}

}  // namespace
