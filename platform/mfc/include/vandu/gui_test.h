// Helpers of the GUI tests: pictures of widgets as build-tree artefacts and
// synthetic input.
#pragma once
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QWidget>
#include <cstdlib>
#include <string>

#include "afxwin.h"

namespace vandu::test {

// Writes the image to <build>/artifacts/<name>.png and returns the path.
inline std::string SaveArtifact(const QImage& img, const std::string& name) {
  const char* b = std::getenv("VANDU_BUILD_DIR");
  QString dir = QString::fromUtf8(b ? b : ".") + "/artifacts";
  QDir().mkpath(dir);
  QString path = dir + "/" + QString::fromStdString(name) + ".png";
  img.save(path);
  return path.toStdString();
}

inline QImage Grab(CWnd* w) { return w->Widget()->grab().toImage().convertToFormat(QImage::Format_ARGB32); }

inline void Mouse(CWnd* w, QEvent::Type type, int x, int y, Qt::MouseButton button = Qt::LeftButton) {
  QWidget* q = w->Widget();
  QPointF local(x, y);
  QPointF global = q->mapToGlobal(QPoint(x, y));
  Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
  if (type == QEvent::MouseMove && !(QApplication::mouseButtons() & button)) buttons = Qt::NoButton;
  QMouseEvent e(type, local, global, type == QEvent::MouseMove ? Qt::NoButton : button, buttons, Qt::NoModifier);
  QApplication::sendEvent(q, &e);
}

inline void Click(CWnd* w, int x, int y) {
  Mouse(w, QEvent::MouseButtonPress, x, y);
  Mouse(w, QEvent::MouseButtonRelease, x, y);
}

inline QRgb Pixel(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFFu; }

}  // namespace vandu::test
