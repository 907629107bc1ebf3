// Skinned dialogs: the bitmap-faced dialog base, the dialog font fixer that
// lays a dialog out in pixels from its template, window outlines from
// region tables, the system-look dialog base and the DIB holding a face.
#pragma once
#include <string>
#include <vector>

#include "afxwin.h"

// A device-independent bitmap with its palette.
class CDib {
 public:
  BOOL LoadResource(UINT id);
  BOOL Read(HANDLE file);
  BOOL Write(HANDLE file) const;
  BOOL Load(LPCSTR path);
  BOOL Save(LPCSTR path) const;
  BOOL Draw(CDC* dc, CPoint at) const;
  BOOL StretchDraw(CDC* dc, const CRect& r) const;
  int GetWidth() const;
  int GetHeight() const;
  int GetBitCount() const;
  CPalette* GetPalette() { return palette_.m_hObject ? &palette_ : nullptr; }
  bool IsLoaded() const { return !info_.empty(); }
  bool FromFile() const { return fromFile_; }
  // The internal error text of the last failure ("" after success).
  const std::string& LastError() const { return error_; }
  const BITMAPINFO* Info() const { return reinterpret_cast<const BITMAPINFO*>(info_.data()); }
  const BYTE* Bits() const { return bits_.data(); }

 private:
  static int ColorEntries(int bitCount) { return bitCount == 1 ? 2 : bitCount == 4 ? 16 : bitCount == 8 ? 256 : 0; }
  int TableEntries() const;
  BOOL Fail(const char* text);
  void MakePalette();
  std::vector<BYTE> info_;
  std::vector<BYTE> bits_;
  CPalette palette_;
  bool fromFile_ = false;
  std::string error_;
};

// Lays a dialog out in pixels from its template, whatever the system's
// font size and DPI.
class CDialogFontFixer {
 public:
  ~CDialogFontFixer();
  BOOL ApplyFixedScale(HMODULE module, CWnd* wnd, UINT templateId, int pixelsPerInch);
  BOOL ApplyFontScale(HMODULE module, CWnd* wnd, UINT templateId, int pixelsPerInch);
  void Restore();
  CFont* Font() { return font_.m_hObject ? &font_ : nullptr; }
  // The template's font: points, weight, italic and face (Tahoma 8 points,
  // weight 400 when the template names none).
  struct TemplateFont {
    int points;
    int weight;
    bool italic;
    std::string face;  // ANSI
  };
  static bool ReadTemplateFont(HMODULE module, UINT templateId, TemplateFont* out, vandu::DialogTemplate* t);

 private:
  BOOL Apply(HMODULE module, CWnd* wnd, UINT templateId, int ppi, bool fixed);
  CWnd* wnd_ = nullptr;
  CFont font_;
  HFONT oldFont_ = nullptr;
  std::vector<HWND> fixed_;
};

// Gives the window the outline described by a RGNDATA block.
BOOL SetWindowRegionFromTable(CWnd* wnd, const BYTE* regionData, DWORD byteCount);

#define BACKGROUND_TILE 0
#define BACKGROUND_STRETCH 1
#define BACKGROUND_CENTER 2

class CBitmapDialog : public CDialog {
 public:
  CBitmapDialog(UINT templateId, CWnd* parent = nullptr) : CDialog(templateId, parent) {}
  BOOL SetBackground(UINT bitmapId, int mode = BACKGROUND_TILE);
  BOOL OnInitDialog() override;
  CDialogFontFixer& FontFixer() { return fixer_; }
  CDib& Background() { return background_; }

 protected:
  afx_msg BOOL OnEraseBkgnd(CDC* dc);
  afx_msg HBRUSH OnCtlColor(CDC* dc, CWnd* wnd, UINT kind);
  afx_msg BOOL OnQueryNewPalette();
  afx_msg void OnPaletteChanged(CWnd* focusWnd);
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()

  CDialogFontFixer fixer_;
  CDib background_;
  int mode_ = BACKGROUND_TILE;
  CBrush nullBrush_;
};

// The system-look dialog base with font-based layout.
class CSmallDialog : public CDialog {
 public:
  CSmallDialog(UINT templateId, CWnd* parent = nullptr) : CDialog(templateId, parent) {}
  BOOL OnInitDialog() override;

 protected:
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()
  CDialogFontFixer fixer_;
};
