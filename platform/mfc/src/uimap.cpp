// The window map a test reads to drive a program from outside: one line per
// window with its handle, parent, top-level window, control id, class,
// screen rectangle, state (shown, enabled, focused) and text, rewritten whenever it changes.
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <string>

#include "bridge.h"

namespace {

std::string Escaped(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t')
      out += "\\t";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

std::string Snapshot() {
  std::vector<CWnd*> all = vandu::AllWindows();
  std::sort(all.begin(), all.end(), [](CWnd* a, CWnd* b) { return a->m_hWnd < b->m_hWnd; });
  std::string out;
  const unsigned long pid = GetCurrentProcessId();
  for (CWnd* w : all) {
    QWidget* q = w->Widget();
    auto* info = vandu::Info(w);
    if (!q || !info) continue;
    CWnd* top = vandu::TopLevelOf(w);
    QPoint p = q->mapToGlobal(QPoint(0, 0));
    char cls[64] = {};
    GetClassNameA(w->m_hWnd, cls, sizeof cls);
    // The text goes out as UTF-8 so that tests need no code page.
    std::string text = vandu::PublishedText(w).toUtf8().toStdString();
    // A top-level window counts as shown once the display has exposed it.
    QWidget* tw = q->window();
    bool shown = q->isVisible() && tw->windowHandle() && tw->windowHandle()->isExposed();
    char head[256];
    snprintf(head, sizeof head, "%lu\t%lu\t%lu\t%lu\t%u\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t",
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w->m_hWnd)),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info->parent)),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(top ? top->m_hWnd : w->m_hWnd)), pid, info->id,
             cls, p.x(), p.y(), q->width(), q->height(), shown ? 1 : 0, q->isEnabled() ? 1 : 0, q->hasFocus() ? 1 : 0);
    out += head;
    out += Escaped(text);
    out += '\n';
  }
  return out;
}

}  // namespace

namespace vandu {

void StartUiMapPublisher() {
  const char* dir = std::getenv("VANDU_UI_MAP");
  if (!dir || !*dir || !QCoreApplication::instance()) return;
  const QString path = QString::fromUtf8(dir) + "/" + QString::number(GetCurrentProcessId()) + ".map";
  auto* timer = new QTimer(QCoreApplication::instance());
  auto last = std::make_shared<std::string>();
  QObject::connect(timer, &QTimer::timeout, [path, last] {
    std::string now = Snapshot();
    if (now == *last) return;
    *last = now;
    QFile f(path + ".tmp");
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    f.write(now.data(), static_cast<qint64>(now.size()));
    f.close();
    // Replaces the old map in one step: a reader sees the old or the new one.
    std::rename((path + ".tmp").toLocal8Bit().constData(), path.toLocal8Bit().constData());
  });
  // A program that ends, with or without its event loop, takes its map along.
  static std::string atExitPath;
  atExitPath = path.toLocal8Bit().toStdString();
  std::atexit([] { std::remove(atExitPath.c_str()); });
  timer->start(50);
}

}  // namespace vandu
