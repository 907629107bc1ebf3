// GDI objects and device contexts over QImage and QPainter.
#include <QBitmap>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>
#include <cmath>
#include <cstring>
#include <mutex>
#include <map>
#include <set>

#include "bridge.h"

namespace vandu {

// Keeps GDI objects as heap records behind opaque handles and builds the bitmap, icon, brush, pen,
// font, region and palette calls on them. A handle is the address of its record: the creating
// calls fill one in and enter it in a shared set of live objects, and later calls look the handle
// up there before reading it. Pictures are held as ARGB32 images, and the DIB functions translate
// between these and padded rows stored bottom-up or top-down. The wrapper classes hold one handle
// and mostly forward to the free functions, while image lists keep pictures of their own.
struct GdiObject {
  enum Type { Bitmap, Brush, Pen, Font, Region, Palette, Icon } type;
  bool stock = false;
  QImage image;  // Bitmap, Icon: ARGB32 (alpha 255 for bitmaps)
  bool nullBrush = false;
  COLORREF color = 0;
  int penStyle = PS_SOLID, penWidth = 1;
  LOGFONT lf{};
  QFont font;
  QRegion region;
  std::vector<PALETTEENTRY> palette;
  int selected = 0;  // DCs that hold this bitmap
  explicit GdiObject(Type t) : type(t) {}
};

namespace {
// Guards membership in Live(). It is not recursive, and Obj() and NewObj() lock it themselves, so
// neither may be called while it is held.
std::mutex g_mu;
// The set is allocated once and never freed, so it still exists when static objects are destroyed
// at exit and release their handles.
std::set<GdiObject*>& Live() {
  static std::set<GdiObject*>* s = new std::set<GdiObject*>;
  return *s;
}
}  // namespace

// Compares the address only and does not read through it, so null or an address that is not
// registered gives null. The kind of object is not checked here; callers compare the type
// themselves.
GdiObject* Obj(HGDIOBJ h) {
  std::lock_guard<std::mutex> g(g_mu);
  auto* o = static_cast<GdiObject*>(h);
  return Live().count(o) ? o : nullptr;
}

// From here on the record belongs to the live set and stays allocated until DeleteObject() removes
// it.
HGDIOBJ NewObj(GdiObject* o) {
  std::lock_guard<std::mutex> g(g_mu);
  Live().insert(o);
  return o;
}

// The pointer leads into the record itself: writing through it changes the bitmap, and it is valid
// only until the bitmap is deleted.
QImage* BitmapImage(HBITMAP h) {
  GdiObject* o = Obj(h);
  return o && o->type == GdiObject::Bitmap ? &o->image : nullptr;
}

// QImage shares its pixels until one side is written, so an image that is already ARGB32 is not
// copied at this point.
HBITMAP BitmapFromImage(const QImage& img) {
  auto* o = new GdiObject(GdiObject::Bitmap);
  o->image = img.convertToFormat(QImage::Format_ARGB32);
  return static_cast<HBITMAP>(NewObj(o));
}

HICON IconFromImage(const QImage& img) {
  auto* o = new GdiObject(GdiObject::Icon);
  o->image = img.convertToFormat(QImage::Format_ARGB32);
  return static_cast<HICON>(NewObj(o));
}

const QImage* IconImage(HICON h) {
  GdiObject* o = Obj(h);
  return o && o->type == GdiObject::Icon ? &o->image : nullptr;
}

const QFont* FontOf(HFONT h) {
  GdiObject* o = Obj(h);
  return o && o->type == GdiObject::Font ? &o->font : nullptr;
}

const LOGFONT* LogFontOf(HFONT h) {
  GdiObject* o = Obj(h);
  return o && o->type == GdiObject::Font ? &o->lf : nullptr;
}

const QRegion* RegionOf(HRGN h) {
  GdiObject* o = Obj(h);
  return o && o->type == GdiObject::Region ? &o->region : nullptr;
}

// Changes the count that DeleteObject() tests. The deltas for one selection and its release must
// add up to zero, or the bitmap can no longer be deleted. An unknown handle is ignored.
void MarkSelected(HGDIOBJ h, int delta) {
  if (GdiObject* o = Obj(h)) o->selected += delta;
}

bool IsPenObject(HGDIOBJ h) {
  GdiObject* o = Obj(h);
  return o && o->type == GdiObject::Pen;
}

// The outputs are written only when the result is true. A null brush still reports a color, so the
// null flag has to be looked at first.
bool BrushColor(HGDIOBJ h, COLORREF* c, bool* null) {
  GdiObject* o = Obj(h);
  if (!o || o->type != GdiObject::Brush) return false;
  *c = o->color;
  *null = o->nullBrush;
  return true;
}

bool PenInfo(HGDIOBJ h, COLORREF* c, int* style, int* width) {
  GdiObject* o = Obj(h);
  if (!o || o->type != GdiObject::Pen) return false;
  *c = o->color;
  *style = o->penStyle;
  *width = o->penWidth;
  return true;
}

bool FontFamilyExists(const std::string& face) {
  QString f = QString::fromStdString(face);
  for (const QString& fam : QFontDatabase::families())
    if (fam.compare(f, Qt::CaseInsensitive) == 0) return true;
  return false;
}

QFont MakeQFont(const LOGFONT& lf) {
  std::string face = GbkToUtf8(lf.lfFaceName);
  // The face name arrives in GBK and Qt wants Unicode, hence the conversion before the lookup. A
  // face that is not installed is replaced by a fixed family.
  QFont f(FontFamilyExists(face) ? QString::fromStdString(face) : QStringLiteral("Noto Sans CJK SC"));
  // Negative heights are character heights, positive ones cell heights.
  int px = lf.lfHeight < 0 ? -lf.lfHeight : (lf.lfHeight > 0 ? lf.lfHeight * 4 / 5 : 12);
  // A height of -12 gives 12 pixels, 20 gives 20 * 4 / 5 = 16, and 0 gives 12. A height of 1 comes
  // out as 0 and is raised to 1, because Qt does not accept a pixel size of zero.
  f.setPixelSize(px > 0 ? px : 1);
  // Weights are reduced to two steps: 600 and above is bold, so 500 is drawn as normal.
  f.setWeight(lf.lfWeight >= 600 ? QFont::Bold : QFont::Normal);
  f.setItalic(lf.lfItalic != 0);
  f.setUnderline(lf.lfUnderline != 0);
  f.setStrikeOut(lf.lfStrikeOut != 0);
  f.setStyleStrategy(QFont::NoAntialias);
  return f;
}

HFONT DefaultGuiFont() { return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)); }

// Decodes an uncompressed DIB into an opaque ARGB32 image with the top row first. No length is
// passed in, so the caller must make sure that bits covers all rows. An unsupported header leaves
// *ok false and returns a null image.
QImage DibToImage(const BITMAPINFO* bmi, const void* bits, bool* ok) {
  *ok = false;
  const BITMAPINFOHEADER& h = bmi->bmiHeader;
  if (h.biSize < 40 || h.biWidth <= 0 || h.biHeight == 0 || h.biCompression != BI_RGB) return QImage();
  int w = h.biWidth, ht = std::abs(h.biHeight);
  bool topDown = h.biHeight < 0;
  int bpp = h.biBitCount;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return QImage();
  // Rows are padded to a multiple of four bytes: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32
  // = 4 words, so 16 bytes.
  int stride = ((w * bpp + 31) / 32) * 4;
  // The color table follows the header, whose length is taken from biSize so that headers longer
  // than 40 bytes are skipped whole.
  const auto* colors = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(bmi) + h.biSize);
  // A biClrUsed of zero means a full table, for example 1 << 4 = 16 entries at 4 bits per pixel.
  int ncolors = bpp <= 8 ? (h.biClrUsed ? static_cast<int>(h.biClrUsed) : (1 << bpp)) : 0;
  QImage img(w, ht, QImage::Format_ARGB32);
  const BYTE* src = static_cast<const BYTE*>(bits);
  for (int y = 0; y < ht; ++y) {
    // Bottom-up data stores the last picture row first: with three rows, output row 0 is read from
    // stored row 2.
    const BYTE* row = src + static_cast<size_t>(topDown ? y : ht - 1 - y) * stride;
    auto* out = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      // Opaque black remains for an index that lies beyond the color table.
      QRgb c = 0xFF000000u;
      if (bpp <= 8) {
        int bit = x * bpp;
        // The leftmost pixel sits in the highest bits of a byte. At 4 bits, x = 3 starts at bit
        // 12, which is byte 1 with a shift of 8 - 4 - 4 = 0, the low half.
        int idx = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1 << bpp) - 1);
        if (idx < ncolors) c = qRgb(colors[idx].rgbRed, colors[idx].rgbGreen, colors[idx].rgbBlue);
      } else if (bpp == 16) {
        // Sixteen-bit pixels are little-endian with five bits per channel, and the top bit is
        // ignored. Scaling maps 31 to 255 and 16 to 131.
        WORD v = static_cast<WORD>(row[x * 2] | (row[x * 2 + 1] << 8));
        c = qRgb(((v >> 10) & 31) * 255 / 31, ((v >> 5) & 31) * 255 / 31, (v & 31) * 255 / 31);
      } else {
        const BYTE* p = row + x * (bpp / 8);
        // The bytes are stored blue, green, red. A fourth byte at 32 bits is not read, and qRgb()
        // makes the pixel opaque.
        c = qRgb(p[2], p[1], p[0]);
      }
      out[x] = c;
    }
  }
  *ok = true;
  return img;
}

}  // namespace vandu

using vandu::GdiObject;
using vandu::NewObj;
using vandu::Obj;

// ---- free functions ----

HGDIOBJ GetStockObject(int index) {
  // A stock object is made on the first request and kept, so the same index gives the same handle
  // each time. This lock is held while NewObj() takes g_mu, so the order is always this one first.
  static std::mutex mu;
  static std::map<int, HGDIOBJ> stock;
  std::lock_guard<std::mutex> g(mu);
  // An unknown index leaves a null entry behind, which is not taken for a cached object: the next
  // call runs the switch again and returns null again.
  auto& h = stock[index];
  if (h) return h;
  GdiObject* o = nullptr;
  switch (index) {
    case NULL_BRUSH:
      o = new GdiObject(GdiObject::Brush);
      o->nullBrush = true;
      break;
    case WHITE_BRUSH:
      o = new GdiObject(GdiObject::Brush);
      o->color = 0xFFFFFF;
      break;
    // No color is set because a new record starts with 0, which is black.
    case BLACK_BRUSH: o = new GdiObject(GdiObject::Brush); break;
    case NULL_PEN:
      o = new GdiObject(GdiObject::Pen);
      o->penStyle = PS_NULL;
      break;
    case DEFAULT_GUI_FONT:
    case SYSTEM_FONT: {
      o = new GdiObject(GdiObject::Font);
      o->lf.lfHeight = -12;
      o->lf.lfWeight = FW_NORMAL;
      o->lf.lfCharSet = DEFAULT_CHARSET;
      std::strcpy(o->lf.lfFaceName, "Noto Sans CJK SC");
      o->font = vandu::MakeQFont(o->lf);
      break;
    }
    default: return nullptr;
  }
  // Set before the handle is published, so that DeleteObject() refuses it. The cached handle would
  // otherwise point to freed memory.
  o->stock = true;
  h = NewObj(o);
  return h;
}

BOOL DeleteObject(HGDIOBJ h) {
  GdiObject* o = Obj(h);
  // A bitmap selected into a device context cannot be deleted.
  if (!o || o->stock || o->selected > 0) return FALSE;
  {
    // The handle leaves the live set before its memory is freed, so a lookup cannot find a record
    // that is already gone. The inner block releases the lock before the destructor runs.
    std::lock_guard<std::mutex> g(vandu::g_mu);
    vandu::Live().erase(o);
  }
  delete o;
  return TRUE;
}

// Values are COLORREFs with red in the lowest byte. An index without a case returns 0, which
// cannot be told apart from black.
DWORD GetSysColor(int index) {
  switch (index) {
    case COLOR_WINDOW: return 0xFFFFFF;
    case COLOR_WINDOWTEXT: return 0x000000;
    case COLOR_HIGHLIGHT: return RGB(0, 120, 215);
    case COLOR_HIGHLIGHTTEXT: return 0xFFFFFF;
    case COLOR_BTNFACE: return RGB(240, 240, 240);
    case COLOR_BTNSHADOW: return RGB(160, 160, 160);
    case COLOR_GRAYTEXT: return RGB(109, 109, 109);
    case COLOR_BTNTEXT: return 0;
    case COLOR_BTNHIGHLIGHT: return 0xFFFFFF;
    case COLOR_3DDKSHADOW: return RGB(105, 105, 105);
    case COLOR_3DLIGHT: return RGB(227, 227, 227);
  }
  return 0;
}

HBRUSH GetSysColorBrush(int index) {
  static std::mutex mu;
  static std::map<int, HBRUSH> brushes;
  std::lock_guard<std::mutex> g(mu);
  auto& b = brushes[index];
  if (!b) {
    auto* o = new GdiObject(GdiObject::Brush);
    o->color = GetSysColor(index);
    // The map hands the same brush to everyone who asks for this index, so it must be protected
    // from DeleteObject() like a stock object.
    o->stock = true;
    b = static_cast<HBRUSH>(NewObj(o));
  }
  return b;
}

HBRUSH CreateSolidBrush(COLORREF c) {
  auto* o = new GdiObject(GdiObject::Brush);
  o->color = c;
  return static_cast<HBRUSH>(NewObj(o));
}

// Returns the number of bytes written, or 0 when the handle is unknown, the buffer is too small or
// the type is neither bitmap nor font. Bitmaps are reported as 32 bits per pixel whatever they
// were loaded from, with a null bits pointer.
int GetObjectA(HGDIOBJ h, int size, LPVOID out) {
  GdiObject* o = Obj(h);
  if (!o || !out) return 0;
  if (o->type == GdiObject::Bitmap && size >= static_cast<int>(sizeof(BITMAP))) {
    auto* bm = static_cast<BITMAP*>(out);
    *bm = BITMAP{0, o->image.width(), o->image.height(), o->image.width() * 4, 1, 32, nullptr};
    return sizeof(BITMAP);
  }
  if (o->type == GdiObject::Font && size >= static_cast<int>(sizeof(LOGFONT))) {
    *static_cast<LOGFONT*>(out) = o->lf;
    return sizeof(LOGFONT);
  }
  return 0;
}

HBITMAP LoadBitmapA(HINSTANCE instance, LPCSTR name) {
  HRSRC r = FindResourceA(instance, name, RT_BITMAP);
  if (!r) return nullptr;
  const auto* bmi = static_cast<const BITMAPINFO*>(LockResource(LoadResource(instance, r)));
  DWORD size = SizeofResource(instance, r);
  if (size < sizeof(BITMAPINFOHEADER)) return nullptr;
  const BITMAPINFOHEADER& h = bmi->bmiHeader;
  // This count must agree with the one in DibToImage(), since it decides where the pixels start
  // behind the table.
  int ncolors = h.biBitCount <= 8 ? (h.biClrUsed ? static_cast<int>(h.biClrUsed) : (1 << h.biBitCount)) : 0;
  const BYTE* bits = reinterpret_cast<const BYTE*>(bmi) + h.biSize + 4 * ncolors;
  size_t stride = ((static_cast<size_t>(h.biWidth) * h.biBitCount + 31) / 32) * 4;
  // Compares the end of the last row with the end of the resource, which DibToImage() cannot do. A
  // 2 by 2 picture at 24 bits needs 40 + 8 * 2 = 56 bytes.
  if (bits + stride * static_cast<size_t>(std::abs(h.biHeight)) > reinterpret_cast<const BYTE*>(bmi) + size)
    return nullptr;
  bool ok;
  QImage img = vandu::DibToImage(bmi, bits, &ok);
  return ok ? vandu::BitmapFromImage(img) : nullptr;
}

HICON LoadIconA(HINSTANCE instance, LPCSTR name) {
  // A resource of the program's own under the same id takes precedence; the drawn icons stand in
  // only when there is none.
  if (IS_INTRESOURCE(name) && reinterpret_cast<uintptr_t>(name) >= 32512 &&
      !FindResourceA(instance, name, RT_GROUP_ICON)) {
    // Our pictures of the system's icons: a red stop, a blue question or
    // information mark, a yellow warning triangle; one per id, kept.
    static std::map<uintptr_t, HICON> made;
    const uintptr_t id = reinterpret_cast<uintptr_t>(name);
    if (auto it = made.find(id); it != made.end()) return it->second;
    QImage img(32, 32, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(20);
    p.setFont(f);
    QString mark;
    if (id == 32515) {
      const QPointF tri[] = {{16, 2}, {30, 29}, {2, 29}};
      p.setPen(QColor(120, 90, 0));
      p.setBrush(QColor(250, 200, 20));
      p.drawPolygon(tri, 3);
      mark = "!";
    } else {
      p.setPen(Qt::NoPen);
      p.setBrush(id == 32513 ? QColor(210, 30, 30) : QColor(0, 90, 200));
      p.drawEllipse(2, 2, 28, 28);
      // Any other id from this range gets the blue disc without a mark.
      mark = id == 32513 ? "X" : id == 32514 ? "?" : id == 32516 ? "i" : "";
    }
    p.setPen(id == 32515 ? QColor(0, 0, 0) : QColor(255, 255, 255));
    // The triangle is widest at the bottom, so its text box is moved down by 5 pixels and the mark
    // is centered at 21 instead of 16.
    p.drawText(QRect(0, id == 32515 ? 5 : 0, 32, 32), Qt::AlignCenter, mark);
    // Painting has to be finished before the image is passed on, because its pixels become shared
    // with the icon.
    p.end();
    return made[id] = vandu::IconFromImage(img);
  }
  HRSRC r = FindResourceA(instance, name, RT_GROUP_ICON);
  if (!r) return nullptr;
  QImage img;
  // Qt detects the picture format from the resource's bytes; data it cannot decode gives a null
  // icon.
  if (!img.loadFromData(static_cast<const uchar*>(LockResource(LoadResource(instance, r))),
                        static_cast<int>(SizeofResource(instance, r))))
    return nullptr;
  return vandu::IconFromImage(img);
}

BOOL DestroyIcon(HICON icon) {
  GdiObject* o = Obj(icon);
  // The type check keeps this call from deleting a bitmap, font or other object passed by mistake.
  if (!o || o->type != GdiObject::Icon) return FALSE;
  return DeleteObject(icon);
}

HRGN CreateRectRgn(int l, int t, int r, int b) {
  auto* o = new GdiObject(GdiObject::Region);
  // The right and bottom edges are exclusive here but inclusive in a QRect built from two corners,
  // hence the -1: (0, 0, 10, 5) becomes corners (0, 0) and (9, 4), which is 10 by 5.
  o->region = QRegion(QRect(QPoint(l, t), QPoint(r - 1, b - 1)).normalized());
  // normalized() would turn reversed edges into a real rectangle, so empty and reversed input is
  // set to an empty region afterwards.
  if (r <= l || b <= t) o->region = QRegion();
  return static_cast<HRGN>(NewObj(o));
}

HRGN ExtCreateRegion(const void*, DWORD count, const RGNDATA* data) {
  if (!data || count < sizeof(RGNDATAHEADER) || data->rdh.dwSize != sizeof(RGNDATAHEADER) ||
      data->rdh.iType != RDH_RECTANGLES || sizeof(RGNDATAHEADER) + data->rdh.nCount * sizeof(RECT) > count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* o = new GdiObject(GdiObject::Region);
  const auto* rects = reinterpret_cast<const RECT*>(data->Buffer);
  QVector<QRect> qr;
  for (DWORD i = 0; i < data->rdh.nCount; ++i) {
    RECT r;
    // Copied bytewise because the buffer need not be aligned for a RECT.
    std::memcpy(&r, rects + i, sizeof r);
    if (r.right > r.left && r.bottom > r.top) qr.push_back(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top));
  }
  // setRects() neither sorts nor merges: it expects rectangles ordered by top and then left,
  // without overlaps.
  o->region.setRects(qr.constData(), static_cast<int>(qr.size()));
  return static_cast<HRGN>(NewObj(o));
}

// dst must already be a live object; it receives the result and is not created here. The second
// source may be null only for RGN_COPY. The return value tells whether the result is empty, one
// rectangle or several, and 0 means failure.
int CombineRgn(HRGN dst, HRGN a, HRGN b, int mode) {
  GdiObject* d = Obj(dst);
  const QRegion* ra = vandu::RegionOf(a);
  const QRegion* rb = vandu::RegionOf(b);
  if (!d || !ra || (mode != RGN_COPY && !rb)) return 0;
  QRegion r;
  switch (mode) {
    case RGN_AND: r = *ra & *rb; break;
    case RGN_OR: r = *ra | *rb; break;
    case RGN_XOR: r = *ra ^ *rb; break;
    case RGN_DIFF: r = *ra - *rb; break;
    default: r = *ra;
  }
  // The result was built in a separate region, so dst may also be one of the sources.
  d->region = r;
  return r.isEmpty() ? NULLREGION : (r.rectCount() == 1 ? SIMPLEREGION : COMPLEXREGION);
}

HBITMAP CreateCompatibleBitmap(HDC, int w, int h) {
  // A QImage without width or height is null, so sizes are raised to at least 1: 0 by 5 gives a 1
  // by 5 bitmap.
  QImage img(std::max(w, 1), std::max(h, 1), QImage::Format_ARGB32);
  img.fill(Qt::black);
  return vandu::BitmapFromImage(img);
}

int GetDIBits(HDC, HBITMAP bmp, UINT start, UINT lines, LPVOID bits, BITMAPINFO* bmi, UINT) {
  QImage* img = vandu::BitmapImage(bmp);
  if (!img || !bmi) return 0;
  BITMAPINFOHEADER& h = bmi->bmiHeader;
  // Without a buffer this is a query: the header is filled in for a 32-bit bottom-up copy, and the
  // row count is returned without copying pixels.
  if (!bits) {
    h.biWidth = img->width();
    h.biHeight = img->height();
    h.biPlanes = 1;
    h.biBitCount = 32;
    h.biCompression = BI_RGB;
    h.biSizeImage = static_cast<DWORD>(img->width() * img->height() * 4);
    return img->height();
  }
  if (h.biBitCount != 32 && h.biBitCount != 24) return 0;
  int w = std::min<int>(h.biWidth, img->width());
  int ht = std::abs(h.biHeight);
  bool topDown = h.biHeight < 0;
  // The stride follows the header's width and not the clipped w, because it describes the caller's
  // buffer. Columns beyond the image are left untouched.
  int stride = ((h.biWidth * h.biBitCount + 31) / 32) * 4;
  int bytes = h.biBitCount / 8;
  int done = 0;
  for (UINT k = 0; k < lines && static_cast<int>(start + k) < ht; ++k) {
    int dibRow = static_cast<int>(start + k);
    // start counts rows in DIB order. For a bottom-up header of 10 rows, DIB row 0 is image row 9.
    int imgRow = topDown ? dibRow : ht - 1 - dibRow;
    if (imgRow >= img->height()) break;
    // The buffer is indexed by k, so the first requested row goes to its beginning even when start
    // is not 0.
    BYTE* out = static_cast<BYTE*>(bits) + static_cast<size_t>(k) * stride;
    const QRgb* in = reinterpret_cast<const QRgb*>(img->constScanLine(imgRow));
    for (int x = 0; x < w; ++x) {
      out[x * bytes] = static_cast<BYTE>(qBlue(in[x]));
      out[x * bytes + 1] = static_cast<BYTE>(qGreen(in[x]));
      out[x * bytes + 2] = static_cast<BYTE>(qRed(in[x]));
      if (bytes == 4) out[x * 4 + 3] = 0;
    }
    ++done;
  }
  return done;
}

// The counterpart of GetDIBits(), with the same row order, stride and clipping. Returns the number
// of rows stored, and 0 for depths other than 24 and 32.
int SetDIBits(HDC, HBITMAP bmp, UINT start, UINT lines, const void* bits, const BITMAPINFO* bmi, UINT) {
  QImage* img = vandu::BitmapImage(bmp);
  if (!img || !bmi || !bits) return 0;
  const BITMAPINFOHEADER& h = bmi->bmiHeader;
  if (h.biBitCount != 32 && h.biBitCount != 24) return 0;
  int ht = std::abs(h.biHeight);
  bool topDown = h.biHeight < 0;
  int stride = ((h.biWidth * h.biBitCount + 31) / 32) * 4;
  int bytes = h.biBitCount / 8;
  int w = std::min<int>(h.biWidth, img->width());
  int done = 0;
  for (UINT k = 0; k < lines && static_cast<int>(start + k) < ht; ++k) {
    int dibRow = static_cast<int>(start + k);
    int imgRow = topDown ? dibRow : ht - 1 - dibRow;
    if (imgRow >= img->height()) break;
    const BYTE* in = static_cast<const BYTE*>(bits) + static_cast<size_t>(k) * stride;
    // The non-const scanLine() separates shared pixels first, so other images that share them do
    // not change.
    QRgb* out = reinterpret_cast<QRgb*>(img->scanLine(imgRow));
    // qRgb() sets alpha to 255, which keeps bitmaps opaque whatever the fourth source byte holds.
    for (int x = 0; x < w; ++x) out[x] = qRgb(in[x * bytes + 2], in[x * bytes + 1], in[x * bytes]);
    ++done;
  }
  return done;
}

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* bmi, UINT, void** bits, HANDLE, DWORD) {
  // The bits of a section live in the bitmap's image (32 bits per pixel,
  // rows in the header's order are not kept: callers use SetDIBits).
  if (!bmi) return nullptr;
  QImage img(bmi->bmiHeader.biWidth, std::abs(bmi->bmiHeader.biHeight), QImage::Format_ARGB32);
  img.fill(Qt::black);
  HBITMAP h = vandu::BitmapFromImage(img);
  // No pixel pointer is offered, so callers must not write through *bits even though the bitmap
  // was created.
  if (bits) *bits = nullptr;
  return h;
}

// ---- object classes ----

BOOL CGdiObject::Attach(HGDIOBJ h) {
  // A wrapper that already holds a handle refuses a new one, so the old one is not lost; Detach()
  // or DeleteObject() has to come first.
  if (m_hObject || !h) return FALSE;
  m_hObject = h;
  return TRUE;
}
// Gives the handle up without deleting it; releasing it is then the caller's task.
HGDIOBJ CGdiObject::Detach() {
  HGDIOBJ h = m_hObject;
  m_hObject = nullptr;
  return h;
}
BOOL CGdiObject::DeleteObject() {
  if (!m_hObject) return FALSE;
  BOOL r = ::DeleteObject(m_hObject);
  // The handle is dropped even when the free function refuses, as it does for stock objects, so
  // the wrapper can be filled again afterwards.
  m_hObject = nullptr;
  return r;
}

namespace {
// Returns the same wrapper for the same handle, with a separate map for each wrapper class. The
// map owns the wrapper, so callers must not delete it.
template <class T>
T* Temporary(HGDIOBJ h) {
  static std::mutex mu;
  static std::map<HGDIOBJ, std::unique_ptr<T>> map;
  if (!h) return nullptr;
  std::lock_guard<std::mutex> g(mu);
  auto& t = map[h];
  if (!t) {
    t = std::make_unique<T>();
    t->m_hObject = h;
  }
  return t.get();
}
}  // namespace

CBitmap* CBitmap::FromHandle(HBITMAP h) {
  CBitmap* b = Temporary<CBitmap>(h);
  return b;
}
BOOL CBitmap::LoadBitmap(UINT id) {
  DeleteObject();
  m_hObject = ::LoadBitmapA(AfxGetResourceHandle(), MAKEINTRESOURCEA(id));
  // The second lookup is made only when resources come from a module other than the program
  // itself.
  if (!m_hObject && AfxGetResourceHandle() != AfxGetInstanceHandle())
    m_hObject = ::LoadBitmapA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(id));
  return m_hObject != nullptr;
}
BOOL CBitmap::CreateBitmap(int w, int h, UINT, UINT bpp, const void* bits) {
  DeleteObject();
  QImage img(std::max(w, 1), std::max(h, 1), QImage::Format_ARGB32);
  img.fill(Qt::black);
  if (bits && bpp == 32)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Rows run top-down without padding: with w = 10, pixel (3, 2) starts at (2 * 10 + 3) * 4
        // = 92.
        const BYTE* p = static_cast<const BYTE*>(bits) + (static_cast<size_t>(y) * w + x) * 4;
        img.setPixel(x, y, qRgb(p[2], p[1], p[0]));
      }
  m_hObject = vandu::BitmapFromImage(img);
  return TRUE;
}
BOOL CBitmap::CreateCompatibleBitmap(CDC* dc, int w, int h) {
  DeleteObject();
  m_hObject = ::CreateCompatibleBitmap(dc ? dc->m_hDC : nullptr, w, h);
  return m_hObject != nullptr;
}
int CBitmap::GetBitmap(BITMAP* bm) const { return ::GetObjectA(m_hObject, sizeof(BITMAP), bm); }
CSize CBitmap::GetSize() const {
  QImage* i = vandu::BitmapImage(static_cast<HBITMAP>(m_hObject));
  return i ? CSize(i->width(), i->height()) : CSize();
}

BOOL CBrush::CreateSolidBrush(COLORREF c) {
  DeleteObject();
  m_hObject = ::CreateSolidBrush(c);
  return TRUE;
}
BOOL CBrush::CreateStockObject(int index) {
  DeleteObject();
  m_hObject = GetStockObject(index);
  return m_hObject != nullptr;
}

BOOL CPen::CreatePen(int style, int width, COLORREF c) {
  DeleteObject();
  auto* o = new GdiObject(GdiObject::Pen);
  o->penStyle = style;
  o->penWidth = width;
  o->color = c;
  m_hObject = NewObj(o);
  return TRUE;
}

CFont* CFont::FromHandle(HFONT h) { return Temporary<CFont>(h); }
BOOL CFont::CreateFontIndirect(const LOGFONT* lf) {
  // Checked before the old font is released, so a null argument leaves the wrapper as it was.
  if (!lf) return FALSE;
  DeleteObject();
  auto* o = new GdiObject(GdiObject::Font);
  // Both forms are kept: GetLogFont() returns the LOGFONT unchanged, while FontOf() hands out the
  // QFont made from it.
  o->lf = *lf;
  o->font = vandu::MakeQFont(*lf);
  m_hObject = NewObj(o);
  return TRUE;
}
BOOL CFont::CreatePointFont(int tenths, LPCSTR face, CDC*) {
  LOGFONT lf{};
  // Converts tenths of a point to pixels at 96 dpi, rounded: 90 gives 120, then 125 / 10 = 12. The
  // negative sign marks a character height, which MakeQFont() takes unscaled.
  lf.lfHeight = -((tenths * 96 / 72 + 5) / 10);
  lf.lfWeight = FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  if (face) lstrcpynA(lf.lfFaceName, face, 32);
  return CreateFontIndirect(&lf);
}
BOOL CFont::CreateStockObject(int index) {
  DeleteObject();
  m_hObject = GetStockObject(index);
  return m_hObject != nullptr;
}
int CFont::GetLogFont(LOGFONT* lf) const { return ::GetObjectA(m_hObject, sizeof(LOGFONT), lf); }

BOOL CRgn::CreateRectRgn(int l, int t, int r, int b) {
  DeleteObject();
  m_hObject = ::CreateRectRgn(l, t, r, b);
  return TRUE;
}
BOOL CRgn::CreateRoundRectRgn(int l, int t, int r, int b, int w, int h) {
  DeleteObject();
  auto* o = new GdiObject(GdiObject::Region);
  QPainterPath path;
  // w and h are the full width and height of the corner ellipse, while Qt wants radii, so 20
  // becomes 10.
  path.addRoundedRect(QRectF(l, t, r - l, b - t), w / 2.0, h / 2.0);
  o->region = QRegion(path.toFillPolygon().toPolygon());
  m_hObject = NewObj(o);
  return TRUE;
}
BOOL CRgn::CreateFromData(const void* xform, int count, const RGNDATA* data) {
  DeleteObject();
  m_hObject = ::ExtCreateRegion(xform, static_cast<DWORD>(count), data);
  return m_hObject != nullptr;
}
// This region is the destination and must already hold a handle, for example from CreateRectRgn();
// otherwise the result is 0.
int CRgn::CombineRgn(CRgn* a, CRgn* b, int mode) {
  return ::CombineRgn(static_cast<HRGN>(m_hObject), a ? static_cast<HRGN>(a->m_hObject) : nullptr,
                      b ? static_cast<HRGN>(b->m_hObject) : nullptr, mode);
}
BOOL CRgn::PtInRegion(int x, int y) const {
  const QRegion* r = vandu::RegionOf(static_cast<HRGN>(m_hObject));
  return r && r->contains(QPoint(x, y));
}
int CRgn::GetRgnBox(LPRECT out) const {
  const QRegion* r = vandu::RegionOf(static_cast<HRGN>(m_hObject));
  if (!r || !out) return 0;
  // QRect::right() is one less than left plus width, so the RECT is built from the width to get an
  // exclusive edge.
  QRect b = r->boundingRect();
  *out = RECT{b.left(), b.top(), b.left() + b.width(), b.top() + b.height()};
  return r->isEmpty() ? NULLREGION : (r->rectCount() == 1 ? SIMPLEREGION : COMPLEXREGION);
}

BOOL CPalette::CreatePalette(const LOGPALETTE* lp) {
  if (!lp) return FALSE;
  DeleteObject();
  auto* o = new GdiObject(GdiObject::Palette);
  o->palette.assign(lp->palPalEntry, lp->palPalEntry + lp->palNumEntries);
  m_hObject = NewObj(o);
  return TRUE;
}
int CPalette::GetEntryCount() const {
  GdiObject* o = Obj(m_hObject);
  return o ? static_cast<int>(o->palette.size()) : 0;
}
// Copies at most count entries and returns how many were written: from 256 entries, start 250 and
// count 10 give 6. A start past the end gives 0.
UINT CPalette::GetPaletteEntries(UINT start, UINT count, PALETTEENTRY* out) const {
  GdiObject* o = Obj(m_hObject);
  if (!o) return 0;
  UINT n = 0;
  for (UINT i = start; i < o->palette.size() && n < count; ++i) out[n++] = o->palette[i];
  return n;
}

// ---- image lists ----

BOOL CImageList::Create(int cx, int cy, UINT flags, int, int) {
  // The cell size set here decides how Add() cuts up a bitmap; pictures from an earlier use are
  // dropped.
  cx_ = cx;
  cy_ = cy;
  flags_ = flags;
  images_.clear();
  return cx > 0 && cy > 0;
}
BOOL CImageList::DeleteImageList() {
  images_.clear();
  return TRUE;
}
// Cuts a horizontal strip into cells and returns the index of the first one; the others follow it
// in order.
int CImageList::Add(CBitmap* bitmap, COLORREF mask) {
  QImage* src = bitmap ? vandu::BitmapImage(static_cast<HBITMAP>(bitmap->m_hObject)) : nullptr;
  if (!src || cx_ <= 0) return -1;
  int first = static_cast<int>(images_.size());
  QRgb key = qRgb(GetRValue(mask), GetGValue(mask), GetBValue(mask));
  // Only whole cells are taken: a strip 70 pixels wide with 16-pixel cells gives four pictures,
  // and the last 6 columns are ignored.
  for (int x = 0; x + cx_ <= src->width(); x += cx_) {
    auto img = std::make_shared<QImage>(src->copy(x, 0, cx_, cy_).convertToFormat(QImage::Format_ARGB32));
    // Pixels of the mask color become fully transparent. The comparison forces alpha to 255
    // because the key was built opaque.
    if (flags_ & ILC_MASK)
      for (int y = 0; y < img->height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(img->scanLine(y));
        for (int i = 0; i < img->width(); ++i)
          if ((row[i] | 0xFF000000u) == key) row[i] = 0;
      }
    images_.push_back(img);
  }
  return first;
}
int CImageList::Add(HICON icon) {
  const QImage* i = vandu::IconImage(icon);
  if (!i) return -1;
  // The icon is stretched to the cell size without keeping its proportions.
  images_.push_back(std::make_shared<QImage>(i->scaled(cx_, cy_)));
  return static_cast<int>(images_.size()) - 1;
}
// The picture stays owned by the list. The drawing calls rely on null for an index out of range.
const QImage* CImageList::Image(int index) const {
  return index >= 0 && index < static_cast<int>(images_.size()) ? images_[index].get() : nullptr;
}
BOOL CImageList::Draw(CDC* dc, int index, POINT p, UINT) {
  const QImage* i = Image(index);
  if (!i || !dc || !dc->Painter()) return FALSE;
  dc->Painter()->drawImage(p.x, p.y, *i);
  return TRUE;
}
BOOL CImageList::DrawScaled(CDC* dc, int index, const RECT& r) {
  const QImage* i = Image(index);
  if (!i || !dc || !dc->Painter()) return FALSE;
  dc->Painter()->drawImage(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top), *i);
  return TRUE;
}
// Makes a new icon on every call, which the caller has to release with DestroyIcon().
HICON CImageList::ExtractIcon(int index) {
  const QImage* i = Image(index);
  return i ? vandu::IconFromImage(*i) : nullptr;
}
