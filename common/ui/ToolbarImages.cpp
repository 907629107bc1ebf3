// Toolbar image lists made from one bitmap: hot as drawn, normal lighter, disabled grey.
#include "ToolbarImages.h"

#include <algorithm>

// Derives hot, normal and disabled toolbar images from one bitmap resource. MakeToolbarImageLists
// loads the bitmap afresh for each list; the hot copy stays as drawn, while BitmapFilterChain
// sends the other two through grey and lightness filters. Pixels of the mask colour pass the
// filters unchanged, so that the image list can still recognise them as transparent.
// LightnessFilter relies on CColorHSL, which keeps a colour in RGB and HSL form, each with a
// validity flag, and converts only when the wanted form is out of date.
void CColorHSL::UpdateHSL() {
  if (hslValid_) return;
  int mx = std::max({r_, g_, b_}), mn = std::min({r_, g_, b_});
  l_ = static_cast<float>(mx + mn) / 510.0f;
  // A grey has no hue, and its zero difference would be a divisor below.
  if (mx == mn) {
    s_ = 0;
    h_ = 0;
  } else {
    float d = static_cast<float>(mx - mn);
    s_ = l_ <= 0.5f ? d / static_cast<float>(mx + mn) : d / static_cast<float>(510 - mx - mn);
    // Tested in this order; a later match overrides an earlier one.
    if (r_ == mx) h_ = 60.0f * (6.0f + static_cast<float>(g_ - b_) / d);
    // Yellow (255, 255, 0) matches red first, giving 420, and then green, giving 60, which is the
    // same angle.
    if (g_ == mx) h_ = 60.0f * (2.0f + static_cast<float>(b_ - r_) / d);
    if (b_ == mx) h_ = 60.0f * (4.0f + static_cast<float>(r_ - g_) / d);
    // The red case counts from 6 so that it cannot go negative; (255, 128, 0) gives about 390 and
    // wraps to about 30.
    if (h_ > 360.0f) h_ -= 360.0f;
  }
  hslValid_ = true;
}

// Intermediate values in double precision, so that a full channel comes
// back as 255 and not as 254.99997.
static double HueToValue(double p, double q, double h) {
  // Callers pass a hue of 0 to 360 shifted by at most 120 either way, so one turn is enough to
  // bring it back into range.
  if (h > 360.0) h -= 360.0;
  if (h < 0.0) h += 360.0;
  // The channel climbs from p to q over 60 degrees, stays at q up to 180, falls back by 240 and
  // rests at p.
  if (h < 60.0) return p + (q - p) * h / 60.0;
  if (h < 180.0) return q;
  if (h < 240.0) return p + (q - p) * (240.0 - h) / 60.0;
  return p;
}

void CColorHSL::UpdateRGB() {
  if (rgbValid_) return;
  if (s_ == 0) {
    r_ = g_ = b_ = static_cast<BYTE>(static_cast<double>(l_) * 255.0);
  } else {
    double l = l_, s = s_, h = h_;
    // q is the highest and p the lowest channel value. Pure red has l 0.5, s 1 and h 360, so q is
    // 1 and p is 0; red is read at 120 degrees and becomes 255, green and blue become 0.
    double q = l > 0.5 ? l + s - l * s : l * (1.0 + s);
    double p = 2.0 * l - q;
    r_ = static_cast<BYTE>(HueToValue(p, q, h + 120.0) * 255.0);
    g_ = static_cast<BYTE>(HueToValue(p, q, h) * 255.0);
    b_ = static_cast<BYTE>(HueToValue(p, q, h - 120.0) * 255.0);
  }
  rgbValid_ = true;
}

bool PixelFilter::Process(const uint32_t* in, int w, int h, uint32_t* out, int ow, int oh) const {
  // The output may be larger than the input; cells outside the input's area keep what the caller
  // filled them with.
  if (ow < w || oh < h) return false;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t px = in[static_cast<size_t>(y) * w + x];
      // The two images can differ in row length, so each is indexed with its own width. The key
      // test looks at the pixel before filtering.
      out[static_cast<size_t>(y) * ow + x] = IsKey(px) ? px : Filter(px);
    }
  return true;
}

uint32_t GreyFilter::Filter(uint32_t px) const {
  uint32_t b = px & 0xFF, g = (px >> 8) & 0xFF, r = (px >> 16) & 0xFF;
  // The weights add up to 10, so white stays 255, while pure red becomes 765 / 10 = 76.
  uint32_t v = (3 * r + 6 * g + b) / 10;
  return (px & 0xFF000000u) | (v << 16) | (v << 8) | v;
}

uint32_t LightnessFilter::Filter(uint32_t px) const {
  CColorHSL c(static_cast<BYTE>((px >> 16) & 0xFF), static_cast<BYTE>((px >> 8) & 0xFF), static_cast<BYTE>(px & 0xFF));
  float l = c.GetLightness();
  // The sum is held within 0 to 1: 0.95 raised by 0.08 gives 1. White cannot get lighter nor black
  // darker, so they are left alone.
  if (amount_ > 0 && l < 1.0f)
    c.SetLightness(std::min(l + amount_, 1.0f));
  else if (amount_ < 0 && l > 0.0f)
    c.SetLightness(std::max(l + amount_, 0.0f));
  return (px & 0xFF000000u) | (static_cast<uint32_t>(c.GetRed()) << 16) | (static_cast<uint32_t>(c.GetGreen()) << 8) |
         c.GetBlue();
}

bool BitmapFilterChain(CBitmap& bitmap, const std::vector<const PixelFilter*>& filters, COLORREF background) {
  BITMAP bm;
  if (!bitmap.GetBitmap(&bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0) return false;
  if (filters.empty()) return true;
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = bm.bmWidth;
  bmi.bmiHeader.biHeight = -bm.bmHeight;  // top-down
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  int w = bm.bmWidth, h = bm.bmHeight;
  std::vector<uint32_t> in(static_cast<size_t>(w) * h);
  HDC screen = GetDC(nullptr);
  int lines = GetDIBits(screen, bitmap, 0, static_cast<UINT>(h), in.data(), &bmi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  if (lines != h) return false;
  // Seen only where a filter's output exceeds its input. A COLORREF has red in its lowest byte but
  // these pixels have blue there, so the channels are rearranged.
  uint32_t fill = background == 0xFFFFFF || background == static_cast<COLORREF>(-1)
                      ? 0xFFFFFFFFu
                      : (static_cast<uint32_t>(GetRValue(background)) << 16) |
                            (static_cast<uint32_t>(GetGValue(background)) << 8) | GetBValue(background);
  int cw = w, ch = h;
  for (const PixelFilter* f : filters) {
    int ow, oh;
    f->OutputSize(cw, ch, &ow, &oh);
    std::vector<uint32_t> out(static_cast<size_t>(ow) * oh, fill);
    if (!f->Process(in.data(), cw, ch, out.data(), ow, oh)) return false;
    // The output becomes the next filter's input without copying.
    in.swap(out);
    cw = ow;
    ch = oh;
  }
  HDC dc = GetDC(nullptr);
  HBITMAP result = CreateCompatibleBitmap(dc, cw, ch);
  // The header is used again for writing, now with the size left by the last filter.
  bmi.bmiHeader.biWidth = cw;
  bmi.bmiHeader.biHeight = -ch;
  int written = SetDIBits(dc, result, 0, static_cast<UINT>(ch), in.data(), &bmi, DIB_RGB_COLORS);
  ReleaseDC(nullptr, dc);
  if (written != ch) {
    DeleteObject(result);
    return false;
  }
  // The old bitmap is given up only after the new one is fully written, so a failure above leaves
  // the caller's bitmap as it was. Attach passes ownership of the new handle to it.
  bitmap.DeleteObject();
  bitmap.Attach(result);
  return true;
}

static bool MakeList(CImageList& list, CBitmap& bmp, int size, COLORREF mask) {
  // Lets the same list be filled again, since Create needs an object without an image list.
  list.DeleteImageList();
  if (!list.Create(size, size, ILC_COLOR24 | ILC_MASK, 1, 1)) return false;
  return list.Add(&bmp, mask) >= 0;
}

bool MakeToolbarImageLists(UINT bitmapId, int imageSize, COLORREF mask, ToolbarImageLists& lists) {
  const BYTE r = GetRValue(mask), g = GetGValue(mask), b = GetBValue(mask);
  CBitmap hot;
  if (!hot.LoadBitmap(bitmapId) || !MakeList(lists.hot, hot, imageSize, mask)) return false;

  CBitmap disabled;
  // Filtering replaces a bitmap's contents, so each variant starts from a fresh copy of the
  // resource.
  if (!disabled.LoadBitmap(bitmapId)) return false;
  GreyFilter grey;
  LightnessFilter light8(0.08f);
  grey.SetKeyColor(r, g, b);
  light8.SetKeyColor(r, g, b);
  // Grey comes first, then three steps of 0.08, which raise the lightness by about 0.24 in all, up
  // to white at most.
  if (!BitmapFilterChain(disabled, {&grey, &light8, &light8, &light8}) ||
      !MakeList(lists.disabled, disabled, imageSize, mask))
    return false;

  CBitmap normal;
  if (!normal.LoadBitmap(bitmapId)) return false;
  LightnessFilter light4(0.04f);
  light4.SetKeyColor(r, g, b);
  // Two steps of 0.04 lighten the normal images by about 0.08, so the hot ones stand out under the
  // mouse.
  return BitmapFilterChain(normal, {&light4, &light4}) && MakeList(lists.normal, normal, imageSize, mask);
}

bool MakeToolbarImages(CToolBarCtrl& toolbar, UINT bitmapId, int imageSize, COLORREF mask, ToolbarImageLists& lists) {
  // The toolbar is touched only once all three lists exist. It does not own them, so `lists` must
  // live as long as the toolbar uses them.
  if (!MakeToolbarImageLists(bitmapId, imageSize, mask, lists)) return false;
  toolbar.SetHotImageList(&lists.hot);
  toolbar.SetDisabledImageList(&lists.disabled);
  toolbar.SetImageList(&lists.normal);
  return true;
}
