// The skin element framework: a frameless host window that paints a skin
// bitmap as its face and draws light-weight elements (image buttons, check
// boxes, radio buttons, pictures, texts), routing the mouse to them.
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "ImageResource.h"
#include "afxwin.h"

class CSkinWnd;

class CSkinElement {
 public:
  CSkinElement();
  virtual void SetFocused(bool focused);
  virtual ~CSkinElement();
  virtual void Invalidate(bool erase = true);
  virtual bool IsEnabled() const { return enabled_; }
  virtual void SetHost(CSkinWnd* host) { host_ = host; }
  virtual bool IsHot() const { return hot_; }
  virtual void SetHot(bool hot);
  virtual void SetRect(const CRect& r);
  virtual void SetRect(int l, int t, int r, int b) { SetRect(CRect(l, t, r, b)); }
  virtual bool HitTest(int x, int y) const { return rect_.PtInRect(CPoint(x, y)); }
  virtual void Draw(CDC*) {}
  virtual void OnMouseDown(UINT, int, int) {}
  virtual void OnMouseUp(UINT, int, int) {}
  virtual void OnDoubleClick(UINT, int, int) {}
  virtual void Offset(int dx, int dy);
  virtual void RequestFocus();
  virtual void SetTransparent(bool t);
  virtual void SetBkColor(COLORREF c);
  virtual void SetTextColor(COLORREF c);
  virtual void SetText(const CString& text);
  virtual CString GetText() const { return text_; }
  virtual void DrawHighlight(CDC* dc);
  virtual void SetVisible(bool v);
  virtual BOOL SetFont(int tenthsOfPoint, int weight, LPCSTR face);
  // The mouse moved off the element with the left button held.
  virtual void OnMouseLeave() {}

  const CRect& Rect() const { return rect_; }
  bool IsVisible() const { return visible_; }
  bool IsFocused() const { return focused_; }
  void SetEnabled(bool e) { enabled_ = e; }
  void SetFocusable(bool f) { focusable_ = f; }
  void SetReadOnly(bool r) {
    readOnly_ = r;
    Invalidate();
  }
  bool IsReadOnly() const { return readOnly_; }
  void SetHighlightColor(COLORREF c) { highlight_ = c; }
  CSkinWnd* Host() const { return host_; }

 protected:
  CRect rect_;
  CSkinWnd* host_ = nullptr;
  bool hot_ = false;
  bool enabled_ = true;
  bool focused_ = false;
  bool focusable_ = true;
  bool readOnly_ = false;
  bool transparent_ = true;
  bool visible_ = true;
  CString text_;
  COLORREF highlight_ = 0xFFFFFF;
  COLORREF bkColor_;
  COLORREF textColor_ = 0xFFFFFF;
  CFont font_;
};

class CSkinImageButton : public CSkinElement {
 public:
  ~CSkinImageButton() override;
  void SetHot(bool hot) override;
  void Draw(CDC* dc) override;
  void OnMouseDown(UINT flags, int x, int y) override;
  void OnMouseUp(UINT flags, int x, int y) override;
  void OnMouseLeave() override;
  // Takes over a list whose images 0, 1 and 2 are the normal, hot and pressed looks.
  void SetImageList(std::unique_ptr<CImageList> list) { images_ = std::move(list); }
  void SetBitmaps(HBITMAP normal, HBITMAP hot, HBITMAP pressed, COLORREF transparent = static_cast<COLORREF>(-1));
  void SetClick(std::function<void(CSkinImageButton*)> f) { click_ = std::move(f); }
  bool IsPressed() const { return pressed_; }

 private:
  HBITMAP states_[3] = {nullptr, nullptr, nullptr};
  bool pressed_ = false;
  COLORREF transparent_ = static_cast<COLORREF>(-1);
  std::unique_ptr<CImageList> images_;
  std::function<void(CSkinImageButton*)> click_;
};

class CSkinCheckBox : public CSkinElement {
 public:
  void Draw(CDC* dc) override;
  void OnMouseDown(UINT, int x, int y) override { Toggle(x, y); }
  void OnDoubleClick(UINT, int x, int y) override { Toggle(x, y); }
  bool IsChecked() const { return checked_; }
  void SetChecked(bool c) {
    checked_ = c;
    Invalidate();
  }
  void SetClick(std::function<void(CSkinCheckBox*)> f) { click_ = std::move(f); }
  void SetBoxColor(COLORREF c) { box_ = c; }
  void SetTickColor(COLORREF c) { tick_ = c; }

 private:
  void Toggle(int x, int y);
  bool checked_ = false;
  COLORREF box_ = 0xFFFFFF;
  COLORREF tick_ = RGB(255, 0, 0);
  std::function<void(CSkinCheckBox*)> click_;
};

class CSkinRadioGroup;

class CSkinRadio : public CSkinElement {
 public:
  ~CSkinRadio() override;
  void Draw(CDC* dc) override;
  void OnMouseDown(UINT flags, int x, int y) override;
  bool IsChecked() const { return checked_; }
  int Index() const { return index_; }
  CSkinRadioGroup* Group() const { return group_; }
  DWORD GetValue() const { return value_; }
  void SetValue(DWORD v) { value_ = v; }

 private:
  friend class CSkinRadioGroup;
  int index_ = 0;
  CSkinRadioGroup* group_ = nullptr;
  bool checked_ = false;
  COLORREF circle_ = 0xFFFFFF;
  COLORREF dot_ = RGB(255, 0, 0);
  DWORD value_ = 0;
};

class CSkinRadioGroup {
 public:
  ~CSkinRadioGroup();
  int Add(CSkinRadio* radio);
  void Remove(CSkinRadio* radio);
  void Select(CSkinRadio* radio, bool notify);
  CSkinRadio* GetChecked() const;
  void SetSelect(std::function<void(CSkinRadioGroup*, CSkinRadio*)> f) { select_ = std::move(f); }
  const std::vector<CSkinRadio*>& Radios() const { return radios_; }

 private:
  void Renumber();
  std::vector<CSkinRadio*> radios_;
  std::function<void(CSkinRadioGroup*, CSkinRadio*)> select_;
};

class CSkinImage : public CSkinElement {
 public:
  CSkinImage();
  ~CSkinImage() override;
  void Draw(CDC* dc) override;
  BOOL LoadBitmapStrip(HINSTANCE instance, UINT id, int frames);
  BOOL LoadIcon(HINSTANCE instance, UINT id);
  BOOL LoadPngImage(HINSTANCE instance, UINT id, LPCSTR type);
  void SetTransparentColour(COLORREF c) { transparent_ = c; }
  void NextFrame();
  int Frame() const { return frame_; }

 private:
  int frames_ = 1;
  int frame_ = 0;
  HICON icon_ = nullptr;
  CBitmap strip_;
  COLORREF transparent_ = static_cast<COLORREF>(-1);
  std::unique_ptr<LoadedImage> png_;
};

class CSkinText : public CSkinElement {
 public:
  CSkinText();
  void Draw(CDC* dc) override;
  void SetText(const CString& text) override;
  BOOL SetFont(int tenthsOfPoint, int weight, LPCSTR face) override;
  void SetMargins(int h, int v);
  void SetLineSpacing(int s);
  // Rectangles of the lines after layout (client coordinates of the host).
  const std::vector<CRect>& LineRects() {
    if (pending_) Layout();
    return lineRects_;
  }

 private:
  void Layout();
  std::vector<CString> lines_;
  std::vector<CRect> lineRects_;
  bool pending_ = true;
  int hMargin_ = 2, vMargin_ = 2, spacing_ = 2;
};

class CSkinWnd : public CDialog {
 public:
  explicit CSkinWnd(UINT templateId, CWnd* parent = nullptr);
  ~CSkinWnd() override;
  void AddElement(CSkinElement* e);
  BOOL LoadSkinBitmap(UINT id);
  BOOL SetCloseImages(UINT bitmapId, COLORREF mask);
  void SetCloseButtonSize(int size);
  void SetDragByFace(bool on) { dragByFace_ = on; }
  void SetRoundCorners(bool on, int diameter);
  void SetIcon(HICON icon) { icon_ = icon; }
  virtual void PaintFace(CDC* dc);
  virtual void Relayout();
  virtual void DrawElements(CDC* dc);
  virtual void DrawBackground(CDC* dc);
  BOOL OnInitDialog() override;
  BOOL PreTranslateMessage(MSG* msg) override;
  // Focus moves to this element; the window takes the keyboard focus.
  void FocusElement(CSkinElement* e);
  CSkinImageButton& CloseButton() { return close_; }
  const std::vector<CSkinElement*>& Elements() const { return elements_; }
  CSkinElement* HotElement() const;
  CSkinElement* ElementAt(int x, int y) const;

 protected:
  afx_msg void OnMouseMove(UINT flags, CPoint p);
  afx_msg void OnLButtonDown(UINT flags, CPoint p);
  afx_msg void OnLButtonUp(UINT flags, CPoint p);
  afx_msg void OnLButtonDblClk(UINT flags, CPoint p);
  afx_msg void OnSize(UINT type, int cx, int cy);
  afx_msg LRESULT OnNcHitTest(CPoint p);
  afx_msg void OnPaint();
  afx_msg BOOL OnEraseBkgnd(CDC* dc);
  DECLARE_MESSAGE_MAP()

  void ApplyShape();
  CBitmap skin_;
  CSkinImageButton close_;
  std::vector<CSkinElement*> elements_;
  HICON icon_ = nullptr;
  int closeSize_ = 16;
  bool dragByFace_ = false;
  bool round_ = false;
  int diameter_ = 6;
};

class CPngSkinDialog : public CSkinWnd {
 public:
  using CSkinWnd::CSkinWnd;
  BOOL OnInitDialog() override;
  void Relayout() override;
  // kind 1: a bitmap of one frame, 2: a PNG of resource type `type`, 3: an icon.
  BOOL LoadTitleImage(HINSTANCE instance, int kind, LPCSTR type, UINT id, int transparency);
  CSkinImage& Title() { return title_; }

 private:
  CSkinImage title_;
};
