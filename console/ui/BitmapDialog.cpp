// CDib, the dialog font fixer, region outlines and the bitmap-faced and system-look dialog bases.
#include "BitmapDialog.h"

#include <cmath>
#include <cstring>

// ---- CDib ----

int CDib::TableEntries() const {
  if (info_.empty()) return 0;
  const BITMAPINFOHEADER& h = Info()->bmiHeader;
  if (h.biBitCount > 8) return 0;
  int n = h.biClrUsed ? static_cast<int>(h.biClrUsed) : ColorEntries(h.biBitCount);
  return std::min(n, 256);
}

BOOL CDib::Fail(const char* text) {
  error_ = text;
  return FALSE;
}

int CDib::GetWidth() const { return info_.empty() ? 0 : Info()->bmiHeader.biWidth; }
int CDib::GetHeight() const { return info_.empty() ? 0 : std::abs(Info()->bmiHeader.biHeight); }
int CDib::GetBitCount() const { return info_.empty() ? 0 : Info()->bmiHeader.biBitCount; }

void CDib::MakePalette() {
  palette_.DeleteObject();
  if (info_.empty() || Info()->bmiHeader.biBitCount > 8) return;
  const BITMAPINFOHEADER& h = Info()->bmiHeader;
  int n = h.biClrUsed ? static_cast<int>(h.biClrUsed) : (1 << h.biBitCount);
  n = std::min(n, TableEntries());
  std::vector<BYTE> buf(sizeof(LOGPALETTE) + sizeof(PALETTEENTRY) * static_cast<size_t>(std::max(n, 1)));
  auto* lp = reinterpret_cast<LOGPALETTE*>(buf.data());
  lp->palVersion = 0x300;
  lp->palNumEntries = static_cast<WORD>(n);
  const auto* table = reinterpret_cast<const RGBQUAD*>(info_.data() + sizeof(BITMAPINFOHEADER));
  for (int i = 0; i < n; ++i)
    lp->palPalEntry[i] = PALETTEENTRY{table[i].rgbRed, table[i].rgbGreen, table[i].rgbBlue, 0};
  palette_.CreatePalette(lp);
}

BOOL CDib::LoadResource(UINT id) {
  HMODULE module = AfxGetResourceHandle();
  HRSRC res = FindResourceA(module, MAKEINTRESOURCEA(id), RT_BITMAP);
  if (!res) {
    module = AfxGetInstanceHandle();
    res = FindResourceA(module, MAKEINTRESOURCEA(id), RT_BITMAP);
  }
  if (!res) return Fail("could not load bitmap resource\n");
  const BYTE* data = static_cast<const BYTE*>(LockResource(::LoadResource(module, res)));
  DWORD size = SizeofResource(module, res);
  if (size < sizeof(BITMAPINFOHEADER)) return Fail("could not allocate BITMAPINFO struct\n");
  BITMAPINFOHEADER h;
  std::memcpy(&h, data, sizeof h);
  if (h.biWidth <= 0 || h.biHeight == 0) return Fail("could not allocate BITMAPINFO struct\n");
  int srcEntries = h.biBitCount <= 8 ? (h.biClrUsed ? static_cast<int>(h.biClrUsed) : ColorEntries(h.biBitCount)) : 0;
  const BYTE* srcBits = data + h.biSize + 4 * srcEntries;
  size_t height = static_cast<size_t>(std::abs(h.biHeight));
  size_t srcStride = ((static_cast<size_t>(h.biWidth) * h.biBitCount + 31) / 32) * 4;
  size_t available = size > static_cast<size_t>(srcBits - data) ? size - static_cast<size_t>(srcBits - data) : 0;
  if (available / srcStride < height)
    return Fail("call to GetDIBits did not return full number of requested scan lines\n");
  // Images above 8 bits per pixel are kept at 24.
  BITMAPINFOHEADER out = h;
  out.biSize = sizeof(BITMAPINFOHEADER);
  out.biCompression = BI_RGB;
  if (h.biBitCount > 8) {
    out.biBitCount = 24;
    out.biClrUsed = 0;
  }
  size_t stride = ((static_cast<size_t>(out.biWidth) * out.biBitCount + 31) / 32) * 4;
  out.biSizeImage = static_cast<DWORD>(stride * height);
  int entries = out.biBitCount <= 8 ? srcEntries : 0;
  std::vector<BYTE> info(sizeof(BITMAPINFOHEADER) + 4 * static_cast<size_t>(entries));
  std::memcpy(info.data(), &out, sizeof out);
  std::memcpy(info.data() + sizeof out, data + h.biSize, 4 * static_cast<size_t>(entries));
  std::vector<BYTE> bits(stride * height);
  for (size_t y = 0; y < height; ++y) {
    const BYTE* s = srcBits + y * srcStride;
    BYTE* d = bits.data() + y * stride;
    if (h.biBitCount == out.biBitCount) {
      std::memcpy(d, s, std::min(stride, srcStride));
    } else {
      for (int x = 0; x < h.biWidth; ++x) {
        if (h.biBitCount == 32) {
          std::memcpy(d + 3 * x, s + 4 * x, 3);
        } else {  // 16 bits: 5-5-5
          WORD v = static_cast<WORD>(s[2 * x] | (s[2 * x + 1] << 8));
          d[3 * x] = static_cast<BYTE>((v & 31) * 255 / 31);
          d[3 * x + 1] = static_cast<BYTE>(((v >> 5) & 31) * 255 / 31);
          d[3 * x + 2] = static_cast<BYTE>(((v >> 10) & 31) * 255 / 31);
        }
      }
    }
  }
  info_ = std::move(info);
  bits_ = std::move(bits);
  fromFile_ = false;
  error_.clear();
  MakePalette();
  return TRUE;
}

static bool ReadAll(HANDLE f, void* buf, DWORD n) {
  DWORD got = 0;
  return ReadFile(f, buf, n, &got, nullptr) && got == n;
}

BOOL CDib::Read(HANDLE file) {
  BITMAPFILEHEADER fh;
  if (!ReadAll(file, &fh, sizeof fh)) return Fail("Error:Unexpected file type, not a DIB\n");
  if (fh.bfType != 0x4D42) return Fail("Error:Unexpected file type, not a DIB\n");
  BITMAPINFOHEADER h;
  if (!ReadAll(file, &h, sizeof(DWORD))) return Fail("Error:OS2 PM BMP Format not supported\n");
  if (h.biSize != sizeof(BITMAPINFOHEADER)) return Fail("Error:OS2 PM BMP Format not supported\n");
  if (!ReadAll(file, reinterpret_cast<BYTE*>(&h) + 4, sizeof h - 4))
    return Fail("could not allocate BITMAPINFO struct\n");
  int entries =
      h.biBitCount <= 8 ? std::min(256, h.biClrUsed ? static_cast<int>(h.biClrUsed) : ColorEntries(h.biBitCount)) : 0;
  std::vector<BYTE> info(sizeof h + 4 * static_cast<size_t>(entries));
  std::memcpy(info.data(), &h, sizeof h);
  if (entries && !ReadAll(file, info.data() + sizeof h, 4 * static_cast<DWORD>(entries)))
    return Fail("could not allocate BITMAPINFO struct\n");
  DWORD at = static_cast<DWORD>(sizeof fh + info.size());
  if (fh.bfOffBits < at || fh.bfSize < fh.bfOffBits) return Fail("could not allocate data storage\n");
  // Skip to the bits, then read them to the end the header gives.
  std::vector<BYTE> skip(fh.bfOffBits - at);
  if (!skip.empty() && !ReadAll(file, skip.data(), static_cast<DWORD>(skip.size())))
    return Fail("could not allocate data storage\n");
  size_t stride = ((static_cast<size_t>(std::max<LONG>(h.biWidth, 0)) * h.biBitCount + 31) / 32) * 4;
  size_t need = stride * static_cast<size_t>(std::abs(h.biHeight));
  std::vector<BYTE> bits(fh.bfSize - fh.bfOffBits);
  if (bits.size() < need || !ReadAll(file, bits.data(), static_cast<DWORD>(bits.size())))
    return Fail("could not allocate data storage\n");
  info_ = std::move(info);
  bits_ = std::move(bits);
  fromFile_ = true;
  error_.clear();
  MakePalette();
  return TRUE;
}

BOOL CDib::Write(HANDLE file) const {
  if (info_.empty()) return FALSE;
  int entries = TableEntries();
  BITMAPFILEHEADER fh{0x4D42, static_cast<DWORD>(14 + 40 + 4 * entries + bits_.size()), 0, 0,
                      static_cast<DWORD>(14 + 40 + 4 * entries)};
  DWORD n = 0;
  return WriteFile(file, &fh, sizeof fh, &n, nullptr) &&
         WriteFile(file, info_.data(), static_cast<DWORD>(40 + 4 * entries), &n, nullptr) &&
         WriteFile(file, bits_.data(), static_cast<DWORD>(bits_.size()), &n, nullptr);
}

BOOL CDib::Load(LPCSTR path) {
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Fail("could not open file\n");
  BOOL r = Read(f);
  CloseHandle(f);
  return r;
}

BOOL CDib::Save(LPCSTR path) const {
  HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return FALSE;
  BOOL r = Write(f);
  CloseHandle(f);
  return r;
}

BOOL CDib::Draw(CDC* dc, CPoint at) const {
  if (!dc || info_.empty()) return FALSE;
  int w = GetWidth(), h = GetHeight();
  dc->SetStretchBltMode(COLORONCOLOR);
  return dc->StretchDIBits(at.x, at.y, w, h, 0, 0, w, h, bits_.data(), Info(), DIB_RGB_COLORS, SRCCOPY) > 0;
}

BOOL CDib::StretchDraw(CDC* dc, const CRect& r) const {
  if (!dc || info_.empty()) return FALSE;
  dc->SetStretchBltMode(COLORONCOLOR);
  return dc->StretchDIBits(r.left, r.top, r.Width(), r.Height(), 0, 0, GetWidth(), GetHeight(), bits_.data(), Info(),
                           DIB_RGB_COLORS, SRCCOPY) > 0;
}

// ---- CDialogFontFixer ----

bool CDialogFontFixer::ReadTemplateFont(HMODULE module, UINT id, TemplateFont* out, vandu::DialogTemplate* t) {
  if (!vandu::LoadDialogTemplate(module, id, t)) return false;
  if (t->style & DS_SETFONT) {
    out->points = std::abs(static_cast<short>(t->pointSize));
    out->weight = t->weight ? t->weight : FW_NORMAL;
    out->italic = t->italic != 0;
    out->face = vandu::Utf8ToGbk(t->face);
  } else {
    *out = TemplateFont{8, FW_NORMAL, false, "Tahoma"};
  }
  return true;
}

CDialogFontFixer::~CDialogFontFixer() { font_.DeleteObject(); }

static int Scale(int v, double f) { return static_cast<int>(v * f + 0.5); }

BOOL CDialogFontFixer::Apply(HMODULE module, CWnd* wnd, UINT id, int ppi, bool fixed) {
  if (!wnd || !wnd->m_hWnd) return FALSE;
  TemplateFont tf;
  vandu::DialogTemplate t;
  if (!ReadTemplateFont(module, id, &tf, &t)) return FALSE;
  LOGFONT lf{};
  lf.lfHeight = -static_cast<LONG>(tf.points * ppi / 72.0 + 0.5);
  lf.lfWeight = tf.weight;
  lf.lfItalic = tf.italic;
  lf.lfCharSet = DEFAULT_CHARSET;
  std::string face = tf.face;
  if (fixed && !vandu::FontFamilyExists(vandu::GbkToUtf8(face))) face = "MS Sans Serif";
  lstrcpynA(lf.lfFaceName, face.c_str(), 32);
  font_.DeleteObject();
  if (!font_.CreateFontIndirect(&lf)) {
    lstrcpynA(lf.lfFaceName, "MS Sans Serif", 32);
    if (!font_.CreateFontIndirect(&lf)) return FALSE;
  }
  wnd_ = wnd;
  CFont* old = wnd->GetFont();
  oldFont_ = old ? static_cast<HFONT>(old->m_hObject) : nullptr;
  wnd->SetFont(&font_, TRUE);
  double sx = 1.5, sy = 1.5;
  if (!fixed) {
    CDC dc;
    dc.CreateCompatibleDC(nullptr);
    CFont* prev = dc.SelectObject(&font_);
    CSize ext = dc.GetTextExtent("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 52);
    TEXTMETRIC tm;
    dc.GetTextMetrics(&tm);
    if (prev) dc.SelectObject(prev);
    int w = (ext.cx / 26 + 1) / 2;
    sx = w / 4.0;
    sy = tm.tmHeight / 8.0;
  }
  CRect r(0, 0, Scale(t.cx, sx), Scale(t.cy, sy));
  AdjustWindowRectEx(&r, t.style, FALSE, t.exStyle);
  CRect now;
  wnd->GetWindowRect(&now);
  CWnd* parent = wnd->GetParent();
  if (parent && (wnd->GetStyle() & WS_CHILD)) parent->ScreenToClient(&now);
  wnd->MoveWindow(now.left, now.top, r.Width(), r.Height(), TRUE);
  fixed_.clear();
  HWND cursor = ::GetWindow(wnd->m_hWnd, GW_CHILD);
  for (const auto& it : t.items) {
    HWND found = nullptr;
    for (HWND c = cursor; c; c = ::GetWindow(c, GW_HWNDNEXT))
      if (static_cast<DWORD>(GetDlgCtrlID(c)) == (it.id & 0xFFFF) || static_cast<DWORD>(GetDlgCtrlID(c)) == it.id) {
        found = c;
        break;
      }
    if (!found) break;
    ::MoveWindow(found, Scale(it.x, sx), Scale(it.y, sy), Scale(it.cx, sx), Scale(it.cy, sy), TRUE);
    ::SendMessageA(found, WM_SETFONT, reinterpret_cast<WPARAM>(font_.m_hObject), TRUE);
    fixed_.push_back(found);
    cursor = ::GetWindow(found, GW_HWNDNEXT);
  }
  return TRUE;
}

BOOL CDialogFontFixer::ApplyFixedScale(HMODULE module, CWnd* wnd, UINT id, int ppi) {
  return Apply(module, wnd, id, ppi, true);
}

BOOL CDialogFontFixer::ApplyFontScale(HMODULE module, CWnd* wnd, UINT id, int ppi) {
  return Apply(module, wnd, id, ppi, false);
}

void CDialogFontFixer::Restore() {
  if (wnd_ && IsWindow(wnd_->m_hWnd)) {
    ::SendMessageA(wnd_->m_hWnd, WM_SETFONT, reinterpret_cast<WPARAM>(oldFont_), TRUE);
    for (HWND h : fixed_)
      if (IsWindow(h)) ::SendMessageA(h, WM_SETFONT, reinterpret_cast<WPARAM>(oldFont_), TRUE);
  }
  fixed_.clear();
  wnd_ = nullptr;
  font_.DeleteObject();
}

BOOL SetWindowRegionFromTable(CWnd* wnd, const BYTE* data, DWORD count) {
  if (!wnd || !data) return FALSE;
  HRGN rgn = ExtCreateRegion(nullptr, count, reinterpret_cast<const RGNDATA*>(data));
  if (!rgn) return FALSE;
  return wnd->SetWindowRgn(rgn, TRUE) != 0;
}

// ---- CBitmapDialog ----

BEGIN_MESSAGE_MAP(CBitmapDialog, CDialog)
  ON_WM_ERASEBKGND()
  ON_WM_CTLCOLOR()
  ON_WM_QUERYNEWPALETTE()
  ON_WM_PALETTECHANGED()
  ON_WM_DESTROY()
END_MESSAGE_MAP()

BOOL CBitmapDialog::SetBackground(UINT bitmapId, int mode) {
  mode_ = mode;
  return background_.LoadResource(bitmapId);
}

BOOL CBitmapDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  fixer_.ApplyFixedScale(AfxGetResourceHandle(), this, TemplateId(), 96);
  return TRUE;
}

BOOL CBitmapDialog::OnEraseBkgnd(CDC* dc) {
  if (!background_.IsLoaded()) return static_cast<BOOL>(Default());
  CRect rc;
  GetClientRect(&rc);
  int w = background_.GetWidth(), h = background_.GetHeight();
  if (mode_ == BACKGROUND_STRETCH) {
    background_.StretchDraw(dc, rc);
  } else if (mode_ == BACKGROUND_CENTER) {
    Default();
    background_.Draw(dc, CPoint((rc.Width() - w) / 2, (rc.Height() - h) / 2));
  } else {
    for (int y = 0; y < rc.Height(); y += h)
      for (int x = 0; x < rc.Width(); x += w) background_.Draw(dc, CPoint(x, y));
  }
  return TRUE;
}

HBRUSH CBitmapDialog::OnCtlColor(CDC* dc, CWnd* wnd, UINT kind) {
  if (background_.IsLoaded() && (kind == CTLCOLOR_BTN || kind == CTLCOLOR_STATIC) && wnd) {
    char cls[64] = "";
    GetClassNameA(wnd->m_hWnd, cls, sizeof cls);
    if (lstrcmpiA(cls, "msctls_trackbar32") != 0) {
      dc->SetBkMode(TRANSPARENT);
      return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    }
  }
  return reinterpret_cast<HBRUSH>(Default());
}

BOOL CBitmapDialog::OnQueryNewPalette() {
  CPalette* pal = background_.GetPalette();
  if (!pal) return FALSE;
  CClientDC dc(this);
  dc.SelectPalette(pal, FALSE);
  if (dc.RealizePalette()) Invalidate();
  return TRUE;
}

void CBitmapDialog::OnPaletteChanged(CWnd* focusWnd) {
  CPalette* pal = background_.GetPalette();
  if (!pal || focusWnd == this || IsChild(focusWnd)) return;
  CClientDC dc(this);
  dc.SelectPalette(pal, TRUE);
  if (dc.RealizePalette()) Invalidate();
}

void CBitmapDialog::OnDestroy() {
  fixer_.Restore();
  CDialog::OnDestroy();
}

// ---- CSmallDialog ----

BEGIN_MESSAGE_MAP(CSmallDialog, CDialog)
  ON_WM_DESTROY()
END_MESSAGE_MAP()

BOOL CSmallDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  fixer_.ApplyFontScale(AfxGetResourceHandle(), this, TemplateId(), 96);
  return TRUE;
}

void CSmallDialog::OnDestroy() {
  fixer_.Restore();
  CDialog::OnDestroy();
}
