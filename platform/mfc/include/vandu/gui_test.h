// Helpers of the GUI tests: pictures of widgets as build-tree artefacts and
// synthetic input.
#pragma once
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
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

// Types UTF-8 text into a widget key by key as the X window system gives
// it: the key of a character is its code point in upper case (Qt's key for
// a keysym), the event's text the character.
inline void TypeAsKeys(QWidget* q, const std::string& utf8) {
  const QString text = QString::fromUtf8(utf8);
  for (int i = 0; i < text.size(); ++i) {
    const int n = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
    const QString ch = text.mid(i, n);
    i += n - 1;
    const char32_t cp = ch.toUcs4().value(0);
    const int key = static_cast<int>(QChar::toUpper(cp));
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, ch);
    QApplication::sendEvent(q, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, ch);
    QApplication::sendEvent(q, &release);
  }
}
inline void TypeAsKeys(CWnd* w, const std::string& utf8) { TypeAsKeys(w->Widget(), utf8); }

// Text committed by an input method.
inline void CommitText(CWnd* w, const std::string& utf8) {
  QInputMethodEvent e;
  e.setCommitString(QString::fromUtf8(utf8));
  QApplication::sendEvent(w->Widget(), &e);
}

inline QRgb Pixel(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFFu; }

}  // namespace vandu::test
