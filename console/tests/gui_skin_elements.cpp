// The skin element framework: mouse routing among elements, the looks of
// check boxes, radios and texts, the close button, dragging by the face.
#include <gtest/gtest.h>

#include <QKeyEvent>

#include "SkinElements.h"
#include "nimbra.h"
#include "vandu/gui_input.h"
#include "vandu/gui_test.h"

namespace {

// Drives a dialog made of skin elements with mouse and key events and checks the element states,
// the callbacks and the drawn pixels. CTestSkin places its elements in OnInitDialog and notes the
// callbacks in clicks and selections; SkinTest creates that dialog for a test and sends events at
// client coordinates. The elements are members of the dialog and are handed over by address. The
// points used in the tests come from the rectangles set in OnInitDialog, so the two must change
// together.
constexpr UINT IDD_SKIN = 904;
using vandu::test::Mouse;
using vandu::test::Pixel;

class CTestSkin : public CPngSkinDialog {
 public:
  CTestSkin() : CPngSkinDialog(IDD_SKIN) {}
  CSkinImageButton a, b;
  CSkinCheckBox check, tiny, readOnly;
  CSkinRadio r1, r2, r3;
  CSkinRadioGroup group;
  CSkinText text;
  std::vector<std::string> clicks;
  int selections = 0;
  BOOL OnInitDialog() override {
    CPngSkinDialog::OnInitDialog();
    LoadSkinBitmap(IDB_FACE_LOGON_CHOICE);
    SetCloseImages(IDB_SKIN_CLOSE, RGB(255, 0, 255));
    LoadTitleImage(AfxGetInstanceHandle(), 2, "PNG_IMAGE", IDP_SKIN_TITLE, 0);
    a.SetRect(20, 60, 80, 90);
    b.SetRect(60, 60, 120, 90);  // overlaps a; added later, so on top
    a.SetClick([this](CSkinImageButton*) { clicks.push_back("a"); });
    b.SetClick([this](CSkinImageButton*) { clicks.push_back("b"); });
    check.SetRect(150, 40, 250, 56);
    check.SetText("记住");
    check.SetClick([this](CSkinCheckBox*) { clicks.push_back("check"); });
    tiny.SetRect(150, 60, 250, 71);  // 11 pixels high
    tiny.SetChecked(true);
    readOnly.SetRect(150, 75, 250, 91);
    readOnly.SetChecked(true);
    readOnly.SetReadOnly(true);
    r1.SetRect(20, 100, 100, 116);
    r2.SetRect(20, 118, 100, 134);
    r3.SetRect(20, 136, 100, 152);
    group.Add(&r1);
    group.Add(&r2);
    group.Add(&r3);
    group.SetSelect([this](CSkinRadioGroup*, CSkinRadio*) { ++selections; });
    text.SetRect(8, 40, 140, 55);
    text.SetMargins(15, 12);
    text.SetText("第一行\nsecond line");
    // The order of this list is the stacking order: b has to come after a for the overlap test.
    for (CSkinElement* e : std::initializer_list<CSkinElement*>{&text, &a, &b, &check, &tiny, &readOnly, &r1, &r2, &r3})
      AddElement(e);
    SetDragByFace(true);
    SetRoundCorners(true, 10);
    return TRUE;
  }
};

class SkinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    ASSERT_TRUE(dlg.Create(IDD_SKIN, nullptr));
    dlg.ShowWindow(SW_SHOW);
  }
  void TearDown() override {
    // The close button test has already destroyed the window when it gets here, hence the question
    // first.
    if (IsWindow(dlg.m_hWnd)) dlg.DestroyWindow();
  }
  void Move(int x, int y) { Mouse(&dlg, QEvent::MouseMove, x, y); }
  void Press(int x, int y) { Mouse(&dlg, QEvent::MouseButtonPress, x, y); }
  void Release(int x, int y) { Mouse(&dlg, QEvent::MouseButtonRelease, x, y); }
  // Sends the events in the order a real mouse gives them. The pointer is left at the point, so
  // the element there is still hot afterwards and a test can ask IsHot.
  void ClickAt(int x, int y) {
    Move(x, y);
    Press(x, y);
    Release(x, y);
  }
  CTestSkin dlg;
};

TEST_F(SkinTest, HostLosesItsFrameAndPlacesCloseButtonAndTitle) {
  EXPECT_FALSE(dlg.GetStyle() & WS_CAPTION);
  CRect c;
  dlg.GetClientRect(&c);
  // The close button stands before the elements that OnInitDialog adds, so one of those would
  // cover it where they overlap.
  EXPECT_EQ(dlg.Elements().front(), &dlg.CloseButton());
  EXPECT_EQ(dlg.CloseButton().Rect(), CRect(c.right - 18, 2, c.right - 2, 18));
  // The title takes the size of its image, 132 by 32, from the corner (5, 5): 5 + 132 = 137 and 5
  // + 32 = 37.
  EXPECT_EQ(dlg.Title().Rect(), CRect(5, 5, 137, 37));
  EXPECT_FALSE(dlg.Widget()->mask().contains(QPoint(0, 0)));  // rounded corners
  EXPECT_TRUE(dlg.Widget()->mask().contains(QPoint(5, 5)));
}

TEST_F(SkinTest, LaterElementIsOnTopForHotAndClick) {
  ClickAt(70, 75);  // inside both a and b
  EXPECT_TRUE(dlg.b.IsHot());
  EXPECT_FALSE(dlg.a.IsHot());
  EXPECT_EQ(dlg.clicks, std::vector<std::string>{"b"});
  ClickAt(30, 75);  // only a
  // clicks is not emptied between the two clicks, so the earlier "b" is still in front.
  EXPECT_EQ(dlg.clicks, (std::vector<std::string>{"b", "a"}));
}

TEST_F(SkinTest, ReleasingOutsideAButtonCallsNothing) {
  Move(30, 75);
  Press(30, 75);
  EXPECT_TRUE(dlg.a.IsPressed());
  // No move comes between press and release, so the place of the release alone decides that
  // nothing is called.
  Release(5, 190);
  EXPECT_TRUE(dlg.clicks.empty());
  EXPECT_FALSE(dlg.a.IsPressed());
  // Moving off while pressed clears the pressed look, and the release
  // back over the button then calls nothing.
  vandu::test::SystemMove(&dlg, 30, 75);
  vandu::test::SystemPress(&dlg, 30, 75);
  EXPECT_TRUE(dlg.a.IsPressed());
  vandu::test::SystemMove(&dlg, 200, 150);
  EXPECT_FALSE(dlg.a.IsPressed());
  vandu::test::SystemMove(&dlg, 30, 75);
  vandu::test::SystemRelease(&dlg, 30, 75);
  EXPECT_TRUE(dlg.clicks.empty());
  // A whole click through the window system reaches the button.
  vandu::test::SystemClick(&dlg, 30, 75);
  EXPECT_EQ(dlg.clicks, std::vector<std::string>{"a"});
}

TEST_F(SkinTest, CheckBoxesToggleUnlessReadOnlyAndTinyOnesDrawNothing) {
  ClickAt(155, 48);
  EXPECT_TRUE(dlg.check.IsChecked());
  EXPECT_EQ(dlg.clicks, std::vector<std::string>{"check"});
  // One double click event toggles once, from checked back to unchecked.
  Mouse(&dlg, QEvent::MouseButtonDblClick, 155, 48);
  EXPECT_FALSE(dlg.check.IsChecked());
  ClickAt(155, 83);
  EXPECT_TRUE(dlg.readOnly.IsChecked());
  Move(300, 180);  // nothing hot while the picture is taken
  QImage img = vandu::test::Grab(&dlg);
  vandu::test::SaveArtifact(img, "console_skin_elements");
  CBitmap face;
  face.LoadBitmap(IDB_FACE_LOGON_CHOICE);
  CRect c;
  dlg.GetClientRect(&c);
  // The dialog stretches its face over the client area, so the resource is scaled to the same size
  // and both pictures can be compared at equal coordinates.
  QImage bg = vandu::BitmapImage(face)->scaled(c.Width(), c.Height());
  // The tiny box draws nothing: its box area shows the face.
  EXPECT_EQ(Pixel(img, 153, 65), bg.pixel(153, 65) & 0xFFFFFF);
  // The read-only box's tick is grey. Box at (151, 78); column 0 covers rows 2-4.
  int cy = (75 + 91) / 2;
  // cy is 83, so the box starts at 83 - 5 = 78 and the tick's own grid one pixel further in, at
  // (152, 79). This is column 0, row 3 of it, pixel (152, 82); the next line asks column 6, row 1,
  // pixel (158, 80).
  EXPECT_EQ(Pixel(img, 151 + 1, cy - 5 + 1 + 3), 0xCECBBDu);
  EXPECT_EQ(Pixel(img, 151 + 1 + 6, cy - 5 + 1 + 1), 0xCECBBDu);
  EXPECT_EQ(Pixel(img, 151 + 5, cy - 5 + 8), 0xFFFFFFu);  // box colour where no tick
}

TEST_F(SkinTest, RadioGroupSelection) {
  // No code here checks a radio: the first one added to a group becomes the checked one.
  EXPECT_EQ(dlg.group.GetChecked(), &dlg.r1);
  ClickAt(25, 108);  // already checked: no callback
  EXPECT_EQ(dlg.selections, 0);
  ClickAt(25, 126);
  EXPECT_EQ(dlg.group.GetChecked(), &dlg.r2);
  EXPECT_EQ(dlg.selections, 1);
  EXPECT_FALSE(dlg.r1.IsChecked());
  // Removing the checked radio hands the check to the first one left, and r3 moves down from index
  // 2 to 1. When r2 comes back it goes to the end, unchecked, because r1 now holds the check.
  dlg.group.Remove(&dlg.r2);
  EXPECT_EQ(dlg.group.GetChecked(), &dlg.r1);
  EXPECT_EQ(dlg.r3.Index(), 1);
  EXPECT_EQ(dlg.group.Add(&dlg.r2), 2);
  EXPECT_FALSE(dlg.r2.IsChecked());
}

TEST_F(SkinTest, TextStartsInsideItsMargins) {
  const auto& lines = dlg.text.LineRects();
  ASSERT_EQ(lines.size(), 2u);
  // The margins 15 and 12 count twice from the corner (8, 40): 8 + 15 + 15 = 38 and 40 + 12 + 12 =
  // 64.
  EXPECT_EQ(lines[0].TopLeft(), CPoint(38, 64));
  EXPECT_EQ(lines[1].left, 38);
  EXPECT_GE(lines[1].top, lines[0].bottom + 2);
}

TEST_F(SkinTest, DraggingTheFaceMovesTheWindowButNotOverAButton) {
  CRect before;
  dlg.GetWindowRect(&before);
  // Over the text (never hot, not enabled) the face drags.
  Move(50, 45);
  Press(50, 45);
  Mouse(&dlg, QEvent::MouseMove, 90, 75);
  Release(90, 75);
  CRect after;
  dlg.GetWindowRect(&after);
  // The window moves by the way from the press to the move: 90 - 50 = 40 across and 75 - 45 = 30
  // down. The release adds nothing.
  EXPECT_EQ(after.left - before.left, 40);
  EXPECT_EQ(after.top - before.top, 30);
  // Over a button no drag happens.
  ClickAt(30, 75);
  CRect still;
  dlg.GetWindowRect(&still);
  EXPECT_EQ(still, after);
}

TEST_F(SkinTest, EscapeIsSwallowedAndTheCloseButtonCloses) {
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(dlg.Widget(), &esc);
  // The condition stays false, so this pumps messages for the full 30 ms and a close that was
  // merely posted would have taken effect before the next line.
  vandu::PumpUntil([] { return false; }, 30);
  ASSERT_TRUE(IsWindow(dlg.m_hWnd));
  CRect r = dlg.CloseButton().Rect();
  ClickAt(r.CenterPoint().x, r.CenterPoint().y);
  // The wait asks about a copy of the handle, since the dialog's own member may change while the
  // window is destroyed.
  HWND h = dlg.m_hWnd;
  EXPECT_TRUE(vandu::PumpUntil([h] { return !IsWindow(h); }, 2000));
}

}  // namespace
