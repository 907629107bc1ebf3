// The alpha button: size and see-through pixels from its three-frame
// bitmap, the tolerance of the transparent colour, fades and the disabled look.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "AlphaButton.h"
#include "Keylatch.h"
#include "vandu/gui_test.h"

namespace {

constexpr UINT IDD_BUTTONS = 900;
constexpr int IDC_BUTTON = 901;
constexpr UINT kFixture = 700;

// A 120 x 30 bitmap: three frames of 40 (blue, green, red bodies) with a
// magenta border and three test pixels near the magenta range in frame 0.
std::vector<BYTE> MakeFixture() {
  const int w = 120, h = 30, stride = w * 3;
  std::vector<BYTE> d(40 + stride * h);
  BITMAPINFOHEADER bih{40, w, h, 1, 24, BI_RGB, static_cast<DWORD>(stride * h), 0, 0, 0, 0};
  std::memcpy(d.data(), &bih, 40);
  auto put = [&](int x, int y, BYTE r, BYTE g, BYTE b) {
    BYTE* p = d.data() + 40 + (h - 1 - y) * stride + x * 3;
    p[0] = b, p[1] = g, p[2] = r;
  };
  const BYTE bodies[3][3] = {{40, 90, 200}, {40, 180, 90}, {200, 40, 40}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int f = x / 40, fx = x % 40;
      bool border = fx < 3 || fx >= 37 || y < 3 || y >= 27;
      if (border)
        put(x, y, 255, 0, 255);
      else
        put(x, y, bodies[f][0], bodies[f][1], bodies[f][2]);
    }
  put(5, 10, 255, 16, 255);
  put(6, 10, 255, 17, 255);
  put(7, 10, 254, 0, 255);
  return d;
}

const std::vector<BYTE>& Fixture() {
  static const std::vector<BYTE> f = MakeFixture();
  return f;
}

class AlphaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    static const vandu::ResourceEntry e{nullptr, 2, kFixture, Fixture().data(), static_cast<DWORD>(Fixture().size())};
    vandu::RegisterResources(vandu::ProgramModule(), &e, 1);
    ASSERT_TRUE(dlg.Create(IDD_BUTTONS, nullptr));
    ASSERT_TRUE(button.SubclassDlgItem(IDC_BUTTON, &dlg));
    dlg.ShowWindow(SW_SHOW);
  }
  void TearDown() override { dlg.DestroyWindow(); }
  void Fade() {
    for (int i = 0; i < 200 && button.Alpha() < 255; ++i) button.SendMessage(WM_TIMER, CAlphaButton::kFadeTimer, 0);
  }
  QRgb At(int x, int y) {
    CRect r;
    button.GetWindowRect(&r);
    dlg.ScreenToClient(&r);
    return vandu::test::Pixel(vandu::test::Grab(&dlg), r.left + x, r.top + y);
  }
  CDialog dlg;
  CAlphaButton button;
};

TEST_F(AlphaTest, SizeComesFromTheFramesAndMagentaShowsTheDialog) {
  ASSERT_TRUE(button.LoadFromResource(kFixture, RGB(255, 0, 255)));
  EXPECT_TRUE((button.GetStyle() & BS_TYPEMASK) == static_cast<DWORD>(BS_OWNERDRAW));
  CRect r;
  button.GetClientRect(&r);
  EXPECT_EQ(r.Size(), CSize(40, 30));
  QImage img = vandu::test::Grab(&dlg);
  vandu::test::SaveArtifact(img, "softkey_alpha_button");
  EXPECT_EQ(At(1, 1), 0xF0F0F0u);    // the dialog face (button-face grey)
  EXPECT_EQ(At(20, 15), 0x285AC8u);  // frame 0's body
}

TEST_F(AlphaTest, TransparentRangeHasATolerance) {
  ASSERT_TRUE(button.LoadFromResource(kFixture, RGB(255, 0, 255)));
  CRgn* r = button.FrameRegion(0);
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->PtInRegion(5, 10));  // (255, 16, 255) is see-through
  EXPECT_TRUE(r->PtInRegion(6, 10));   // (255, 17, 255) is not
  EXPECT_TRUE(r->PtInRegion(7, 10));   // (254, 0, 255) is not
  EXPECT_FALSE(r->PtInRegion(1, 1));
  EXPECT_TRUE(r->PtInRegion(20, 15));
  CRect box;
  r->GetRgnBox(&box);
  EXPECT_EQ(box, CRect(3, 3, 37, 27));
}

TEST_F(AlphaTest, HoverFadesInOver85StepsAndLeavingRestarts) {
  ASSERT_TRUE(button.LoadFromResource(kFixture, RGB(255, 0, 255)));
  button.SendMessage(WM_MOUSEHOVER, 0, 0);
  EXPECT_EQ(button.State(), 1);
  EXPECT_EQ(button.Alpha(), 0);
  int steps = 0;
  while (button.Alpha() < 255 && steps < 200) {
    button.SendMessage(WM_TIMER, CAlphaButton::kFadeTimer, 0);
    ++steps;
  }
  EXPECT_EQ(steps, 85);
  EXPECT_EQ(At(20, 15), 0x28B45Au);  // the hover frame, fully faded in
  // Leaving in mid-fade starts again from 0 towards the normal frame.
  button.SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(20, 15));
  EXPECT_EQ(button.State(), 2);
  for (int i = 0; i < 10; ++i) button.SendMessage(WM_TIMER, CAlphaButton::kFadeTimer, 0);
  EXPECT_EQ(button.Alpha(), 30);
  button.SendMessage(WM_MOUSELEAVE, 0, 0);
  EXPECT_EQ(button.State(), 0);
  EXPECT_EQ(button.Alpha(), 0);
  EXPECT_FALSE(button.IsHovering());
  Fade();
  QRgb c = At(20, 15);
  // Repeated blends converge on the normal frame.
  EXPECT_NEAR(qRed(c), 40, 3);
  EXPECT_NEAR(qGreen(c), 90, 3);
  EXPECT_NEAR(qBlue(c), 200, 3);
  // The timer really runs at 10 ms when not driven by hand.
  button.SendMessage(WM_MOUSEHOVER, 0, 0);
  EXPECT_TRUE(vandu::PumpUntil([&] { return button.Alpha() >= 255; }, 5000));
}

TEST_F(AlphaTest, DisabledButtonIsVeiledGrey) {
  ASSERT_TRUE(button.LoadFromResource(kFixture, RGB(255, 0, 255)));
  button.EnableWindow(FALSE);
  QRgb c = At(20, 15);
  // 100/255 of RGB(100, 100, 100) over (40, 90, 200).
  auto mix = [](int s, int d) { return (s * 100 + d * 155) / 255; };
  EXPECT_NEAR(qRed(c), mix(100, 40), 2);
  EXPECT_NEAR(qGreen(c), mix(100, 90), 2);
  EXPECT_NEAR(qBlue(c), mix(100, 200), 2);
  vandu::test::SaveArtifact(vandu::test::Grab(&dlg), "softkey_alpha_button_disabled");
  // The window's outline is now frame 0's opaque part.
  EXPECT_FALSE(button.Widget()->mask().contains(QPoint(1, 1)));
  EXPECT_TRUE(button.Widget()->mask().contains(QPoint(20, 15)));
}

TEST_F(AlphaTest, ProgramButtonsLoad) {
  ASSERT_TRUE(button.LoadFromResource(IDB_BUTTON_LOGON, RGB(255, 0, 255)));
  EXPECT_EQ(button.FrameSize(), CSize(80, 26));
}

}  // namespace
