// An owner-drawn push button whose face is a bitmap of three frames
// (normal, hover, pressed) with see-through magenta, fading into the frame
// of each new state.
#pragma once
#include <vector>

#include "afxwin.h"

class CAlphaButton : public CButton {
 public:
  static constexpr UINT_PTR kFadeTimer = 1025;
  CAlphaButton();
  ~CAlphaButton() override;
  BOOL LoadFromResource(UINT bitmapId, COLORREF transparent);
  void PreSubclassWindow() override;
  void DrawItem(LPDRAWITEMSTRUCT dis) override;

  int State() const { return state_; }
  int Alpha() const { return alpha_; }
  bool IsHovering() const { return hovering_; }
  CSize FrameSize() const { return CSize(frameW_, frameH_); }
  CRgn* FrameRegion(int frame) {
    return frame >= 0 && frame < static_cast<int>(regions_.size()) ? regions_[frame].get() : nullptr;
  }
  // The opaque pixels of a frame: every run of pixels outside the
  // transparent range (colour to colour + tolerance per channel).
  static bool BitmapToRegion(CBitmap& bmp, int x0, int w, int h, COLORREF transparent, BYTE tolerance, CRgn& out);

 protected:
  afx_msg void OnMouseMove(UINT flags, CPoint p);
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void OnLButtonDown(UINT flags, CPoint p);
  afx_msg void OnLButtonUp(UINT flags, CPoint p);
  afx_msg void OnEnable(BOOL enable);
  afx_msg BOOL OnSetCursor(CWnd* wnd, UINT hit, UINT msg);
  afx_msg void OnMouseHover(UINT flags, CPoint p);
  afx_msg void OnMouseLeave();
  afx_msg HBRUSH CtlColor(CDC* dc, UINT kind);
  DECLARE_MESSAGE_MAP()

 private:
  void StartFade(int state);
  void FadeStep();
  void ResetShown();
  CBrush hollow_;
  std::vector<std::unique_ptr<CRgn>> regions_;
  COLORREF transparent_ = 0xFF00FF;
  int state_ = 0;
  int alpha_ = 0;
  BLENDFUNCTION blend_{AC_SRC_OVER, 0, 0, 0};
  bool enabled_ = true;
  bool hovering_ = false;
  bool trackingArmed_ = true;
  bool fading_ = false;
  int frameW_ = 0, frameH_ = 0;
  CBitmap bitmap_;
  CDC memDC_;
  CBitmap shown_;  // what the button shows while fading
};
