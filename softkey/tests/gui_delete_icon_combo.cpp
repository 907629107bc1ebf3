// The account box: the delete icon on the selected entry of the open list,
// its hover and pressed looks, and the message a click on it posts.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>

#include "DeleteIconCombo.h"
#include "Keylatch.h"
#include "vandu/gui_test.h"

namespace {

constexpr UINT IDD_BUTTONS = 900;
constexpr int IDC_ACCOUNTS = 902;
using vandu::test::Mouse;

class CLogonDialog : public CDialog {
 public:
  CLogonDialog() : CDialog(IDD_BUTTONS) {}
  std::vector<std::pair<WPARAM, LPARAM>> deletes;
  LRESULT OnDelete(WPARAM w, LPARAM l) {
    deletes.emplace_back(w, l);
    return 0;
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CLogonDialog, CDialog)
  ON_MESSAGE(WM_DELETE_ICON_CLICKED, OnDelete)
END_MESSAGE_MAP()

class ComboTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    ASSERT_TRUE(dlg.Create(IDD_BUTTONS, nullptr));
    dlg.ShowWindow(SW_SHOW);
    ASSERT_TRUE(combo.SubclassDlgItem(IDC_ACCOUNTS, &dlg));
    ASSERT_TRUE(combo.SetIcons(IDI_DELETE_NORMAL, IDI_DELETE_HOVER, IDI_DELETE_PRESSED));
  }
  void TearDown() override {
    combo.ShowDropDown(FALSE);
    dlg.DestroyWindow();
  }
  void Fill() {
    combo.AddString("zhang");
    combo.AddString("alice");
    combo.AddString("bob");
  }
  CRect Cell(int i) {
    CRect cell;
    EXPECT_TRUE(CDeleteIconListBox::IconCell(combo.List().ItemRect(i), 16, 16, &cell));
    return cell;
  }
  void Pump() {
    vandu::PumpUntil([] { return false; }, 30);
  }
  CLogonDialog dlg;
  CDeleteIconComboBox combo;
};

TEST(DeleteIconCell, SquareCellAtTheRightAndNoneOnNarrowItems) {
  CRect cell;
  ASSERT_TRUE(CDeleteIconListBox::IconCell(CRect(0, 0, 100, 24), 16, 16, &cell));
  EXPECT_EQ(cell, CRect(81, 4, 97, 20));
  EXPECT_FALSE(CDeleteIconListBox::IconCell(CRect(0, 0, 22, 24), 16, 16, &cell));
  EXPECT_TRUE(CDeleteIconListBox::IconCell(CRect(0, 0, 23, 24), 16, 16, &cell));
}

TEST_F(ComboTest, EmptyBoxOpensAnEmptyList) {
  EXPECT_EQ(combo.GetCount(), 0);
  Mouse(&combo, QEvent::MouseButtonPress, 5, 5);
  Mouse(&combo, QEvent::MouseButtonRelease, 5, 5);
  Pump();
  EXPECT_TRUE(combo.IsDroppedDown());
}

TEST_F(ComboTest, EntriesAreAtLeast24PixelsHighAndSorted) {
  Fill();
  CString first;
  combo.GetLBText(0, first);
  EXPECT_EQ(first, "alice");
  MEASUREITEMSTRUCT mis{3, IDC_ACCOUNTS, 0, 150, 0, 0};
  combo.MeasureItem(&mis);
  EXPECT_GE(mis.itemHeight, 24u);
}

TEST_F(ComboTest, IconClickPostsTheIndexOnceAndKeepsTheListOpen) {
  Fill();
  combo.ShowDropDown(TRUE);
  Pump();
  ASSERT_TRUE(combo.IsDroppedDown());
  CDeleteIconListBox& list = combo.List();
  auto* c = qobject_cast<QComboBox*>(combo.Widget());
  c->view()->setCurrentIndex(c->model()->index(1, 0));
  EXPECT_EQ(list.SelectedItem(), 1);
  CRect cell = Cell(1);
  CPoint mid = cell.CenterPoint();
  Mouse(&list, QEvent::MouseMove, mid.x, mid.y);
  EXPECT_TRUE(list.IsHover());
  EXPECT_EQ(list.IconState(), 1);
  QImage shot = c->view()->viewport()->grab().toImage();
  vandu::test::SaveArtifact(shot, "softkey_account_list");
  // The hover icon (red) is drawn in the selected entry's cell.
  EXPECT_EQ(vandu::test::Pixel(shot, cell.left + 2, mid.y), 0xDC3C32u);
  // Pressed on the icon, released outside it: nothing.
  Mouse(&list, QEvent::MouseButtonPress, mid.x, mid.y);
  EXPECT_EQ(list.IconState(), 2);
  Mouse(&list, QEvent::MouseButtonRelease, 5, mid.y);
  Pump();
  EXPECT_TRUE(dlg.deletes.empty());
  EXPECT_FALSE(list.IsPressed());
  // Pressed and released on it: one message with the entry's index.
  Mouse(&list, QEvent::MouseButtonPress, mid.x, mid.y);
  Mouse(&list, QEvent::MouseButtonRelease, mid.x, mid.y);
  Pump();
  ASSERT_EQ(dlg.deletes.size(), 1u);
  EXPECT_EQ(dlg.deletes[0].first, reinterpret_cast<WPARAM>(combo.m_hWnd));
  EXPECT_EQ(dlg.deletes[0].second, 1);
  EXPECT_TRUE(combo.IsDroppedDown());
  // Only the selected entry has the icon: a press on another entry's cell
  // area is an ordinary click.
  CRect other = Cell(2);
  Mouse(&list, QEvent::MouseButtonPress, other.CenterPoint().x, other.CenterPoint().y);
  EXPECT_FALSE(list.IsPressed());
}

}  // namespace
