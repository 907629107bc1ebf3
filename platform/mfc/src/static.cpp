// The static class: texts, icons and bitmaps painted by the library.
#include <QPainter>
#include <QWidget>

#include "controls_internal.h"

namespace vandu {

namespace {

// Clicks of a static control with SS_NOTIFY.
class StaticWidget : public QWidget {
 public:
  using QWidget::QWidget;
  QString text;
};

}  // namespace

QWidget* NewStatic(QWidget* parent) { return new StaticWidget(parent); }

// The cast is unchecked, so q must come from NewStatic. The reference lets callers change the
// text, but writing through it does not repaint.
QString& StaticText(QWidget* q) { return static_cast<StaticWidget*>(q)->text; }

void PaintStatic(CWnd* w, CDC* dc) {
  auto* i = Info(w);
  if (!i || !dc) return;
  CRect rc;
  w->GetClientRect(&rc);
  // Defaults go in before the parent is asked, so that its WM_CTLCOLORSTATIC handler can replace
  // them on the same device context.
  dc->SetTextColor(GetSysColor(COLOR_WINDOWTEXT));
  dc->SetBkColor(GetSysColor(COLOR_BTNFACE));
  dc->SetBkMode(OPAQUE);
  HBRUSH brush = nullptr;
  if (i->parent)
    brush = reinterpret_cast<HBRUSH>(::SendMessageA(i->parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc->m_hDC),
                                                    reinterpret_cast<LPARAM>(w->m_hWnd)));
  if (brush) {
    CBrush tmp;
    // The brush belongs to whoever answered the message. It is only borrowed here, and without the
    // Detach the destructor of tmp would delete it.
    tmp.Attach(brush);
    dc->FillRect(&rc, &tmp);
    tmp.Detach();
  }
  // The type is a number, not a set of flags: SS_ICON is 3, which has the bits of both SS_CENTER
  // (1) and SS_RIGHT (2). It must be compared as a whole.
  DWORD type = i->style & SS_TYPEMASK;
  if (type == SS_BITMAP) {
    if (QImage* img = BitmapImage(i->image)) dc->Painter()->drawImage(0, 0, *img);
    return;
  }
  if (type == SS_ICON) {
    if (const QImage* img = i->icons[1] ? IconImage(i->icons[1]) : nullptr)
      dc->Painter()->drawImage(QRect(0, 0, 32, 32), *img);
    return;
  }
  UINT fmt = DT_WORDBREAK | DT_EXPANDTABS;
  if (type == SS_CENTER) fmt |= DT_CENTER;
  if (type == SS_RIGHT) fmt |= DT_RIGHT;
  if (i->style & SS_NOPREFIX) fmt |= DT_NOPREFIX;
  // DT_VCENTER works only together with DT_SINGLELINE, so word breaking has to go.
  if (i->style & SS_CENTERIMAGE) fmt = (fmt & ~DT_WORDBREAK) | DT_SINGLELINE | DT_VCENTER;
  std::string s = FromQt(StaticText(w->Widget()));
  // Set after the parent's answer, so a disabled control is grey whatever colour the parent chose.
  if (!w->IsWindowEnabled()) dc->SetTextColor(GetSysColor(COLOR_GRAYTEXT));
  dc->DrawText(s.c_str(), static_cast<int>(s.size()), &rc, fmt);
}

bool StaticDefProc(CWnd* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* i = Info(w);
  QWidget* q = w->Widget();
  switch (msg) {
    case WM_PAINT: {
      CPaintDC dc(w);
      PaintStatic(w, &dc);
      *result = 0;
      return true;
    }
    case WM_ERASEBKGND:
      *result = TRUE;  // painted with the face
      return true;
    case WM_LBUTTONUP:
      if (i->style & SS_NOTIFY) {
        // The coordinates are signed, and a release outside the control is no click. The message
        // is still passed on afterwards, since the case returns false.
        POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        if (p.x >= 0 && p.y >= 0 && p.x < q->width() && p.y < q->height() && i->parent)
          ::SendMessageA(i->parent, WM_COMMAND, MAKEWPARAM(i->id, STN_CLICKED), reinterpret_cast<LPARAM>(w->m_hWnd));
      }
      return false;
    case WM_NCHITTEST:
      // Without SS_NOTIFY the mouse goes through to the window underneath.
      if (!(i->style & SS_NOTIFY)) {
        *result = HTTRANSPARENT;
        return true;
      }
      return false;
    // Both messages answer the icon held before any change, so the result is read before the new
    // icon is stored.
    case STM_SETICON:
    case STM_GETICON:
      *result = reinterpret_cast<LRESULT>(i->icons[1]);
      if (msg == STM_SETICON) {
        i->icons[1] = reinterpret_cast<HICON>(wParam);
        q->update();
      }
      return true;
    case STM_SETIMAGE: {
      // The former bitmap goes back to the caller and is not deleted here. The control takes the
      // size of the new one if it has an image.
      HBITMAP old = i->image;
      i->image = reinterpret_cast<HBITMAP>(lParam);
      if (QImage* img = BitmapImage(i->image)) q->resize(img->size());
      q->update();
      *result = reinterpret_cast<LRESULT>(old);
      return true;
    }
  }
  return false;
}

}  // namespace vandu

BEGIN_MESSAGE_MAP(CStatic, CWnd)
END_MESSAGE_MAP()

BOOL CStatic::Create(LPCSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CreateEx(0, "Static", text, style | WS_CHILD, rect, parent, id);
}
HBITMAP CStatic::SetBitmap(HBITMAP bmp) {
  return reinterpret_cast<HBITMAP>(SendMessage(STM_SETIMAGE, 0, reinterpret_cast<LPARAM>(bmp)));
}
