// The combo box class: drop-down lists and lists with an edit field.
#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>
#include <QLineEdit>
#include <cstring>

#include "controls_internal.h"

namespace vandu {

namespace {

// A drop-down combo box is as high as its closed field, whatever height it
// is given (the rest is room for the list when it drops down).
class ComboHeight : public QObject {
 public:
  using QObject::QObject;
  // Only shrinks: with a hint of 24, a height of 200 becomes 24 and one of 20 stays. The resize
  // brings a further Resize event, which finds the height already right and so ends the recursion.
  // Returning false lets the combo box handle the event itself.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Resize) {
      auto* c = static_cast<QComboBox*>(o);
      const int h = c->sizeHint().height();
      if (c->height() > h) c->resize(c->width(), h);
    }
    return false;
  }
};

}  // namespace

QWidget* NewCombo(DWORD style, QWidget* parent) {
  auto* c = new QComboBox(parent);
  // The low two bits hold the combo box type; the remaining style bits must be masked off before
  // comparing.
  c->setEditable((style & 3) == CBS_DROPDOWN || (style & 3) == CBS_SIMPLE);
  // The filter is a child of the combo box and is deleted with it. CBS_SIMPLE keeps the height it
  // was given.
  if ((style & 3) != CBS_SIMPLE) c->installEventFilter(new ComboHeight(c));
  // Qt emits this for changes made by code as well as by the user. The messages below that change
  // the list or the selection therefore block signals, so that the parent gets no CBN_SELCHANGE
  // for them.
  QObject::connect(c, &QComboBox::currentIndexChanged, c, [c] { Notify(c, CBN_SELCHANGE); });
  if (c->isEditable()) QObject::connect(c, &QComboBox::editTextChanged, c, [c] { Notify(c, CBN_EDITCHANGE); });
  return c;
}

// Returns false for messages it does not know, which ControlDefProc then handles. The index
// travels in wParam, and the cast to int turns a widened -1 back into -1.
bool ComboDefProc(CWnd* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* i = Info(w);
  auto* c = static_cast<QComboBox*>(w->Widget());
  int idx = static_cast<int>(wParam);
  switch (msg) {
    case CB_LIMITTEXT:  // the edit field of a drop-down combo box
      // Zero means the largest length, 32767. A combo box without an edit field ignores the limit
      // but still answers TRUE.
      if (QLineEdit* e = c->lineEdit()) e->setMaxLength(wParam ? static_cast<int>(wParam) : 32767);
      *result = TRUE;
      break;
    case CB_ADDSTRING: {
      QString s = ToQt(reinterpret_cast<const char*>(lParam));
      int at = c->count();
      // The new text goes before the first entry greater than it, and so after equal ones: "Pear"
      // added to "apple", "pear", "plum" lands at index 2. This relies on the entries being in
      // order already.
      if (i->style & CBS_SORT) {
        at = 0;
        while (at < c->count() && c->itemText(at).compare(s, Qt::CaseInsensitive) <= 0) ++at;
      }
      // Qt may make the first entry of an empty list current by itself, which must not reach the
      // parent as a selection by the user.
      c->blockSignals(true);
      c->insertItem(at, s);
      c->blockSignals(false);
      *result = at;
      break;
    }
    case CB_INSERTSTRING: {
      // An index of -1 or past the end appends. CBS_SORT plays no part here, so this can break the
      // order CB_ADDSTRING counts on.
      int at = idx < 0 || idx > c->count() ? c->count() : idx;
      c->blockSignals(true);
      c->insertItem(at, ToQt(reinterpret_cast<const char*>(lParam)));
      c->blockSignals(false);
      *result = at;
      break;
    }
    case CB_DELETESTRING:
      if (idx < 0 || idx >= c->count()) {
        *result = CB_ERR;
      } else {
        c->blockSignals(true);
        c->removeItem(idx);
        c->blockSignals(false);
        *result = c->count();
      }
      break;
    case CB_GETCOUNT: *result = c->count(); break;
    case CB_GETCURSEL: *result = c->currentIndex(); break;
    case CB_SETCURSEL:
      c->blockSignals(true);
      // With 3 entries, index 3 clears the selection and answers CB_ERR; -1 passes straight
      // through and clears it too.
      c->setCurrentIndex(idx < c->count() ? idx : -1);
      c->blockSignals(false);
      *result = idx < c->count() ? idx : CB_ERR;
      break;
    case CB_GETLBTEXT: {
      if (idx < 0 || idx >= c->count()) {
        *result = CB_ERR;
        break;
      }
      std::string s = FromQt(c->itemText(idx));
      // The message carries no buffer size, so the caller must provide CB_GETLBTEXTLEN + 1 bytes.
      std::memcpy(reinterpret_cast<char*>(lParam), s.c_str(), s.size() + 1);
      *result = static_cast<LRESULT>(s.size());
      break;
    }
    case CB_GETLBTEXTLEN:
      *result = idx < 0 || idx >= c->count() ? CB_ERR : static_cast<LRESULT>(FromQt(c->itemText(idx)).size());
      break;
    case CB_RESETCONTENT:
      c->blockSignals(true);
      c->clear();
      c->blockSignals(false);
      *result = 0;
      break;
    case CB_SHOWDROPDOWN:
      if (wParam && c->count() == 0) {
        // Qt opens no list without entries; an empty list still shows.
        if (QWidget* box = c->view()->parentWidget()) {
          box->resize(c->width(), 8);
          box->move(c->mapToGlobal(QPoint(0, c->height())));
          box->show();
        }
      } else if (wParam) {
        c->showPopup();
      } else {
        c->hidePopup();
        // An empty list was shown directly, without showPopup, so its container is hidden directly
        // as well.
        if (QWidget* box = c->view()->parentWidget()) box->hide();
      }
      *result = TRUE;
      break;
    default: return false;
  }
  return true;
}

}  // namespace vandu

BEGIN_MESSAGE_MAP(CComboBox, CWnd)
END_MESSAGE_MAP()

BOOL CComboBox::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CreateEx(0, "ComboBox", "", style | WS_CHILD, rect, parent, id);
}
int CComboBox::AddString(LPCSTR s) {
  return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s)));
}
int CComboBox::InsertString(int index, LPCSTR s) {
  return static_cast<int>(SendMessage(CB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(s)));
}
int CComboBox::DeleteString(UINT index) { return static_cast<int>(SendMessage(CB_DELETESTRING, index, 0)); }
int CComboBox::GetCount() const { return static_cast<int>(::SendMessageA(m_hWnd, CB_GETCOUNT, 0, 0)); }
int CComboBox::GetCurSel() const { return static_cast<int>(::SendMessageA(m_hWnd, CB_GETCURSEL, 0, 0)); }
int CComboBox::SetCurSel(int index) {
  return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(index), 0));
}
void CComboBox::GetLBText(int index, CString& s) const {
  // The length is in bytes of the converted text, the same conversion CB_GETLBTEXT uses, so the
  // two agree. It is negative for a bad index, and s is then emptied.
  int n = GetLBTextLen(index);
  if (n < 0) {
    s.Empty();
    return;
  }
  // One byte more for the terminator that CB_GETLBTEXT writes; the resize after the call cuts it
  // off again.
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  ::SendMessageA(m_hWnd, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buf.data()));
  buf.resize(static_cast<size_t>(n));
  s = CString(buf);
}
int CComboBox::GetLBTextLen(int index) const {
  return static_cast<int>(::SendMessageA(m_hWnd, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0));
}
void CComboBox::ResetContent() { SendMessage(CB_RESETCONTENT, 0, 0); }
void CComboBox::ShowDropDown(BOOL show) { SendMessage(CB_SHOWDROPDOWN, show, 0); }
