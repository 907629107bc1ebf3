// Frame windows: menu bar and toolbar from resources, commands routed to the
// view first and then the frame, states set by update handlers, the
// document's title in the caption, and the layout of bars and view.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHelpEvent>
#include <QMenuBar>
#include <QToolTip>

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
  std::vector<UINT> tipRequests;
  void OnUpdateCmdUI(CCmdUI* ui) override {
    if (ui->m_nID == 57665) ui->SetCheck(1);
  }
  // Tooltips: the wide request answered for "new", the narrow one for "exit".
  BOOL OnNotify(WPARAM, LPARAM lParam, LRESULT* result) override {
    auto* hdr = reinterpret_cast<NMHDR*>(lParam);
    if (hdr->code != TTN_GETDISPINFOW && hdr->code != TTN_GETDISPINFOA) return FALSE;
    tipRequests.push_back(static_cast<UINT>(hdr->idFrom));
    if (hdr->code == TTN_GETDISPINFOW && hdr->idFrom == 57600)
      std::char_traits<char16_t>::copy(reinterpret_cast<NMTTDISPINFOW*>(hdr)->szText, u"新建一个文件", 7);
    if (hdr->code == TTN_GETDISPINFOA && hdr->idFrom == 57665 && answerNarrow)
      reinterpret_cast<NMTTDISPINFOA*>(hdr)->lpszText = const_cast<LPSTR>("exit tip");
    *result = 0;
    return TRUE;
  }
  bool answerNarrow = true;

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

TEST(Frame, ToolbarButtonsAskTheirOwnerForTooltips) {
  vandu::EnsureGuiApplication();
  TestFrame frame;
  ASSERT_TRUE(frame.LoadFrame(IDR_MAIN));
  frame.RecalcLayout();
  frame.ShowWindow(SW_SHOW);
  CToolBar& bar = frame.ToolBar();
  EXPECT_EQ(vandu::GbkToUtf8(bar.TipText(57600).Std()), "新建一个文件");
  EXPECT_EQ(frame.tipRequests, std::vector<UINT>{57600}) << "answered in the wide form";
  frame.tipRequests.clear();
  EXPECT_EQ(bar.TipText(57665).Std(), "exit tip");
  EXPECT_EQ(frame.tipRequests, (std::vector<UINT>{57665, 57665})) << "wide, then narrow";
  // Nobody answers: the string after the line break; none without one.
  frame.answerNarrow = false;
  frame.tipRequests.clear();
  EXPECT_EQ(bar.TipText(57665).Std(), "");
  // The toolkit's tooltip event on a button shows the owner's text.
  QWidget* button = bar.Button(57600)->Widget();
  QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), button->mapToGlobal(QPoint(4, 4)));
  QApplication::sendEvent(button, &help);
  EXPECT_EQ(QToolTip::text().toStdString(), "新建一个文件");
  frame.DestroyWindow();
}

}  // namespace
