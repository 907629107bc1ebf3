// The key password typed with the mouse on the password dialog's on-screen
// keyboard, on a fresh machine under Xvfb: the keyboard opens docked under
// the dialog; a wrong password clicked on it is refused and the dialog comes
// back in its retry look; the right one, clicked with Caps Lock, Shift,
// Backspace and the space bar, logs the key on. Each step's screenshot is
// kept.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ConsoleLogon.h"

namespace {

using namespace console_machine;

constexpr char kAccount[] = "keyboard-user";
constexpr char kIdentity[] = "SOFTKEY-KEYBOARD-0001";
constexpr char kPassword[] = "PW7:k x2";
constexpr int IDC_PASSWORD = 1012, IDC_KEYBOARD_BUTTON = 1044;

class ConsoleKeyboard : public MachineTest {};

// The keyboard window of the dialog's program, shown under the dialog.
std::optional<UiWindow> Keyboard(const XSession& x, const UiWindow& dialog) {
  return x.WaitFor([&](const UiWindow& w) {
    return w.pid == dialog.pid && w.hwnd == w.top && w.hwnd != dialog.hwnd && w.className == "#32770" && w.visible &&
           w.y >= dialog.y + dialog.h - 2 && w.y <= dialog.y + dialog.h + 2 && w.w == dialog.w;
  });
}

// Clicks the key that shows `label` now (the keys are shuffled per window).
void Tap(const XSession& x, const UiWindow& kb, const std::string& label) {
  auto key = x.WaitFor(
      [&](const UiWindow& w) {
        return w.pid == kb.pid && w.parent == kb.hwnd && w.className == "#item" && w.visible && w.text == label;
      },
      5000);
  ASSERT_TRUE(key) << "no key \"" << label << "\"\n" << Dump(x);
  x.Click(*key);
}

// Opens the keyboard of a password dialog and clicks the keys in turn.
void TypeOnKeyboard(const XSession& x, const UiWindow& dialog, const std::vector<std::string>& keys,
                    const std::string& shot) {
  auto button = x.WaitControl(dialog, IDC_KEYBOARD_BUTTON);
  ASSERT_TRUE(button);
  x.Click(*button);
  auto kb = Keyboard(x, dialog);
  ASSERT_TRUE(kb) << "the keyboard is not docked under the dialog\n" << Dump(x);
  EXPECT_EQ(kb->h, static_cast<int>(0.4 * dialog.w)) << "0.4 times as high as wide";
  for (const std::string& k : keys) {
    Tap(x, *kb, k);
    if (::testing::Test::HasFatalFailure()) return;
  }
  x.Screenshot(shot);
}

TEST_F(ConsoleKeyboard, PasswordClickedOnTheScreenKeyboardLogsOn) {
  // A wrong password clicked on the keyboard is refused.
  SoftKeyConsole started("console_keyboard");
  auto entry = started.StartToPasswordDialog(scm, kAccount, kIdentity, kPassword, "wrong99");
  ASSERT_TRUE(entry);
  auto& [x, console, logon] = started;
  TypeOnKeyboard(x, *entry, {"n", "o"}, "wrong-on-keyboard");
  if (HasFatalFailure()) return;
  x.Click(*x.WaitControl(*entry, 1));
  ASSERT_TRUE(x.WaitGone([&](const UiWindow& w) { return w.hwnd == entry->hwnd; }));

  // The retry: "PW" with Caps Lock, "7", ":" with Shift (one character
  // only), "k", a "z" taken back with Backspace, the space bar, "x2".
  auto again = x.WaitFor(
      [&](const UiWindow& w) {
        return w.hwnd == w.top && w.visible && w.text == "请输入口令" && w.hwnd != entry->hwnd;
      },
      30000);
  ASSERT_TRUE(again) << "the wrong password was not asked again\n" << Dump(x);
  x.Screenshot("retry-look");
  ASSERT_TRUE(logon.WriteHandoff(kAccount, kPassword));
  TypeOnKeyboard(x, *again, {"Caps Lock", "P", "W", "Caps Lock", "7", "Shift", ":", "k", "z", "<-", " ", "x", "2"},
                 "right-on-keyboard");
  if (HasFatalFailure()) return;
  auto edit = x.WaitControl(*again, IDC_PASSWORD);
  ASSERT_TRUE(edit);
  EXPECT_TRUE(edit->visible);
  x.Click(*x.WaitControl(*again, 1));
  auto main = Top(x, "Nimbra管理界面", 30000);
  ASSERT_TRUE(main) << "the clicked password did not log on; console exit " << console.Wait(0) << "\n" << Dump(x);
  EXPECT_TRUE(PasswordTaken(x, *again, 500)) << Dump(x);
  x.Screenshot("logged-on");
  ASSERT_TRUE(logon.End());
  console.Kill();
}

}  // namespace
