// Frame windows: menu bar and toolbar from resources, commands routed to the
// view first and then the frame, states set by update handlers, the
// document's title in the caption, and the layout of bars and view.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenuBar>
#include <QToolTip>

#include <win32/codepage.h>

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

// The frame's accelerator table: keys with the right Shift, Ctrl and Alt
// state become commands, routed as menu commands are; key presses through
// the toolkit reach it before the focused window.
TEST(Frame, AcceleratorKeysBecomeCommands) {
  vandu::EnsureGuiApplication();
  TestFrame frame;
  ASSERT_TRUE(frame.LoadFrame(IDR_MAIN));
  ASSERT_NE(frame.m_hAccelTable, nullptr);
  TestView view;
  ASSERT_TRUE(view.Create(&frame, 0xE900));
  frame.SetView(&view);
  frame.ShowWindow(SW_SHOW);
  struct Case {
    UINT msg;
    WPARAM key;
    bool shift, ctrl;
    BOOL taken;
    int news, exits;
  } cases[] = {
      {WM_KEYDOWN, 'N', false, true, TRUE, 1, 0},  {WM_KEYDOWN, 'N', false, false, FALSE, 0, 0},
      {WM_KEYDOWN, 'N', true, true, FALSE, 0, 0},  {WM_KEYUP, 'N', false, true, FALSE, 0, 0},
      {WM_KEYDOWN, 0x75, true, false, TRUE, 0, 1}, {WM_KEYDOWN, 0x75, false, false, FALSE, 0, 0},
      {WM_CHAR, 'q', false, false, TRUE, 0, 1},    {WM_KEYDOWN, 'Q', false, false, FALSE, 0, 0},
  };
  for (const Case& c : cases) {
    vandu::SetInputKeyState(VK_SHIFT, c.shift, false);
    vandu::SetInputKeyState(VK_CONTROL, c.ctrl, false);
    int news = view.news, exits = frame.exits;
    MSG m{view.m_hWnd, c.msg, c.key, 0, 0, {}};
    EXPECT_EQ(frame.PreTranslateMessage(&m), c.taken) << c.key;
    EXPECT_EQ(view.news - news, c.news) << c.key;
    EXPECT_EQ(frame.exits - exits, c.exits) << c.key;
  }
  vandu::SetInputKeyState(VK_SHIFT, false, false);
  vandu::SetInputKeyState(VK_CONTROL, false, false);
  // A disabled command takes the key and does nothing.
  view.allowNew = false;
  vandu::SetInputKeyState(VK_CONTROL, true, false);
  MSG m{view.m_hWnd, WM_KEYDOWN, 'N', 0, 0, {}};
  EXPECT_TRUE(frame.PreTranslateMessage(&m));
  EXPECT_EQ(view.news, 1);
  vandu::SetInputKeyState(VK_CONTROL, false, false);
  view.allowNew = true;

  // Ctrl, then N, pressed on the focused view.
  QWidget* q = view.Widget();
  QKeyEvent ctrl(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
  QKeyEvent n(QEvent::KeyPress, Qt::Key_N, Qt::ControlModifier, "\x0e");
  QKeyEvent ctrlUp(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier);
  QApplication::sendEvent(q, &ctrl);
  QApplication::sendEvent(q, &n);
  QApplication::sendEvent(q, &ctrlUp);
  EXPECT_EQ(view.news, 2);
  frame.DestroyWindow();
}

// The status bar's panes: the message area takes the room left, a key pane
// shows its text while its key is toggled on.
TEST(Frame, StatusBarPanesFollowTheLockKeys) {
  vandu::EnsureGuiApplication();
  TestFrame frame;
  ASSERT_TRUE(frame.LoadFrame(IDR_MAIN));
  static const UINT ids[] = {ID_SEPARATOR, ID_INDICATOR_CAPS, ID_INDICATOR_NUM};
  CStatusBar& bar = frame.StatusBar();
  ASSERT_TRUE(bar.SetIndicators(ids, 3));
  frame.MoveWindow(0, 0, 500, 300);
  frame.ShowWindow(SW_SHOW);
  frame.RecalcLayout();
  ASSERT_EQ(bar.PaneCount(), 3);
  EXPECT_EQ(vandu::GbkToUtf8(bar.GetPaneText(0).Std()), "就绪");
  bar.SetText("prompt");
  EXPECT_EQ(bar.GetPaneText(0), "prompt");
  vandu::SetInputKeyState(VK_CAPITAL, false, true);
  bar.UpdateIndicators();
  EXPECT_EQ(vandu::GbkToUtf8(bar.GetPaneText(1).Std()), "大写");
  EXPECT_EQ(bar.GetPaneText(2), "");
  // Pressing Caps Lock turns it off again.
  QKeyEvent caps(QEvent::KeyPress, Qt::Key_CapsLock, Qt::NoModifier);
  QApplication::sendEvent(frame.Widget(), &caps);
  bar.UpdateIndicators();
  EXPECT_EQ(bar.GetPaneText(1), "");
  // The message area ends where the key panes begin, at the right edge.
  CRect msg, num, all;
  bar.GetDlgItem(0)->GetWindowRect(&msg);
  bar.GetDlgItem(ID_INDICATOR_NUM)->GetWindowRect(&num);
  bar.GetWindowRect(&all);
  EXPECT_LT(msg.right, num.left);
  EXPECT_GE(num.right, all.right - 4);
  frame.DestroyWindow();
}

// The panes go with the bar's window, by DestroyWindow or with its parent:
// a bar created again on the same object has only its message area.
TEST(Frame, StatusBarPanesGoWithItsWindow) {
  vandu::EnsureGuiApplication();
  CWnd parent;
  ASSERT_TRUE(parent.CreateEx(0, nullptr, "p", WS_POPUP | WS_VISIBLE, CRect(0, 0, 400, 200), nullptr, 0));
  CStatusBar bar;
  static const UINT ids[] = {ID_SEPARATOR, ID_INDICATOR_CAPS, ID_INDICATOR_NUM};
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(bar.Create(&parent));
    EXPECT_EQ(bar.PaneCount(), 1) << round;
    EXPECT_EQ(bar.GetDlgItem(ID_INDICATOR_CAPS), nullptr) << round;
    ASSERT_TRUE(bar.SetIndicators(ids, 3));
    ASSERT_NE(bar.GetDlgItem(ID_INDICATOR_CAPS), nullptr);
    const HWND caps = bar.GetDlgItem(ID_INDICATOR_CAPS)->m_hWnd;
    if (round == 0) {
      ASSERT_TRUE(bar.DestroyWindow());
    } else {
      parent.DestroyWindow();
    }
    EXPECT_EQ(bar.PaneCount(), 0) << round;
    EXPECT_EQ(bar.GetPaneText(1), "") << round;
    EXPECT_FALSE(IsWindow(caps)) << round;
    EXPECT_EQ(CWnd::FromHandlePermanent(caps), nullptr) << "the pane's object went too";
  }
}

// The test frame with its view, shown at `where`.
void ShowFrame(TestFrame& frame, TestView& view, const CRect& where) {
  vandu::EnsureGuiApplication();
  ASSERT_TRUE(frame.LoadFrame(IDR_MAIN));
  ASSERT_TRUE(view.Create(&frame, 0xE900));
  frame.SetView(&view);
  frame.MoveWindow(&where);
  frame.ShowWindow(SW_SHOW);
}

// A docking toolbar: docked on a side by the program, dragged to another by
// its gripper; the view takes the room that is left.
TEST(Frame, ToolbarDocksOnTheSidesBothAllow) {
  TestFrame frame;
  TestView view;
  ShowFrame(frame, view, CRect(0, 0, 600, 400));
  CToolBar& bar = frame.ToolBar();
  frame.DockControlBar(&bar, AFX_IDW_DOCKBAR_LEFT);
  EXPECT_EQ(bar.Side(), static_cast<DWORD>(CBRS_ALIGN_TOP));  // nobody allows docking yet
  bar.EnableDocking(CBRS_ALIGN_LEFT | CBRS_ALIGN_BOTTOM);
  frame.EnableDocking(CBRS_ALIGN_ANY);
  frame.DockControlBar(&bar, AFX_IDW_DOCKBAR_RIGHT);
  EXPECT_EQ(bar.Side(), static_cast<DWORD>(CBRS_ALIGN_TOP));  // the bar refuses the right
  frame.DockControlBar(&bar, AFX_IDW_DOCKBAR_LEFT);
  ASSERT_EQ(bar.Side(), static_cast<DWORD>(CBRS_ALIGN_LEFT));
  CRect client, tb, v, b1, b2;
  frame.GetClientRect(&client);
  frame.ClientToScreen(&client);
  bar.GetWindowRect(&tb);
  view.GetWindowRect(&v);
  EXPECT_EQ(tb.left, client.left);
  EXPECT_EQ(v.left, tb.right);
  EXPECT_EQ(v.right, client.right);
  // Its buttons stand in a column.
  bar.Button(57600)->GetWindowRect(&b1);
  bar.Button(57665)->GetWindowRect(&b2);
  EXPECT_EQ(b1.left, b2.left);
  EXPECT_GT(b2.top, b1.bottom);
  vandu::test::SaveArtifact(vandu::test::Grab(&frame), "mfc_frame_docked_left");

  // Dragged by its gripper and let go near the bottom edge.
  vandu::test::Mouse(&bar, QEvent::MouseButtonPress, 3, 3);
  CPoint release(client.left + client.Width() / 2, client.bottom - 30);
  bar.ScreenToClient(&release);
  vandu::test::Mouse(&bar, QEvent::MouseButtonRelease, release.x, release.y);
  ASSERT_EQ(bar.Side(), static_cast<DWORD>(CBRS_ALIGN_BOTTOM));
  CRect sb;
  bar.GetWindowRect(&tb);
  view.GetWindowRect(&v);
  frame.StatusBar().GetWindowRect(&sb);
  EXPECT_EQ(tb.bottom, sb.top);
  EXPECT_EQ(v.bottom, tb.top);
  EXPECT_EQ(v.left, client.left);
  vandu::test::SaveArtifact(vandu::test::Grab(&frame), "mfc_frame_docked_bottom");
  frame.DestroyWindow();
}

// Let go off the dock, a docking toolbar floats in a small frame of its own;
// dragged back by that frame's caption it docks again; the frame's close box
// hides the bar as ShowControlBar does.
TEST(Frame, ToolbarFloatsOffTheDockAndDocksAgain) {
  using vandu::test::Mouse;
  TestFrame frame;
  TestView view;
  ShowFrame(frame, view, CRect(100, 100, 700, 500));
  CToolBar& bar = frame.ToolBar();
  bar.EnableDocking(CBRS_ALIGN_ANY);
  frame.EnableDocking(CBRS_ALIGN_ANY);
  frame.DockControlBar(&bar);
  CRect client, tb, v;
  frame.GetClientRect(&client);
  frame.ClientToScreen(&client);
  view.GetWindowRect(&v);
  const int menuBottom = v.top - bar.Thickness();

  // Dragged by its gripper to the middle of the view.
  Mouse(&bar, QEvent::MouseButtonPress, 3, 3);
  CPoint middle = client.CenterPoint();
  bar.ScreenToClient(&middle);
  Mouse(&bar, QEvent::MouseButtonRelease, middle.x, middle.y);
  ASSERT_TRUE(bar.IsFloating());
  EXPECT_TRUE(bar.GetBarStyle() & CBRS_FLOATING);
  CMiniDockFrameWnd* mini = bar.FloatingFrame();
  ASSERT_NE(mini, nullptr);
  EXPECT_EQ(bar.GetParent(), mini);
  EXPECT_TRUE(mini->IsWindowVisible());
  EXPECT_TRUE(bar.IsVisible());
  CRect m;
  mini->GetWindowRect(&m);
  bar.GetWindowRect(&tb);
  EXPECT_TRUE(m.PtInRect(client.CenterPoint())) << "the frame is where the bar was let go";
  EXPECT_EQ(tb.top, m.top + CMiniDockFrameWnd::kBorder + CMiniDockFrameWnd::kCaption);
  EXPECT_GT(tb.Width(), tb.Height()) << "a row of buttons";
  view.GetWindowRect(&v);
  EXPECT_EQ(v.top, menuBottom) << "the view takes the bar's room";
  vandu::test::SaveArtifact(vandu::test::Grab(mini), "mfc_toolbar_floating");
  // Its buttons still reach the frame's commands.
  vandu::test::Click(bar.Button(57665), 5, 5);
  EXPECT_TRUE(vandu::PumpUntil([&] { return frame.exits == 1; }));

  // Dragged by its caption, let go with the pointer at the right edge: docks on the right.
  Mouse(mini, QEvent::MouseButtonPress, 20, 8);
  ASSERT_TRUE(bar.IsFloating());
  const CPoint right(client.right - 10, client.CenterPoint().y);
  mini->GetWindowRect(&m);
  Mouse(mini, QEvent::MouseMove, right.x - m.left, right.y - m.top);
  mini->GetWindowRect(&m);
  EXPECT_EQ(m.TopLeft(), CPoint(right.x - 20, right.y - 8)) << "the frame follows the pointer";
  Mouse(mini, QEvent::MouseButtonRelease, right.x - m.left, right.y - m.top);
  ASSERT_FALSE(bar.IsFloating());
  EXPECT_EQ(bar.Side(), static_cast<DWORD>(CBRS_ALIGN_RIGHT));
  EXPECT_EQ(bar.GetParent(), &frame);
  EXPECT_FALSE(mini->IsWindowVisible());
  bar.GetWindowRect(&tb);
  view.GetWindowRect(&v);
  EXPECT_EQ(tb.right, client.right);
  EXPECT_EQ(v.right, tb.left);

  // Floated by the program, then closed by its close box: the bar is hidden.
  frame.FloatControlBar(&bar, CPoint(client.left + 50, client.top + 120));
  ASSERT_TRUE(bar.IsFloating());
  ASSERT_EQ(bar.FloatingFrame(), mini) << "one floating frame for the bar";
  const CPoint close = mini->CloseBox().CenterPoint();
  vandu::test::Click(mini, close.x, close.y);
  EXPECT_TRUE(vandu::PumpUntil([&] { return !mini->IsWindowVisible(); }));
  EXPECT_FALSE(bar.IsVisible());
  EXPECT_TRUE(bar.IsFloating());
  frame.ShowControlBar(&bar, TRUE, FALSE);
  EXPECT_TRUE(mini->IsWindowVisible());
  EXPECT_TRUE(bar.IsVisible());

  // A bar that may not float stays docked wherever it is let go: docking on no side.
  frame.DockControlBar(&bar, AFX_IDW_DOCKBAR_TOP);
  ASSERT_FALSE(bar.IsFloating());
  bar.EnableDocking(0);
  Mouse(&bar, QEvent::MouseButtonPress, 3, 3);
  Mouse(&bar, QEvent::MouseButtonRelease, middle.x, middle.y);
  EXPECT_FALSE(bar.IsFloating());
  frame.DestroyWindow();
}

}  // namespace
