// The window map a test reads to drive a program from outside: one line per
// window with its handle, parent, top-level window, control id, class,
// screen rectangle, state (shown, enabled, focused) and text, rewritten
// whenever it changes. The items of a menu that is showing are listed too,
// as windows of class "#32768" (the parent names the menu), the rows of
// list views that show (class "ListViewItem", 0x10000 + the row number as
// control id so that no dialog control's id is taken, the first column's
// text), and message boxes with their text and buttons.
#include <QApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QMessageBox>
#include <QAbstractButton>
#include <QFile>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <string>

#include <win32/codepage.h>

#include "bridge.h"
#include "afxctl.h"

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
  // Menus that are showing: one line per item, class "#32768" as a menu's
  // window class, so that tests can choose items by their text.
  uint32_t pseudo = 0x7F000000u;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* menu = qobject_cast<QMenu*>(w);
    if (!menu || !menu->isVisible()) continue;
    uint32_t menuId = ++pseudo;
    for (QAction* a : menu->actions()) {
      if (a->isSeparator() || !a->isVisible()) continue;
      QRect r = menu->actionGeometry(a);
      QPoint p = menu->mapToGlobal(r.topLeft());
      std::string text = a->text().toUtf8().toStdString();
      char head[256];
      snprintf(head, sizeof head, "%lu\t%lu\t%lu\t%lu\t%u\t#32768\t%d\t%d\t%d\t%d\t1\t%d\t%d\t",
               static_cast<unsigned long>(++pseudo), static_cast<unsigned long>(menuId),
               static_cast<unsigned long>(menuId), pid, 0u, p.x(), p.y(), r.width(), r.height(), a->isEnabled() ? 1 : 0,
               menu->activeAction() == a ? 1 : 0);
      out += head;
      out += Escaped(text);
      out += '\n';
    }
  }
  // Rows of list views, so that tests can click them.
  for (CWnd* w : all) {
    QWidget* q = w->Widget();
    char cls[64] = {};
    GetClassNameA(w->m_hWnd, cls, sizeof cls);
    if (!q || !q->isVisible() || std::string(cls) != "SysListView32") continue;
    auto* list = static_cast<CListCtrl*>(w);
    CWnd* top = vandu::TopLevelOf(w);
    for (int i = 0; i < list->GetItemCount(); ++i) {
      CRect r;
      if (!list->GetItemRect(i, &r, LVIR_BOUNDS) || r.bottom > q->height()) continue;
      QPoint p = q->mapToGlobal(QPoint(r.left, r.top));
      char head[256];
      snprintf(head, sizeof head, "%lu\t%lu\t%lu\t%lu\t%d\tListViewItem\t%d\t%d\t%d\t%d\t1\t1\t%d\t",
               static_cast<unsigned long>(++pseudo), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w->m_hWnd)),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>((top ? top : w)->m_hWnd)), pid, 0x10000 + i, p.x(),
               p.y(), std::min<int>(r.Width(), q->width()), r.Height(),
               (list->GetItemState(i, LVIS_SELECTED) & LVIS_SELECTED) ? 1 : 0);
      out += head;
      out += Escaped(vandu::GbkToUtf8(list->GetItemText(i, 0).Std()));
      out += '\n';
    }
  }
  // Message boxes: the box (class "#32770", its caption), its text (class
  // "Static") and its buttons (class "Button", with the ids MessageBox
  // answers).
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box || !box->isVisible()) continue;
    uint32_t boxId = ++pseudo;
    auto line = [&](uint32_t id, uint32_t parent, int ctrl, const char* cls, QWidget* at, const QString& text) {
      QPoint p = at->mapToGlobal(QPoint(0, 0));
      char head[256];
      snprintf(head, sizeof head, "%lu\t%lu\t%lu\t%lu\t%d\t%s\t%d\t%d\t%d\t%d\t1\t%d\t%d\t",
               static_cast<unsigned long>(id), static_cast<unsigned long>(parent), static_cast<unsigned long>(boxId),
               pid, ctrl, cls, p.x(), p.y(), at->width(), at->height(), at->isEnabled() ? 1 : 0,
               at->hasFocus() ? 1 : 0);
      out += head;
      out += Escaped(text.toUtf8().toStdString());
      out += '\n';
    };
    line(boxId, 0, 0, "#32770", box, box->windowTitle());
    line(++pseudo, boxId, 0xFFFF, "Static", box, box->text());
    static const std::pair<QMessageBox::StandardButton, int> ids[] = {
        {QMessageBox::Ok, 1}, {QMessageBox::Cancel, 2}, {QMessageBox::Abort, 3}, {QMessageBox::Retry, 4},
        {QMessageBox::Ignore, 5}, {QMessageBox::Yes, 6}, {QMessageBox::No, 7}};
    for (QAbstractButton* b : box->buttons()) {
      int id = 0;
      for (auto& [q, n] : ids)
        if (box->standardButton(b) == q) id = n;
      line(++pseudo, boxId, id, "Button", b, b->text());
    }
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
