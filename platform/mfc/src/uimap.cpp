// The window map a test reads to drive a program from outside: one line per
// window with its handle, parent, top-level window, control id, class,
// screen rectangle, state (shown, enabled, focused) and text, rewritten
// whenever it changes. The items of a menu that is showing are listed too,
// as windows of class "#32768" (the parent names the menu), the rows of
// report and list views (class "#listitem", 0x10000 + the row as control
// id so that no dialog control's id is taken), the tabs of tab controls, and
// message boxes with their text and buttons, and the program's icons in the
// notification area (class "#trayicon", the owner as parent, the icon's id,
// its tip).
#include <QApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QMessageBox>
#include <QAbstractButton>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <map>
#include <string>

#include <win32/codepage.h>

#include "bridge.h"
#include "afxctl.h"
#include "afxtray.h"
#include "vandu/accessible.h"

namespace {

// The self-drawn parts windows name (vandu::SetAccessibleItems).
std::map<HWND, std::vector<vandu::AccessibleItem>>& Items() {
  static std::map<HWND, std::vector<vandu::AccessibleItem>> items;
  return items;
}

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
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(top ? top->m_hWnd : w->m_hWnd)), pid, info->id, cls,
             p.x(), p.y(), q->width(), q->height(), shown ? 1 : 0, q->isEnabled() ? 1 : 0, q->hasFocus() ? 1 : 0);
    out += head;
    out += Escaped(text);
    out += '\n';
  }
  // Rows of report and list views, in row order: class "#listitem", the
  // list as parent, 0x10000 + the row as control id, the cells' texts joined by tabs (after
  // "[x] " or "[ ] " when the rows have check boxes), focused = selected.
  uint32_t pseudo = 0x7F000000u;
  for (CWnd* w : all) {
    auto* list = dynamic_cast<CListCtrl*>(w);
    QWidget* q = w->Widget();
    if (!list || !q || (w->GetStyle() & LVS_TYPEMASK) == LVS_ICON) continue;
    CWnd* top = vandu::TopLevelOf(w);
    QWidget* tw = q->window();
    const bool listShown = q->isVisible() && tw->windowHandle() && tw->windowHandle()->isExposed();
    const bool checks = (list->GetExtendedStyle() & LVS_EX_CHECKBOXES) != 0;
    const int columns = std::max(1, list->GetColumnCount());
    for (int row = 0; row < list->GetItemCount(); ++row) {
      CRect r;
      if (!list->GetItemRect(row, &r, LVIR_BOUNDS)) continue;
      std::string text = checks ? (list->GetCheck(row) ? "[x] " : "[ ] ") : "";
      for (int c = 0; c < columns; ++c) {
        if (c) text += '\t';
        text += vandu::ToQt(list->GetItemText(row, c)).toUtf8().toStdString();
      }
      QPoint p = q->mapToGlobal(QPoint(r.left, r.top));
      const bool shown = listShown && row >= list->GetTopIndex() && r.top >= 0 && r.bottom <= q->height();
      char head[256];
      snprintf(head, sizeof head, "%lu\t%lu\t%lu\t%lu\t%d\t#listitem\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t",
               static_cast<unsigned long>(++pseudo), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w->m_hWnd)),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(top ? top->m_hWnd : w->m_hWnd)), pid,
               0x10000 + row, p.x(), p.y(), r.Width(), r.Height(), shown ? 1 : 0, q->isEnabled() ? 1 : 0,
               (list->GetItemState(row, LVIS_SELECTED) & LVIS_SELECTED) ? 1 : 0);
      out += head;
      out += Escaped(text);
      out += '\n';
    }
  }
  // The tabs of tab controls: one line per tab, class "SysTabItem", the
  // control as parent and the tab's index as its id.
  for (CWnd* w : all) {
    auto* info = vandu::Info(w);
    QWidget* q = w->Widget();
    if (!info || !q || info->kind != vandu::Kind::Tab) continue;
    CWnd* top = vandu::TopLevelOf(w);
    QWidget* tw = q->window();
    const bool shown = q->isVisible() && tw->windowHandle() && tw->windowHandle()->isExposed();
    int index = 0;
    for (const auto& [text, r] : vandu::TabItems(w->m_hWnd)) {
      QPoint p = q->mapToGlobal(QPoint(r.left, r.top));
      char head[256];
      snprintf(head, sizeof head, "%lu\t%lu\t%lu\t%lu\t%d\tSysTabItem\t%d\t%d\t%d\t%d\t%d\t%d\t0\t",
               static_cast<unsigned long>(++pseudo), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w->m_hWnd)),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(top ? top->m_hWnd : w->m_hWnd)), pid, index++,
               p.x(), p.y(), static_cast<int>(r.right - r.left), static_cast<int>(r.bottom - r.top), shown ? 1 : 0,
               q->isEnabled() ? 1 : 0);
      out += head;
      out += Escaped(text);
      out += '\n';
    }
  }
  // Items that windows draw themselves: class "#item", the window as parent, the
  // item's index as its id; items of windows that are gone are dropped.
  for (auto it = Items().begin(); it != Items().end();) {
    CWnd* w = IsWindow(it->first) ? CWnd::FromHandlePermanent(it->first) : nullptr;
    QWidget* q = w ? w->Widget() : nullptr;
    if (!q) {
      it = Items().erase(it);
      continue;
    }
    CWnd* top = vandu::TopLevelOf(w);
    QWidget* tw = q->window();
    const bool shown = q->isVisible() && tw->windowHandle() && tw->windowHandle()->isExposed();
    int index = 0;
    for (const vandu::AccessibleItem& item : it->second) {
      QPoint p = q->mapToGlobal(QPoint(item.rect.left, item.rect.top));
      char head[256];
      snprintf(head, sizeof head, "%lu\t%lu\t%lu\t%lu\t%d\t#item\t%d\t%d\t%d\t%d\t%d\t%d\t0\t",
               static_cast<unsigned long>(++pseudo), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w->m_hWnd)),
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(top ? top->m_hWnd : w->m_hWnd)), pid, index++,
               p.x(), p.y(), static_cast<int>(item.rect.right - item.rect.left),
               static_cast<int>(item.rect.bottom - item.rect.top), shown ? 1 : 0, q->isEnabled() ? 1 : 0);
      out += head;
      out += Escaped(vandu::ToQt(item.text.c_str()).toUtf8().toStdString());
      out += '\n';
    }
    ++it;
  }
  // Menus that are showing: one line per item, class "#32768" as a menu's
  // window class, so that tests can choose items by their text.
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
  // The notification-area icons the program shows.
  for (const vandu::TrayIconState& icon : vandu::TrayIcons()) {
    const unsigned long owner = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(icon.hwnd));
    char head[256];
    snprintf(head, sizeof head, "%lu\t%lu\t%lu\t%lu\t%u\t#trayicon\t0\t0\t16\t16\t1\t1\t0\t",
             static_cast<unsigned long>(++pseudo), owner, owner, pid, icon.id);
    out += head;
    out += Escaped(icon.tipUtf8);
    out += '\n';
  }
  // A control bar's drag outline (class "#dragoutline", no parent, its
  // ring's outer rectangle) while it is on the screen.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->property("vandu_drag_outline").toBool() || !w->isVisible()) continue;
    char head[256];
    snprintf(head, sizeof head, "%lu\t0\t%lu\t%lu\t0\t#dragoutline\t%d\t%d\t%d\t%d\t1\t1\t0\t\n",
             static_cast<unsigned long>(pseudo + 1), static_cast<unsigned long>(pseudo + 1), pid, w->x(), w->y(),
             w->width(), w->height());
    ++pseudo;
    out += head;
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
    // Its icon, as the system's icon static (id 20) named by its icon.
    static const std::pair<QMessageBox::Icon, const char*> icons[] = {{QMessageBox::Critical, "IDI_HAND"},
                                                                      {QMessageBox::Question, "IDI_QUESTION"},
                                                                      {QMessageBox::Warning, "IDI_EXCLAMATION"},
                                                                      {QMessageBox::Information, "IDI_ASTERISK"}};
    for (auto& [icon, name] : icons)
      if (box->icon() == icon) line(++pseudo, boxId, 20, "Static", box, QString::fromLatin1(name));
    static const std::pair<QMessageBox::StandardButton, int> ids[] = {
        {QMessageBox::Ok, 1},     {QMessageBox::Cancel, 2}, {QMessageBox::Abort, 3}, {QMessageBox::Retry, 4},
        {QMessageBox::Ignore, 5}, {QMessageBox::Yes, 6},    {QMessageBox::No, 7}};
    for (QAbstractButton* b : box->buttons()) {
      int id = 0;
      for (auto& [q, n] : ids)
        if (box->standardButton(b) == q) id = n;
      line(++pseudo, boxId, id, "Button", b, b->text());
    }
  }
  // The file dialogs' file-name fields: class "Edit", id 0x0480, under the
  // dialog's frame window.
  for (QWidget* w : QApplication::allWidgets()) {
    auto* dialog = qobject_cast<QFileDialog*>(w);
    if (!dialog || !dialog->isVisible()) continue;
    auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
    CWnd* frame = nullptr;
    for (QWidget* up = dialog; up && !frame; up = up->parentWidget())
      for (CWnd* c : all)
        if (c->Widget() == up) frame = c;
    if (!edit || !frame) continue;
    QPoint p = edit->mapToGlobal(QPoint(0, 0));
    const unsigned long top = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(frame->m_hWnd));
    char head[256];
    snprintf(head, sizeof head, "%lu\t%lu\t%lu\t%lu\t%d\tEdit\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t",
             static_cast<unsigned long>(++pseudo), top, top, pid, 0x0480, p.x(), p.y(), edit->width(), edit->height(),
             edit->isVisible() ? 1 : 0, edit->isEnabled() ? 1 : 0, edit->hasFocus() ? 1 : 0);
    out += head;
    out += Escaped(edit->text().toUtf8().toStdString());
    out += '\n';
  }
  return out;
}

}  // namespace

namespace vandu {

void SetAccessibleItems(HWND window, std::vector<AccessibleItem> items) {
  if (items.empty())
    Items().erase(window);
  else
    Items()[window] = std::move(items);
}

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
