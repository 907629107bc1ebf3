// A static text control turned into a web link: link colours, underline,
// the address as tooltip, a hand cursor, and the shell opens it on a click.
#pragma once
#include <functional>

#include "afxwin.h"

// Opens `url` with the shell, falling back to the program registered for
// ".htm" files; the result is above 32 on success.
INT_PTR GotoURL(LPCSTR url, int showCommand);
// The fallback's command text for `url`: the ".htm" handler's open command
// cut at its "%1" and followed by a blank and the address (false when no
// handler is registered).
bool HtmOpenCommand(LPCSTR url, CString* command);

class HyperlinkStatic : public CStatic {
 public:
  HyperlinkStatic();
  ~HyperlinkStatic() override;
  void SetURL(LPCSTR url) { url_ = url; }
  const CString& GetURL() const { return url_; }
  void SetVisited(BOOL visited = TRUE);
  BOOL IsVisited() const { return visited_; }
  BOOL IsHovering() const { return hovering_; }
  COLORREF CurrentColour() const { return hovering_ ? hoverColour : visited_ ? visitedColour : linkColour; }
  CToolTipCtrl& ToolTip() { return toolTip_; }
  // The message box of a failure: "Unable to open hyperlink:" and the text for the code.
  static CString ErrorText(INT_PTR code);
  void ReportError(INT_PTR code);

  COLORREF linkColour = 0x00EE0000;
  COLORREF visitedColour = 0x008B1A55;
  COLORREF hoverColour;
  BOOL underline = TRUE;
  BOOL adjustToFit = TRUE;
  // What a click opens the address with (GotoURL; tests put a stand-in here).
  std::function<INT_PTR(LPCSTR, int)> open = GotoURL;

  void PreSubclassWindow() override;
  BOOL PreTranslateMessage(MSG* msg) override;

 protected:
  afx_msg void OnClicked();
  afx_msg HBRUSH CtlColor(CDC* dc, UINT kind);
  afx_msg BOOL OnSetCursor(CWnd* wnd, UINT hit, UINT msg);
  afx_msg void OnMouseMove(UINT flags, CPoint p);
  afx_msg void OnCaptureChanged(CWnd* taking);
  DECLARE_MESSAGE_MAP()

 private:
  void PositionWindow();
  void SetDefaultCursor();
  BOOL hovering_ = FALSE;
  BOOL visited_ = FALSE;
  CString url_;
  CFont font_;
  HCURSOR cursor_ = nullptr;
  CToolTipCtrl toolTip_;
};
