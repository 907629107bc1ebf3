// Colour filters of the toolbar images: exact values of the filters, the
// see-through key colour, and the three lists made from the program's bitmap.
#include <gtest/gtest.h>

#include <QImage>

#include "ToolbarImages.h"
#include "VanduBackup.h"
#include "vandu/gui_test.h"

namespace {

// Checks the colour filters by exact byte values, then the bitmap chain and the image lists built
// from the restore toolbar's bitmap. Pixels are packed as 0xRRGGBB; Px and Of convert to and from
// that form. Chain hands each filter's output to the next in one-pixel Process calls, so values
// return to bytes between steps. The value tests run without a GUI application, while the
// GuiToolbar tests start it first.
uint32_t Px(BYTE r, BYTE g, BYTE b) { return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b; }

// Channels are ints because a byte type would be printed as a character.
struct Rgb {
  int r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};
Rgb Of(uint32_t p) { return {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)}; }
// Google Test uses this operator, so a failed comparison names the three channels.
std::ostream& operator<<(std::ostream& o, const Rgb& c) { return o << "(" << c.r << "," << c.g << "," << c.b << ")"; }

uint32_t Chain(const std::vector<const PixelFilter*>& chain, uint32_t px) {
  for (const PixelFilter* f : chain) {
    uint32_t out = 0;
    EXPECT_TRUE(f->Process(&px, 1, 1, &out, 1, 1));
    px = out;
  }
  return px;
}

TEST(ToolbarImages, HslConversionFollowsTheRules) {
  CColorHSL red(RGB(255, 0, 0));
  // Lightness is the mean of the largest and smallest channel: (1 + 0) / 2.
  EXPECT_FLOAT_EQ(red.GetLightness(), 0.5f);
  EXPECT_FLOAT_EQ(red.GetSaturation(), 1.0f);
  EXPECT_FLOAT_EQ(red.GetHue(), 360.0f);  // 60 x (6 + 0): not above 360, kept
  CColorHSL c(RGB(10, 200, 90));
  // Green is the largest channel, so hue starts from 2 x 60 degrees. The range is 200 - 10 = 190,
  // which gives 60 x (2 + 80 / 190), about 145.3.
  EXPECT_NEAR(c.GetHue(), 60.0f * (2.0f + (90.0f - 10.0f) / 190.0f), 1e-4);
  // Storing the same lightness marks the bytes as stale, so the getters below must recompute them
  // from hue, saturation and lightness.
  c.SetLightness(c.GetLightness());
  // The way back truncates: at most one step below the original.
  EXPECT_NEAR(c.GetRed(), 10, 1);
  EXPECT_EQ(c.GetGreen(), 200);
  EXPECT_NEAR(c.GetBlue(), 90, 1);
}

TEST(ToolbarImages, FilterValues) {
  // The weights 3, 6 and 1 are divided by 10: (300 + 1200 + 50) / 10 = 155 for the pixel 100, 200,
  // 50.
  GreyFilter grey;
  LightnessFilter light4(0.04f), light8(0.08f), darken(-0.3f);
  const uint32_t magenta = Px(255, 0, 255);
  for (PixelFilter* f : std::initializer_list<PixelFilter*>{&grey, &light4, &light8, &darken})
    f->SetKeyColor(255, 0, 255);
  // Pure red goes to 255, 20, 20 and then 255, 40, 40: at full saturation with red at its maximum,
  // a lightness gain of 0.04 raises the low channels by 0.08, about 20 steps.
  std::vector<const PixelFilter*> normal{&light4, &light4};
  // Truncation after each pass matters: black goes 20, 40, 60, whereas one step of 0.24 would give
  // 61.
  std::vector<const PixelFilter*> disabled{&grey, &light8, &light8, &light8};
  struct Case {
    const char* what;
    std::vector<const PixelFilter*> chain;
    uint32_t in;
    Rgb out;
  } cases[] = {
      {"red keeps its hue and lightens", normal, Px(255, 0, 0), {255, 40, 40}},
      {"white stays white", normal, Px(255, 255, 255), {255, 255, 255}},
      {"black turns dark grey", normal, Px(0, 0, 0), {20, 20, 20}},
      {"key colour passes the normal chain", normal, magenta, {255, 0, 255}},
      {"key colour passes the disabled chain", disabled, magenta, {255, 0, 255}},
      {"mid grey stays grey in the grey filter", {&grey}, Px(128, 128, 128), {128, 128, 128}},
      // Each lightness step is a pass of its own, back to bytes in between.
      {"mid grey lightens in the disabled chain", disabled, Px(128, 128, 128), {188, 188, 188}},
      {"black becomes lighter grey when disabled", disabled, Px(0, 0, 0), {60, 60, 60}},
      {"grey weights 3, 6 and 1", {&grey}, Px(100, 200, 50), {155, 155, 155}},
      {"darkening stops at black", {&darken}, Px(40, 40, 40), {0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(Of(Chain(c.chain, c.in)), c.out) << c.what;
  // Without a key colour, magenta is filtered like any other pixel.
  LightnessFilter plain(0.04f);
  EXPECT_NE(Of(Chain({&plain}, magenta)), (Rgb{255, 0, 255}));
}

class GuiToolbar : public ::testing::Test {
 protected:
  void SetUp() override { vandu::EnsureGuiApplication(); }
};

TEST_F(GuiToolbar, ChainReplacesTheBitmapAndAFailingFilterChangesNothing) {
  QImage img(2, 1, QImage::Format_ARGB32);
  img.setPixel(0, 0, qRgb(255, 0, 0));
  img.setPixel(1, 0, qRgb(255, 0, 255));
  CBitmap bmp;
  bmp.Attach(vandu::BitmapFromImage(img));
  // Placed second in the chain, so the first filter has already succeeded when this one fails and
  // its result must be discarded.
  struct Failing : PixelFilter {
    bool Process(const uint32_t*, int, int, uint32_t*, int, int) const override { return false; }
  } failing;
  LightnessFilter light(0.04f);
  light.SetKeyColor(255, 0, 255);
  // The handle is compared as well as the pixels, to show that the bitmap object itself was not
  // exchanged.
  HGDIOBJ before = bmp.m_hObject;
  EXPECT_FALSE(BitmapFilterChain(bmp, {&light, &failing}));
  EXPECT_EQ(bmp.m_hObject, before);
  EXPECT_EQ(vandu::BitmapImage(bmp)->pixel(0, 0) & 0xFFFFFF, 0xFF0000u);
  EXPECT_TRUE(BitmapFilterChain(bmp, {&light, &light}));
  QImage* out = vandu::BitmapImage(bmp);
  ASSERT_NE(out, nullptr);
  // 0x28 is 40, the same result as for red in the table of filter values.
  EXPECT_EQ(out->pixel(0, 0) & 0xFFFFFF, 0xFF2828u);
  EXPECT_EQ(out->pixel(1, 0) & 0xFFFFFF, 0xFF00FFu);
}

TEST_F(GuiToolbar, ThreeListsFromTheRestoreToolbarBitmap) {
  CToolBarCtrl toolbar;
  ToolbarImageLists lists;
  ASSERT_TRUE(MakeToolbarImages(toolbar, IDB_RESTORE_TOOLBAR, 50, RGB(255, 0, 255), lists));
  EXPECT_EQ(toolbar.GetImageList(), &lists.normal);
  EXPECT_EQ(toolbar.GetHotImageList(), &lists.hot);
  EXPECT_EQ(toolbar.GetDisabledImageList(), &lists.disabled);
  ASSERT_GT(lists.hot.GetImageCount(), 1);
  EXPECT_EQ(lists.normal.GetImageCount(), lists.hot.GetImageCount());
  EXPECT_EQ(lists.disabled.GetImageCount(), lists.hot.GetImageCount());
  CBitmap source;
  ASSERT_TRUE(source.LoadBitmap(IDB_RESTORE_TOOLBAR));
  // A reference to the image behind source, which therefore has to stay alive while pixels are
  // compared.
  const QImage& src = *vandu::BitmapImage(source);
  // One picture of the three rows for a person to look at.
  int n = lists.hot.GetImageCount();
  QImage sheet(50 * n, 150, QImage::Format_ARGB32);
  sheet.fill(Qt::white);
  for (int row = 0; row < 3; ++row) {
    CImageList& l = row == 0 ? lists.normal : row == 1 ? lists.hot : lists.disabled;
    for (int i = 0; i < n; ++i) {
      const QImage* im = l.Image(i);
      ASSERT_NE(im, nullptr);
      ASSERT_EQ(im->size(), QSize(50, 50));
      // A step of 7 samples 0 to 49, eight positions each way, so both outer edges are included.
      for (int y = 0; y < 50; y += 7)
        for (int x = 0; x < 50; x += 7) {
          // The source is one strip in which picture i starts at x = i x 50.
          QRgb s = src.pixel(i * 50 + x, y) & 0xFFFFFF;
          QRgb d = im->pixel(x, y);
          // The key colour is see-through in all three lists, nothing else is.
          EXPECT_EQ(qAlpha(d) == 0, s == 0xFF00FFu) << row << " " << i << " " << x << "," << y;
          if (row == 1 && s != 0xFF00FFu) {
            // Hot images must match the source exactly.
            EXPECT_EQ(d & 0xFFFFFF, s);
          }
          if (row == 2 && s != 0xFF00FFu) {
            EXPECT_TRUE(qRed(d) == qGreen(d) && qGreen(d) == qBlue(d));
          }
        }
      for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x) {
          QRgb d = im->pixel(x, y);
          // Transparent pixels are left out, so the sheet's white shows through.
          if (qAlpha(d)) sheet.setPixel(i * 50 + x, row * 50 + y, d);
        }
    }
  }
  vandu::test::SaveArtifact(sheet, "backup_tool_toolbar_images");
  // Each of the five commands has a picture of its own: their shapes differ.
  ASSERT_GE(n, 5);
  for (int a = 0; a < 5; ++a)
    for (int b = a + 1; b < 5; ++b) {
      // Counts pixels that are see-through in one picture only, so a mere change of colour adds
      // nothing. More than 150 of 2500 pixels, or 6 percent, must differ.
      int differ = 0;
      for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x)
          differ += (qAlpha(lists.hot.Image(a)->pixel(x, y)) == 0) != (qAlpha(lists.hot.Image(b)->pixel(x, y)) == 0);
      EXPECT_GT(differ, 150) << "buttons " << a << " and " << b << " look alike";
    }
}

}  // namespace
