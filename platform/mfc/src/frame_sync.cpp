// Top-level windows keep the position the display gives them. A reparenting
// window manager may put a window's frame in place after the toolkit last
// heard of it (a window shown again is reparented into a frame that is moved
// afterwards, with no notice to the window itself), so the toolkit would go
// on reporting the old place: after a window shows or moves, its position is
// read back from the X server and the toolkit's is corrected.
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <xcb/xcb.h>

#include "bridge.h"

namespace {

xcb_connection_t* Connection() {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// Where the X server has the window's top-left corner: on the root window
// and in the window it is a child of (a manager's frame, or the root).
bool RealPosition(xcb_connection_t* c, xcb_window_t window, QPoint* onRoot, QPoint* inParent, bool* framed) {
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
  if (!tree) return false;
  const xcb_window_t root = tree->root, parent = tree->parent;
  std::free(tree);
  xcb_translate_coordinates_reply_t* r =
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
  if (!r) return false;
  *onRoot = QPoint(r->dst_x, r->dst_y);
  std::free(r);
  *framed = parent != root;
  *inParent = *onRoot;
  if (*framed) {
    r = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, parent, 0, 0), nullptr);
    if (!r) return false;
    *inParent = QPoint(r->dst_x, r->dst_y);
    std::free(r);
  }
  return true;
}

// Only a window the display shows has its place: before that the manager
// may still be framing it. The toolkit's place is corrected only when it is
// the window's place within its frame, taken for a place on the screen; a
// place the program asked for and the server has not reached yet is left.
void SyncWindow(QWindow* window) {
  xcb_connection_t* c = Connection();
  if (!window || !c || !window->handle() || !window->isExposed() || window->parent()) return;
  QPoint real, inFrame;
  bool framed = false;
  if (!RealPosition(c, static_cast<xcb_window_t>(window->winId()), &real, &inFrame, &framed) || !framed) return;
  const qreal ratio = window->devicePixelRatio() > 0 ? window->devicePixelRatio() : 1.0;
  auto scaled = [ratio](QPoint p) { return QPoint(qRound(p.x() / ratio), qRound(p.y() / ratio)); };
  real = scaled(real);
  const QPoint known = window->position();
  if (known == real || known != scaled(inFrame)) return;
  // Asked again where it already is: the manager confirms it and the
  // toolkit takes the place in.
  window->setPosition(real);
}

void Sync(const QPointer<QWidget>& w) {
  if (w && w->isWindow() && w->isVisible()) SyncWindow(w->windowHandle());
}

class FrameFollower : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* o, QEvent* e) override {
    if (auto* window = qobject_cast<QWindow*>(o)) {
      // Exposed: the manager has framed and placed it.
      if (e->type() == QEvent::Expose) SyncWindow(window);
      return false;
    }
    if (e->type() != QEvent::Show && e->type() != QEvent::Move) return false;
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || !w->isWindow() || !Connection()) return false;
    if (QWindow* window = w->windowHandle()) window->installEventFilter(this);
    // A move the manager makes later is looked for again.
    QPointer<QWidget> p(w);
    for (int ms : {30, 150, 500}) QTimer::singleShot(ms, w, [p] { Sync(p); });
    return false;
  }
};

}  // namespace

namespace vandu {

void FollowRealFrame(QWidget* w) {
  static FrameFollower* follower = new FrameFollower(QCoreApplication::instance());
  w->installEventFilter(follower);
}

}  // namespace vandu
