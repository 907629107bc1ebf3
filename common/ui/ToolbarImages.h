// Toolbar images derived from one bitmap by colour filters: the hot images
// are the bitmap as drawn, the normal ones slightly lighter, the disabled
// ones grey and much lighter.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "afxwin.h"

// One colour as RGB bytes and as hue (degrees), saturation and lightness,
// each form brought up to date on demand.
class CColorHSL {
 public:
  explicit CColorHSL(COLORREF c) : r_(GetRValue(c)), g_(GetGValue(c)), b_(GetBValue(c)) {}
  CColorHSL(BYTE r, BYTE g, BYTE b) : r_(r), g_(g), b_(b) {}
  BYTE GetRed() {
    UpdateRGB();
    return r_;
  }
  BYTE GetGreen() {
    UpdateRGB();
    return g_;
  }
  BYTE GetBlue() {
    UpdateRGB();
    return b_;
  }
  float GetHue() {
    UpdateHSL();
    return h_;
  }
  float GetSaturation() {
    UpdateHSL();
    return s_;
  }
  float GetLightness() {
    UpdateHSL();
    return l_;
  }
  void SetLightness(float l) {
    UpdateHSL();
    l_ = l;
    rgbValid_ = false;
  }

 private:
  void UpdateHSL();
  void UpdateRGB();
  BYTE r_, g_, b_;
  float h_ = 0, s_ = 0, l_ = 0;
  bool rgbValid_ = true;
  bool hslValid_ = false;
};

// A pixel filter over 32-bit pixels (blue, green, red, ignored byte).
// Pixels equal to the key colour pass unchanged.
class PixelFilter {
 public:
  virtual ~PixelFilter() = default;
  virtual void OutputSize(int w, int h, int* ow, int* oh) const {
    *ow = w;
    *oh = h;
  }
  virtual bool Process(const uint32_t* in, int w, int h, uint32_t* out, int ow, int oh) const;
  void SetKeyColor(BYTE r, BYTE g, BYTE b) {
    keyR_ = r;
    keyG_ = g;
    keyB_ = b;
    hasKey_ = true;
  }
  void ClearKeyColor() { hasKey_ = false; }
  bool IsKey(uint32_t px) const {
    return hasKey_ && (px & 0xFF) == keyB_ && ((px >> 8) & 0xFF) == keyG_ && ((px >> 16) & 0xFF) == keyR_;
  }
  virtual uint32_t Filter(uint32_t px) const { return px; }

 private:
  BYTE keyR_ = 0, keyG_ = 0, keyB_ = 0;
  bool hasKey_ = false;
};

class GreyFilter : public PixelFilter {
 public:
  uint32_t Filter(uint32_t px) const override;
};

class LightnessFilter : public PixelFilter {
 public:
  explicit LightnessFilter(float amount) : amount_(amount) {}
  uint32_t Filter(uint32_t px) const override;

 private:
  float amount_;
};

// Runs the filters in order over the bitmap's pixels and replaces the
// bitmap by the result. `background` fills the output first (white or -1:
// every byte 255). A filter that fails leaves the bitmap as it was.
bool BitmapFilterChain(CBitmap& bitmap, const std::vector<const PixelFilter*>& filters, COLORREF background = 0xFFFFFF);

// The three image lists of a toolbar made from one bitmap resource.
struct ToolbarImageLists {
  CImageList normal, hot, disabled;
};
bool MakeToolbarImages(CToolBarCtrl& toolbar, UINT bitmapId, int imageSize, COLORREF mask, ToolbarImageLists& lists);
// The same three lists, for a toolbar that draws its buttons itself.
bool MakeToolbarImageLists(UINT bitmapId, int imageSize, COLORREF mask, ToolbarImageLists& lists);
