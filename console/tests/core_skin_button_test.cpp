// The console's skin button as its dialogs use it, offscreen: a click acts
// (check-box mode, a menu, the parent's notification), a label shows the
// dialog's face under its text and turns red under the mouse, long text
// wraps, and images are drawn by the alignment, grey when disabled.
#include <gtest/gtest.h>

#include <set>

#include "BitmapDialog.h"
#include "ConsoleControls.h"
#include "afxctl.h"
#include "nimbra.h"
#include "vandu/gui_input.h"
#include "vandu/gui_test.h"

namespace {

using vandu::test::Grab;
using vandu::test::Pixel;

QRgb Rgb(int r, int g, int b) { return qRgb(r, g, b) & 0xFFFFFFu; }

class ButtonsDlg : public CBitmapDialog {
 public:
  ButtonsDlg() : CBitmapDialog(IDD_CREATE_BOX) {}
  int clicks[4] = {};
  UINT command = 0;

 protected:
  afx_msg void OnFixed() { ++clicks[0]; }
  afx_msg void OnOk() { ++clicks[1]; }
  afx_msg void OnCancelButton() { ++clicks[2]; }
  afx_msg void OnBackup() { command = ID_LIST_BACKUP; }
  void OnOK() override {}
  void OnCancel() override {}
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ButtonsDlg, CBitmapDialog)
  ON_BN_CLICKED(IDC_CREATE_FIXED, OnFixed)
  ON_BN_CLICKED(IDC_CREATE_OK, OnOk)
  ON_BN_CLICKED(IDC_CREATE_CANCEL, OnCancelButton)
  ON_COMMAND(ID_LIST_BACKUP, OnBackup)
END_MESSAGE_MAP()

class SkinButton : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    ASSERT_TRUE(dlg.Create(IDD_CREATE_BOX, nullptr));
    dlg.SetBackground(IDB_FACE_CREATE_BOX, BACKGROUND_TILE);
    ASSERT_TRUE(check.SubclassDlgItem(IDC_CREATE_FIXED, &dlg));
    ASSERT_TRUE(menu.SubclassDlgItem(IDC_CREATE_OK, &dlg));
    ASSERT_TRUE(image.SubclassDlgItem(IDC_CREATE_CANCEL, &dlg));
    ASSERT_TRUE(label.SubclassDlgItem(IDC_CREATE_FREE, &dlg));
    label.ApplyLabelStyle();
    dlg.ShowWindow(SW_SHOW);
  }
  void TearDown() override {
    vandu::MenuHook() = nullptr;
    dlg.DestroyWindow();
  }
  static void ClickIn(CWnd* w) {
    CRect r;
    w->GetClientRect(&r);
    vandu::test::Click(w, r.Width() / 2, r.Height() / 2);
  }
  // The button's own pixels as drawn in the dialog.
  QImage Face(CWnd* w) {
    CRect r;
    w->GetWindowRect(&r);
    dlg.ScreenToClient(&r);
    return Grab(&dlg).copy(r.left, r.top, r.Width(), r.Height());
  }
  ButtonsDlg dlg;
  CSkinButton check, menu, image, label;
};

TEST_F(SkinButton, ColourAndAlignmentLimits) {
  EXPECT_EQ(label.SetColor(5, RGB(1, 2, 3)), 0u);
  EXPECT_EQ(label.GetColor(5), RGB(1, 2, 3));
  EXPECT_EQ(label.SetColor(6, RGB(9, 9, 9)), 3u);
  EXPECT_EQ(label.SetAlign(2), 0u);
  EXPECT_EQ(label.SetAlign(3), 4u);
}

TEST_F(SkinButton, ClicksActAndReachTheParent) {
  // A check box made a skin button toggles on every click.
  ASSERT_TRUE(check.IsCheckBoxMode());
  for (int expected : {1, 0, 1}) {
    ClickIn(&check);
    EXPECT_EQ(check.GetCheck(), expected);
    EXPECT_EQ(check.SendMessage(BM_GETCHECK, 0, 0), expected);
  }
  EXPECT_EQ(dlg.clicks[0], 3) << "the dialog hears each click";
  // A double click counts as one click.
  vandu::test::Mouse(&check, QEvent::MouseButtonDblClick, 5, 5);
  EXPECT_EQ(check.GetCheck(), 0);
  EXPECT_EQ(dlg.clicks[0], 4);

  // A button menu shows under the button; the chosen command reaches the owner.
  std::vector<HMENU> shown;
  vandu::MenuHook() = [&](HMENU m) {
    shown.push_back(m);
    return static_cast<UINT>(ID_LIST_BACKUP);
  };
  menu.SetMenu(IDR_LIST_MENU, &dlg);
  ClickIn(&menu);
  vandu::PumpUntil([&] { return dlg.command != 0; }, 2000);
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(dlg.command, static_cast<UINT>(ID_LIST_BACKUP));
  EXPECT_EQ(dlg.clicks[1], 1);
  EXPECT_EQ(CWnd::GetFocus(), &menu) << "a click takes the focus";
}

TEST_F(SkinButton, LabelShowsTheFaceAndTurnsRedUnderTheMouse) {
  label.SetText("75.280(GB)");
  QImage before = Face(&label);
  CDib face;
  ASSERT_TRUE(face.LoadResource(IDB_FACE_CREATE_BOX));
  CRect r;
  label.GetWindowRect(&r);
  dlg.ScreenToClient(&r);
  // The corner of the label is the face's pixel there (bottom-up, 24 bits).
  const int stride = (face.GetWidth() * 3 + 3) / 4 * 4;
  const BYTE* px = face.Bits() + static_cast<size_t>(face.GetHeight() - 1 - (r.top + 1)) * stride + (r.left + 1) * 3;
  EXPECT_EQ(Pixel(before, 1, 1), Rgb(px[2], px[1], px[0]));
  auto count = [](const QImage& img, QRgb c) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) n += Pixel(img, x, y) == (c & 0xFFFFFFu);
    return n;
  };
  EXPECT_GT(count(before, Rgb(255, 255, 255)), 0) << "white text";
  EXPECT_EQ(count(before, Rgb(255, 0, 0)), 0);
  vandu::test::SystemMove(&label, 10, 5);
  vandu::PumpUntil([&] { return label.IsHover() != FALSE; }, 2000);
  ASSERT_TRUE(label.IsHover());
  QImage over = Face(&label);
  EXPECT_GT(count(over, Rgb(255, 0, 0)), 0) << "red under the mouse";
  EXPECT_EQ(Pixel(over, 1, 1), Pixel(before, 1, 1)) << "the face stays under the text";
  vandu::test::SaveArtifact(Grab(&dlg), "console_skin_button_label");
}

TEST_F(SkinButton, TextWrapsAndImagesFollowTheAlignment) {
  // Text too wide for one line goes on in lines below.
  label.MoveWindow(20, 20, 70, 80);
  label.SetText("aaaa bbbb cccc dddd");
  QImage text = Face(&label);
  int bands = 0;
  bool inBand = false;
  for (int y = 0; y < text.height(); ++y) {
    bool ink = false;
    for (int x = 0; x < text.width(); ++x) ink = ink || Pixel(text, x, y) == 0xFFFFFFu;
    if (ink && !inBand) ++bands;
    inBand = ink;
  }
  EXPECT_GE(bands, 2) << "the text is not wrapped";

  // A green square with a magenta (see-through) corner, left of the text.
  std::vector<uint32_t> bits(16 * 16, 0x0000C000u);
  bits[0] = 0x00FF00FFu;
  CBitmap square;
  ASSERT_TRUE(square.CreateBitmap(16, 16, 1, 32, bits.data()));
  image.SetFlat(TRUE);
  image.SetColor(2, RGB(0, 0, 128));
  image.SetAlign(0);
  image.SetBitmaps(square, RGB(255, 0, 255));
  image.SetWindowText("x");
  image.MoveWindow(10, 10, 120, 30);
  QImage drawn = Face(&image);
  // Bitmaps are top-down here; row 0 holds the magenta corner.
  EXPECT_EQ(Pixel(drawn, 3 + 8, 7 + 8), Rgb(0, 0xC0, 0)) << "the image 3 pixels from the left edge";
  EXPECT_EQ(Pixel(drawn, 3, 7), Rgb(0, 0, 128)) << "its transparent colour is not drawn";
  EXPECT_NE(Pixel(drawn, 120 - 3 - 8, 15), Rgb(0, 0xC0, 0));
  image.SetAlign(2);
  drawn = Face(&image);
  EXPECT_EQ(Pixel(drawn, 120 - 3 - 8, 15), Rgb(0, 0xC0, 0)) << "right of the text";
  // Disabled: grey.
  image.EnableWindow(FALSE);
  drawn = Face(&image);
  const QRgb grey = Pixel(drawn, 120 - 3 - 8, 15);
  EXPECT_TRUE(qRed(grey) == qGreen(grey) && qGreen(grey) == qBlue(grey)) << std::hex << grey;
  vandu::test::SaveArtifact(Grab(&dlg), "console_skin_button_images");
}

}  // namespace
