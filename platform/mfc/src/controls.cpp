// The standard controls' common handling: the class of a window, the widget
// it is built on, texts and fonts, and the small controls (progress bars,
// trackbars, toolbar image lists, tooltips); each class's own messages are
// in its file (button.cpp, edit.cpp, static.cpp, combobox.cpp, listview.cpp,
// tabctrl.cpp).
#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QProgressBar>
#include <QSlider>
#include <QWidget>
#include <algorithm>
#include <cstring>
#include <strings.h>

#include "controls_internal.h"

namespace vandu {

namespace {

// Turns window classes into Qt widgets and answers the messages that the controls have in common.
// KindOf picks a Kind from the class and style, NewControlWidget builds the widget for it, and
// ControlDefProc later uses the stored Kind to choose the class's own procedure before trying the
// common answers. The casts in the text functions rely on Kind and widget matching, so a new kind
// must be added in each of these places. In the other direction, Notify carries a widget's signals
// to the parent as WM_COMMAND.
class PlainWidget : public QWidget {
 public:
  using QWidget::QWidget;
};

// The window procedure of the control's class; false for what it leaves to
// the common handling.
bool ClassDefProc(Kind k, CWnd* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (k) {
    case Kind::PushButton:
    case Kind::OwnerButton:
    case Kind::CheckBox:
    case Kind::Radio:
    case Kind::GroupBox: return ButtonDefProc(w, msg, wParam, lParam, result);
    case Kind::Edit: return EditDefProc(w, msg, wParam, lParam, result);
    case Kind::Static: return StaticDefProc(w, msg, wParam, lParam, result);
    case Kind::Combo: return ComboDefProc(w, msg, wParam, lParam, result);
    case Kind::ListView: return ListViewDefProc(w, msg, wParam, lParam, result);
    case Kind::Tab: return TabDefProc(w, msg, wParam, lParam, result);
    default: return false;
  }
}

}  // namespace

// The handle is kept on the widget as a number in a dynamic property. A widget without that
// property gives null.
HWND HandleOf(QWidget* w) {
  return reinterpret_cast<HWND>(static_cast<uintptr_t>(w->property("vandu_hwnd").toULongLong()));
}

// Posts nothing: notifications are sent to the parent at once, as Windows does.
void Notify(QWidget* w, WORD code) {
  HWND h = HandleOf(w);
  // A signal from a widget that has no handle is dropped.
  if (!h) return;
  auto* i = Info(h);
  // The parent finds the id in the low word of wParam and the code in the high word: id 5 with
  // CBN_SELCHANGE (1) gives 0x00010005.
  if (!i || !i->parent) return;
  ::SendMessageA(i->parent, WM_COMMAND, MAKEWPARAM(i->id, code), reinterpret_cast<LPARAM>(h));
}

QWidget* NewPlainWidget(QWidget* parent, bool topLevel) {
  // A top-level widget gets no Qt parent, so no other widget deletes it; the parent argument is
  // ignored in that case.
  auto* w = new PlainWidget(topLevel ? nullptr : parent);
  if (topLevel) w->setWindowFlag(Qt::Window, true);
  w->setAttribute(Qt::WA_OpaquePaintEvent, false);
  return w;
}

Kind KindOf(WORD ord, const std::string& cls, DWORD style) {
  auto is = [&](const char* n) { return strcasecmp(cls.c_str(), n) == 0; };
  // Either the ordinal or the name is enough. Names are compared without regard to case, so
  // "BUTTON" matches as well.
  if (ord == 0x80 || is("Button")) {
    // The type is a number within the masked bits, not a set of flags, hence the switch. Types not
    // listed, BS_DEFPUSHBUTTON among them, become push buttons.
    switch (style & BS_TYPEMASK) {
      case BS_CHECKBOX:
      case BS_AUTOCHECKBOX:
      case BS_3STATE:
      case BS_AUTO3STATE: return Kind::CheckBox;
      case BS_RADIOBUTTON:
      case BS_AUTORADIOBUTTON: return Kind::Radio;
      case BS_GROUPBOX: return Kind::GroupBox;
      case BS_OWNERDRAW: return Kind::OwnerButton;
      default: return Kind::PushButton;
    }
  }
  if (ord == 0x81 || is("Edit")) return Kind::Edit;
  if (ord == 0x82 || is("Static")) return Kind::Static;
  if (ord == 0x85 || is("ComboBox")) return Kind::Combo;
  if (is("msctls_progress32")) return Kind::Progress;
  if (is("msctls_trackbar32")) return Kind::Slider;
  if (is("SysListView32")) return Kind::ListView;
  if (is("SysTabControl32")) return Kind::Tab;
  return Kind::Generic;
}

QWidget* NewControlWidget(Kind kind, const std::string&, DWORD style, QWidget* parent) {
  switch (kind) {
    case Kind::PushButton:
    case Kind::OwnerButton:
    case Kind::CheckBox:
    case Kind::Radio:
    case Kind::GroupBox: return NewButton(kind, style, parent);
    case Kind::Edit: return NewEdit(style, parent);
    case Kind::Combo: return NewCombo(style, parent);
    case Kind::Progress: {
      auto* p = new QProgressBar(parent);
      p->setTextVisible(false);
      p->setRange(0, 100);
      // A new QProgressBar has the value -1, and GetPos would report that until the first SetPos.
      p->setValue(0);
      return p;
    }
    case Kind::Slider: return new QSlider(Qt::Horizontal, parent);
    case Kind::Tab: {
      auto* w = NewPlainWidget(parent, false);
      w->setFocusPolicy(Qt::TabFocus);
      return w;
    }
    case Kind::ListView: return NewListView(parent);
    case Kind::Static: return NewStatic(parent);
    default: return NewPlainWidget(parent, false);
  }
}

static QString WidgetText(Kind k, QWidget* q) {
  switch (k) {
    case Kind::PushButton:
    case Kind::OwnerButton:
    case Kind::CheckBox:
    case Kind::Radio: return static_cast<QAbstractButton*>(q)->text();
    case Kind::GroupBox: return static_cast<QGroupBox*>(q)->title();
    case Kind::Edit: return EditText(q);
    case Kind::Combo: return static_cast<QComboBox*>(q)->currentText();
    case Kind::Static: return StaticText(q);
    // Kinds without a text of their own, such as sliders and list views, keep it as the widget's
    // window title, where SetWidgetText puts it.
    default: return q->windowTitle();
  }
}

static void SetWidgetText(Kind k, QWidget* q, const QString& s) {
  switch (k) {
    case Kind::PushButton:
    case Kind::OwnerButton:
    case Kind::CheckBox:
    case Kind::Radio: static_cast<QAbstractButton*>(q)->setText(s); break;
    case Kind::GroupBox: static_cast<QGroupBox*>(q)->setTitle(s); break;
    case Kind::Edit: SetEditText(q, s); break;
    case Kind::Combo:
      // A drop-down list has no edit field, so its text changes only with the selection.
      if (static_cast<QComboBox*>(q)->isEditable()) static_cast<QComboBox*>(q)->setEditText(s);
      break;
    case Kind::Static:
      // StaticText gives a reference to the stored string; assigning to it repaints nothing, so
      // the update is needed.
      StaticText(q) = s;
      q->update();
      break;
    default: q->setWindowTitle(s);
  }
}

QString PublishedText(CWnd* w) {
  auto* i = Info(w);
  QWidget* q = w->Widget();
  if (!i || !q) return {};
  // Checked before the text is read, so a password never leaves its edit field this way.
  if (i->kind == Kind::Edit && (i->style & ES_PASSWORD)) return {};
  return WidgetText(i->kind, q);
}

// Returns true with the answer in result, or false when neither the class nor the common part
// takes the message.
bool ControlDefProc(CWnd* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* i = Info(w);
  QWidget* q = w->Widget();
  if (!i || !q) return false;
  Kind k = i->kind;
  // The class comes first so that it can override the answers below: BM_GETCHECK on a check box is
  // answered in ButtonDefProc, and the plain 0 here is for windows that are not buttons.
  if (ClassDefProc(k, w, msg, wParam, lParam, result)) return true;
  // What every class answers, and the answers of the classes that do not
  // take a message of another's.
  switch (msg) {
    case WM_SETTEXT: {
      QString s = ToQt(reinterpret_cast<const char*>(lParam));
      SetWidgetText(k, q, s);
      ::DefWindowProcA(w->m_hWnd, WM_SETTEXT, 0, lParam);
      *result = TRUE;
      return true;
    }
    case WM_GETTEXT: {
      std::string s = FromQt(WidgetText(k, q));
      // Nothing is written for a size of 0; wParam - 1 would wrap around to a huge count below.
      if (wParam == 0) {
        *result = 0;
        return true;
      }
      // The size counts the terminator: "Hello" with wParam 4 gives "Hel" and the answer 3.
      size_t n = std::min<size_t>(s.size(), wParam - 1);
      std::memcpy(reinterpret_cast<char*>(lParam), s.data(), n);
      reinterpret_cast<char*>(lParam)[n] = 0;
      *result = static_cast<LRESULT>(n);
      return true;
    }
    // Counts bytes after conversion, not characters, and leaves out the terminator; a buffer for
    // WM_GETTEXT needs one more.
    case WM_GETTEXTLENGTH: *result = static_cast<LRESULT>(FromQt(WidgetText(k, q)).size()); return true;
    case WM_SETFONT: {
      i->font = reinterpret_cast<HFONT>(wParam);
      // A handle with no font behind it leaves the widget's font alone, though WM_GETFONT will
      // still return that handle.
      if (const QFont* f = FontOf(i->font)) q->setFont(*f);
      if (lParam) q->update();
      *result = 0;
      return true;
    }
    case WM_GETFONT: *result = reinterpret_cast<LRESULT>(i->font); return true;
    case BM_GETCHECK:
    case BM_SETCHECK: *result = 0; return true;
    case BM_CLICK:
      // Qt's click() emits clicked, so the parent gets BN_CLICKED as from the mouse; a disabled
      // button does nothing.
      if (auto* b = qobject_cast<QAbstractButton*>(q)) b->click();
      *result = 0;
      return true;
    // A stored limit of 0 stands for none set and is reported as 30000.
    case EM_GETLIMITTEXT: *result = i->limit ? i->limit : 30000; return true;
    case EM_LIMITTEXT:
      i->limit = static_cast<int>(wParam);
      *result = 0;
      return true;
    case EM_SETSEL:
    case EM_SETPASSWORDCHAR: *result = 0; return true;
    case EM_GETSEL: return true;
    case EM_SCROLLCARET:
    case EM_SETREADONLY: *result = TRUE; return true;
    case STM_SETIMAGE: {
      // The old handle goes back to the caller, and nothing is freed here.
      HBITMAP old = i->image;
      i->image = reinterpret_cast<HBITMAP>(lParam);
      *result = reinterpret_cast<LRESULT>(old);
      return true;
    }
  }
  return false;
}

}  // namespace vandu

void CProgressCtrl::SetRange32(int lo, int hi) {
  // The cast gives null when there is no widget or it is of another type, and the call then does
  // nothing.
  if (auto* p = qobject_cast<QProgressBar*>(widget_)) p->setRange(lo, hi);
}
int CProgressCtrl::SetPos(int pos) {
  auto* p = qobject_cast<QProgressBar*>(widget_);
  if (!p) return 0;
  // Read before the change, since the previous position is the return value.
  int old = p->value();
  p->setValue(pos);
  return old;
}
int CProgressCtrl::GetPos() const {
  auto* p = qobject_cast<QProgressBar*>(widget_);
  return p ? p->value() : 0;
}

// The control only keeps the pointer: the caller still owns the list, must keep it alive while it
// is set, and gets the previous one back.
CImageList* CToolBarCtrl::SetImageList(CImageList* list) {
  CImageList* old = normal_;
  normal_ = list;
  return old;
}
CImageList* CToolBarCtrl::SetHotImageList(CImageList* list) {
  CImageList* old = hot_;
  hot_ = list;
  return old;
}
CImageList* CToolBarCtrl::SetDisabledImageList(CImageList* list) {
  CImageList* old = disabled_;
  disabled_ = list;
  return old;
}

// ---- tooltips ----

BOOL CToolTipCtrl::Create(CWnd* parent, DWORD) {
  owner_ = parent;
  return parent != nullptr;
}

// Records the tool under its window handle and id, which UpdateTipText and GetToolText use to find
// it. A null rect is stored as an empty one.
BOOL CToolTipCtrl::AddTool(CWnd* wnd, LPCSTR text, LPCRECT rect, UINT_PTR id) {
  if (!wnd) return FALSE;
  RECT r{0, 0, 0, 0};
  if (rect) r = *rect;
  tools_.push_back(Tool{wnd->m_hWnd, id, text ? text : "", r});
  // Qt holds one tooltip per widget, so with several tools on a window the text added last is
  // shown, whatever their rectangles.
  if (wnd->Widget() && active_) wnd->Widget()->setToolTip(vandu::ToQt(text));
  return TRUE;
}

void CToolTipCtrl::UpdateTipText(LPCSTR text, CWnd* wnd, UINT_PTR id) {
  // No early exit: if a window and id were added twice, both entries get the new text.
  for (auto& t : tools_)
    if (wnd && t.wnd == wnd->m_hWnd && t.id == id) {
      t.text = text ? text : "";
      if (wnd->Widget()) wnd->Widget()->setToolTip(vandu::ToQt(text));
    }
}

void CToolTipCtrl::RelayEvent(MSG* msg) {
  // Only counts mouse messages from WM_MOUSEMOVE to WM_MBUTTONDBLCLK; Qt shows the tips by itself.
  if (msg && msg->message >= WM_MOUSEMOVE && msg->message <= WM_MBUTTONDBLCLK) ++relayed_;
}

void CToolTipCtrl::Activate(BOOL on) { active_ = on != FALSE; }

CString CToolTipCtrl::GetToolText(CWnd* wnd, UINT_PTR id) const {
  // The first entry that matches wins; an unknown tool or a null window gives an empty string.
  for (auto& t : tools_)
    if (wnd && t.wnd == wnd->m_hWnd && t.id == id) return t.text;
  return CString();
}
