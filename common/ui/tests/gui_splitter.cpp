// The splitter dialog: initial layout, dragging within the panes' minimum
// widths, resizing, and the size limit while the user resizes.
#include <gtest/gtest.h>

#include "SplitterDialog.h"
#include "vandu/gui_test.h"

namespace {

// Checks the pixel arithmetic of two panes beside a vertical strip after creation, drags, a window
// move and WM_SIZING. The test dialog records its client size while initializing, before a test
// resizes it, and the expected rectangles are computed from that size. Drags are synthetic mouse
// events in client coordinates, so each must start on the strip's current position.
constexpr UINT IDD_POINTS = 910;
using vandu::test::Mouse;

class CPointsDialog : public CSplitterDialog {
 public:
  CPointsDialog() : CSplitterDialog(IDD_POINTS) {}
  BOOL OnInitDialog() override {
    CSplitterDialog::OnInitDialog();
    CRect c;
    GetClientRect(&c);
    width = c.Width();
    height = c.Height();
    // The expected values below show the order: control, minimum width 50, minimum height 40, side
    // margin, top margin, at-top flag.
    auto* l = new SplitterPane{GetDlgItem(911), 50, 40, 7, 7, FALSE};
    auto* r = new SplitterPane{GetDlgItem(912), 80, 60, 9, 7, TRUE};
    // The left pane gets 30 percent of the width, and 20 pixels stay free below both panes.
    SetupSplitter(l, r, 30, 20);
    return TRUE;
  }
  int width = 0, height = 0;
};

class SplitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    ASSERT_TRUE(dlg.Create(IDD_POINTS, nullptr));
    dlg.ShowWindow(SW_SHOW);
  }
  void TearDown() override { dlg.DestroyWindow(); }
  CRect Ctl(int id) {
    CRect r;
    dlg.GetDlgItem(id)->GetWindowRect(&r);
    dlg.ScreenToClient(&r);
    return r;
  }
  void Drag(int from, int to, int y = 50) {
    Mouse(&dlg, QEvent::MouseMove, from, y);
    Mouse(&dlg, QEvent::MouseButtonPress, from, y);
    Mouse(&dlg, QEvent::MouseMove, to, y);
    Mouse(&dlg, QEvent::MouseButtonRelease, to, y);
  }
  CPointsDialog dlg;
};

TEST_F(SplitterTest, PanesStartAtThePercentage) {
  // Integer division: a width of 401 gives 12030 / 100 = 120, and the strip covers 118 to 122.
  int W = dlg.width, H = dlg.height, x = 30 * W / 100;
  EXPECT_EQ(dlg.SplitterRect(), CRect(x - 2, 0, x + 2, H));
  EXPECT_EQ(Ctl(911), CRect(7, 7, x - 2, 7 + H - 7 - 20));
  // The right pane starts at the top edge (its at-top flag).
  EXPECT_EQ(Ctl(912), CRect(x + 2, 0, x + 2 + W - 9 - x - 2, H - 7 - 20));
}

TEST_F(SplitterTest, DraggingStopsAtTheMinimumWidths) {
  int W = dlg.width, x = 30 * W / 100;
  // The target lies outside the dialog on purpose, so the strip must stop where the right pane
  // still has its minimum of 80 before its margin of 9.
  Drag(x, W + 100);
  EXPECT_EQ(dlg.SplitterRect().CenterPoint().x, W - 9 - 80);
  EXPECT_EQ(Ctl(912).Width(), 80 - 2);  // the splitter strip takes 2 of the minimum
  // Starts where the first drag left the strip; a press at the old x would miss it.
  Drag(W - 9 - 80, -50);
  EXPECT_EQ(dlg.SplitterRect().CenterPoint().x, 7 + 50);
  EXPECT_EQ(Ctl(911).Width(), 50 - 2);
  EXPECT_FALSE(dlg.IsDragging());
  // A press outside the strip does not drag.
  CRect before = dlg.SplitterRect();
  Drag(before.right + 30, before.right + 90);
  EXPECT_EQ(dlg.SplitterRect(), before);
}

TEST_F(SplitterTest, ResizingKeepsTheLayout) {
  CRect w;
  dlg.GetWindowRect(&w);
  // Window and client size are taken as equal here, since the strip's bottom is expected at the
  // full new height.
  dlg.MoveWindow(w.left, w.top, dlg.width + 60, dlg.height + 30);
  CRect s = dlg.SplitterRect();
  EXPECT_EQ(s.bottom, dlg.height + 30);
  EXPECT_EQ(Ctl(912).Width(), dlg.width + 60 - 9 - s.right);
  EXPECT_EQ(Ctl(911).Height(), dlg.height + 30 - 7 - 20);
  vandu::test::SaveArtifact(vandu::test::Grab(&dlg), "backup_tool_splitter");
}

TEST_F(SplitterTest, UserResizeBelowTheMinimumSnapsBack) {
  RECT r{100, 100, 130, 110};  // far too small
  EXPECT_EQ(::SendMessage(dlg.m_hWnd, WM_SIZING, WMSZ_BOTTOMRIGHT, reinterpret_cast<LPARAM>(&r)), 0);
  CRect s = dlg.SplitterRect();
  // From the left edge at 100: the strip's right edge, the right pane's minimum 80, its margin 9
  // and 8 more.
  EXPECT_EQ(r.right, 100 + 80 + s.right + 9 + 8);
  // The pane needing more height decides: max(67, 47) = 67, so the bottom becomes 175.
  EXPECT_EQ(r.bottom, 100 + std::max(7 + 60, 7 + 40) + 8);
  RECT big{0, 0, 900, 700};
  ::SendMessage(dlg.m_hWnd, WM_SIZING, WMSZ_BOTTOMRIGHT, reinterpret_cast<LPARAM>(&big));
  // A rectangle above the minimum must come back unchanged.
  EXPECT_EQ(big.right, 900);
  EXPECT_EQ(big.bottom, 700);
  // Other messages still reach the dialog.
  dlg.SetWindowText("x");
  CString t;
  dlg.GetWindowText(t);
  EXPECT_EQ(t, "x");
}

}  // namespace
