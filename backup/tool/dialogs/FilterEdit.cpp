// CFilterEdit: an edit that refuses forbidden name characters typed or pasted.
#include "FilterEdit.h"

#include "ToolCore.h"
#include "PasteKeys.h"

BEGIN_MESSAGE_MAP(CFilterEdit, CEdit)
  ON_WM_CHAR()
END_MESSAGE_MAP()

// Characters come as bytes of the ANSI code page: the trail byte of a
// double-byte character is never taken for punctuation.
void CFilterEdit::OnChar(UINT ch, UINT repeat, UINT flags) {
  if (trail_) {
    trail_ = false;
  } else if (ch >= 0x81 && ch <= 0xFE) {
    trail_ = true;
  } else if (ch < 0x80 && IsForbiddenNameChar(static_cast<char16_t>(ch))) {
    return;
  }
  CEdit::OnChar(ch, repeat, flags);
}

BOOL CFilterEdit::PasteAllowed() {
  char text[253] = {};
  return GetClipboardText(text, sizeof text, m_hWnd) && IsTextAllowed(text);
}

// Ctrl+V and Shift+Insert reach the edit as keys: they paste through
// WM_PASTE, which checks the text.
BOOL CFilterEdit::PreTranslateMessage(MSG* msg) {
  if (IsPasteKey(msg, m_hWnd)) {
    SendMessage(WM_PASTE);
    return TRUE;
  }
  return CEdit::PreTranslateMessage(msg);
}

LRESULT CFilterEdit::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_PASTE && !PasteAllowed()) return 0;
  return CEdit::WindowProc(msg, wParam, lParam);
}
