// Characters typed into a dialog's edit as the window system gives them: a
// Chinese character or punctuation mark is text and never the virtual key
// its code's low byte happens to be (Enter, Escape, Tab, Insert, F5...);
// the window sees its code-page bytes as WM_CHAR, lead byte first. Text an
// input method commits goes the same way, through the edit's own character
// handling and its limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <win32/codepage.h>

#include "afxwin.h"
#include "test_ids.h"
#include "vandu/gui_test.h"

namespace {

// Characters of everyday text whose code's low byte is a control code or a
// virtual key of the platform, and the punctuation of a US keyboard.
struct Typed {
  const char* text;
  const char* lowByteIs;
};
const Typed kTyped[] = {
    {"名", "Return"},      {"不", "Return"},      {"丛", "Escape"}, {"三", "Tab"},    {"有", "Tab"},
    {"我", "Control"},     {"码", "left button"}, {"备", "bell"},   {"会", "ctrl+Z"}, {"上", "line feed"},
    {"小", "shift in"},    {"删", "Space"},       {"两", "Home"},   {"大", "Right"},  {"在", "Down"},
    {"用", "Down"},        {"中", "Insert"},      {"是", "Help"},   {"关", "F4"},     {"年", "F5"},
    {"字", "W"},           {"打", "S"},           {"就", "1"},      {"人", "OEM ;"},  {"了", "F23"},
    {"以", "process key"}, {"次", "Page Up"},     {"到", "0"},      {".", "Delete"},  {"-", "Insert"},
    {"%", "Left"},         {"(", "Down"},         {"!", "Page Up"}, {"'", "Right"},   {"#", "End"},
};

// The plain dialog, counting how it would end.
class CCountingDialog : public CDialog {
 public:
  CCountingDialog() : CDialog(IDD_PLAIN) {}
  void OnOK() override { ++oks; }
  void OnCancel() override { ++cancels; }
  int oks = 0, cancels = 0;
};

// An edit that refuses '?' as the system's file-name edits do.
class CNoQuestionEdit : public CEdit {
 public:
  void OnChar(UINT ch, UINT rep, UINT flags) {
    chars.push_back(ch);
    if (ch != '?') CEdit::OnChar(ch, rep, flags);
  }
  std::vector<UINT> chars;
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CNoQuestionEdit, CEdit)
  ON_WM_CHAR()
END_MESSAGE_MAP()

HHOOK g_hook = nullptr;
std::vector<WPARAM> g_vks;
LRESULT CALLBACK KeyHook(int code, WPARAM w, LPARAM l) {
  if (code >= 0 && !(static_cast<DWORD>(l) & 0x80000000u)) g_vks.push_back(w);
  return CallNextHookEx(g_hook, code, w, l);
}

std::string Text(CWnd* w) {
  CString t;
  w->GetWindowText(t);
  return vandu::GbkToUtf8(t.Std());
}

class TypedText : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    ASSERT_TRUE(dlg.Create(IDD_PLAIN, nullptr));
    edit.SubclassDlgItem(IDC_NAME, &dlg);
    edit.SetFocus();
  }
  void TearDown() override { dlg.DestroyWindow(); }
  CCountingDialog dlg;
  CNoQuestionEdit edit;
};

TEST_F(TypedText, EveryCharacterIsTextAndNoKeyItsLowByteNames) {
  g_hook = SetWindowsHookEx(WH_KEYBOARD, KeyHook, nullptr, 0);
  for (const Typed& t : kTyped) {
    edit.SetWindowText("");
    edit.chars.clear();
    g_vks.clear();
    vandu::test::TypeAsKeys(&edit, t.text);
    QApplication::processEvents();  // what the keys posted
    EXPECT_EQ(Text(&edit), t.text) << t.text << " (low byte " << t.lowByteIs << ")";
    EXPECT_EQ(dlg.oks + dlg.cancels, 0) << t.text << " ended the dialog as " << t.lowByteIs;
    const std::string gbk = vandu::Utf8ToGbk(t.text);
    std::vector<UINT> bytes(gbk.begin(), gbk.end());
    for (UINT& b : bytes) b &= 0xFF;
    EXPECT_EQ(edit.chars, bytes) << t.text << ": its code-page bytes, lead byte first";
    ASSERT_EQ(g_vks.size(), 1u) << t.text;
    const WPARAM vk = g_vks[0];
    if (static_cast<unsigned char>(gbk[0]) >= 0x80)
      EXPECT_EQ(vk, static_cast<WPARAM>(VK_PROCESSKEY)) << t.text;
    else
      EXPECT_TRUE(vk >= 0xBA || (vk >= '0' && vk <= '9')) << t.text << " is punctuation: an OEM key or a digit";
    EXPECT_FALSE(GetKeyState(VK_CONTROL) & 0x8000) << t.text;
  }
  UnhookWindowsHookEx(g_hook);
  // Shifted digits are their digit's key, as on a US keyboard.
  g_vks.clear();
  g_hook = SetWindowsHookEx(WH_KEYBOARD, KeyHook, nullptr, 0);
  vandu::test::TypeAsKeys(&edit, "!@)");
  UnhookWindowsHookEx(g_hook);
  EXPECT_EQ(g_vks, (std::vector<WPARAM>{'1', '2', '0'}));
  vandu::test::SaveArtifact(vandu::test::Grab(&dlg), "typed_text_dialog");
  // Enter and Escape themselves still end the dialog.
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  QApplication::sendEvent(edit.Widget(), &enter);
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier, "\x1b");
  QApplication::sendEvent(edit.Widget(), &escape);
  QApplication::processEvents();
  EXPECT_EQ(dlg.oks, 1);
  EXPECT_EQ(dlg.cancels, 1);
  // Alt+F4 closes the window, as cancel.
  QKeyEvent altF4(QEvent::KeyPress, Qt::Key_F4, Qt::AltModifier);
  QApplication::sendEvent(edit.Widget(), &altF4);
  QApplication::processEvents();
  EXPECT_EQ(dlg.cancels, 2) << "Alt+F4 did not close the dialog";
}

TEST_F(TypedText, CommittedTextPassesTheEditsCharactersAndLimit) {
  struct Case {
    UINT limit;
    const char* committed;
    const char* kept;
  } cases[] = {
      {11, "名称测试", "名称测试"},
      {11, "名称测试一二", "名称测试一"},  // 12 bytes: as many characters as fit
      {11, "a?b丛", "ab丛"},               // the edit refuses '?'
      {0, "保险箱名称测试", "保险箱名称测试"},
  };
  for (const Case& c : cases) {
    edit.SetWindowText("");
    edit.SetLimitText(c.limit);
    edit.chars.clear();
    vandu::test::CommitText(&edit, c.committed);
    QApplication::processEvents();
    EXPECT_EQ(Text(&edit), c.kept) << c.committed;
    const std::string gbk = vandu::Utf8ToGbk(c.committed);
    std::vector<UINT> bytes(gbk.begin(), gbk.end());
    for (UINT& b : bytes) b &= 0xFF;
    EXPECT_EQ(edit.chars, bytes) << c.committed << ": every character heard as its bytes";
  }
  EXPECT_EQ(dlg.oks + dlg.cancels, 0);
}

}  // namespace
