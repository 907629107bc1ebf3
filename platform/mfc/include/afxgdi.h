// The GDI-shaped drawing layer over QPainter and QImage. Bitmaps keep their
// pixels as 32-bit values in Windows byte order (blue, green, red, x);
// device-independent bits are read and written bottom-up unless the header's
// height is negative, as on Windows.
#pragma once
#include <memory>
#include <vector>

// Forward declarations are enough because the Qt types appear here only behind pointers,
// references and smart pointers, so including this header pulls in no Qt headers.
class QPainter;
class QImage;
class QPaintDevice;
class QFont;
class QRegion;

#define TRANSPARENT 1
#define OPAQUE 2
#define SRCCOPY 0x00CC0020u
#define COLORONCOLOR 3
#define HALFTONE 4
#define BI_RGB 0
#define DIB_RGB_COLORS 0
#define NULL_BRUSH 5
#define HOLLOW_BRUSH NULL_BRUSH
#define WHITE_BRUSH 0
#define BLACK_BRUSH 4
#define NULL_PEN 8
#define DEFAULT_GUI_FONT 17
#define SYSTEM_FONT 13
#define PS_SOLID 0
#define PS_DOT 2
#define PS_NULL 5
#define RGN_AND 1
#define RGN_OR 2
#define RGN_XOR 3
#define RGN_DIFF 4
#define RGN_COPY 5
#define NULLREGION 1
#define SIMPLEREGION 2
#define COMPLEXREGION 3
#define RDH_RECTANGLES 1
#define AC_SRC_OVER 0
#define AC_SRC_ALPHA 1
#define FW_NORMAL 400
#define FW_BOLD 700
#define DEFAULT_CHARSET 1
#define LOGPIXELSX 88
#define LOGPIXELSY 90

// DrawText flags.
#define DT_TOP 0x0
// Left and top are zero, so they cannot be tested with a bit mask: they hold when the centre,
// right and bottom bits are absent.
#define DT_LEFT 0x0
#define DT_CENTER 0x1
#define DT_RIGHT 0x2
#define DT_VCENTER 0x4
#define DT_BOTTOM 0x8
#define DT_WORDBREAK 0x10
#define DT_SINGLELINE 0x20
#define DT_EXPANDTABS 0x40
#define DT_NOCLIP 0x100
#define DT_CALCRECT 0x400
#define DT_NOPREFIX 0x800
#define DT_END_ELLIPSIS 0x8000
#define DT_WORD_ELLIPSIS 0x40000

// DrawEdge.
#define BDR_RAISEDOUTER 0x1
#define BDR_SUNKENOUTER 0x2
#define BDR_RAISEDINNER 0x4
#define BDR_SUNKENINNER 0x8
// Each edge combines an outer and an inner line: raised is 0x1 | 0x4 = 0x5, sunken is 0x2 | 0x8 =
// 0xA.
#define EDGE_RAISED (BDR_RAISEDOUTER | BDR_RAISEDINNER)
#define EDGE_SUNKEN (BDR_SUNKENOUTER | BDR_SUNKENINNER)
#define BF_RECT 0xF
#define BF_MIDDLE 0x800
#define DFC_BUTTON 4
#define DFCS_BUTTONPUSH 0x10
#define DFCS_INACTIVE 0x100
#define DFCS_PUSHED 0x200

#pragma pack(push, 1)
// The file header starts with a two-byte field followed by a four-byte one. Natural alignment
// would put two bytes of padding before bfSize and make the structure 16 bytes, so reading it
// straight from a .bmp file would shift every later field.
typedef struct tagBITMAPFILEHEADER {
  WORD bfType;
  DWORD bfSize;
  WORD bfReserved1;
  WORD bfReserved2;
  DWORD bfOffBits;
} BITMAPFILEHEADER;
#pragma pack(pop)
static_assert(sizeof(BITMAPFILEHEADER) == 14);

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER, *LPBITMAPINFOHEADER;
// Three 4-byte fields, two 2-byte fields and six more 4-byte fields give 12 + 4 + 24 = 40. This
// holds only while DWORD and LONG are 32 bits wide; a LONG mapped to a 64-bit long would stop the
// build here.
static_assert(sizeof(BITMAPINFOHEADER) == 40);

// Blue comes first in memory, while a COLORREF carries red in its lowest byte, so converting
// between them must swap red and blue rather than copy the 32 bits.
typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  // The array is declared with one entry but stands for as many as the colour table has. A
  // 256-colour table needs 40 + 256 * 4 = 1064 bytes, so allocate by that sum and not by
  // sizeof(BITMAPINFO), which is 44.
  RGBQUAD bmiColors[1];
} BITMAPINFO, *LPBITMAPINFO;

typedef struct tagBITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
} BITMAP;

// Red comes first here, the reverse of RGBQUAD, so entries must be copied field by field between
// the two.
typedef struct tagPALETTEENTRY {
  BYTE peRed;
  BYTE peGreen;
  BYTE peBlue;
  BYTE peFlags;
} PALETTEENTRY;
typedef struct tagLOGPALETTE {
  WORD palVersion;
  WORD palNumEntries;
  // Another open-ended array: a palette of n entries takes 4 + 4 * n bytes, for example 1028 for
  // 256 entries.
  PALETTEENTRY palPalEntry[1];
} LOGPALETTE, *LPLOGPALETTE;

typedef struct tagLOGFONTA {
  // By Windows convention a negative height gives the character height and a positive one the cell
  // height including internal leading, so the sign must survive any scaling.
  LONG lfHeight;
  LONG lfWidth;
  LONG lfEscapement;
  LONG lfOrientation;
  LONG lfWeight;
  BYTE lfItalic;
  BYTE lfUnderline;
  BYTE lfStrikeOut;
  BYTE lfCharSet;
  BYTE lfOutPrecision;
  BYTE lfClipPrecision;
  BYTE lfQuality;
  BYTE lfPitchAndFamily;
  // The 32 bytes include the terminating zero, so a face name has at most 31 bytes; in a
  // double-byte code page that is fewer characters.
  char lfFaceName[32];
} LOGFONT, *LPLOGFONT;

typedef struct tagTEXTMETRICA {
  LONG tmHeight;
  LONG tmAscent;
  LONG tmDescent;
  LONG tmInternalLeading;
  LONG tmExternalLeading;
  LONG tmAveCharWidth;
  LONG tmMaxCharWidth;
  LONG tmWeight;
} TEXTMETRIC, *LPTEXTMETRIC;

typedef struct _RGNDATAHEADER {
  DWORD dwSize;
  DWORD iType;
  DWORD nCount;
  DWORD nRgnSize;
  RECT rcBound;
} RGNDATAHEADER;
typedef struct _RGNDATA {
  RGNDATAHEADER rdh;
  // The rectangles start here, right after the 32-byte header. Size a block as
  // sizeof(RGNDATAHEADER) + n * sizeof(RECT), which is 64 for two rectangles; sizeof(RGNDATA) is
  // 36, because the single char is padded.
  char Buffer[1];
} RGNDATA, *LPRGNDATA;

typedef struct _BLENDFUNCTION {
  BYTE BlendOp;
  BYTE BlendFlags;
  BYTE SourceConstantAlpha;
  BYTE AlphaFormat;
} BLENDFUNCTION;

HGDIOBJ GetStockObject(int index);
BOOL DeleteObject(HGDIOBJ h);
int GetObjectA(HGDIOBJ h, int size, LPVOID out);
// This is a plain macro, so it renames every later use of the word GetObject in a file that
// includes this header, members of other classes included.
#define GetObject GetObjectA
HBRUSH GetSysColorBrush(int index);
HBRUSH CreateSolidBrush(COLORREF c);
HBITMAP LoadBitmapA(HINSTANCE instance, LPCSTR name);
// The macro also rewrites CBitmap::LoadBitmap below into LoadBitmapA. Declaration, definition and
// callers agree only while all of them see this header first.
#define LoadBitmap LoadBitmapA
// With no instance and one of the system's ids, the system's own icon.
#define IDI_APPLICATION MAKEINTRESOURCEA(32512)
// These are small integers carried in a string pointer, so they must not be read as text; code
// that takes a name has to recognise them before touching the characters.
#define IDI_HAND MAKEINTRESOURCEA(32513)
#define IDI_QUESTION MAKEINTRESOURCEA(32514)
#define IDI_EXCLAMATION MAKEINTRESOURCEA(32515)
#define IDI_ASTERISK MAKEINTRESOURCEA(32516)
#define IDI_ERROR IDI_HAND
#define IDI_WARNING IDI_EXCLAMATION
#define IDI_INFORMATION IDI_ASTERISK
HICON LoadIconA(HINSTANCE instance, LPCSTR name);
#define LoadIcon LoadIconA
HRGN CreateRectRgn(int l, int t, int r, int b);
HRGN ExtCreateRegion(const void* xform, DWORD count, const RGNDATA* data);
int CombineRgn(HRGN dst, HRGN a, HRGN b, int mode);
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC dc);
// Reads a bitmap's rows as device-independent bits (32 bits per pixel only).
int GetDIBits(HDC dc, HBITMAP bmp, UINT start, UINT lines, LPVOID bits, BITMAPINFO* bmi, UINT usage);
int SetDIBits(HDC dc, HBITMAP bmp, UINT start, UINT lines, const void* bits, const BITMAPINFO* bmi, UINT usage);
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* bmi, UINT usage, void** bits, HANDLE section, DWORD offset);
HBITMAP CreateCompatibleBitmap(HDC dc, int w, int h);

// ---- objects ----

namespace vandu {
struct GdiObject;
}

class CGdiObject : public CObject {
 public:
  CGdiObject() = default;
  // Destroying the object gives up its handle, so a handle that must live on has to be detached
  // first. Inside this class and its children the plain name means the member, and the free
  // function must be written ::DeleteObject.
  ~CGdiObject() override { DeleteObject(); }
  // Copying is forbidden because two objects holding one handle would both delete it.
  CGdiObject(const CGdiObject&) = delete;
  CGdiObject& operator=(const CGdiObject&) = delete;
  HGDIOBJ m_hObject = nullptr;
  // Lets an object be passed wherever a raw handle is wanted. It reads the member, so it needs a
  // real object; through a pointer that may be null use GetSafeHandle.
  operator HGDIOBJ() const { return m_hObject; }
  // Null through a null pointer (safe_handles.cpp).
  HGDIOBJ GetSafeHandle() const;
  BOOL Attach(HGDIOBJ h);
  HGDIOBJ Detach();
  BOOL DeleteObject();
};

class CBitmap : public CGdiObject {
 public:
  // The cast is unchecked: whoever attaches a handle must make sure that it is a bitmap. The same
  // goes for the handle conversions of the other classes below.
  operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }
  static CBitmap* FromHandle(HBITMAP h);
  BOOL LoadBitmap(UINT id);
  BOOL CreateBitmap(int w, int h, UINT planes, UINT bpp, const void* bits);
  BOOL CreateCompatibleBitmap(CDC* dc, int w, int h);
  int GetBitmap(BITMAP* bm) const;
  CSize GetSize() const;
};

class CBrush : public CGdiObject {
 public:
  CBrush() = default;
  // The name resolves to the member, not to the free function of the same signature. A constructor
  // cannot return the BOOL, so callers who care about failure should create in two steps or look
  // at the handle.
  explicit CBrush(COLORREF c) { CreateSolidBrush(c); }
  operator HBRUSH() const { return static_cast<HBRUSH>(m_hObject); }
  BOOL CreateSolidBrush(COLORREF c);
  BOOL CreateStockObject(int index);
};

class CPen : public CGdiObject {
 public:
  CPen() = default;
  CPen(int style, int width, COLORREF c) { CreatePen(style, width, c); }
  operator HPEN() const { return static_cast<HPEN>(m_hObject); }
  BOOL CreatePen(int style, int width, COLORREF c);
};

class CFont : public CGdiObject {
 public:
  operator HFONT() const { return static_cast<HFONT>(m_hObject); }
  static CFont* FromHandle(HFONT h);
  BOOL CreateFontIndirect(const LOGFONT* lf);
  // The size is in tenths of a point, so 90 asks for a 9-point font.
  BOOL CreatePointFont(int tenthsOfPoint, LPCSTR face, CDC* dc = nullptr);
  BOOL CreateStockObject(int index);
  int GetLogFont(LOGFONT* lf) const;
};

class CRgn : public CGdiObject {
 public:
  operator HRGN() const { return static_cast<HRGN>(m_hObject); }
  BOOL CreateRectRgn(int l, int t, int r, int b);
  BOOL CreateRoundRectRgn(int l, int t, int r, int b, int w, int h);
  BOOL CreateFromData(const void* xform, int count, const RGNDATA* data);
  int CombineRgn(CRgn* a, CRgn* b, int mode);
  BOOL PtInRegion(int x, int y) const;
  int GetRgnBox(LPRECT r) const;
};

class CPalette : public CGdiObject {
 public:
  operator HPALETTE() const { return static_cast<HPALETTE>(m_hObject); }
  BOOL CreatePalette(const LOGPALETTE* lp);
  int GetEntryCount() const;
  UINT GetPaletteEntries(UINT start, UINT count, PALETTEENTRY* out) const;
};

// ---- device contexts ----

class CDC : public CObject {
 public:
  CDC();
  // Must be defined where QRegion is a complete type, since it destroys clip_; defaulting it in
  // this header would not compile for includers that lack the Qt class.
  ~CDC() override;
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;
  HDC m_hDC = nullptr;
  operator HDC() const { return m_hDC; }
  // Null through a null pointer (safe_handles.cpp).
  HDC GetSafeHdc() const;
  static CDC* FromHandle(HDC h);

  BOOL CreateCompatibleDC(CDC* dc);
  BOOL DeleteDC();
  int SaveDC();
  BOOL RestoreDC(int saved);

  CGdiObject* SelectObject(CGdiObject* obj);
  // The inner cast picks the CGdiObject overload; without it the call would choose this same
  // overload again and recurse without end. The outer cast is unchecked and relies on the
  // previously selected object being a font as well. The three overloads below follow the same
  // pattern.
  CFont* SelectObject(CFont* f) { return static_cast<CFont*>(SelectObject(static_cast<CGdiObject*>(f))); }
  CBitmap* SelectObject(CBitmap* b) { return static_cast<CBitmap*>(SelectObject(static_cast<CGdiObject*>(b))); }
  CBrush* SelectObject(CBrush* b) { return static_cast<CBrush*>(SelectObject(static_cast<CGdiObject*>(b))); }
  CPen* SelectObject(CPen* p) { return static_cast<CPen*>(SelectObject(static_cast<CGdiObject*>(p))); }
  // With this overload beside the pointer ones, a bare nullptr is ambiguous and has to be cast to
  // the intended type.
  HGDIOBJ SelectObject(HGDIOBJ h);
  CGdiObject* SelectStockObject(int index);
  CPalette* SelectPalette(CPalette* pal, BOOL background);
  UINT RealizePalette();
  int SetStretchBltMode(int mode);

  COLORREF SetTextColor(COLORREF c);
  COLORREF GetTextColor() const { return textColor_; }
  COLORREF SetBkColor(COLORREF c);
  COLORREF GetBkColor() const { return bkColor_; }
  int SetBkMode(int mode);
  int GetBkMode() const { return bkMode_; }

  void FillSolidRect(LPCRECT r, COLORREF c);
  void FillSolidRect(int x, int y, int w, int h, COLORREF c);
  void FillRect(LPCRECT r, CBrush* b);
  void FrameRect(LPCRECT r, CBrush* b);
  void Draw3dRect(LPCRECT r, COLORREF topLeft, COLORREF bottomRight);
  void Draw3dRect(int x, int y, int w, int h, COLORREF topLeft, COLORREF bottomRight);
  BOOL DrawEdge(LPRECT r, UINT edge, UINT flags);
  BOOL DrawFrameControl(LPRECT r, UINT type, UINT state);
  void DrawFocusRect(LPCRECT r);
  BOOL Rectangle(int l, int t, int r, int b);
  BOOL Rectangle(LPCRECT r) { return Rectangle(r->left, r->top, r->right, r->bottom); }
  BOOL Ellipse(int l, int t, int r, int b);
  BOOL Polygon(const POINT* pts, int count);
  CPoint MoveTo(int x, int y);
  BOOL LineTo(int x, int y);
  COLORREF SetPixel(int x, int y, COLORREF c);
  COLORREF GetPixel(int x, int y) const;
  BOOL FillRgn(CRgn* rgn, CBrush* b);
  int SelectClipRgn(CRgn* rgn);
  int IntersectClipRect(int l, int t, int r, int b);
  int IntersectClipRect(LPCRECT r) { return IntersectClipRect(r->left, r->top, r->right, r->bottom); }

  int DrawText(LPCSTR text, int count, LPRECT r, UINT format);
  // The count passed on is in bytes, not characters: a text of two double-byte characters passes
  // 4.
  int DrawText(const CString& s, LPRECT r, UINT format) { return DrawText(s, s.GetLength(), r, format); }
  BOOL TextOut(int x, int y, LPCSTR text, int count);
  BOOL TextOut(int x, int y, const CString& s) { return TextOut(x, y, s, s.GetLength()); }
  CSize GetTextExtent(LPCSTR text, int count) const;
  CSize GetTextExtent(const CString& s) const { return GetTextExtent(s, s.GetLength()); }
  BOOL GetTextMetrics(LPTEXTMETRIC tm) const;
  int GetDeviceCaps(int index) const;

  BOOL BitBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, DWORD rop);
  BOOL StretchBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, DWORD rop);
  BOOL TransparentBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, UINT transparent);
  BOOL AlphaBlend(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, BLENDFUNCTION bf);
  // Draws device-independent bits (bottom-up unless the height is negative).
  int StretchDIBits(int x, int y, int w, int h, int sx, int sy, int sw, int sh, const void* bits, const BITMAPINFO* bmi,
                    UINT usage, DWORD rop);
  BOOL DrawIcon(int x, int y, HICON icon);
  BOOL DrawIconEx(int x, int y, HICON icon, int w, int h);

  // Library internals.
  QPainter* Painter();
  QImage* TargetImage() const;  // the selected bitmap of a memory DC
  QWidget* TargetWidget() const { return widget_; }
  void BeginOnWidget(QWidget* w, QPainter* external);
  void BeginOnImage(QImage* img);
  void End();

 protected:
  // A raw pointer, so nothing frees it by itself; ownsPainter_ is kept beside it because
  // BeginOnWidget can be handed a painter from outside.
  QPainter* painter_ = nullptr;
  bool ownsPainter_ = false;
  QWidget* widget_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HBITMAP defaultBitmap_ = nullptr;
  HFONT font_ = nullptr;
  HBRUSH brush_ = nullptr;
  HPEN pen_ = nullptr;
  HPALETTE palette_ = nullptr;
  // A new DC starts with black text on a white background in OPAQUE mode, so code that wants only
  // the glyphs over an existing picture must first set TRANSPARENT.
  COLORREF textColor_ = 0;
  COLORREF bkColor_ = 0xFFFFFF;
  int bkMode_ = OPAQUE;
  int stretchMode_ = COLORONCOLOR;
  POINT pos_{0, 0};
  std::unique_ptr<QRegion> clip_;
  // The DC owns these objects and they die with it, so a pointer to one of them must not be kept
  // longer than the DC.
  std::vector<std::unique_ptr<CGdiObject>> temps_;
  void ApplyState();
};

// A DC for a window's paint handler.
class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* wnd);
  ~CPaintDC() override;
  // Only the paint rectangle of the Windows PAINTSTRUCT is offered; code that uses its other
  // fields does not compile.
  struct {
    RECT rcPaint;
  } m_ps;
};

// A DC on a window's client area outside of painting: it draws into the
// window's back image, shown at the next repaint.
class CClientDC : public CDC {
 public:
  explicit CClientDC(CWnd* wnd);
  ~CClientDC() override;

 private:
  // Not owned. Unlike the shared buffer below, this pointer does not keep its target alive.
  CWnd* wnd_;
  std::shared_ptr<QImage> buffer_;  // kept while drawing, even if the window goes
};

class CWindowDC : public CClientDC {
 public:
  // Adds nothing to the client DC, so the origin is the client area's corner and the frame and
  // caption are not reachable, unlike a window DC on Windows.
  explicit CWindowDC(CWnd* wnd) : CClientDC(wnd) {}
};

// ---- image lists ----

#define ILC_MASK 0x0001
// The colour flags are the bit depth itself, 0x18 = 24 and 0x20 = 32, and leave bit 0 free for
// ILC_MASK: 24-bit with a mask is 0x19.
#define ILC_COLOR24 0x0018
#define ILC_COLOR32 0x0020
#define ILD_NORMAL 0
#define ILD_TRANSPARENT 1

class CImageList : public CObject {
 public:
  BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
  BOOL DeleteImageList();
  // Cuts the bitmap into images of the list's width; pixels of the mask
  // colour become transparent.
  int Add(CBitmap* bitmap, COLORREF mask);
  int Add(HICON icon);
  // Counts the images stored so far, not the initial or grow sizes given to Create; valid indexes
  // run from 0 to this count less one.
  int GetImageCount() const { return static_cast<int>(images_.size()); }
  BOOL Draw(CDC* dc, int index, POINT p, UINT style);
  BOOL DrawScaled(CDC* dc, int index, const RECT& r);
  HICON ExtractIcon(int index);
  CSize ImageSize() const { return CSize(cx_, cy_); }
  // The image as 32-bit pixels with alpha 0 where masked.
  const QImage* Image(int index) const;

 private:
  int cx_ = 0, cy_ = 0;
  UINT flags_ = 0;
  // Image hands out a plain pointer that shares no ownership, so it should not be kept across a
  // change to the list.
  std::vector<std::shared_ptr<QImage>> images_;
};

namespace vandu {
// Qt views of GDI objects (library internals and tests).
QImage* BitmapImage(HBITMAP h);
HBITMAP BitmapFromImage(const QImage& img);
// The font, region and icon views are const, while BitmapImage gives a writable image, so drawing
// through that one changes the bitmap itself.
const QFont* FontOf(HFONT h);
const QRegion* RegionOf(HRGN h);
HICON IconFromImage(const QImage& img);
const QImage* IconImage(HICON h);
}  // namespace vandu
