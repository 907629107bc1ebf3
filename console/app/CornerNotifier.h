// The popups at the screen corner next to the taskbar: the sliding popup
// (CHoverWnd), the taskbar-side skin with its pointing tail
// (CVanduTaskbarNotifier) and the console's notifier with an animated icon
// and tail, of which at most one exists (CCornerNotifier).
#pragma once
#include "SkinElements.h"

enum HoverState { HOVER_HIDDEN = 0, HOVER_APPEARING = 1, HOVER_SHOWN = 2, HOVER_DISAPPEARING = 3 };
enum HoverSide { SIDE_BOTTOM = 0, SIDE_RIGHT = 1, SIDE_TOP = 2, SIDE_LEFT = 3 };

class CHoverWnd : public CSkinWnd {
 public:
  CHoverWnd(UINT templateId, CWnd* owner);
  BOOL OnInitDialog() override;

  // Times in milliseconds.
  void Show(LPCSTR text, DWORD appearMs, DWORD showMs, DWORD disappearMs);
  void Hide();

  // The taskbar's side, from the work area and the screen's size.
  static int SideOf(const RECT& work, int screenWidth, int screenHeight);
  int State() const { return state_; }
  int Side() const { return side_; }
  CPoint StartPosition() const { return start_; }
  CPoint ShownPosition() const;
  CPoint Position() const { return position_; }
  UINT AppearPeriod() const { return appearPeriod_; }
  const RECT& WorkArea() const { return work_; }

  virtual CPoint GetOrigin() const { return CPoint(0, 0); }  // the body's place in the window
  virtual CSize GetSize() const { return CSize(GetTotalWidth(), GetTotalHeight()); }
  virtual int GetTailSpaceY() const { return tail_.cy; }
  virtual int GetTailSpaceX() const { return tail_.cx; }
  virtual int GetTotalWidth() const { return GetBitmapWidth() + GetTailSpaceX() + margins_.cx; }
  virtual int GetTotalHeight() const { return GetBitmapHeight() + GetTailSpaceY() + margins_.cy; }
  virtual void SetState(int state) { state_ = state; }
  virtual HRGN GetWindowRegion() { return nullptr; }
  virtual CBitmap* GetCurrentBitmap() { return skin_.m_hObject ? &skin_ : nullptr; }
  virtual void OnHidden() {}
  virtual void MoveToPosition(CPoint p);
  virtual void ApplyRegion();
  virtual void PrepareShow() {}
  virtual int GetBitmapWidth() const;
  virtual int GetBitmapHeight() const;

  void PaintFace(CDC* dc) override;
  void DrawBackground(CDC* dc) override;

 protected:
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void OnMouseMove(UINT flags, CPoint p);
  afx_msg LRESULT OnMouseHoverMsg(WPARAM, LPARAM);
  afx_msg LRESULT OnMouseLeaveMsg(WPARAM, LPARAM);
  afx_msg void OnLButtonUp(UINT flags, CPoint p);
  afx_msg BOOL OnSetCursor(CWnd* wnd, UINT hit, UINT message);
  DECLARE_MESSAGE_MAP()
  // The sliding timers 1 to 3; true when the id was one of them.
  bool HoverTimer(UINT_PTR id);
  // The window's size: the body's bitmap and the tail's space.
  CSize WindowSize() const { return CSize(GetBitmapWidth() + GetTailSpaceX(), GetBitmapHeight() + GetTailSpaceY()); }

  CWnd* owner_;
  CFont font_, hoverFont_;
  HCURSOR cursor_ = nullptr;
  CString text_;
  bool hover_ = false;
  COLORREF normalColor_ = RGB(133, 146, 181), hoverColor_ = RGB(10, 36, 106);
  DWORD appear_ = 0, show_ = 0, disappear_ = 0;
  int state_ = HOVER_HIDDEN;
  int side_ = SIDE_BOTTOM;
  int step_ = 1;
  CSize margins_{2, 2};
  CSize tail_{0, 0};
  UINT appearPeriod_ = 10, disappearPeriod_ = 10;
  CPoint start_, position_;
  RECT work_{};
  CRect textRect_{44, 8, 210, 52};

 private:
  // One step from the current position towards `target`; true on arrival.
  bool Step(CPoint target);
};

class CVanduTaskbarNotifier : public CHoverWnd {
 public:
  using CHoverWnd::CHoverWnd;
  // Side bitmaps in the order bottom, right, top, left; pixels of exactly
  // `outline` are cut from each one's outline.
  BOOL LoadSideBitmaps(const UINT ids[4], COLORREF outline);
  CPoint GetOrigin() const override { return bodyOffset_; }
  void SetState(int state) override;
  HRGN GetWindowRegion() override;
  CBitmap* GetCurrentBitmap() override;
  void PrepareShow() override;
  int GetBitmapWidth() const override;
  int GetBitmapHeight() const override;
  void PaintFace(CDC* dc) override;
  void DrawBackground(CDC* dc) override;

  virtual HRGN GetTailRegion() { return tailRegion_.m_hObject ? static_cast<HRGN>(tailRegion_) : nullptr; }
  virtual void PlaceTail();
  virtual void BuildTailRegion();
  virtual void OnBlink() { ++blink_; }
  int BlinkCount() const { return blink_; }
  CPoint TailPosition() const { return tailAt_; }

 protected:
  afx_msg void OnTimer(UINT_PTR id);
  DECLARE_MESSAGE_MAP()
  bool NotifierTimer(UINT_PTR id);

  CBitmap sides_[4];
  CSize sizes_[4];
  CRgn outlines_[4];
  CRgn tailRegion_;
  CPoint bodyOffset_{0, 0};
  CPoint tailAt_{0, 0};  // the tail's place, window coordinates
  int blink_ = 0;
  UINT blinkPeriod_ = 200;
};

class CCornerNotifier : public CVanduTaskbarNotifier {
 public:
  CCornerNotifier();
  BOOL OnInitDialog() override;
  void OnHidden() override;
  void PlaceTail() override;
  void BuildTailRegion() override;
  void OnBlink() override;
  void PaintFace(CDC* dc) override;
  CSkinImage& Icon() { return icon_; }

 protected:
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void OnLButtonDblClk(UINT flags, CPoint p);
  afx_msg void OnClose();
  DECLARE_MESSAGE_MAP()
  void PostNcDestroy() override { delete this; }

 private:
  CSkinImage icon_;
  CBitmap tails_[4];
  CSize tailFrame_[4];
  CRgn tailFrames_[4][3];
};

// The single corner notifier: a new one, or none when one exists already.
CCornerNotifier* CreateCornerNotifier();
void HideCornerNotifier();
CCornerNotifier* CurrentCornerNotifier();
