// Device contexts: a QPainter on a widget (paint, client) or on the image of
// the bitmap selected into a memory DC.
#include <QFontMetrics>
#include <QPainter>
#include <QWidget>
#include <cstring>
#include <mutex>
#include <set>

#include "bridge.h"

// Pen and brush details live in gdi.cpp.
namespace vandu {
bool IsPenObject(HGDIOBJ h);
bool BrushColor(HGDIOBJ h, COLORREF* c, bool* null);
bool PenInfo(HGDIOBJ h, COLORREF* c, int* style, int* width);
// Calls must balance: +1 when a DC takes a bitmap, -1 when it lets go of it.
void MarkSelected(HGDIOBJ h, int delta);
}  // namespace vandu

namespace {
// Guards the set of live DCs, which is where FromHandle looks handles up.
std::mutex g_dcMu;
std::set<CDC*>& LiveDCs() {
  // Allocated once and not freed, so a DC destroyed during program exit still finds the set.
  static std::set<CDC*>* s = new std::set<CDC*>;
  return *s;
}
}  // namespace

CDC::CDC() {
  // The handle is the object's own address, so no table from handles to objects is needed.
  m_hDC = reinterpret_cast<HDC>(this);
  std::lock_guard<std::mutex> g(g_dcMu);
  LiveDCs().insert(this);
}

CDC::~CDC() {
  // The painter has to end before its image can go away, and the default bitmap is unmarked before
  // it is deleted. After DeleteDC bitmap_ is already null, so the mark is not taken back twice.
  End();
  if (bitmap_) vandu::MarkSelected(bitmap_, -1);
  bitmap_ = nullptr;
  if (defaultBitmap_) ::DeleteObject(defaultBitmap_);
  std::lock_guard<std::mutex> g(g_dcMu);
  LiveDCs().erase(this);
}

CDC* CDC::FromHandle(HDC h) {
  std::lock_guard<std::mutex> g(g_dcMu);
  auto* d = reinterpret_cast<CDC*>(h);
  // The address is compared with the live set and not followed, so the handle of a destroyed DC
  // gives null as long as no new DC has the same address.
  return LiveDCs().count(d) ? d : nullptr;
}

void CDC::BeginOnWidget(QWidget* w, QPainter* external) {
  End();
  widget_ = w;
  if (external) {
    // A painter passed in stays the caller's: End forgets it without ending or deleting it.
    painter_ = external;
    ownsPainter_ = false;
  } else {
    painter_ = new QPainter(w);
    ownsPainter_ = true;
  }
  // A fresh QPainter knows nothing of the font and clip chosen earlier, so they are set again each
  // time drawing starts.
  ApplyState();
}

void CDC::BeginOnImage(QImage* img) {
  End();
  // Without a usable image the DC is left with no painter. The drawing methods check for that and
  // do nothing or report failure.
  if (!img || img->isNull()) return;
  painter_ = new QPainter(img);
  ownsPainter_ = true;
  ApplyState();
}

void CDC::End() {
  if (painter_ && ownsPainter_) {
    painter_->end();
    delete painter_;
  }
  painter_ = nullptr;
  ownsPainter_ = false;
}

QPainter* CDC::Painter() { return painter_; }

QImage* CDC::TargetImage() const { return vandu::BitmapImage(bitmap_); }

void CDC::ApplyState() {
  if (!painter_) return;
  // Font and clip are kept on the painter; pen and brush are set by SetupPenBrush just before a
  // shape is drawn.
  if (const QFont* f = vandu::FontOf(font_ ? font_ : vandu::DefaultGuiFont())) painter_->setFont(*f);
  if (clip_) painter_->setClipRegion(*clip_);
}

BOOL CDC::CreateCompatibleDC(CDC*) {
  // A memory DC starts with a 1x1 bitmap selected, as on Windows.
  if (!defaultBitmap_) defaultBitmap_ = ::CreateCompatibleBitmap(nullptr, 1, 1);
  // On a repeated call the bitmap selected so far gives up its mark before the default one takes
  // it.
  if (bitmap_) vandu::MarkSelected(bitmap_, -1);
  bitmap_ = defaultBitmap_;
  vandu::MarkSelected(bitmap_, 1);
  BeginOnImage(vandu::BitmapImage(bitmap_));
  return TRUE;
}

// Lets go of the painter and the bitmap while the object lives on. The default bitmap is kept for
// the destructor, so CreateCompatibleDC can be called again and reuses it.
BOOL CDC::DeleteDC() {
  End();
  if (bitmap_) vandu::MarkSelected(bitmap_, -1);
  bitmap_ = nullptr;
  return TRUE;
}

int CDC::SaveDC() {
  if (painter_) painter_->save();
  return 1;
}
BOOL CDC::RestoreDC(int) {
  if (painter_) painter_->restore();
  return TRUE;
}

HGDIOBJ CDC::SelectObject(HGDIOBJ h) {
  if (!h) return nullptr;
  // A handle carries no type, so its kind is found by asking for a bitmap, a font and a region in
  // turn. What is left is a pen or else taken as a brush.
  if (vandu::BitmapImage(static_cast<HBITMAP>(h))) {
    HGDIOBJ old = bitmap_;
    // The painter on the old image ends before that bitmap loses its mark, so none is left working
    // on a bitmap its owner may then delete.
    End();
    if (bitmap_) vandu::MarkSelected(bitmap_, -1);
    bitmap_ = static_cast<HBITMAP>(h);
    vandu::MarkSelected(bitmap_, 1);
    BeginOnImage(vandu::BitmapImage(bitmap_));
    return old;
  }
  if (vandu::FontOf(static_cast<HFONT>(h))) {
    // With no font chosen yet the default GUI font is reported, which gives the caller a handle to
    // select back later.
    HGDIOBJ old = font_ ? font_ : vandu::DefaultGuiFont();
    font_ = static_cast<HFONT>(h);
    ApplyState();
    return old;
  }
  if (vandu::RegionOf(static_cast<HRGN>(h))) {
    SelectClipRgn(nullptr);
    // The region is copied, so the caller may delete it right afterwards. The value returned is a
    // region code and not a handle.
    clip_ = std::make_unique<QRegion>(*vandu::RegionOf(static_cast<HRGN>(h)));
    ApplyState();
    return reinterpret_cast<HGDIOBJ>(SIMPLEREGION);
  }
  // Brushes and pens.
  HGDIOBJ old;
  if (vandu::IsPenObject(h)) {
    old = pen_;
    pen_ = static_cast<HPEN>(h);
  } else {
    old = brush_;
    brush_ = static_cast<HBRUSH>(h);
  }
  return old;
}

CGdiObject* CDC::SelectObject(CGdiObject* obj) {
  if (!obj) return nullptr;
  HGDIOBJ old = SelectObject(obj->m_hObject);
  // The region code has to be sorted out before `old` is looked up as an object.
  if (!old || reinterpret_cast<uintptr_t>(old) == SIMPLEREGION) return nullptr;
  if (vandu::BitmapImage(static_cast<HBITMAP>(old))) return CBitmap::FromHandle(static_cast<HBITMAP>(old));
  if (vandu::FontOf(static_cast<HFONT>(old))) return CFont::FromHandle(static_cast<HFONT>(old));
  // Previous pens and brushes get a wrapper owned by temps_, so the caller must not delete the
  // returned pointer.
  temps_.push_back(std::make_unique<CGdiObject>());
  temps_.back()->m_hObject = nullptr;  // a temporary view never deletes
  return temps_.back().get();
}

CGdiObject* CDC::SelectStockObject(int index) {
  HGDIOBJ old = SelectObject(GetStockObject(index));
  // The previous object is handed back when it was a font; for other kinds the result is null.
  if (old && vandu::FontOf(static_cast<HFONT>(old))) return CFont::FromHandle(static_cast<HFONT>(old));
  return nullptr;
}

CPalette* CDC::SelectPalette(CPalette* pal, BOOL) {
  palette_ = pal ? static_cast<HPALETTE>(pal->m_hObject) : nullptr;
  return nullptr;
}
UINT CDC::RealizePalette() { return 0; }  // true-colour surfaces only
int CDC::SetStretchBltMode(int mode) {
  int old = stretchMode_;
  stretchMode_ = mode;
  return old;
}

COLORREF CDC::SetTextColor(COLORREF c) {
  COLORREF old = textColor_;
  textColor_ = c;
  return old;
}
COLORREF CDC::SetBkColor(COLORREF c) {
  COLORREF old = bkColor_;
  bkColor_ = c;
  return old;
}
int CDC::SetBkMode(int mode) {
  int old = bkMode_;
  bkMode_ = mode;
  return old;
}

// RECT leaves out its right and bottom edge, while QRect takes a size: {2, 3, 12, 8} becomes 10 by
// 5 at (2, 3).
static QRect Q(const RECT* r) { return QRect(r->left, r->top, r->right - r->left, r->bottom - r->top); }

void CDC::FillSolidRect(LPCRECT r, COLORREF c) {
  if (painter_ && r) painter_->fillRect(Q(r), vandu::ToColor(c));
  // The colour stays behind as the background for later opaque text, even when nothing could be
  // filled.
  bkColor_ = c;
}
void CDC::FillSolidRect(int x, int y, int w, int h, COLORREF c) {
  RECT r{x, y, x + w, y + h};
  FillSolidRect(&r, c);
}
void CDC::FillRect(LPCRECT r, CBrush* b) {
  COLORREF c;
  bool null;
  // `c` and `null` have no value until BrushColor succeeds, so `null` must be tested last. A null
  // brush paints nothing.
  if (!painter_ || !r || !b || !vandu::BrushColor(b->m_hObject, &c, &null) || null) return;
  painter_->fillRect(Q(r), vandu::ToColor(c));
}
void CDC::FrameRect(LPCRECT r, CBrush* b) {
  COLORREF c;
  bool null;
  if (!painter_ || !r || !b || !vandu::BrushColor(b->m_hObject, &c, &null) || null) return;
  QColor q = vandu::ToColor(c);
  // Four strips one pixel thick, all inside the rectangle: for 0 to 10 the right strip lies at x =
  // 9.
  painter_->fillRect(QRect(r->left, r->top, r->right - r->left, 1), q);
  painter_->fillRect(QRect(r->left, r->bottom - 1, r->right - r->left, 1), q);
  painter_->fillRect(QRect(r->left, r->top, 1, r->bottom - r->top), q);
  painter_->fillRect(QRect(r->right - 1, r->top, 1, r->bottom - r->top), q);
}
void CDC::Draw3dRect(int x, int y, int w, int h, COLORREF tl, COLORREF br) {
  if (!painter_) return;
  // The top and left strips stop one pixel short, and the other two run the full length. The top
  // right and bottom left corners therefore get the `br` colour.
  painter_->fillRect(QRect(x, y, w - 1, 1), vandu::ToColor(tl));
  painter_->fillRect(QRect(x, y, 1, h - 1), vandu::ToColor(tl));
  painter_->fillRect(QRect(x + w - 1, y, 1, h), vandu::ToColor(br));
  painter_->fillRect(QRect(x, y + h - 1, w, 1), vandu::ToColor(br));
}
void CDC::Draw3dRect(LPCRECT r, COLORREF tl, COLORREF br) {
  Draw3dRect(r->left, r->top, r->right - r->left, r->bottom - r->top, tl, br);
}
BOOL CDC::DrawEdge(LPRECT r, UINT edge, UINT flags) {
  if (!painter_ || !r) return FALSE;
  // Works on a copy, so the caller's rectangle is not shrunk.
  CRect rc(*r);
  COLORREF light = GetSysColor(COLOR_3DLIGHT), hi = GetSysColor(COLOR_BTNHIGHLIGHT), sh = GetSysColor(COLOR_BTNSHADOW),
           dk = GetSysColor(COLOR_3DDKSHADOW);
  // The middle is filled first because the edges are drawn over it.
  if (flags & BF_MIDDLE) FillSolidRect(&rc, GetSysColor(COLOR_BTNFACE));
  if (edge & BDR_RAISEDOUTER) Draw3dRect(&rc, light, dk);
  if (edge & BDR_SUNKENOUTER) Draw3dRect(&rc, sh, hi);
  // The inner ring lies one pixel inside the outer one. EDGE_RAISED, for example, sets both raised
  // bits and so draws two rings.
  rc.DeflateRect(1, 1);
  if (edge & BDR_RAISEDINNER) Draw3dRect(&rc, hi, sh);
  if (edge & BDR_SUNKENINNER) Draw3dRect(&rc, dk, light);
  return TRUE;
}
BOOL CDC::DrawFrameControl(LPRECT r, UINT, UINT state) {
  if (!r) return FALSE;
  FillSolidRect(r, GetSysColor(COLOR_BTNFACE));
  return DrawEdge(r, (state & DFCS_PUSHED) ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
}
void CDC::DrawFocusRect(LPCRECT r) {
  if (!painter_ || !r) return;
  QPen p(Qt::black, 1, Qt::DotLine);
  // Saving and restoring keeps the dotted pen from reaching later drawing.
  painter_->save();
  painter_->setPen(p);
  painter_->setBrush(Qt::NoBrush);
  // A one-pixel outline covers one pixel more than the QRect's size, so the size is cut by one to
  // stay inside `r`.
  painter_->drawRect(Q(r).adjusted(0, 0, -1, -1));
  painter_->restore();
}

static void SetupPenBrush(QPainter* p, HPEN pen, HBRUSH brush) {
  COLORREF c = 0;
  int style = PS_SOLID, width = 1;
  // With no pen selected shapes get a thin black outline, and with no brush a white filling, like
  // the stock objects a GDI device context starts with. A pen width below 1 is drawn as 1.
  if (pen && vandu::PenInfo(pen, &c, &style, &width)) {
    if (style == PS_NULL)
      p->setPen(Qt::NoPen);
    else
      p->setPen(QPen(vandu::ToColor(c), std::max(width, 1), style == PS_DOT ? Qt::DotLine : Qt::SolidLine));
  } else {
    p->setPen(QPen(Qt::black, 1));
  }
  bool null = false;
  if (brush && vandu::BrushColor(brush, &c, &null))
    p->setBrush(null ? QBrush(Qt::NoBrush) : QBrush(vandu::ToColor(c)));
  else
    p->setBrush(Qt::white);
}

BOOL CDC::Rectangle(int l, int t, int r, int b) {
  if (!painter_) return FALSE;
  // The pen and brush are set at each call, which is why SelectObject can merely store them.
  SetupPenBrush(painter_, pen_, brush_);
  // GDI leaves out the right and bottom edge while the outline adds a pixel: (0, 0, 10, 10) gives
  // a QRect of 9 by 9 whose outline covers pixels 0 to 9.
  painter_->drawRect(QRect(l, t, r - l - 1, b - t - 1));
  return TRUE;
}
BOOL CDC::Ellipse(int l, int t, int r, int b) {
  if (!painter_) return FALSE;
  SetupPenBrush(painter_, pen_, brush_);
  painter_->drawEllipse(QRect(l, t, r - l - 1, b - t - 1));
  return TRUE;
}
BOOL CDC::Polygon(const POINT* pts, int count) {
  if (!painter_ || !pts) return FALSE;
  SetupPenBrush(painter_, pen_, brush_);
  QPolygon poly;
  for (int i = 0; i < count; ++i) poly << QPoint(pts[i].x, pts[i].y);
  painter_->drawPolygon(poly);
  return TRUE;
}
CPoint CDC::MoveTo(int x, int y) {
  CPoint old(pos_);
  // Nothing is drawn here; the position is where the next LineTo begins.
  pos_ = POINT{x, y};
  return old;
}
BOOL CDC::LineTo(int x, int y) {
  if (!painter_) return FALSE;
  SetupPenBrush(painter_, pen_, nullptr);
  // GDI lines leave out their last pixel.
  QLineF l(pos_.x, pos_.y, x, y);
  // From (0, 0) to (10, 0) the line is shortened to end at (9, 0). A line of no length is skipped,
  // having no direction to shorten along.
  if (l.length() > 0) {
    QLineF s = l;
    s.setLength(l.length() - 1);
    painter_->drawLine(s);
  }
  // The full end point is kept, not the shortened one, so the next line starts on the pixel left
  // out here.
  pos_ = POINT{x, y};
  return TRUE;
}
COLORREF CDC::SetPixel(int x, int y, COLORREF c) {
  if (!painter_) return static_cast<COLORREF>(-1);
  painter_->fillRect(QRect(x, y, 1, 1), vandu::ToColor(c));
  return c;
}
COLORREF CDC::GetPixel(int x, int y) const {
  QImage* img = TargetImage();
  // Pixels are read from the selected bitmap's image; with no image, or a point outside it, the
  // result is the invalid colour.
  if (!img || !img->valid(x, y)) return static_cast<COLORREF>(-1);
  return vandu::FromColor(QColor(img->pixel(x, y)));
}
BOOL CDC::FillRgn(CRgn* rgn, CBrush* b) {
  const QRegion* r = rgn ? vandu::RegionOf(static_cast<HRGN>(rgn->m_hObject)) : nullptr;
  COLORREF c;
  bool null;
  if (!painter_ || !r || !b || !vandu::BrushColor(b->m_hObject, &c, &null)) return FALSE;
  // A null brush counts as success with nothing to paint.
  if (null) return TRUE;
  for (const QRect& q : *r) painter_->fillRect(q, vandu::ToColor(c));
  return TRUE;
}
int CDC::SelectClipRgn(CRgn* rgn) {
  const QRegion* r = rgn ? vandu::RegionOf(static_cast<HRGN>(rgn->m_hObject)) : nullptr;
  // A null `rgn` takes the clipping away. A given one is copied, so the caller keeps its own.
  if (r)
    clip_ = std::make_unique<QRegion>(*r);
  else
    clip_.reset();
  if (painter_) {
    if (clip_)
      painter_->setClipRegion(*clip_);
    else
      painter_->setClipping(false);
  }
  return clip_ ? SIMPLEREGION : NULLREGION;
}
int CDC::IntersectClipRect(int l, int t, int r, int b) {
  QRegion q(QRect(l, t, r - l, b - t));
  // The clip can only shrink here; widening it again takes SelectClipRgn. With no clip so far, the
  // rectangle becomes the clip.
  if (clip_)
    *clip_ = *clip_ & q;
  else
    clip_ = std::make_unique<QRegion>(q);
  if (painter_) painter_->setClipRegion(*clip_);
  return SIMPLEREGION;
}

static QFont CurrentFont(HFONT f) {
  const QFont* q = vandu::FontOf(f ? f : vandu::DefaultGuiFont());
  return q ? *q : QFont();
}

// Removes "&" prefixes ("&&" stays one "&").
static QString StripPrefix(const QString& s) {
  QString out;
  for (int i = 0; i < s.size(); ++i) {
    // The character after "&" is taken as it is: "&File" gives "File" and "A && B" gives "A & B".
    // An "&" at the very end has nothing to mark and stays.
    if (s[i] == '&' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

int CDC::DrawText(LPCSTR text, int count, LPRECT r, UINT format) {
  if (!r) return 0;
  QString s = vandu::ToQt(text, count);
  // Prefixes and tabs are settled first, so that measuring, shortening and drawing all use the
  // same text.
  if (!(format & DT_NOPREFIX)) s = StripPrefix(s);
  if (format & DT_EXPANDTABS) s.replace('\t', QStringLiteral("        "));
  QFont f = CurrentFont(font_);
  QFontMetrics fm(f);
  int flags = 0;
  flags |= (format & DT_CENTER) ? Qt::AlignHCenter : (format & DT_RIGHT) ? Qt::AlignRight : Qt::AlignLeft;
  if (format & DT_SINGLELINE) {
    flags |= (format & DT_VCENTER) ? Qt::AlignVCenter : (format & DT_BOTTOM) ? Qt::AlignBottom : Qt::AlignTop;
    flags |= Qt::TextSingleLine;
  } else {
    flags |= Qt::AlignTop;
    if (format & DT_WORDBREAK) flags |= Qt::TextWordWrap;
  }
  QRect box = Q(r);
  // Shortening comes before measuring, so the size worked out below is that of the text with its
  // ellipsis.
  if (format & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS)) s = fm.elidedText(s, Qt::ElideRight, box.width());
  // A box without width would leave no room to lay text out in, so a very large one stands in.
  // Callers that want just the size often pass an empty rectangle.
  QRect need = fm.boundingRect(box.width() > 0 ? box : QRect(box.topLeft(), QSize(100000, 100000)), flags, s);
  // Measuring moves the right and bottom edges and returns before the painter is needed, so it
  // also works on a DC that cannot draw.
  if (format & DT_CALCRECT) {
    r->right = r->left + need.width();
    r->bottom = r->top + need.height();
    return need.height();
  }
  if (!painter_) return 0;
  painter_->save();
  painter_->setFont(f);
  // The background is filled behind the text alone, and no further than the box.
  if (bkMode_ == OPAQUE) painter_->fillRect(need.intersected(box), vandu::ToColor(bkColor_));
  painter_->setPen(vandu::ToColor(textColor_));
  // A clip set by the caller stays in force within the box; the restore below brings the old
  // clipping back.
  if (!(format & DT_NOCLIP)) painter_->setClipRect(box, clip_ ? Qt::IntersectClip : Qt::ReplaceClip);
  painter_->drawText(format & DT_NOCLIP ? box.adjusted(0, 0, 100000, 0) : box, flags, s);
  painter_->restore();
  return need.height();
}

BOOL CDC::TextOut(int x, int y, LPCSTR text, int count) {
  if (!painter_) return FALSE;
  QString s = vandu::ToQt(text, count);
  QFont f = CurrentFont(font_);
  QFontMetrics fm(f);
  painter_->save();
  painter_->setFont(f);
  if (bkMode_ == OPAQUE)
    painter_->fillRect(QRect(x, y, fm.horizontalAdvance(s), fm.height()), vandu::ToColor(bkColor_));
  painter_->setPen(vandu::ToColor(textColor_));
  // Qt places text by its baseline while `y` is the top of the line: y = 10 with an ascent of 12
  // draws at 22.
  painter_->drawText(x, y + fm.ascent(), s);
  painter_->restore();
  return TRUE;
}

CSize CDC::GetTextExtent(LPCSTR text, int count) const {
  // Uses the same font and measure as TextOut, so text laid out with this size fits what is drawn.
  // "&" is counted as a character, unlike in DrawText.
  QFontMetrics fm(CurrentFont(font_));
  QString s = vandu::ToQt(text, count);
  return CSize(fm.horizontalAdvance(s), fm.height());
}

BOOL CDC::GetTextMetrics(LPTEXTMETRIC tm) const {
  if (!tm) return FALSE;
  // The values below follow the order of TEXTMETRIC's fields, and the weight is given as either
  // 700 or 400.
  QFontMetrics fm(CurrentFont(font_));
  *tm = TEXTMETRIC{fm.height(),  fm.ascent(),           fm.descent(),  fm.height() - CurrentFont(font_).pixelSize(),
                   fm.leading(), fm.averageCharWidth(), fm.maxWidth(), CurrentFont(font_).bold() ? 700 : 400};
  return TRUE;
}

// The resolution is fixed at 96 whatever the screen, so a 9-point font comes to 9 * 96 / 72 = 12
// pixels.
int CDC::GetDeviceCaps(int index) const { return index == LOGPIXELSX || index == LOGPIXELSY ? 96 : 0; }

// The pixels a source DC shows: its selected bitmap, or its window.
static QImage SourceImage(CDC* src) {
  if (!src) return QImage();
  // Handing the image back by value gives a snapshot, so a copy within one bitmap does not read
  // pixels it has just written.
  if (QImage* i = src->TargetImage()) return *i;
  if (QWidget* w = src->TargetWidget()) return w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  return QImage();
}

BOOL CDC::BitBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, DWORD) {
  if (!painter_) return FALSE;
  QImage s = SourceImage(src);
  if (s.isNull()) return FALSE;
  painter_->save();
  // Source mode replaces the target pixels, alpha included, where the default mode would blend
  // them.
  painter_->setCompositionMode(QPainter::CompositionMode_Source);
  painter_->drawImage(QPoint(x, y), s, QRect(sx, sy, w, h));
  painter_->restore();
  return TRUE;
}

BOOL CDC::StretchBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, DWORD) {
  if (!painter_) return FALSE;
  QImage s = SourceImage(src);
  if (s.isNull()) return FALSE;
  painter_->save();
  painter_->setCompositionMode(QPainter::CompositionMode_Source);
  // Pixels are smoothed under HALFTONE; in the other modes they are picked unblended.
  painter_->setRenderHint(QPainter::SmoothPixmapTransform, stretchMode_ == HALFTONE);
  painter_->drawImage(QRect(x, y, w, h), s, QRect(sx, sy, sw, sh));
  painter_->restore();
  return TRUE;
}

BOOL CDC::TransparentBlt(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, UINT transparent) {
  if (!painter_) return FALSE;
  QImage s = SourceImage(src);
  if (s.isNull()) return FALSE;
  // The 32-bit copy lets the rows be read as QRgb and keeps the source bitmap unchanged.
  QImage part = s.copy(sx, sy, sw, sh).convertToFormat(QImage::Format_ARGB32);
  // qRgb sets the alpha byte to 0xFF, so the loop sets it in the pixel too before comparing:
  // 0x00FF00FF matches the key for (255, 0, 255). Matches become 0, fully transparent. This has to
  // happen before scaling, which could mix the key colour with its neighbours.
  QRgb key = qRgb(GetRValue(transparent), GetGValue(transparent), GetBValue(transparent));
  for (int yy = 0; yy < part.height(); ++yy) {
    auto* row = reinterpret_cast<QRgb*>(part.scanLine(yy));
    for (int xx = 0; xx < part.width(); ++xx)
      if ((row[xx] | 0xFF000000u) == key) row[xx] = 0;
  }
  painter_->save();
  painter_->setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter_->drawImage(QRect(x, y, w, h), part);
  painter_->restore();
  return TRUE;
}

BOOL CDC::AlphaBlend(int x, int y, int w, int h, CDC* src, int sx, int sy, int sw, int sh, BLENDFUNCTION bf) {
  if (!painter_) return FALSE;
  QImage s = SourceImage(src);
  if (s.isNull()) return FALSE;
  QImage part = s.copy(sx, sy, sw, sh);
  // Without AC_SRC_ALPHA the source's alpha byte has no meaning and may be 0, which would make the
  // picture vanish, so it is set to opaque.
  if (!(bf.AlphaFormat & AC_SRC_ALPHA)) {
    part = part.convertToFormat(QImage::Format_ARGB32);
    for (int yy = 0; yy < part.height(); ++yy) {
      auto* row = reinterpret_cast<QRgb*>(part.scanLine(yy));
      for (int xx = 0; xx < part.width(); ++xx) row[xx] |= 0xFF000000u;
    }
  }
  painter_->save();
  // The constant applies on top of the alpha of each pixel: 255 leaves it as it is, 128 gives
  // about half.
  painter_->setOpacity(bf.SourceConstantAlpha / 255.0);
  painter_->drawImage(QRect(x, y, w, h), part);
  painter_->restore();
  return TRUE;
}

int CDC::StretchDIBits(int x, int y, int w, int h, int sx, int sy, int sw, int sh, const void* bits,
                       const BITMAPINFO* bmi, UINT, DWORD) {
  if (!painter_ || !bits || !bmi) return 0;
  bool ok;
  QImage img = vandu::DibToImage(bmi, bits, &ok);
  if (!ok) return 0;
  painter_->save();
  painter_->setCompositionMode(QPainter::CompositionMode_Source);
  painter_->drawImage(QRect(x, y, w, h), img, QRect(sx, sy, sw, sh));
  painter_->restore();
  // Success is reported as the number of source rows asked for, failure as 0.
  return sh;
}

BOOL CDC::DrawIcon(int x, int y, HICON icon) {
  const QImage* i = vandu::IconImage(icon);
  if (!painter_ || !i) return FALSE;
  painter_->drawImage(x, y, *i);
  return TRUE;
}
BOOL CDC::DrawIconEx(int x, int y, HICON icon, int w, int h) {
  const QImage* i = vandu::IconImage(icon);
  if (!painter_ || !i) return FALSE;
  // The icon is stretched to w by h here, while DrawIcon keeps its own size.
  painter_->drawImage(QRect(x, y, w, h), *i);
  return TRUE;
}

// ---- window DCs ----

CPaintDC::CPaintDC(CWnd* wnd) {
  QWidget* w = wnd ? wnd->Widget() : nullptr;
  // The area to paint is given as the whole widget, not just the part that needs it.
  m_ps.rcPaint = RECT{0, 0, w ? w->width() : 0, w ? w->height() : 0};
  // Qt allows a painter on a widget during its paint event, so this DC belongs inside the handling
  // of one.
  if (w) BeginOnWidget(w, nullptr);
  // Setting the font after the painter has started is enough, because DrawText and TextOut put
  // font_ on the painter themselves.
  if (auto* i = vandu::Info(wnd)) font_ = i->font;
}
CPaintDC::~CPaintDC() { End(); }

// Outside painting, Qt cannot draw on a widget: drawing goes into a buffer
// that starts as what the window shows and is put on screen at once.
CClientDC::CClientDC(CWnd* wnd) : wnd_(wnd) {
  auto* i = vandu::Info(wnd);
  QWidget* w = wnd ? wnd->Widget() : nullptr;
  if (!i || !w) return;
  widget_ = w;
  // The first client DC takes the picture of the window; later ones draw on in the same buffer
  // while the window keeps it.
  if (!i->clientBuffer) {
    QImage shown = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    i->clientBuffer = std::make_shared<QImage>(shown);
  }
  // Sharing ownership keeps the image alive under the painter even if the window drops its buffer
  // meanwhile.
  buffer_ = i->clientBuffer;
  painter_ = new QPainter(buffer_.get());
  ownsPainter_ = true;
  font_ = i->font;
  ApplyState();
}
CClientDC::~CClientDC() {
  // The painter ends before the buffer is released, since it works on that image.
  End();
  buffer_.reset();
  // The window may have been destroyed while the DC was open, so its handle is checked before
  // repainting.
  if (wnd_ && IsWindow(wnd_->m_hWnd) && wnd_->Widget()) wnd_->Widget()->repaint();
}

HDC GetDC(HWND hwnd) {
  CWnd* w = CWnd::FromHandle(hwnd);
  // Without a window the caller gets a memory DC with its 1x1 bitmap, good for measuring text.
  // Either way the DC is on the heap and lives until ReleaseDC.
  if (!w) {
    CDC* dc = new CDC;
    dc->CreateCompatibleDC(nullptr);
    return dc->m_hDC;
  }
  return (new CClientDC(w))->m_hDC;
}
int ReleaseDC(HWND, HDC dc) {
  // A handle no longer in the live set gives null, and deleting null does nothing.
  delete CDC::FromHandle(dc);
  return 1;
}
