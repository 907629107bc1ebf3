// An edit for names that become folder and file names: characters of the
// forbidden set are not typed in, and a paste goes in only when all of the
// clipboard's text is allowed (otherwise nothing is pasted, silently).
#pragma once
#include <afxwin.h>
#include <afxctl.h>

class CFilterEdit : public CEdit {
 public:
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;
  BOOL PreTranslateMessage(MSG* msg) override;

 protected:
  afx_msg void OnChar(UINT ch, UINT repeat, UINT flags);
  // TRUE when the clipboard's text may be pasted.
  BOOL PasteAllowed();
  bool trail_ = false;  // the next byte ends a double-byte character
  DECLARE_MESSAGE_MAP()
};
