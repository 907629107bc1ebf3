// The on-screen keyboard: four rows of keys, shuffled within each row, that
// type into a target edit's window text without going through the system's
// keyboard input; and the masked password edit it usually types into.
#pragma once
#include <cstdint>
#include <vector>

#include "afxwin.h"

// One key of the table. A cell whose two characters are 0 is a row marker;
// its width holds the row number.
struct KeyCell {
  BYTE character;  // without Shift; 0 for special keys and markers
  BYTE shifted;    // with Shift; the code of a special key
  int32_t width;   // tenths of a key unit; negative: to the right edge
  int32_t left, top, height;
  int32_t right;  // filled in with the others at every paint
};

class CScreenKeyboard : public CDialog {
 public:
  // The special keys' codes.
  enum : BYTE {
    kTab = 2,
    kCapsLock = 3,
    kShift = 4,
    kCtrl = 5,
    kBackspace = 6,
    kEnter = 7,
    kAlt = 8,
    kWin = 9,
    kLeft = 10,
    kRight = 11,
    kUp = 12,
    kDown = 13,
    kEsc = 14,
    kPageUp = 15,
    kPageDown = 16,
    kHome = 17,
    kEnd = 18,
    kInsert = 19,
    kDelete = 20,
    kWww = 21
  };
  static constexpr UINT kTimerId = 101;

  explicit CScreenKeyboard(UINT templateId = 172) : CDialog(templateId) {}
  void SetTarget(HWND edit) { target_ = edit; }
  HWND Target() const { return target_; }

  const std::vector<KeyCell>& Keys() const { return keys_; }
  bool ShiftLatch() const { return shiftLatch_; }
  bool CapsLatch() const { return capsLatch_; }
  int PressedKey() const { return pressed_; }
  int KeyUnit() const { return unit_; }
  int RowHeight() const { return rowHeight_; }
  int LeftMargin() const { return leftMargin_; }
  // Index of the key whose rectangle holds the point, 0 when none.
  int KeyAt(CPoint p) const;
  // The label a key shows (its letter, its two characters, or its name).
  static CString SpecialLabel(BYTE code);

  BOOL OnInitDialog() override;
  BOOL PreTranslateMessage(MSG* msg) override;

 protected:
  afx_msg void OnPaint();
  afx_msg BOOL OnEraseBkgnd(CDC* dc);
  afx_msg void OnLButtonDown(UINT flags, CPoint p);
  afx_msg void OnLButtonDblClk(UINT flags, CPoint p);
  afx_msg void OnLButtonUp(UINT flags, CPoint p);
  afx_msg void OnRButtonDown(UINT, CPoint) {}
  afx_msg void OnRButtonUp(UINT, CPoint) {}
  afx_msg void OnRButtonDblClk(UINT, CPoint) {}
  afx_msg BOOL OnMouseWheel(UINT, short, CPoint) { return TRUE; }
  afx_msg void OnSize(UINT type, int cx, int cy);
  afx_msg void OnTimer(UINT_PTR id);
  DECLARE_MESSAGE_MAP()

 private:
  void BuildTable();
  void Shuffle();
  void ComputeMetrics();
  void LayOut();
  void Publish();
  BYTE PhysicalState() const;
  void Press(CPoint p);
  void Perform(int index);
  void SendChar(BYTE ch);
  void InvalidateKey(int index);

  std::vector<KeyCell> keys_;
  int unit_ = 0, rowHeight_ = 0, leftMargin_ = 0;
  int pressed_ = 0;
  bool shiftLatch_ = false, capsLatch_ = false;
  BYTE physical_ = 0;
  HWND target_ = nullptr;
  HWND foreground_ = nullptr;
  CString scratch_;
};

// An edit that shows one asterisk per character and keeps the real text.
// Every change is located by the caret, so that typing, erasing or pasting
// in the middle keeps the real text right (not only changes at the end).
class CMaskedPasswordEdit : public CEdit {
 public:
  const CString& RealText() const { return real_; }
  void ClearText();

 protected:
  afx_msg void OnChange();
  afx_msg void OnKeyDown(UINT ch, UINT rep, UINT flags);
  afx_msg LRESULT OnKeyUpMsg(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  CString real_;
  bool updating_ = false;
  bool keySel_ = false;  // a key is down; selStart_/selEnd_ are its selection
  int selStart_ = 0, selEnd_ = 0;
};

// Draws r with rejection so that every value below `bound` is equally likely;
// the bytes come from the system's strong random source.
uint32_t StrongRandomBelow(uint32_t bound);
