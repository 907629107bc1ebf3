// The button class: push, owner-drawn, check box, radio and group box buttons.
#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>
#include <vector>

#include "controls_internal.h"

namespace vandu {

namespace {

// Builds the Qt widget for each kind of button and answers the button messages sent to it. A
// user's click comes back through Notify as BN_CLICKED to the parent, after the check state has
// settled, so the parent's handler reads the final state. State set by BM_SETCHECK sends no
// notification. Qt's own radio exclusion is turned off, and automatic radios are unchecked by
// walking the parent's children group by group. CButton's check methods are thin wrappers that
// send these messages.
void CheckRadioInGroup(QRadioButton* b) {
  b->setChecked(true);
  HWND self = HandleOf(b);
  auto* info = self ? Info(self) : nullptr;
  // Without a known parent there are no siblings to clear, and the button is already checked by
  // now.
  if (!info || !info->parent) return;
  // Groups of the parent's children in order; ours is the one holding self.
  std::vector<std::vector<HWND>> groups(1);
  for (HWND c = ::GetWindow(info->parent, GW_CHILD); c; c = ::GetWindow(c, GW_HWNDNEXT)) {
    auto* ci = Info(c);
    if (!ci) continue;
    // WS_GROUP starts a new run: children A(WS_GROUP), B, C(WS_GROUP), D give {A, B} and {C, D}.
    // The test for an empty run keeps a first child with WS_GROUP from leaving an empty group
    // before it.
    if ((ci->style & WS_GROUP) && !groups.back().empty()) groups.emplace_back();
    groups.back().push_back(c);
  }
  for (const auto& g : groups) {
    if (std::find(g.begin(), g.end(), self) == g.end()) continue;
    for (HWND c : g) {
      auto* ci = Info(c);
      // Manual radios, check boxes and other controls in the same run keep their state. The info
      // pointer needs no null test, because only handles that have one were put into the groups.
      if (c == self || ci->kind != Kind::Radio || (ci->style & BS_TYPEMASK) != BS_AUTORADIOBUTTON) continue;
      if (auto* other = qobject_cast<QRadioButton*>(CWnd::FromHandle(c)->Widget())) other->setChecked(false);
    }
  }
}

// Check boxes and radios answer a click anywhere in their rectangle, as the
// system's do (not only on the mark and the text).
class WholeCheckBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;
  bool hitButton(const QPoint& p) const override { return rect().contains(p); }
};
class WholeRadioButton : public QRadioButton {
 public:
  using QRadioButton::QRadioButton;
  bool hitButton(const QPoint& p) const override { return rect().contains(p); }
};

// Adds nothing to QPushButton; the face is drawn by the parent in answer to the WM_DRAWITEM that
// ButtonDefProc sends.
class OwnerButton : public QPushButton {
 public:
  using QPushButton::QPushButton;
};

}  // namespace

QWidget* NewButton(Kind kind, DWORD style, QWidget* parent) {
  switch (kind) {
    case Kind::PushButton: {
      auto* b = new QPushButton(parent);
      b->setDefault((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
      // Qt makes push buttons in a QDialog auto-default, which would move the default to whichever
      // has the focus. With this off, only BS_DEFPUSHBUTTON decides.
      b->setAutoDefault(false);
      QObject::connect(b, &QPushButton::clicked, b, [b] { Notify(b, BN_CLICKED); });
      return b;
    }
    case Kind::OwnerButton: {
      auto* b = new OwnerButton(parent);
      b->setAutoDefault(false);
      QObject::connect(b, &QPushButton::clicked, b, [b] { Notify(b, BN_CLICKED); });
      return b;
    }
    case Kind::CheckBox: {
      auto* b = new WholeCheckBox(parent);
      DWORD t = style & BS_TYPEMASK;
      b->setTristate(t == BS_3STATE || t == BS_AUTO3STATE);
      if (t == BS_CHECKBOX || t == BS_3STATE) {
        // Manual check boxes only notify; the owner sets the state.
        b->setCheckable(true);
        // Qt has already toggled the box when clicked arrives, and c is the new state. A click on
        // an unchecked box gives c = true, so setting !c unchecks it again; blocking the signals
        // keeps this step silent.
        QObject::connect(b, &QCheckBox::clicked, b, [b](bool c) {
          b->blockSignals(true);
          b->setChecked(!c);
          b->blockSignals(false);
        });
      }
      // Qt calls slots in the order they were connected, so this must stay after the connection
      // above: the manual box is then back in its old state when the parent hears of the click.
      QObject::connect(b, &QCheckBox::clicked, b, [b] { Notify(b, BN_CLICKED); });
      return b;
    }
    case Kind::Radio: {
      auto* b = new WholeRadioButton(parent);
      // Automatic radios exclude each other within their group (the run of
      // siblings up to the next WS_GROUP), not within the whole parent; a
      // click on the checked one keeps it checked.
      const bool automatic = (style & BS_TYPEMASK) == BS_AUTORADIOBUTTON;
      b->setAutoExclusive(false);
      QObject::connect(b, &QRadioButton::clicked, b, [b, automatic] {
        // With Qt's exclusion off, a click on a checked radio unchecks it, and the
        // setChecked(true) in CheckRadioInGroup turns it on again. This has to come before Notify.
        if (automatic) CheckRadioInGroup(b);
        Notify(b, BN_CLICKED);
      });
      return b;
    }
    default: return new QGroupBox(parent);
  }
}

// Returns true once the message is answered, and false to let ControlDefProc go on with the common
// handling. The window must have both its info and its widget, which ControlDefProc checks before
// it comes here.
bool ButtonDefProc(CWnd* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* i = Info(w);
  QWidget* q = w->Widget();
  const Kind k = i->kind;
  switch (msg) {
    case WM_PAINT:
      if (k == Kind::OwnerButton) {
        CPaintDC dc(w);
        DRAWITEMSTRUCT dis{
            ODT_BUTTON, i->id, 0, ODA_DRAWENTIRE, 0, w->m_hWnd, dc.m_hDC, {0, 0, q->width(), q->height()}, 0};
        auto* b = static_cast<QPushButton*>(q);
        // The states add up: a pressed button that has the focus is passed as ODS_SELECTED |
        // ODS_FOCUS.
        if (b->isDown()) dis.itemState |= ODS_SELECTED;
        if (!b->isEnabled()) dis.itemState |= ODS_DISABLED;
        if (b->hasFocus()) dis.itemState |= ODS_FOCUS;
        // The message is sent, not posted, since dis and the paint DC live only until this case
        // returns.
        if (i->parent) ::SendMessageA(i->parent, WM_DRAWITEM, i->id, reinterpret_cast<LPARAM>(&dis));
        *result = 0;
        return true;
      }
      return false;
    case WM_ERASEBKGND:
      if (k == Kind::OwnerButton) {
        *result = TRUE;  // painted with the face
        return true;
      }
      return false;
    case BM_GETCHECK:
      if (k == Kind::CheckBox) {
        auto s = static_cast<QCheckBox*>(q)->checkState();
        *result = s == Qt::Checked ? BST_CHECKED : s == Qt::PartiallyChecked ? BST_INDETERMINATE : BST_UNCHECKED;
        return true;
      }
      if (k == Kind::Radio) {
        *result = static_cast<QRadioButton*>(q)->isChecked() ? BST_CHECKED : BST_UNCHECKED;
        return true;
      }
      *result = 0;
      return true;
    case BM_SETCHECK:
      if (k == Kind::CheckBox) {
        q->blockSignals(true);
        static_cast<QCheckBox*>(q)->setCheckState(wParam == BST_CHECKED         ? Qt::Checked
                                                  : wParam == BST_INDETERMINATE ? Qt::PartiallyChecked
                                                                                : Qt::Unchecked);
        q->blockSignals(false);
      } else if (k == Kind::Radio) {
        auto* r = static_cast<QRadioButton*>(q);
        // Qt refuses to uncheck the checked button of an exclusive group, so exclusion is lifted
        // for the change and then put back. The other radios of the group are not touched here.
        bool excl = r->autoExclusive();
        r->setAutoExclusive(false);
        r->setChecked(wParam == BST_CHECKED);
        r->setAutoExclusive(excl);
      }
      *result = 0;
      return true;
    case BM_SETIMAGE:
      // A push button with a bitmap shows it in place of its text.
      if (k == Kind::PushButton) {
        // The caller gets the previous bitmap handle back; neither bitmap is freed here.
        HBITMAP old = i->image;
        i->image = reinterpret_cast<HBITMAP>(lParam);
        if (auto* b = qobject_cast<QAbstractButton*>(q)) {
          if (QImage* img = BitmapImage(i->image)) {
            b->setIcon(QIcon(QPixmap::fromImage(*img)));
            // Without this the icon would be scaled down to the style's default icon size.
            b->setIconSize(img->size());
          } else {
            // A handle without an image, such as null, takes the icon away so that the text shows
            // again.
            b->setIcon(QIcon());
          }
        }
        *result = reinterpret_cast<LRESULT>(old);
        return true;
      }
      return false;
  }
  return false;
}

}  // namespace vandu

BEGIN_MESSAGE_MAP(CButton, CWnd)
END_MESSAGE_MAP()

BOOL CButton::Create(LPCSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CreateEx(0, "Button", text, style | WS_CHILD, rect, parent, id);
}
int CButton::GetCheck() const { return static_cast<int>(::SendMessageA(m_hWnd, BM_GETCHECK, 0, 0)); }
void CButton::SetCheck(int check) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check), 0); }
UINT CButton::GetButtonStyle() const { return GetStyle() & 0xFF; }
void CButton::SetButtonStyle(UINT style, BOOL redraw) {
  // Only the low byte is exchanged: style 0x50010003 with a new value of 2 becomes 0x50010002.
  ModifyStyle(0xFF, style & 0xFF);
  if (redraw) Invalidate();
}
