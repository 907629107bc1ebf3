// The edit class: single-line edits with a byte limit, and multi-line edits.
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QValidator>

#include "controls_internal.h"

namespace vandu {

namespace {

// The text limit of an edit counts bytes of the system code page (936), as
// the system's does: a change that would pass the limit is refused, one that
// shortens a text already over it is taken. ES_NUMBER edits take digits only.
class EditLimit : public QValidator {
 public:
  EditLimit(QLineEdit* edit, bool digitsOnly) : QValidator(edit), digitsOnly_(digitsOnly) {
    QObject::connect(edit, &QLineEdit::textChanged, this, [this](const QString& t) { bytes_ = Bytes(t); });
  }
  void SetLimit(int bytes) { limit_ = bytes; }
  // The program's own text goes in whole, past the limit too.
  void SetByProgram(QLineEdit* edit, const QString& text) {
    program_ = &text;
    edit->setText(text);
    program_ = nullptr;
  }
  // The longest start of `text` that fits after `used` bytes.
  QString Fitting(const QString& text, size_t used) const {
    if (limit_ <= 0) return text;
    QString out;
    for (int i = 0; i < text.size(); ++i) {
      const int n = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
      const QString next = text.mid(i, n);
      if (used + Bytes(next) > static_cast<size_t>(limit_)) break;
      used += Bytes(next);
      out += next;
      i += n - 1;
    }
    return out;
  }
  State validate(QString& text, int&) const override {
    if (program_ && text == *program_) return Acceptable;
    if (digitsOnly_)
      for (QChar c : text)
        if (c < u'0' || c > u'9') return Invalid;
    if (limit_ <= 0) return Acceptable;
    const size_t bytes = Bytes(text);
    return bytes <= static_cast<size_t>(limit_) || bytes < bytes_ ? Acceptable : Invalid;
  }
  static size_t Bytes(const QString& text) { return FromQt(text).size(); }

 private:
  bool digitsOnly_;
  int limit_ = 0;
  size_t bytes_ = 0;
  const QString* program_ = nullptr;
};

EditLimit* LimitOf(QLineEdit* e) { return dynamic_cast<EditLimit*>(const_cast<QValidator*>(e->validator())); }

// As much of `text` as the edit's limit lets in over its selection.
QString FitEdit(QLineEdit* e, const QString& text) {
  auto* limit = LimitOf(e);
  if (!limit) return text;
  QString kept = e->text();
  if (e->hasSelectedText()) kept.remove(e->selectionStart(), e->selectedText().size());
  return limit->Fitting(text, EditLimit::Bytes(kept));
}

}  // namespace

QWidget* NewEdit(DWORD style, QWidget* parent) {
  if (style & ES_MULTILINE) {
    // Multi-line edits keep their lines; the text comes and goes with
    // "\r\n" between lines, as the system's do.
    auto* m = new QPlainTextEdit(parent);
    m->setReadOnly((style & ES_READONLY) != 0);
    m->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    QObject::connect(m, &QPlainTextEdit::textChanged, m, [m] { Notify(m, EN_CHANGE); });
    return m;
  }
  auto* e = new QLineEdit(parent);
  e->setFrame(true);
  if (style & ES_PASSWORD) e->setEchoMode(QLineEdit::Password);
  if (style & ES_READONLY) e->setReadOnly(true);
  e->setValidator(new EditLimit(e, (style & ES_NUMBER) != 0));
  if (style & ES_CENTER) e->setAlignment(Qt::AlignHCenter);
  if (style & ES_RIGHT) e->setAlignment(Qt::AlignRight);
  QObject::connect(e, &QLineEdit::textChanged, e, [e] { Notify(e, EN_CHANGE); });
  return e;
}

QString EditText(QWidget* q) {
  if (auto* m = qobject_cast<QPlainTextEdit*>(q))
    return m->toPlainText().replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return static_cast<QLineEdit*>(q)->text();
}

void SetEditText(QWidget* q, const QString& s) {
  if (auto* m = qobject_cast<QPlainTextEdit*>(q)) {
    QString t = s;
    m->setPlainText(t.replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  } else if (auto* limit = LimitOf(static_cast<QLineEdit*>(q))) {
    limit->SetByProgram(static_cast<QLineEdit*>(q), s);
  } else {
    static_cast<QLineEdit*>(q)->setText(s);
  }
}

QString FitEditText(QWidget* q, const QString& text) {
  auto* e = qobject_cast<QLineEdit*>(q);
  return e ? FitEdit(e, text) : text;
}

bool EditDefProc(CWnd* w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* i = Info(w);
  QWidget* q = w->Widget();
  // Multi-line edits take only the read-only switch of these; the others
  // go to the common handling.
  auto* e = qobject_cast<QLineEdit*>(q);
  switch (msg) {
    case WM_KEYDOWN:
      // Ctrl+V and Shift+Insert paste as much as the limit lets in.
      if (e && !e->isReadOnly() && LimitOf(e) &&
          ((wParam == 'V' && (GetKeyState(VK_CONTROL) & 0x8000)) ||
           (wParam == VK_INSERT && (GetKeyState(VK_SHIFT) & 0x8000)))) {
        e->insert(FitEdit(e, QGuiApplication::clipboard()->text()));
        w->qtDefault_ = false;
        *result = 0;
        return true;
      }
      return false;
    case EM_LIMITTEXT:
      if (e) {
        // Counted in bytes by the edit's validator; the program's own text
        // is not cut.
        if (auto* limit = LimitOf(e))
          limit->SetLimit(static_cast<int>(wParam));
        else
          e->setMaxLength(wParam ? static_cast<int>(wParam) : 32767);
      }
      i->limit = static_cast<int>(wParam);
      *result = 0;
      return true;
    case EM_SETSEL:
      if (!e) return false;
      {
        int a = static_cast<int>(wParam), b = static_cast<int>(lParam);
        int len = static_cast<int>(e->text().size());
        if (a < 0) {
          e->deselect();
        } else {
          if (b < 0 || b > len) b = len;
          e->setSelection(a, b - a);
          if (a == b) e->setCursorPosition(a);
        }
      }
      *result = 0;
      return true;
    case EM_GETSEL:
      if (!e) return false;
      {
        int a = e->hasSelectedText() ? e->selectionStart() : e->cursorPosition();
        int b = e->hasSelectedText() ? a + static_cast<int>(e->selectedText().size()) : a;
        if (wParam) *reinterpret_cast<DWORD*>(wParam) = static_cast<DWORD>(a);
        if (lParam) *reinterpret_cast<DWORD*>(lParam) = static_cast<DWORD>(b);
        *result = MAKELRESULT(a, b);
      }
      return true;
    case WM_PASTE:  // the clipboard's text over the selection, within the limit
      if (e) {
        if (e->isReadOnly())
          e->paste();
        else
          e->insert(FitEdit(e, QGuiApplication::clipboard()->text()));
      }
      *result = 0;
      return true;
    case EM_SETPASSWORDCHAR:
      if (!e) return false;
      e->setEchoMode(wParam ? QLineEdit::Password : QLineEdit::Normal);
      *result = 0;
      return true;
    case EM_SETREADONLY:
      if (e) e->setReadOnly(wParam != 0);
      if (auto* m = qobject_cast<QPlainTextEdit*>(q)) m->setReadOnly(wParam != 0);
      *result = TRUE;
      return true;
  }
  return false;
}

}  // namespace vandu

BEGIN_MESSAGE_MAP(CEdit, CWnd)
END_MESSAGE_MAP()

BOOL CEdit::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CreateEx(0, "Edit", "", style | WS_CHILD, rect, parent, id);
}
void CEdit::SetLimitText(UINT max) { SendMessage(EM_LIMITTEXT, max, 0); }
void CEdit::SetSel(int start, int end, BOOL) { SendMessage(EM_SETSEL, static_cast<WPARAM>(start), end); }
void CEdit::GetSel(int& start, int& end) const {
  DWORD a = 0, b = 0;
  ::SendMessageA(m_hWnd, EM_GETSEL, reinterpret_cast<WPARAM>(&a), reinterpret_cast<LPARAM>(&b));
  start = static_cast<int>(a);
  end = static_cast<int>(b);
}
void CEdit::ReplaceSel(LPCSTR text, BOOL) {
  if (auto* e = qobject_cast<QLineEdit*>(widget_)) e->insert(vandu::FitEdit(e, vandu::ToQt(text)));
}
void CEdit::SetPasswordChar(char c) { SendMessage(EM_SETPASSWORDCHAR, static_cast<WPARAM>(c), 0); }
void CEdit::SetReadOnly(BOOL ro) { SendMessage(EM_SETREADONLY, ro, 0); }
