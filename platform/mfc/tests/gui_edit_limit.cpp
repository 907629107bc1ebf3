// The text limit of an edit counts bytes of the system code page (936): a
// Chinese character takes two. Typing, pasting and replacing the selection
// stop at the limit; a text set by the program may pass it and is then only
// shortened.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>

#include <string>
#include <vector>

#include <win32/codepage.h>

#include "afxwin.h"
#include "vandu/gui_test.h"

namespace {

// The control holds bytes of code page 936 while the literals in this source are UTF-8, so the
// text is converted before it is compared.
std::string Text(CEdit& e) {
  CString t;
  e.GetWindowText(t);
  return vandu::GbkToUtf8(t.Std());
}

// Sends one key press for each UTF-16 unit, with key code 0 and the character as the event's text.
// The edit therefore has to decide about its limit character by character, unlike with a paste.
void Type(CEdit& e, const QString& chars) {
  for (QChar c : chars) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(e.Widget(), &press);
  }
}

void Backspace(CEdit& e) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
  QApplication::sendEvent(e.Widget(), &press);
}

// A fresh parent and edit for one test; `style` is added to the edit's usual styles. The
// destructor takes down the parent's window while both member objects are still alive.
struct Window {
  CWnd parent;
  CEdit edit;
  explicit Window(DWORD style = 0) {
    vandu::EnsureGuiApplication();
    parent.CreateEx(0, nullptr, "limits", WS_POPUP, CRect(0, 0, 300, 60), nullptr, 0);
    edit.Create(WS_VISIBLE | ES_AUTOHSCROLL | style, CRect(4, 4, 290, 28), &parent, 100);
    edit.SetFocus();
  }
  ~Window() { parent.DestroyWindow(); }
};

TEST(EditLimit, TypingStopsAtTheLimitInBytes) {
  struct Case {
    UINT limit;
    const char* typed;
    const char* kept;
  };
  // In the case with limit 3 the first two characters take 2 + 1 bytes and fill it, so the last
  // one, which would make 5, is dropped.
  for (const Case& c : {Case{11, "保险箱保险箱保险", "保险箱保险"},  // 8 characters typed, 5 fit in 11 bytes
                        Case{11, "a保险箱保险箱", "a保险箱保险"},    // 1 + 10 bytes
                        Case{11, "abcdefghijklm", "abcdefghijk"}, Case{3, "保a险", "保a"},
                        Case{0, "保险箱保险箱保险", "保险箱保险箱保险"}}) {  // no limit
    Window w;
    // A limit of 0 means that SetLimitText is not called at all, so this case runs with the limit
    // the edit starts with.
    if (c.limit) w.edit.SetLimitText(c.limit);
    Type(w.edit, QString::fromUtf8(c.typed));
    EXPECT_EQ(Text(w.edit), c.kept) << c.typed << " in " << c.limit;
    // The length is in bytes, like the limit. 100 is just a generous bound for the case without a
    // limit, whose eight characters take 16.
    EXPECT_LE(static_cast<UINT>(w.edit.GetWindowTextLength()), c.limit ? c.limit : 100u);
  }
}

TEST(EditLimit, ProgramTextMayPassTheLimitAndIsThenOnlyShortened) {
  Window w;
  w.edit.SetLimitText(11);
  w.edit.SetWindowText(vandu::Utf8ToGbk("保险箱保险箱").c_str());  // 12 bytes: set as given
  EXPECT_EQ(Text(w.edit), "保险箱保险箱");
  Type(w.edit, "a");
  EXPECT_EQ(Text(w.edit), "保险箱保险箱") << "nothing more goes in";
  // Removing one character brings 12 bytes down to 10, so the "a" typed next fits as byte 11.
  Backspace(w.edit);
  EXPECT_EQ(Text(w.edit), "保险箱保险") << "a shorter text is taken";
  Type(w.edit, "a");
  EXPECT_EQ(Text(w.edit), "保险箱保险a");
  w.edit.SetWindowText("abcdefghijklmnop");
  EXPECT_EQ(Text(w.edit), "abcdefghijklmnop") << "the program's text is not cut";
}

TEST(EditLimit, PasteAndReplaceTakeWhatFits) {
  Window w;
  w.edit.SetLimitText(11);
  w.edit.SetWindowText("abcdefghi");
  w.edit.SetSel(9, 9);
  // 9 bytes are there, so one character makes 11 and a second would make 13: the replacement is
  // cut between characters, not refused whole.
  w.edit.ReplaceSel(vandu::Utf8ToGbk("保险箱").c_str());
  EXPECT_EQ(Text(w.edit), "abcdefghi保");
  w.edit.SetWindowText("");
  QGuiApplication::clipboard()->setText(QString::fromUtf8("保险箱保险箱"));
  w.edit.SendMessage(WM_PASTE);
  EXPECT_EQ(Text(w.edit), "保险箱保险");
  // Ctrl+V as typed.
  w.edit.SetWindowText("abcdefgh");
  w.edit.SetSel(8, 8);
  QKeyEvent ctrl(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier);
  // The event carries the control character as its text, as a real Ctrl+V does. The result must
  // hold the clipboard's characters and no such byte: 8 + 2 bytes, and the one byte left is too
  // few for another character.
  QKeyEvent v(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, "\x16");
  QKeyEvent ctrlUp(QEvent::KeyRelease, Qt::Key_Control, Qt::NoModifier);
  QApplication::sendEvent(w.edit.Widget(), &ctrl);
  QApplication::sendEvent(w.edit.Widget(), &v);
  QApplication::sendEvent(w.edit.Widget(), &ctrlUp);
  EXPECT_EQ(Text(w.edit), "abcdefgh保");
}

TEST(EditLimit, NumberEditsStillTakeDigitsOnly) {
  Window w(ES_NUMBER);
  w.edit.SetLimitText(4);
  Type(w.edit, "1a2保345");
  // Refused characters use up none of the limit: 1, 2, 3 and 4 fill it and the 5 comes too late.
  EXPECT_EQ(Text(w.edit), "1234");
}

}  // namespace
