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

// One line of the map.
struct Line {
  unsigned long hwnd, parent, top;
  long long ctrl;
  const char* cls;
  int x, y, width, height;
  bool shown, enabled, focused;
  std::string text;  // UTF-8
};

class MapWriter {
 public:
  MapWriter() : pid_(GetCurrentProcessId()) {}
  void Add(const Line& l) {
    char head[256];
    snprintf(head, sizeof head, "%lu\t%lu\t%lu\t%lu\t%lld\t%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t", l.hwnd, l.parent, l.top,
             pid_, l.ctrl, l.cls, l.x, l.y, l.width, l.height, l.shown ? 1 : 0, l.enabled ? 1 : 0, l.focused ? 1 : 0);
    out_ += head;
    out_ += Escaped(l.text);
    out_ += '\n';
  }
  // Handles of the lines that stand for no window of the class library.
  unsigned long Pseudo() { return ++pseudo_; }
  std::string Take() { return std::move(out_); }

 private:
  unsigned long pid_;
  uint32_t pseudo_ = 0x7F000000u;
  std::string out_;
};

unsigned long HandleOf(HWND h) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h)); }
unsigned long TopOf(CWnd* w) {
  CWnd* top = vandu::TopLevelOf(w);
  return HandleOf(top ? top->m_hWnd : w->m_hWnd);
}
// A widget counts as shown once the display has exposed its window.
bool Exposed(QWidget* q) {
  QWidget* tw = q->window();
  return q->isVisible() && tw->windowHandle() && tw->windowHandle()->isExposed();
}

// The class library's windows, with their texts in UTF-8 so that tests need
// no code page.
void AddWindows(MapWriter& m, const std::vector<CWnd*>& all) {
  for (CWnd* w : all) {
    QWidget* q = w->Widget();
    auto* info = vandu::Info(w);
    if (!q || !info) continue;
    QPoint p = q->mapToGlobal(QPoint(0, 0));
    char cls[64] = {};
    GetClassNameA(w->m_hWnd, cls, sizeof cls);
    m.Add({HandleOf(w->m_hWnd), HandleOf(info->parent), TopOf(w), static_cast<long long>(info->id), cls, p.x(), p.y(),
           q->width(), q->height(), Exposed(q), q->isEnabled(), q->hasFocus(),
           vandu::PublishedText(w).toUtf8().toStdString()});
  }
}

// Rows of report and list views, in row order: class "#listitem", the list
// as parent, 0x10000 + the row as control id, the cells' texts joined by
// tabs (after "[x] " or "[ ] " when the rows have check boxes), focused =
// selected.
void AddListRows(MapWriter& m, const std::vector<CWnd*>& all) {
  for (CWnd* w : all) {
    auto* list = dynamic_cast<CListCtrl*>(w);
    QWidget* q = w->Widget();
    if (!list || !q || (w->GetStyle() & LVS_TYPEMASK) == LVS_ICON) continue;
    const bool listShown = Exposed(q);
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
      m.Add({m.Pseudo(), HandleOf(w->m_hWnd), TopOf(w), 0x10000 + row, "#listitem", p.x(), p.y(), r.Width(), r.Height(),
             shown, q->isEnabled(), (list->GetItemState(row, LVIS_SELECTED) & LVIS_SELECTED) != 0, text});
    }
  }
}

// The tabs of tab controls: class "SysTabItem", the control as parent and
// the tab's index as its id.
void AddTabs(MapWriter& m, const std::vector<CWnd*>& all) {
  for (CWnd* w : all) {
    auto* info = vandu::Info(w);
    QWidget* q = w->Widget();
    if (!info || !q || info->kind != vandu::Kind::Tab) continue;
    const bool shown = Exposed(q);
    int index = 0;
    for (const auto& [text, r] : vandu::TabItems(w->m_hWnd)) {
      QPoint p = q->mapToGlobal(QPoint(r.left, r.top));
      m.Add({m.Pseudo(), HandleOf(w->m_hWnd), TopOf(w), index++, "SysTabItem", p.x(), p.y(),
             static_cast<int>(r.right - r.left), static_cast<int>(r.bottom - r.top), shown, q->isEnabled(), false,
             text});
    }
  }
}

// Items that windows draw themselves: class "#item", the window as parent,
// the item's index as its id; items of windows that are gone are dropped.
void AddDrawnItems(MapWriter& m) {
  for (auto it = Items().begin(); it != Items().end();) {
    CWnd* w = IsWindow(it->first) ? CWnd::FromHandlePermanent(it->first) : nullptr;
    QWidget* q = w ? w->Widget() : nullptr;
    if (!q) {
      it = Items().erase(it);
      continue;
    }
    const bool shown = Exposed(q);
    int index = 0;
    for (const vandu::AccessibleItem& item : it->second) {
      QPoint p = q->mapToGlobal(QPoint(item.rect.left, item.rect.top));
      m.Add({m.Pseudo(), HandleOf(w->m_hWnd), TopOf(w), index++, "#item", p.x(), p.y(),
             static_cast<int>(item.rect.right - item.rect.left), static_cast<int>(item.rect.bottom - item.rect.top),
             shown, q->isEnabled(), false, vandu::ToQt(item.text.c_str()).toUtf8().toStdString()});
    }
    ++it;
  }
}

// Menus that are showing: one line per item, class "#32768" as a menu's
// window class, so that tests can choose items by their text; shown once
// the display has exposed the menu.
void AddMenus(MapWriter& m) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* menu = qobject_cast<QMenu*>(w);
    if (!menu || !menu->isVisible()) continue;
    const unsigned long menuId = m.Pseudo();
    for (QAction* a : menu->actions()) {
      if (a->isSeparator() || !a->isVisible()) continue;
      QRect r = menu->actionGeometry(a);
      QPoint p = menu->mapToGlobal(r.topLeft());
      m.Add({m.Pseudo(), menuId, menuId, 0, "#32768", p.x(), p.y(), r.width(), r.height(), Exposed(menu),
             a->isEnabled(), menu->activeAction() == a, a->text().toUtf8().toStdString()});
    }
  }
}

// The notification-area icons the program shows, and a control bar's drag
// outline (class "#dragoutline", no parent, its ring's outer rectangle)
// while it is on the screen.
void AddTrayIconsAndOutlines(MapWriter& m) {
  for (const vandu::TrayIconState& icon : vandu::TrayIcons()) {
    const unsigned long owner = HandleOf(icon.hwnd);
    m.Add({m.Pseudo(), owner, owner, icon.id, "#trayicon", 0, 0, 16, 16, true, true, false, icon.tipUtf8});
  }
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->property("vandu_drag_outline").toBool() || !w->isVisible()) continue;
    const unsigned long id = m.Pseudo();
    m.Add({id, 0, id, 0, "#dragoutline", w->x(), w->y(), w->width(), w->height(), true, true, false, ""});
  }
}

// Message boxes, shown as other windows once the display has exposed them:
// the box (class "#32770", its caption), its text (class
// "Static"), its icon (the system's icon static, id 20, named by its icon)
// and its buttons (class "Button", with the ids MessageBox answers).
void AddMessageBoxes(MapWriter& m) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (!box || !box->isVisible()) continue;
    const unsigned long boxId = m.Pseudo();
    auto line = [&](unsigned long id, unsigned long parent, int ctrl, const char* cls, QWidget* at,
                    const QString& text) {
      QPoint p = at->mapToGlobal(QPoint(0, 0));
      m.Add({id, parent, boxId, ctrl, cls, p.x(), p.y(), at->width(), at->height(), Exposed(at), at->isEnabled(),
             at->hasFocus(), text.toUtf8().toStdString()});
    };
    line(boxId, 0, 0, "#32770", box, box->windowTitle());
    line(m.Pseudo(), boxId, 0xFFFF, "Static", box, box->text());
    static const std::pair<QMessageBox::Icon, const char*> icons[] = {{QMessageBox::Critical, "IDI_HAND"},
                                                                      {QMessageBox::Question, "IDI_QUESTION"},
                                                                      {QMessageBox::Warning, "IDI_EXCLAMATION"},
                                                                      {QMessageBox::Information, "IDI_ASTERISK"}};
    for (auto& [icon, name] : icons)
      if (box->icon() == icon) line(m.Pseudo(), boxId, 20, "Static", box, QString::fromLatin1(name));
    static const std::pair<QMessageBox::StandardButton, int> ids[] = {
        {QMessageBox::Ok, 1},     {QMessageBox::Cancel, 2}, {QMessageBox::Abort, 3}, {QMessageBox::Retry, 4},
        {QMessageBox::Ignore, 5}, {QMessageBox::Yes, 6},    {QMessageBox::No, 7}};
    for (QAbstractButton* b : box->buttons()) {
      int id = 0;
      for (auto& [q, n] : ids)
        if (box->standardButton(b) == q) id = n;
      line(m.Pseudo(), boxId, id, "Button", b, b->text());
    }
  }
}

// The file dialogs' file-name fields: class "Edit", id 0x0480, under the
// dialog's frame window.
void AddFileNameEdits(MapWriter& m, const std::vector<CWnd*>& all) {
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
    const unsigned long top = HandleOf(frame->m_hWnd);
    m.Add({m.Pseudo(), top, top, 0x0480, "Edit", p.x(), p.y(), edit->width(), edit->height(), edit->isVisible(),
           edit->isEnabled(), edit->hasFocus(), edit->text().toUtf8().toStdString()});
  }
}

std::string Snapshot() {
  std::vector<CWnd*> all = vandu::AllWindows();
  std::sort(all.begin(), all.end(), [](CWnd* a, CWnd* b) { return a->m_hWnd < b->m_hWnd; });
  MapWriter m;
  AddWindows(m, all);
  AddListRows(m, all);
  AddTabs(m, all);
  AddDrawnItems(m);
  AddMenus(m);
  AddTrayIconsAndOutlines(m);
  AddMessageBoxes(m);
  AddFileNameEdits(m, all);
  return m.Take();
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
