// The creation and password dialogs offscreen, against a stand-in for the
// service: bad input gets its message box and creates nothing, good input
// ends the dialog with its values, progress is shown and ends the dialog,
// and every dialog closes as cancelled when the key leaves.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "ConsoleControls.h"
#include "ConsoleDialogs.h"
#include "VanduFileDialog.h"
#include "FakeRemote.h"
#include "nimbra.h"
#include "vandu/gui_test.h"

namespace {

// Dialog fields hold GBK text while the literals here are UTF-8, so field text with Chinese in it
// goes through this before a comparison; plain ASCII compares directly.
std::string Utf8(const char* gbk) { return vandu::GbkToUtf8(gbk); }

::testing::Environment* g_machine = ::testing::AddGlobalTestEnvironment(new TempMachine);

// One message box as the hook received it. Its text and caption compare directly with the UTF-8
// literals, without Utf8().
struct Shown {
  std::string text, caption;
  UINT style;
};

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the hook set no real box opens, so nothing waits for a click: the call is recorded and
    // answered at once.
    vandu::MessageBoxHook() = [this](HWND, const std::string& text, const std::string& caption, UINT style) {
      boxes.push_back({text, caption, style});
      // Read when the box is asked for, so a test can change the answer between steps; every box
      // of one run gets the same answer until then.
      return answer;
    };
  }
  // The hook is global and holds this fixture's address, so it must be gone before the fixture is.
  void TearDown() override { vandu::MessageBoxHook() = nullptr; }
  // Runs `body` once the dialog of `templateId` is open.
  static void WhenOpen(UINT templateId, std::function<void(CDialog*)> body) {
    // Has to be called before DoModal or Run, which block until the dialog ends; the body then
    // runs inside the dialog's own message loop. An ASSERT_ in a body returns from the body only,
    // not from the test.
    WhenDialogOpen(templateId, std::move(body));
  }
  // For text that may hold Chinese: the field takes GBK, so the UTF-8 literal is converted first.
  static void Text(CDialog* d, int id, const char* utf8) {
    d->GetDlgItem(id)->SetWindowText(vandu::Utf8ToGbk(utf8).c_str());
  }
  // Sends the click notification and returns after the handler has run, so its effects can be
  // checked on the next line. It does not change a check mark or radio choice; tests set that
  // beforehand.
  static void Press(CDialog* d, int id) { ::SendMessageA(d->m_hWnd, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0); }
  // Delivers the key straight to the control's widget, whichever control has the focus. Plain
  // characters may pass 0 as the key, since the text carries them.
  static void Key(CWnd* w, int key, const QString& text, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(w->Widget(), &press);
  }
  FakeRemote remote;
  DiskEntryList list;
  std::vector<Shown> boxes;
  int answer = IDOK;
};

TEST_F(Dialogs, CreateBoxRefusesBadInputWithItsMessages) {
  CCreateBoxDlg dialog(&remote, &list, nullptr);
  // A null message marks the case whose text contains a computed maximum; that text is kept in
  // tooLarge and only its beginning is checked after the dialog has closed.
  struct Case {
    const char* capacity;
    const char* message;
  } cases[] = {{"", "无法创建新的保险箱，保险箱最小尺寸0.010 GB！"},
               {"0.005", "无法创建新的保险箱，保险箱最小尺寸0.010 GB！"},
               {"999999", nullptr}};
  std::string tooLarge;
  WhenOpen(IDD_CREATE_BOX, [&](CDialog* d) {
    EXPECT_EQ(remote.registry.windows.size(), 1u) << "registered while open";
    CString name;
    d->GetDlgItemText(IDC_CREATE_NAME, name);
    EXPECT_EQ(Utf8(name), "保险箱1");
    // The suggestion is in the capacity field from the start.
    auto* self = static_cast<CCreateBoxDlg*>(d);
    CString capacity;
    d->GetDlgItemText(IDC_CREATE_CAPACITY, capacity);
    char suggested[32];
    // The field must show the number as %g prints it, without trailing zeros: 0.01 reads "0.01",
    // not "0.010000".
    std::snprintf(suggested, sizeof suggested, "%g", self->m_capacity);
    EXPECT_GT(self->m_capacity, 0.0);
    EXPECT_EQ(std::string(capacity), suggested);
    // Typed keys are filtered: one point, no sign after the start, at most
    // three decimals, nothing but digits.
    auto* number = d->GetDlgItem(IDC_CREATE_CAPACITY);
    d->SetDlgItemText(IDC_CREATE_CAPACITY, "");
    // Step by step: "a" is dropped, "1" gives 1, "-" is dropped behind a digit, "." and "5" give
    // 1.5, "x" and the second point are dropped, "2" and "3" give 1.523, and "4" would be a fourth
    // decimal.
    for (const char* c : {"a", "1", "-", ".", "5", "x", ".", "2", "3", "4"}) Key(number, 0, QString::fromUtf8(c));
    d->GetDlgItemText(IDC_CREATE_CAPACITY, capacity);
    EXPECT_EQ(std::string(capacity), "1.523");
    // Ctrl+A still selects all, and what is typed then replaces it.
    Key(number, Qt::Key_A, QString(QChar(1)), Qt::ControlModifier);
    Key(number, 0, "7");
    d->GetDlgItemText(IDC_CREATE_CAPACITY, capacity);
    // Had Ctrl+A not selected the text, the 7 would have been a fourth decimal behind 1.523 and
    // the field would not have changed.
    EXPECT_EQ(std::string(capacity), "7");
    for (const Case& c : cases) {
      // Emptied for each case so that the count of one belongs to this press. A refused press
      // leaves the dialog open, which lets the loop go on with the next value.
      boxes.clear();
      Text(d, IDC_CREATE_CAPACITY, c.capacity);
      Press(d, IDC_CREATE_OK);
      ASSERT_EQ(boxes.size(), 1u) << c.capacity;
      EXPECT_EQ(boxes[0].caption, "错误");
      // 0xF0 masks the icon bits of the style; the button bits below them are not part of this
      // check.
      EXPECT_EQ(boxes[0].style & 0xF0, static_cast<UINT>(MB_ICONEXCLAMATION));
      if (c.message)
        EXPECT_EQ(boxes[0].text, c.message);
      else
        tooLarge = boxes[0].text;
    }
    // Forbidden characters do not go into the name, and a paste that holds
    // one is refused with its message.
    auto* edit = d->GetDlgItem(IDC_CREATE_NAME);
    // The caret is then set behind "ab", so the accepted "c" at the end must give "abc"; a
    // forbidden character let through would stand between them.
    d->SetDlgItemText(IDC_CREATE_NAME, "ab");
    ::SendMessageA(edit->m_hWnd, EM_SETSEL, 2, 2);
    for (const char* c : {".", "?", "*", "/"}) Key(edit, 0, QString::fromUtf8(c));
    Key(edit, Qt::Key_C, "c");
    d->GetDlgItemText(IDC_CREATE_NAME, name);
    EXPECT_EQ(std::string(name), "abc");
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 8);
    // Four bytes: the three characters and the terminating zero that CF_TEXT needs.
    std::memcpy(GlobalLock(block), "x.y", 4);
    GlobalUnlock(block);
    // On success the clipboard owns the block, so it must not be freed here.
    SetClipboardData(CF_TEXT, block);
    CloseClipboard();
    boxes.clear();
    ::SendMessageA(edit->m_hWnd, WM_PASTE, 0, 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "粘贴的字符串包含非法字符！");
    EXPECT_EQ(boxes[0].caption, "粘贴失败");
    d->GetDlgItemText(IDC_CREATE_NAME, name);
    EXPECT_EQ(std::string(name), "abc") << "nothing pasted";
    // A double-byte character stays whole when its second byte reads as a
    // backslash, a bar or a bracket (乗 81 5C, 亅 81 7C, 乕 81 5B); what
    // follows it is still filtered.
    d->SetDlgItemText(IDC_CREATE_NAME, "");
    for (const char* c : {"乗", "亅", ".", "乕", "|", "a"}) Key(edit, 0, QString::fromUtf8(c));
    d->GetDlgItemText(IDC_CREATE_NAME, name);
    EXPECT_EQ(Utf8(name), "乗亅乕a");
    // A paste cut at the limit of 11 bytes keeps whole characters.
    d->SetDlgItemText(IDC_CREATE_NAME, "");
    // Six characters of two bytes each are 12 bytes. Cutting at 11 would split the sixth, so five
    // characters, 10 bytes, are what must remain.
    const std::string six = vandu::Utf8ToGbk("保险箱保险箱");
    ASSERT_TRUE(OpenClipboard(nullptr));
    EmptyClipboard();
    block = GlobalAlloc(GMEM_MOVEABLE, six.size() + 1);
    std::memcpy(GlobalLock(block), six.c_str(), six.size() + 1);
    GlobalUnlock(block);
    SetClipboardData(CF_TEXT, block);
    CloseClipboard();
    boxes.clear();
    ::SendMessageA(edit->m_hWnd, WM_PASTE, 0, 0);
    // A paste that is too long is shortened without a message, unlike one with a forbidden
    // character.
    EXPECT_TRUE(boxes.empty());
    d->GetDlgItemText(IDC_CREATE_NAME, name);
    EXPECT_EQ(Utf8(name), "保险箱保险");
    // The name takes at most 11 characters.
    d->SetDlgItemText(IDC_CREATE_NAME, "");
    // Three more than fit: the last three keys must have no effect.
    for (int i = 0; i < 14; ++i) Key(edit, Qt::Key_A, "a");
    d->GetDlgItemText(IDC_CREATE_NAME, name);
    EXPECT_EQ(name.GetLength(), 11);
    vandu::test::SaveArtifact(vandu::test::Grab(d), "console_create_box");
    // No press of OK has been accepted, so this broadcast is what ends the dialog and lets DoModal
    // return.
    remote.registry.BroadcastKeyLeft();
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL) << "the key left";
  EXPECT_TRUE(remote.registry.windows.empty());
  // rfind from position 0 can match only at the start, which makes this a prefix test; the size
  // that follows in the message is left open.
  EXPECT_EQ(tooLarge.rfind("无法创建新的保险箱，保险箱最大尺寸", 0), 0u) << tooLarge;
  EXPECT_TRUE(remote.creates.empty()) << "nothing was created";
}

TEST_F(Dialogs, CreateBoxEndsWithTheChosenValues) {
  CCreateBoxDlg dialog(&remote, &list, nullptr);
  WhenOpen(IDD_CREATE_BOX, [&](CDialog* d) {
    Text(d, IDC_CREATE_CAPACITY, "0.01");
    Text(d, IDC_CREATE_NAME, "我的箱子");
    d->CheckDlgButton(IDC_CREATE_FIXED, BST_CHECKED);
    // CheckDlgButton only sets the mark; the click notification is what lets the dialog react and
    // enable the drive letter.
    Press(d, IDC_CREATE_FIXED);
    EXPECT_TRUE(d->GetDlgItem(IDC_CREATE_LETTER)->IsWindowEnabled());
    Press(d, IDC_CREATE_OK);
  });
  ASSERT_EQ(dialog.DoModal(), IDOK);
  EXPECT_TRUE(boxes.empty());
  // The host drive and the fixed letter are not set in this test, so C and O are the dialog's own
  // picks.
  EXPECT_EQ(dialog.m_hostDrive, 'C');
  EXPECT_DOUBLE_EQ(dialog.m_capacity, 0.01);
  // 0.01 * 1024 is 10.24, and the cast drops the fraction.
  EXPECT_EQ(static_cast<DWORD>(dialog.m_capacity * 1024), 10u) << "0.01 GB is 10 MiB";
  EXPECT_EQ(Utf8(dialog.m_name), "我的箱子");
  EXPECT_EQ(dialog.m_fixedFlag, 1u);
  EXPECT_EQ(dialog.m_fixedLetter, 'O');
  EXPECT_TRUE(remote.registry.windows.empty());
}

// Characters whose code ends in a key's code (名 不: Enter, 丛: Escape, 三:
// Tab, 我: Control) and punctuation whose code is a key's (% Left, ( Down,
// . Delete, - Insert) are typed as text in the name and the password.
TEST_F(Dialogs, NameAndPasswordTakeChineseAndPunctuationAsText) {
  CCreateBoxDlg create(&remote, &list, nullptr);
  WhenOpen(IDD_CREATE_BOX, [&](CDialog* d) {
    auto* name = d->GetDlgItem(IDC_CREATE_NAME);
    d->SetDlgItemText(IDC_CREATE_NAME, "");
    name->SetFocus();
    // Five characters fill 10 of the 11 bytes, so the next double-byte character does not fit and
    // must be left out whole.
    vandu::test::TypeAsKeys(name, "名不丛三我");
    vandu::test::CommitText(name, "中");  // 12 bytes: over the limit
    // Lets queued events run first, so that a character mistaken for Enter or Escape would have
    // closed the dialog before the check.
    QApplication::processEvents();
    ASSERT_NE(CDialog::FindOpen(IDD_CREATE_BOX), nullptr) << "a typed character ended the dialog";
    CString text;
    d->GetDlgItemText(IDC_CREATE_NAME, text);
    EXPECT_EQ(Utf8(text), "名不丛三我");
    vandu::test::SaveArtifact(vandu::test::Grab(d), "console_create_name_chinese");
    remote.registry.BroadcastKeyLeft();
  });
  EXPECT_EQ(create.DoModal(), IDCANCEL);
  CPasswordInputDlg entry(&remote, nullptr);
  entry.m_passwordStyle = TRUE;
  const std::string typed = "pw%(!.'-#";
  WhenOpen(IDD_PASSWORD_INPUT, [&](CDialog* d) {
    auto* edit = d->GetDlgItem(IDC_PASSWORD_TEXT);
    edit->SetFocus();
    vandu::test::TypeAsKeys(edit, typed);
    QApplication::processEvents();
    ASSERT_NE(CDialog::FindOpen(IDD_PASSWORD_INPUT), nullptr);
    Press(d, IDOK);
  });
  EXPECT_EQ(entry.DoModal(1), IDOK);
  // The punctuation must arrive as characters: "%" taken as Left or "." as Delete would change the
  // text or its order.
  EXPECT_EQ(std::string(entry.m_password), typed);
}

TEST_F(Dialogs, ProgressShowsTheServicesMessagesAndEnds) {
  {
    CCreateProgressDlg progress(&remote, &list, nullptr);
    WhenOpen(IDD_CREATE_PROGRESS, [&](CDialog* d) {
      // The create request has already been made when the body runs, although the creation itself
      // is still unfinished; the messages below play the service's part.
      ASSERT_EQ(remote.creates.size(), 1u);
      EXPECT_EQ(remote.creates[0].window, d->m_hWnd) << "the service posts to the dialog";
      ::SendMessageA(d->m_hWnd, WM_FORMAT_TOTAL, 1000, 0);
      ::SendMessageA(d->m_hWnd, WM_FORMAT_PROGRESS, 0, 0);
      CString done, speed;
      d->GetDlgItemText(IDC_PROGRESS_DONE, done);
      d->GetDlgItemText(IDC_PROGRESS_SPEED, speed);
      // A report of zero must fill both fields with a zero, each with its unit and a trailing
      // blank.
      EXPECT_EQ(std::string(done), "0 MB ");
      EXPECT_EQ(std::string(speed), "0 MB/s ");
      EXPECT_EQ(
          static_cast<CProgressCtrl*>(CWnd::FromHandlePermanent(d->GetDlgItem(IDC_PROGRESS_BAR)->m_hWnd))->GetPos(), 0);
      ::SendMessageA(d->m_hWnd, WM_FORMAT_PROGRESS, 500, 0);
      // 500 of a total of 1000 puts the bar at 5000, the same share of 10000.
      EXPECT_EQ(
          static_cast<CProgressCtrl*>(CWnd::FromHandlePermanent(d->GetDlgItem(IDC_PROGRESS_BAR)->m_hWnd))->GetPos(),
          5000);
      remote.registry.BroadcastKeyLeft();  // the progress has no cancel
      // The condition is never true, so this pumps messages for the full 50 ms and gives a wrongly
      // accepted key-left notice time to close the dialog before the next check.
      vandu::PumpUntil([] { return false; }, 50);
      ASSERT_NE(CDialog::FindOpen(IDD_CREATE_PROGRESS), nullptr);
      ::PostMessageA(d->m_hWnd, WM_FORMAT_THREAD_END, static_cast<WPARAM>(-7), 0);
    });
    // The end message is posted, so it is handled after the body has returned. Its wParam carries
    // the end code: -7 gives IDCANCEL here, and 0 gives IDOK in the next block.
    EXPECT_EQ(progress.Run('C', "", 10), IDCANCEL) << "a negative end code";
    ASSERT_EQ(remote.creates.size(), 1u);
    EXPECT_EQ(remote.creates[0].sizeMiB, 10u);
    EXPECT_EQ(remote.creates[0].host, 'C');
    EXPECT_EQ(Utf8(remote.creates[0].name.c_str()), "保险箱1") << "an empty name takes the default";
  }
  {
    CCreateProgressDlg progress(&remote, &list, nullptr);
    // The fixed letter is handed over through members set before Run, while host drive, name and
    // size are arguments.
    progress.m_fixedFlag = 1;
    progress.m_fixedLetter = 'R';
    WhenOpen(IDD_CREATE_PROGRESS, [&](CDialog* d) { ::PostMessageA(d->m_hWnd, WM_FORMAT_THREAD_END, 0, 0); });
    EXPECT_EQ(progress.Run('C', "box", 2560), IDOK);
    ASSERT_EQ(remote.creates.size(), 2u);
    EXPECT_EQ(remote.creates[1].fixed, 'R');
    EXPECT_EQ(remote.creates[1].sizeMiB, 2560u);
  }
  remote.mixOk = FALSE;
  CCreateProgressDlg failing(&remote, &list, nullptr);
  // No WhenOpen body is waiting here, so Run must end by itself when the request for the random
  // block fails.
  EXPECT_EQ(failing.Run('C', "box", 10), IDCANCEL);
  EXPECT_EQ(remote.creates.size(), 2u) << "no creation without the random block";
  // Restored so that the next run gets past the random block and fails at the create request
  // instead.
  remote.mixOk = TRUE;
  remote.createOk = FALSE;
  CCreateProgressDlg refused(&remote, &list, nullptr);
  EXPECT_EQ(refused.Run('C', "box", 10), IDCANCEL);
  EXPECT_TRUE(remote.registry.windows.empty());
}

// The random block and the create request go to the service off the
// window's thread: while the service takes its time the dialog is shown and
// the thread goes on with its messages (a timer of it ends the wait).
TEST_F(Dialogs, ProgressAsksTheServiceOffTheWindowsThread) {
  const std::thread::id ui = std::this_thread::get_id();
  // Atomic because the window's thread sets it and the thread that runs onMix reads it.
  std::atomic<bool> released{false};
  bool shownMeanwhile = false;
  remote.onMix = [&] {
    // Holds the request until the probe releases it, for at most 500 * 10 ms = 5 s. With the
    // limit, a request made on the window's thread fails the checks below and does not hang the
    // test.
    for (int i = 0; i < 500 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  QTimer probe;
  QObject::connect(&probe, &QTimer::timeout, [&] {
    // An empty registry means the dialog is not open yet; the timer then tries again 20 ms later.
    if (released || remote.registry.windows.empty()) return;
    // Visibility is read before the release: once released is set the request may finish, and the
    // reading would no longer show the state during the wait.
    shownMeanwhile = ::IsWindowVisible(remote.registry.windows.front());
    released = true;
  });
  probe.start(20);
  WhenOpen(IDD_CREATE_PROGRESS, [&](CDialog* d) { ::PostMessageA(d->m_hWnd, WM_FORMAT_THREAD_END, 0, 0); });
  CCreateProgressDlg progress(&remote, &list, nullptr);
  EXPECT_EQ(progress.Run('C', "box", 10), IDOK);
  EXPECT_TRUE(released) << "the window's thread waited for the random block";
  EXPECT_TRUE(shownMeanwhile) << "the dialog was not shown while the service worked";
  // Two requests, the random block and then the creation; both must have come from a thread other
  // than this one.
  ASSERT_EQ(remote.requestThreads.size(), 2u);
  EXPECT_NE(remote.requestThreads[0], ui);
  EXPECT_NE(remote.requestThreads[1], ui);
  EXPECT_EQ(remote.creates.size(), 1u);
  EXPECT_TRUE(remote.registry.windows.empty());
}

TEST_F(Dialogs, PasswordEntryTakesTheTextAndClosesWhenTheKeyLeaves) {
  CPasswordInputDlg entry(&remote, nullptr);
  entry.m_passwordStyle = TRUE;
  WhenOpen(IDD_PASSWORD_INPUT, [&](CDialog* d) {
    CString title;
    d->GetWindowText(title);
    EXPECT_EQ(Utf8(title), "请输入口令");
    EXPECT_TRUE(d->GetDlgItem(IDC_PASSWORD_TEXT)->GetStyle() & ES_PASSWORD);
    EXPECT_EQ(remote.registry.windows.size(), 1u);
    auto* self = static_cast<CPasswordInputDlg*>(d);
    // The argument 1 of DoModal below selects this background.
    EXPECT_EQ(self->m_background, static_cast<UINT>(IDB_FACE_PASSWORD_ENTRY_2)) << "the retry look";
    // The keyboard shows under the dialog, follows it and types into the
    // password edit: Shift holds for one character, Backspace erases.
    CKeyboardHostDlg& kb = self->Keyboard();
    EXPECT_EQ(kb.Target(), d->GetDlgItem(IDC_PASSWORD_TEXT)->m_hWnd);
    Press(d, IDC_KEYBOARD_BUTTON);
    ASSERT_TRUE(kb.IsWindowVisible());
    CRect dr, kr;
    // Moved while the keyboard is showing, so the keyboard's new place must come from the move and
    // not from its opening.
    d->MoveWindow(40, 30, 409, 192);
    d->GetWindowRect(&dr);
    kb.GetWindowRect(&kr);
    EXPECT_EQ(kr, CKeyboardHostDlg::PlaceUnder(dr)) << "moves with the dialog";
    // Finds a key by its plain and its shifted character together and clicks its centre. Keys
    // without a character, such as Shift, have 0 as the plain one and their code in the shifted
    // field. A missing key fails the test without a click.
    auto tap = [&](BYTE ch, BYTE shifted) {
      const auto& keys = kb.Keys();
      for (const KeyCell& k : keys)
        if (k.character == ch && k.shifted == shifted) {
          vandu::test::Click(&kb, (k.left + k.right) / 2, k.top + k.height / 2);
          return;
        }
      ADD_FAILURE() << "no key " << int(ch) << "/" << int(shifted);
    };
    // Only for a to z: the capital lies 32 lower in ASCII, as 's' 115 and 'S' 83.
    auto letter = [&](char c) { tap(static_cast<BYTE>(c), static_cast<BYTE>(c - 32)); };
    // The field grows s, sE (Shift held for one letter), sEc, sEcx, sEc after Backspace, sEcr,
    // sEcr! (Shift and 1), sEcr!2. The 2 and not @ shows that Shift was released again.
    letter('s');
    tap(0, CScreenKeyboard::kShift);
    letter('e');
    letter('c');
    letter('x');
    tap(0, CScreenKeyboard::kBackspace);
    letter('r');
    tap(0, CScreenKeyboard::kShift);
    tap('1', '!');
    tap('2', '@');
    CString typed;
    d->GetDlgItemText(IDC_PASSWORD_TEXT, typed);
    EXPECT_EQ(std::string(typed), "sEcr!2");
    vandu::test::SaveArtifact(vandu::test::Grab(d), "console_password_entry");
    vandu::test::SaveArtifact(vandu::test::Grab(&kb), "console_password_keyboard");
    // The same button hides the keyboard that it showed before.
    Press(d, IDC_KEYBOARD_BUTTON);
    EXPECT_FALSE(kb.IsWindowVisible());
    Press(d, IDOK);
  });
  ASSERT_EQ(entry.DoModal(1), IDOK);
  EXPECT_EQ(std::string(entry.m_password), "sEcr!2");
  EXPECT_FALSE(entry.Keyboard().m_hWnd && ::IsWindow(entry.Keyboard().m_hWnd)) << "the keyboard ends with its dialog";
  EXPECT_TRUE(remote.registry.windows.empty());
  // The keyboard takes the left and right edges of the dialog and starts at its bottom edge: 300 +
  // 160 = 460.
  EXPECT_EQ(CKeyboardHostDlg::PlaceUnder(CRect(100, 100, 500, 300)), CRect(100, 300, 500, 460)) << "160 high";
  // The retry look is a face of its own.
  CDib first, retry;
  ASSERT_TRUE(first.LoadResource(IDB_FACE_PASSWORD_ENTRY));
  ASSERT_TRUE(retry.LoadResource(IDB_FACE_PASSWORD_ENTRY_2));
  EXPECT_EQ(first.GetWidth(), retry.GetWidth());
  EXPECT_EQ(first.GetHeight(), retry.GetHeight());
  // The count comes from the first picture and is used for both, so the comparison relies on the
  // equal width and height.
  const size_t bytes = static_cast<size_t>(first.Info()->bmiHeader.biSizeImage);
  EXPECT_NE(std::memcmp(first.Bits(), retry.Bits(), bytes), 0) << "the dialog asked again looks like the first";

  CPasswordInputDlg again(&remote, nullptr);
  WhenOpen(IDD_PASSWORD_INPUT, [&](CDialog*) { remote.registry.BroadcastKeyLeft(); });
  EXPECT_EQ(again.DoModal(0), IDCANCEL);
  EXPECT_TRUE(remote.registry.windows.empty());
}

TEST_F(Dialogs, LogonChoiceOnlyAsDiskIsCancel) {
  CLogonChoiceDlg choice(&remote, nullptr);
  WhenOpen(IDD_LOGON_CHOICE, [&](CDialog* d) {
    EXPECT_TRUE(d->GetDlgItem(IDC_PASSWORD_TEXT)->IsWindowVisible());
    d->SetDlgItemText(IDC_PASSWORD_TEXT, "typed");
    // The choice is marked first and then announced by the click; the handler hides the password
    // field in answer.
    d->CheckRadioButton(IDC_CHOICE_DISK, IDC_CHOICE_BOXES, IDC_CHOICE_DISK);
    Press(d, IDC_CHOICE_DISK);
    EXPECT_FALSE(d->GetDlgItem(IDC_PASSWORD_TEXT)->IsWindowVisible());
    Press(d, IDOK);
  });
  // OK was pressed and a password typed, but using the key only as a disk needs no logon, so the
  // caller sees a cancel.
  EXPECT_EQ(choice.DoModal(), IDCANCEL);
  CLogonChoiceDlg boxesChoice(&remote, nullptr);
  // No choice is made in this body, so the dialog must start with the one that logs on and keeps
  // the typed password.
  WhenOpen(IDD_LOGON_CHOICE, [&](CDialog* d) {
    d->SetDlgItemText(IDC_PASSWORD_TEXT, "typed");
    Press(d, IDOK);
  });
  EXPECT_EQ(boxesChoice.DoModal(), IDOK);
  EXPECT_EQ(std::string(boxesChoice.m_password), "typed");
}

TEST_F(Dialogs, PasswordSetChecksAndChanges) {
  // A key with the default password: no old password asked; a mismatch is
  // refused; "no password of one's own" sets the default again.
  CPasswordSetDlg set(&remote, nullptr);
  WhenOpen(IDD_PASSWORD_SET, [&](CDialog* d) {
    EXPECT_FALSE(d->GetDlgItem(IDC_PASSWORD_OLD)->IsWindowEnabled());
    EXPECT_FALSE(d->GetDlgItem(IDC_PASSWORD_CONFIRM_BUTTON)->IsWindowEnabled());
    d->SetDlgItemText(IDC_PASSWORD_NEW, "abc");
    EXPECT_FALSE(d->GetDlgItem(IDC_PASSWORD_CONFIRM_BUTTON)->IsWindowEnabled()) << "no confirmation yet";
    d->SetDlgItemText(IDC_PASSWORD_CONFIRM, "abd");
    // The button only asks for both fields to be filled; whether they match is checked when it is
    // pressed.
    EXPECT_TRUE(d->GetDlgItem(IDC_PASSWORD_CONFIRM_BUTTON)->IsWindowEnabled());
    Press(d, IDC_PASSWORD_CONFIRM_BUTTON);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "您输入的口令不匹配，请在两个文本框输入相同的口令！");
    d->CheckRadioButton(IDC_PASSWORD_OWN, IDC_PASSWORD_NONE, IDC_PASSWORD_NONE);
    Press(d, IDC_PASSWORD_NONE);
    EXPECT_FALSE(d->GetDlgItem(IDC_PASSWORD_NEW)->IsWindowEnabled());
    // The two different entries are still in the fields, but with no own password chosen they must
    // not be compared again.
    Press(d, IDC_PASSWORD_CONFIRM_BUTTON);
  });
  EXPECT_EQ(set.DoModal(), IDOK);
  ASSERT_EQ(remote.changes.size(), 1u);
  // Doing without an own password is sent as an ordinary change, to the default one.
  EXPECT_EQ(remote.changes[0], "90817263");
  // boxes was not emptied in between, so the mismatch message is still at 0 and the success
  // message comes at 1.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, "设置/修改成功！");

  // A key with a password of its own: a wrong old password is refused.
  remote.password = "own12345";
  boxes.clear();
  CPasswordSetDlg change(&remote, nullptr);
  WhenOpen(IDD_PASSWORD_SET, [&](CDialog* d) {
    EXPECT_TRUE(d->GetDlgItem(IDC_PASSWORD_OLD)->IsWindowEnabled());
    d->SetDlgItemText(IDC_PASSWORD_OLD, "wrong");
    d->SetDlgItemText(IDC_PASSWORD_NEW, "abc");
    d->SetDlgItemText(IDC_PASSWORD_CONFIRM, "abc");
    Press(d, IDC_PASSWORD_CONFIRM_BUTTON);
    // The refusal leaves the dialog open with its fields, so only the old password has to be
    // entered again.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "您输入的旧口令不正确，请重新输入正确的口令！");
    d->SetDlgItemText(IDC_PASSWORD_OLD, "own12345");
    Press(d, IDC_PASSWORD_CONFIRM_BUTTON);
  });
  EXPECT_EQ(change.DoModal(), IDOK);
  // One change from the first dialog and one from this one: the attempt with the wrong old
  // password sent none.
  ASSERT_EQ(remote.changes.size(), 2u);
  // Three characters and five blanks make up the eight.
  EXPECT_EQ(remote.changes[1], "abc     ") << "sent in its 8-character form";
}

TEST_F(Dialogs, NumberEditRules) {
  // Text, caret position, key, and whether the key is accepted. The caret matters: in 1.234 a 5 at
  // the end would be a fourth decimal, but a 9 at position 1 gives 19.234 and still three. A point
  // needs a digit before it, and Backspace passes because it inserts nothing.
  struct Case {
    const char* text;
    int caret;
    char ch;
    bool ok;
  } cases[] = {{"1.23", 4, '4', true}, {"1.234", 5, '5', false}, {"1.234", 1, '9', true}, {"", 0, '-', true},
               {"-1", 0, '-', false},  {"1", 1, '-', false},     {"1", 1, '.', true},     {"", 0, '.', false},
               {"-", 1, '.', false},   {"1.2", 3, '.', false},   {"1", 1, 'a', false},    {"1", 1, '\b', true}};
  for (const Case& c : cases)
    EXPECT_EQ(CNumberEdit::Accepts(c.text, c.caret, c.ch) != FALSE, c.ok) << c.text << " " << c.ch;
  // Completed turns an unfinished entry into a number: nothing or a lone sign becomes 0, and a
  // trailing point gets a zero. It does not round or cut, so four decimals stay although typing
  // stops at three.
  EXPECT_EQ(std::string(CNumberEdit::Completed("")), "0");
  EXPECT_EQ(std::string(CNumberEdit::Completed("-")), "0");
  EXPECT_EQ(std::string(CNumberEdit::Completed("3.")), "3.0");
  EXPECT_EQ(std::string(CNumberEdit::Completed("1.2345")), "1.2345");
}

TEST_F(Dialogs, KeyAwareMessageBoxEndsWhenTheKeyLeaves) {
  // The hook from SetUp would answer at once, and no window would ever be registered.
  vandu::MessageBoxHook() = nullptr;  // a real box
  // Started before the call that blocks, so it fires inside the box's own message loop.
  QTimer::singleShot(100, [&] {
    EXPECT_EQ(remote.registry.windows.size(), 1u) << "registered while open";
    remote.registry.BroadcastKeyLeft();
  });
  // A Yes/No box has no Cancel button, so IDCANCEL can only stand for the key having left.
  EXPECT_EQ(ShowKeyAwareMessageBox(&remote.registry, nullptr, "text", "caption", MB_YESNO), IDCANCEL);
  EXPECT_TRUE(remote.registry.windows.empty()) << "unregistered when it closed";
}

TEST_F(Dialogs, KeyAwareMessageBoxInsideAnotherKeepsBothWorking) {
  // A notification handled while one box waits shows a second box; when that
  // one ends, the first still closes as a box does and leaves the registry.
  vandu::MessageBoxHook() = nullptr;  // real boxes
  HWND outer = nullptr;
  int inner = 0;
  size_t registeredWhileBoth = 0, registeredAfterInner = 0;
  QTimer::singleShot(100, [&] {
    ASSERT_EQ(remote.registry.windows.size(), 1u);
    // Taken while the outer box is the only one registered, because its handle is needed after the
    // inner one has come and gone.
    outer = remote.registry.windows[0];
    // Fires in the loop of the inner box, which the call below opens and waits for. Both are
    // registered then, and back() is the later one, the inner box.
    QTimer::singleShot(100, [&] {
      registeredWhileBoth = remote.registry.windows.size();
      ::PostMessageA(remote.registry.windows.back(), WM_CLOSE, 0, 0);
    });
    inner = ShowKeyAwareMessageBox(&remote.registry, nullptr, "inner", "caption", MB_OKCANCEL);
    // Reached only when the inner box has returned; the close for the outer one is posted after
    // this count, so the outer box must still be in it.
    registeredAfterInner = remote.registry.windows.size();
    ::PostMessageA(outer, WM_CLOSE, 0, 0);
  });
  // Should a box not answer its close, it is ended from outside.
  QTimer fallback;
  fallback.setSingleShot(true);
  QObject::connect(&fallback, &QTimer::timeout, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w)) box->done(0);
  });
  // The two closes come after about 200 ms, so 5 s is reached only when a box hangs; the checks
  // below then report it.
  fallback.start(5000);
  EXPECT_EQ(ShowKeyAwareMessageBox(&remote.registry, nullptr, "outer", "caption", MB_YESNOCANCEL), IDCANCEL);
  EXPECT_EQ(inner, IDCANCEL);
  EXPECT_EQ(registeredWhileBoth, 2u);
  EXPECT_EQ(registeredAfterInner, 1u) << "the inner box left the registry";
  EXPECT_TRUE(remote.registry.windows.empty()) << "the outer box left the registry when it closed";
}

TEST_F(Dialogs, IdentityBackupSavesTheServicesRecord) {
  char documents[MAX_PATH];
  ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, documents, CSIDL_PERSONAL, TRUE));
  const std::string folder = documents;
  // Arranges the answer to a file dialog that is not open yet. It must be called before
  // BackupIdentityInfo, which blocks; the timer then looks every 10 ms for the open dialog and
  // enters the name.
  auto choose = [&](const char* name) {
    auto* timer = new QTimer;
    // timer and name are captured by value because the locals of choose are gone when the timer
    // fires; folder and remote belong to the test, which is still running.
    QObject::connect(timer, &QTimer::timeout, [&, timer, name] {
      CFileDialog* d = CFileDialog::Open();
      if (!d) return;
      // Stopped before Choose so that it cannot fire again for this or a later dialog. It is
      // deleted later because this code runs from its own signal.
      timer->stop();
      timer->deleteLater();
      EXPECT_EQ(remote.registry.windows.size(), 1u) << "registered while open";
      d->Choose((folder + "\\" + name).c_str());
    });
    timer->start(10);
  };
  remote.backupRecord = std::string(180, '\0');
  // The pattern holds bytes that careless writing would change: index 3 gives 10 and 4 gives 13,
  // the line end characters, and index 85 gives 256, which is stored as 0. A text-mode write or a
  // copy that stops at zero would differ.
  for (size_t i = 0; i < 180; ++i) remote.backupRecord[i] = static_cast<char>(i * 3 + 1);
  choose("first");
  BackupIdentityInfo(&remote, nullptr, nullptr);
  // The name was entered as "first"; the dialog adds .key, while "held.key" further down keeps its
  // single ending.
  EXPECT_EQ(FileBytes((folder + "\\first.key").c_str()), remote.backupRecord) << "the record, unchanged";
  ASSERT_EQ(remote.phrases.size(), 1u);
  EXPECT_EQ(remote.phrases[0], "silver_thornes") << "a key of version 1 takes the built-in phrase";
  EXPECT_TRUE(remote.registry.windows.empty());
  // The saved backup is said so, with where it went.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, vandu::GbkToUtf8(folder) + "\\first.key\n身份信息已备份。请妥善保管备份文件！");
  EXPECT_EQ(boxes[0].caption, "身份信息备份");
  EXPECT_EQ(boxes[0].style & 0xF0, static_cast<UINT>(MB_ICONINFORMATION));
  boxes.clear();

  // A failed request offers Retry; a retry that works saves.
  remote.backupFailures = 1;
  answer = IDRETRY;
  choose("second");
  BackupIdentityInfo(&remote, nullptr, nullptr);
  ASSERT_EQ(boxes.size(), 2u) << "the failure, then the saved backup";
  EXPECT_EQ(boxes[1].caption, "身份信息备份");
  EXPECT_EQ(boxes[0].text, "无法读取用户的 USB KEY 信息，可能是用户卡没有初始化！");
  EXPECT_EQ(boxes[0].caption, "无法读取USB KEY数据！");
  // One from the first backup and two from this one, the failed request and its retry.
  EXPECT_EQ(remote.phrases.size(), 3u);
  EXPECT_EQ(FileBytes((folder + "\\second.key").c_str()), remote.backupRecord);

  // A file that cannot be written (another program holds it) is said so,
  // with its path.
  const std::string held = folder + "\\held.key";
  // Share mode 0 keeps every other open of the file out while the handle lives. Creating the file
  // also makes it exist, which brings up the overwrite question.
  HANDLE holder = CreateFileA(held.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  boxes.clear();
  // Answers the overwrite question, so that the run gets as far as the failing write.
  answer = IDYES;
  choose("held.key");
  BackupIdentityInfo(&remote, nullptr, nullptr);
  // Released before the content is read below, as the share mode would refuse that as well. The
  // file must still be empty.
  CloseHandle(holder);
  ASSERT_EQ(boxes.size(), 2u) << "the overwrite question, then the failure";
  EXPECT_EQ(boxes[1].text, vandu::GbkToUtf8(held) + "\n身份信息备份文件保存失败，请选择其他位置重新保存！");
  EXPECT_EQ(FileBytes(held.c_str()), "");

  // Cancel after a failure, and the key leaving while the dialog is open,
  // save nothing.
  remote.backupFailures = 1;
  answer = IDCANCEL;
  choose("third");
  BackupIdentityInfo(&remote, nullptr, nullptr);
  // FileBytes gives this text for a file that does not exist, which keeps it apart from an empty
  // one.
  EXPECT_EQ(FileBytes((folder + "\\third.key").c_str()), "<missing>");
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [&, timer] {
    if (!CFileDialog::Open()) return;
    timer->stop();
    timer->deleteLater();
    remote.registry.BroadcastKeyLeft();
  });
  timer->start(10);
  // Counted before the call: the file is chosen before the service is asked, so a dialog closed by
  // the key leaving must add no request.
  const size_t asked = remote.phrases.size();
  BackupIdentityInfo(&remote, nullptr, nullptr);
  EXPECT_EQ(remote.phrases.size(), asked) << "the dialog closed as cancelled";
  EXPECT_TRUE(remote.registry.windows.empty());
}

}  // namespace
