// The on-screen keyboard typing into password edits: layout and shuffle,
// latches, the physical Caps Lock look, and the masked edit's real text.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QKeyEvent>
#include <algorithm>
#include <cstdlib>
#include <set>

#include "MrvArchiveWin.h"
#include "ScreenKeyboard.h"
#include "vandu/gui_test.h"

namespace {

constexpr UINT IDD_TEST_PASSWORD = 900;
constexpr int IDC_TEST_PASSWORD = 901;
constexpr int IDC_PLAIN = 902;

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    ASSERT_TRUE(dlg.Create(IDD_TEST_PASSWORD, nullptr));
    ASSERT_TRUE(masked.SubclassDlgItem(IDC_TEST_PASSWORD, &dlg));
    ASSERT_TRUE(kb.Create(IDD_SCREEN_KEYBOARD, &dlg));
    kb.SetTarget(masked.m_hWnd);
    CRect rc;
    dlg.GetClientRect(&rc);
    // Under the dialog, as wide as it, 0.4 times that high.
    kb.SetWindowPos(nullptr, 0, 0, rc.Width(), static_cast<int>(rc.Width() * 0.4), SWP_NOMOVE | SWP_NOZORDER);
    kb.ShowWindow(SW_SHOWNA);
  }
  void TearDown() override {
    vandu::SetInputKeyState(VK_CAPITAL, false, false);
    kb.DestroyWindow();
    dlg.DestroyWindow();
  }
  int Find(BYTE ch, BYTE shifted) const {
    const auto& k = kb.Keys();
    for (size_t i = 0; i < k.size(); ++i)
      if (k[i].character == ch && k[i].shifted == shifted) return static_cast<int>(i);
    return -1;
  }
  void Tap(int index) {
    ASSERT_GT(index, 0);
    const KeyCell& k = kb.Keys()[index];
    vandu::test::Click(&kb, (k.left + k.right) / 2, k.top + k.height / 2);
  }
  void TapChar(char c) { Tap(Find(static_cast<BYTE>(c >= 'A' && c <= 'Z' ? c + 32 : c), Shifted(c))); }
  void TapSpecial(BYTE code) { Tap(Find(0, code)); }
  static BYTE Shifted(char c) {
    if (c >= 'a' && c <= 'z') return static_cast<BYTE>(c - 32);
    if (c >= 'A' && c <= 'Z') return static_cast<BYTE>(c);
    static const char plain[] = "`1234567890-=[]\\;',./ ", shift[] = "~!@#$%^&*()_+{}|:\"<>? ";
    const char* p = std::strchr(plain, c);
    return p ? static_cast<BYTE>(shift[p - plain]) : 0;
  }
  std::string Real() const { return masked.RealText().Std(); }
  std::string Shown() const {
    CString s;
    masked.GetWindowText(s);
    return s.Std();
  }

  CDialog dlg;
  CMaskedPasswordEdit masked;
  CScreenKeyboard kb;
};

TEST_F(KeyboardTest, RowsKeepTheirKeysAndSpecialKeysTheirPlaces) {
  const auto& k = kb.Keys();
  ASSERT_EQ(k.size(), 55u);
  for (int m : {0, 13, 25, 40}) EXPECT_TRUE(k[m].character == 0 && k[m].shifted == 0) << m;
  EXPECT_EQ(k[12].shifted, CScreenKeyboard::kShift);
  EXPECT_EQ(k[12].width, 30);
  EXPECT_EQ(k[24].shifted, CScreenKeyboard::kCapsLock);
  EXPECT_EQ(k[24].width, 40);
  EXPECT_EQ(k[39].shifted, CScreenKeyboard::kBackspace);
  EXPECT_EQ(k[54].character, ' ');
  auto row = [&](int first, int n) {
    std::string s;
    for (int i = first; i < first + n; ++i) s += static_cast<char>(k[i].character);
    std::sort(s.begin(), s.end());
    return s;
  };
  EXPECT_EQ(row(1, 11), "0123456789`");
  EXPECT_EQ(row(26, 13), "abcdefghijklm");
  EXPECT_EQ(row(41, 13), "nopqrstuvwxyz");
  std::string r2 = "-=[]\\;',./";
  std::sort(r2.begin(), r2.end());
  EXPECT_EQ(row(14, 10), r2);
  // Every row spans the same 14 units; keys tile their row without gaps.
  EXPECT_EQ(k[12].right - k[1].left, 14 * kb.KeyUnit());
  for (int i = 2; i <= 12; ++i) EXPECT_EQ(k[i].left, k[i - 1].right);
}

TEST_F(KeyboardTest, LayoutIsNotTheGeneratorsFixedSequence) {
  // With the C generator reset to the same seed, the layouts still differ.
  std::srand(1);
  CScreenKeyboard other;
  ASSERT_TRUE(other.Create(IDD_SCREEN_KEYBOARD, &dlg));
  std::srand(1);
  CScreenKeyboard third;
  ASSERT_TRUE(third.Create(IDD_SCREEN_KEYBOARD, &dlg));
  auto order = [](const CScreenKeyboard& k) {
    std::string s;
    for (auto& c : k.Keys()) s += static_cast<char>(c.character);
    return s;
  };
  EXPECT_NE(order(other), order(third));
  EXPECT_NE(order(kb), order(other));
  other.DestroyWindow();
  third.DestroyWindow();
}

TEST(StrongRandom, DrawsAreUniform) {
  // 11 outcomes, 55,000 draws: chi-square with 10 degrees of freedom stays
  // far below 40 (p < 0.00002) for a fair source.
  int counts[11] = {};
  for (int i = 0; i < 55000; ++i) counts[StrongRandomBelow(11)]++;
  double chi = 0;
  for (int c : counts) chi += (c - 5000.0) * (c - 5000.0) / 5000.0;
  EXPECT_LT(chi, 40.0);
  EXPECT_EQ(StrongRandomBelow(1), 0u);
}

TEST_F(KeyboardTest, ShiftHoldsForOneCharacterAndCapsFollowsTheLatches) {
  TapSpecial(CScreenKeyboard::kShift);
  EXPECT_TRUE(kb.ShiftLatch());
  TapChar('a');
  EXPECT_FALSE(kb.ShiftLatch());
  TapChar('b');
  EXPECT_EQ(Real(), "Ab");
  TapSpecial(CScreenKeyboard::kCapsLock);
  TapSpecial(CScreenKeyboard::kShift);
  TapChar('a');  // Shift and Caps Lock together: lower case
  TapChar('c');  // Caps Lock alone: upper case
  TapSpecial(CScreenKeyboard::kShift);
  TapChar('1');  // Shift on a digit: the symbol, whatever Caps Lock says
  TapChar('2');
  EXPECT_EQ(Real(), "AbaC!2");
  EXPECT_EQ(Shown(), "******");
  // A press alone types nothing; the release does.
  int z = Find('z', 'Z');
  const KeyCell& k = kb.Keys()[z];
  vandu::test::Mouse(&kb, QEvent::MouseButtonPress, (k.left + k.right) / 2, k.top + 2);
  EXPECT_EQ(kb.PressedKey(), z);
  EXPECT_EQ(Real(), "AbaC!2");
  vandu::test::Mouse(&kb, QEvent::MouseButtonRelease, 0, 0);
  EXPECT_EQ(Real(), "AbaC!2Z");
  EXPECT_EQ(kb.PressedKey(), 0);
}

TEST_F(KeyboardTest, BackspaceErasesAndAnEmptyTextStaysEmpty) {
  TapChar('a');
  TapChar('b');
  TapSpecial(CScreenKeyboard::kBackspace);
  EXPECT_EQ(Real(), "a");
  EXPECT_EQ(Shown(), "*");
  TapSpecial(CScreenKeyboard::kBackspace);
  TapSpecial(CScreenKeyboard::kBackspace);
  EXPECT_EQ(Real(), "");
  EXPECT_EQ(Shown(), "");
  // A click between keys does nothing.
  vandu::test::Click(&kb, 0, 0);
  EXPECT_EQ(Real(), "");
}

TEST_F(KeyboardTest, PlainPasswordEditIsATargetToo) {
  kb.SetTarget(::GetDlgItem(dlg.m_hWnd, IDC_PLAIN));
  TapChar('x');
  TapChar(' ');
  CString s;
  dlg.GetDlgItemText(IDC_PLAIN, s);
  EXPECT_EQ(s, "x ");
}

void TypeAt(CMaskedPasswordEdit& e, int caret, const QString& text) {
  e.SetSel(caret, caret);
  for (QChar c : text) {
    QKeyEvent k(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(e.Widget(), &k);
  }
}
void Key(CMaskedPasswordEdit& e, int caret, Qt::Key key) {
  e.SetSel(caret, caret);
  QKeyEvent k(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(e.Widget(), &k);
}

TEST_F(KeyboardTest, MaskedEditKeepsTheRealTextThroughEditsInTheMiddle) {
  TypeAt(masked, 0, "abcd");
  EXPECT_EQ(Real(), "abcd");
  TypeAt(masked, 2, "X");  // between b and c
  EXPECT_EQ(Real(), "abXcd");
  TypeAt(masked, 1, "*");  // the mask character itself, in the middle
  EXPECT_EQ(Real(), "a*bXcd");
  Key(masked, 3, Qt::Key_Backspace);  // erases the b
  EXPECT_EQ(Real(), "a*Xcd");
  Key(masked, 0, Qt::Key_Delete);  // erases the a
  EXPECT_EQ(Real(), "*Xcd");
  {
    masked.SetSel(1, 3);  // select "Xc" and type over it
    QKeyEvent k(QEvent::KeyPress, 0, Qt::NoModifier, "Q");
    QApplication::sendEvent(masked.Widget(), &k);
  }
  EXPECT_EQ(Real(), "*Qd");
  EXPECT_EQ(Shown(), "***");
  // The keyboard appends at the end, after any of this.
  TapChar('e');
  EXPECT_EQ(Real(), "*Qde");
}

// Each edit starts from a fresh real text, selects [from, to) and acts on it
// as the user would: typing, Backspace, Delete or Ctrl+V.
TEST_F(KeyboardTest, MaskedEditPlacesEveryKindOfEditExactly) {
  enum Act { kType, kBack, kDel, kPaste };
  struct Case {
    const char* start;
    int from, to;
    Act act;
    const char* text;
    const char* real;
  } cases[] = {
      {"abc", 1, 2, kType, "*", "a*c"},  // the mask character over a selection
      {"abc", 0, 1, kType, "*", "*bc"},  // ... at the start
      {"abc", 2, 3, kType, "*", "ab*"},  // ... at the end
      {"abc", 0, 3, kType, "*", "*"},    // ... over everything
      {"abc", 0, 0, kType, "*x", "*xabc"},  {"abc", 3, 3, kType, "**", "abc**"},
      {"abc", 1, 1, kType, "Z", "aZbc"},    {"abc", 1, 3, kType, "Q", "aQ"},
      {"abcd", 1, 3, kBack, "", "ad"},      {"abcd", 0, 0, kBack, "", "abcd"},  // nothing in front of the caret
      {"abcd", 1, 1, kBack, "", "bcd"},     {"abcd", 4, 4, kBack, "", "abc"},
      {"abcd", 0, 0, kDel, "", "bcd"},      {"abcd", 2, 4, kDel, "", "ab"},
      {"abcd", 4, 4, kDel, "", "abcd"},  // nothing behind the caret
      {"abc", 1, 2, kPaste, "**", "a**c"},  {"abc", 0, 0, kPaste, "xy", "xyabc"},
      {"abc", 3, 3, kPaste, "*y", "abc*y"}, {"abc", 0, 3, kPaste, "z*", "z*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " [" << c.from << "," << c.to << ") " << c.act << " " << c.text);
    masked.ClearText();
    TypeAt(masked, 0, c.start);
    ASSERT_EQ(Real(), c.start);
    masked.SetSel(c.from, c.to);
    auto press = [&](int key, Qt::KeyboardModifiers mods, const QString& text) {
      QKeyEvent down(QEvent::KeyPress, key, mods, text), up(QEvent::KeyRelease, key, mods, text);
      QApplication::sendEvent(masked.Widget(), &down);
      QApplication::sendEvent(masked.Widget(), &up);
    };
    switch (c.act) {
      case kType:
        for (const char* p = c.text; *p; ++p) press(0, Qt::NoModifier, QString(QChar(*p)));
        break;
      case kBack: press(Qt::Key_Backspace, Qt::NoModifier, ""); break;
      case kDel: press(Qt::Key_Delete, Qt::NoModifier, ""); break;
      case kPaste:
        QApplication::clipboard()->setText(c.text);
        press(Qt::Key_V, Qt::ControlModifier, "");
        break;
    }
    EXPECT_EQ(Real(), c.real);
    EXPECT_EQ(Shown(), std::string(std::strlen(c.real), '*'));
  }
  // The on-screen keyboard still appends after a key's edit.
  TapChar('e');
  EXPECT_EQ(Real(), "z*e");
}

TEST_F(KeyboardTest, LatchedKeysAreRedAndPhysicalCapsLockLooksSunken) {
  CRect rc;
  kb.GetClientRect(&rc);
  EXPECT_EQ(kb.KeyUnit(), rc.Width() * 10 / 140);
  EXPECT_EQ(kb.RowHeight(), rc.Height() / 4);
  TapSpecial(CScreenKeyboard::kShift);
  vandu::SetInputKeyState(VK_CAPITAL, false, true);  // the real Caps Lock is on
  QImage img = vandu::test::Grab(&kb);
  vandu::test::SaveArtifact(img, "viewer_screen_keyboard");
  const KeyCell& shift = kb.Keys()[12];
  const KeyCell& caps = kb.Keys()[24];
  EXPECT_EQ(vandu::test::Pixel(img, shift.left + 2, shift.top + shift.height / 2), 0xFF0000u);
  EXPECT_EQ(vandu::test::Pixel(img, caps.left + 5, caps.top + caps.height / 2),
            static_cast<QRgb>(qRgb(227, 227, 227) & 0xFFFFFF));
  int a = Find('a', 'A');
  const KeyCell& ka = kb.Keys()[a];
  EXPECT_EQ(vandu::test::Pixel(img, ka.left + 5, ka.top + ka.height / 2),
            static_cast<QRgb>(qRgb(240, 240, 240) & 0xFFFFFF));
  // The typed letters follow only the on-screen latches.
  TapChar('a');
  TapChar('b');
  EXPECT_EQ(Real(), "Ab");
}

}  // namespace
