// The cell-tooltip list: identifiers follow cells (row x 1024 + column + 1),
// the tooltip text is the whole cell text, and rows draw themselves.
#include <gtest/gtest.h>

#include "TipListCtrl.h"
#include "vandu/gui_test.h"

namespace {

// Fills a list with three rows and three columns and checks hit testing, tooltip texts and the
// drawing of selected rows. OnToolHitTest turns a point into a cell identifier and OnToolTipText
// turns an identifier back into a cell, so both depend on the same encoding. The column widths 80,
// 60 and 60 put the cell edges at 80, 140 and 200, which explains the x positions used throughout.
constexpr UINT IDD_ERRORS = 920;
constexpr int IDC_LIST = 921;

class TipListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    ASSERT_TRUE(dlg.Create(IDD_ERRORS, nullptr));
    // The control is subclassed before columns and rows go in, so all of them are added through
    // the list object.
    ASSERT_TRUE(list.SubclassDlgItem(IDC_LIST, &dlg));
    dlg.ShowWindow(SW_SHOW);
    list.InsertColumn(0, vandu::Utf8ToGbk("文件").c_str(), LVCFMT_LEFT, 80);
    list.InsertColumn(1, vandu::Utf8ToGbk("原因").c_str(), LVCFMT_LEFT, 60);
    list.InsertColumn(2, vandu::Utf8ToGbk("大小").c_str(), LVCFMT_RIGHT, 60);
    for (int i = 0; i < 3; ++i) {
      CString name;
      name.Format("D:\\a very long folder name\\file%d.txt", i);
      list.InsertItem(i, name);
      list.SetItemText(i, 1, "access denied by the system");
      list.SetItemText(i, 2, "1024");
    }
  }
  void TearDown() override { dlg.DestroyWindow(); }
  CDialog dlg;
  // Declared after the dialog and so destroyed before it; TearDown has already removed the windows
  // by then.
  CTipListCtrl list;
};

TEST_F(TipListTest, ToolsFollowCellsNotRows) {
  EXPECT_TRUE(list.TooltipsEnabled());
  CRect row1;
  list.GetItemRect(1, &row1, LVIR_BOUNDS);
  int y = row1.CenterPoint().y;
  TOOLINFO ti{};
  // Row 1, column 0 gives 1025. The added 1 keeps the very first cell from having identifier 0,
  // which stands for no cell.
  EXPECT_EQ(list.OnToolHitTest(CPoint(10, y), &ti), static_cast<INT_PTR>(1 * 1024 + 0 + 1));
  EXPECT_EQ(ti.rect, CRect(0, row1.top, 80, row1.bottom));
  // With this marker the tooltip asks for its text when it is needed, which leads to
  // OnToolTipText.
  EXPECT_EQ(ti.lpszText, LPSTR_TEXTCALLBACK);
  EXPECT_EQ(list.OnToolHitTest(CPoint(100, y), &ti), static_cast<INT_PTR>(1 * 1024 + 1 + 1));
  EXPECT_EQ(ti.rect, CRect(80, row1.top, 140, row1.bottom));
  // The TOOLINFO pointer is optional: with null only the identifier is returned.
  EXPECT_EQ(list.OnToolHitTest(CPoint(150, y), nullptr), static_cast<INT_PTR>(1 * 1024 + 2 + 1));
  // Below the last row and right of the last column: no tool.
  CRect row2;
  list.GetItemRect(2, &row2, LVIR_BOUNDS);
  EXPECT_EQ(list.OnToolHitTest(CPoint(10, row2.bottom + 5), nullptr), -1);
  // The columns end at 200, so x = 210 is still beside row 1 but in no cell.
  EXPECT_EQ(list.OnToolHitTest(CPoint(210, y), nullptr), -1);
}

TEST_F(TipListTest, TooltipShowsTheWholeCellText) {
  CRect row0;
  list.GetItemRect(0, &row0, LVIR_BOUNDS);
  EXPECT_EQ(list.ToolTipTextAt(CPoint(10, row0.CenterPoint().y)), "D:\\a very long folder name\\file0.txt");
  EXPECT_EQ(list.ToolTipTextAt(CPoint(90, row0.CenterPoint().y)), "access denied by the system");
  // The UTF-16 form of the request.
  NMTTDISPINFOW w{};
  // The request carries an identifier and no point: row 2, column 2 is 2 x 1024 + 2 + 1 = 2051.
  w.hdr = NMHDR{list.m_hWnd, CTipListCtrl::CellId(2, 2), TTN_NEEDTEXTW};
  LRESULT r;
  ASSERT_TRUE(list.OnToolTipText(0, &w.hdr, &r));
  EXPECT_EQ(std::u16string(w.lpszText), u"1024");
  // Identifier 0 is not answered.
  NMTTDISPINFOA a{};
  a.hdr = NMHDR{list.m_hWnd, 0, TTN_NEEDTEXTA};
  EXPECT_FALSE(list.OnToolTipText(0, &a.hdr, &r));
}

TEST_F(TipListTest, SelectedRowsUseTheHighlightColours) {
  list.SetItemState(1, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  QImage img = vandu::test::Grab(&list);
  vandu::test::SaveArtifact(img, "backup_tool_tip_list");
  CRect r0, r1;
  list.GetItemRect(0, &r0, LVIR_BOUNDS);
  list.GetItemRect(1, &r1, LVIR_BOUNDS);
  // x = 199 is the last pixel of the last column, so the highlight must reach the whole way across
  // the columns.
  EXPECT_EQ(vandu::test::Pixel(img, 199, r1.CenterPoint().y), 0x0078D7u);  // highlight
  EXPECT_EQ(vandu::test::Pixel(img, 199, r0.CenterPoint().y), 0xFFFFFFu);  // white
  // A click selects the row under the mouse.
  vandu::test::Click(&list, 20, r0.CenterPoint().y);
  // The click moves the selection: row 0 gains it and row 1, selected above, loses it.
  EXPECT_TRUE(list.GetItemState(0, LVIS_SELECTED));
  EXPECT_FALSE(list.GetItemState(1, LVIS_SELECTED));
}

}  // namespace
